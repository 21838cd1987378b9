// portlink-check: makes a known endless byte stream on the board and
// accounts on the PC for every byte of it.
//
//   portlink-check make [SIZE]          the pattern on standard output
//   portlink-check verify [SIZE] [--every SECONDS] [--silence SECONDS]
//                                       reads it, prints the verdict
//
// Exit status: make 0 (also once its reader has gone), 1 when it cannot
// write; verify 0 for a clean run so far (nothing lost, changed or extra,
// something of the pattern arrived, and with SIZE all of it), also when
// SIGINT or SIGTERM ended it, else 1, and 1 when it cannot write the
// verdict; 2 for a usage error.
//
// This file holds the command line and the reading and writing;
// portlink-check.h lists the files of the rest.
#include "portlink-check.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

const char *const usage_text =
    "usage: portlink-check make [SIZE]\n"
    "       portlink-check verify [SIZE] [--every SECONDS] [--silence SECONDS]\n"
    "\n"
    "make writes the pattern, one fixed endless byte sequence, on standard\n"
    "output: its first SIZE bytes, or without SIZE until its reader is gone.\n"
    "verify reads standard input until its end, the SIZE-th byte of the\n"
    "pattern, a silence before it, or SIGINT/SIGTERM (Ctrl-C), and prints on\n"
    "standard output:\n"
    "\n"
    "  portlink-check: E bytes expected, I arrived intact, L lost, C changed, X extra; ...\n"
    "\n"
    "then the rate against what 115200 8N1 carries, and a line for each port\n"
    "setting the faults point to. portwatch's start-up lines are not counted.\n"
    "\n"
    "  SIZE                a count of bytes, with an optional K, M or G (powers of 1024)\n"
    "  --every SECONDS     verify: the counts so far on standard error, every SECONDS\n"
    "  --silence SECONDS   verify with SIZE: end once nothing came for SECONDS after\n"
    "                      the pattern began (default 30; 0: wait for ever)\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "\n"
    "Exit status: 0 for a clean run, 1 otherwise, 2 for a usage error.\n"
    "On the link (the PC's command first):\n"
    "  portlink-ports --ttyS0 /dev/ttyUSB0 -- portwatch | portlink-check verify 1M\n"
    "  portlink-check make 1M | portlink-ports --tts0 /dev/ttyAMA0 -- portfeed\n";

constexpr size_t make_block = size_t{64} * 1024;
constexpr size_t verify_buffer = size_t{128} * 1024;
constexpr uint64_t us_per_s = 1000000;
constexpr long ns_per_us = 1000;
constexpr uint64_t most_seconds = uint64_t{24} * 3600;  // --every, --silence: a day at most
constexpr unsigned default_silence = 30;                // seconds
constexpr uint64_t largest_size = pattern_end - 1;
constexpr size_t pipe_atom = 4096;  // a write a pipe with room takes whole (PIPE_BUF)
static_assert(largest_size == 2305843009213693951U, "the usage error names the largest SIZE");

enum class Mode { make, verify };

struct Request {
  Mode mode;
  uint64_t size;     // no_limit: none given
  unsigned every;    // seconds; 0: no counts while reading
  unsigned silence;  // seconds; 0: no end for a silence
};

// What a count on the command line was.
enum class Count { good, bad, too_large };

// Says what was wrong with the command line (`what`, then `word` quoted and
// `why`, when given) and ends the process with status 2.
[[noreturn]] void usage_error(const char *what, const char *word = nullptr,
                              const char *why = nullptr) {
  Line line = {};
  add(line, what);
  if (word != nullptr) {
    add(line, " '");
    add(line, word);
    add(line, "'");
  }
  if (why != nullptr) {
    add(line, ": ");
    add(line, why);
  }
  say(2, line.text);
  Line hint = {};
  add(hint, "Try 'portlink-check --help' for more information.\n");
  (void)put(2, hint);
  exit(2);
}

// A count written in the `length` decimal digits at `text`, times `unit`,
// up to `most`, into `value` (at least `least`).
Count parse_count(const char *text, size_t length, uint64_t unit, uint64_t least, uint64_t most,
                  uint64_t &value) {
  value = 0;
  if (length == 0) {
    return Count::bad;
  }
  bool large = false;
  for (size_t k = 0; k < length; ++k) {
    if (text[k] < '0' || text[k] > '9') {
      return Count::bad;
    }
    const auto digit = static_cast<uint64_t>(text[k] - '0');
    large = large || value > (most / unit - digit) / 10;
    value = large ? 0 : value * 10 + digit;
  }
  value *= unit;
  if (large) {
    return Count::too_large;
  }
  return value >= least ? Count::good : Count::bad;
}

// SIZE: a count of bytes, with an optional K, M or G.
Count parse_size(const char *text, uint64_t &size) {
  size_t length = strlen(text);
  uint64_t unit = 1;
  switch (length > 0 ? text[length - 1] : '\0') {
    case 'K':
    case 'k':
      unit = uint64_t{1} << 10;
      break;
    case 'M':
    case 'm':
      unit = uint64_t{1} << 20;
      break;
    case 'G':
    case 'g':
      unit = uint64_t{1} << 30;
      break;
    default:
      break;
  }
  length -= unit != 1 ? 1 : 0;
  return parse_count(text, length, unit, 1, largest_size, size);
}

// The SECONDS of option `name` (--every, --silence), at `argv[i]` or after
// "=" in it; moves `i` past it. At least `least`.
unsigned parse_seconds(int argc, char **argv, int &i, const char *name, uint64_t least) {
  const char *word = argv[i];
  const size_t length = strlen(name);
  const char *seconds =
      word[length] == '=' ? word + length + 1 : (i + 1 < argc ? argv[++i] : nullptr);
  uint64_t value = 0;
  Line what = {};
  add(what, name);
  if (seconds == nullptr) {
    add(what, " needs SECONDS");
    usage_error(what.text);
  }
  if (parse_count(seconds, strlen(seconds), 1, least, most_seconds, value) != Count::good) {
    Line before = {};
    add(before, "bad SECONDS for ");
    add(before, name);
    usage_error(before.text, seconds,
                least == 0 ? "a whole number from 0 to 86400" : "a whole number from 1 to 86400");
  }
  return static_cast<unsigned>(value);
}

// Whether `word` is option `name`, alone or with "=" after it.
bool is_option(const char *word, const char *name) {
  const size_t length = strlen(name);
  return strncmp(word, name, length) == 0 && (word[length] == '\0' || word[length] == '=');
}

// --help and --version, wherever they are: print and end the process.
void help_or_version(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *text = nullptr;
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      text = usage_text;
    } else if (strcmp(argv[i], "--version") == 0) {
      text = "portlink-check " PORTLINK_VERSION "\n";
    }
    if (text != nullptr) {
      exit(write_all(1, text, strlen(text)) ? 0 : 1);
    }
  }
}

// The mode, the first word.
Mode parse_mode(int argc, char **argv) {
  if (argc < 2) {
    usage_error("no mode given: make or verify");
  }
  if (strcmp(argv[1], "make") == 0) {
    return Mode::make;
  }
  if (strcmp(argv[1], "verify") != 0) {
    if (argv[1][0] == '-') {
      usage_error("unknown option", argv[1]);
    }
    usage_error("unknown mode", argv[1], "make or verify");
  }
  return Mode::verify;
}

Request parse(int argc, char **argv) {
  help_or_version(argc, argv);
  Request request = {parse_mode(argc, argv), no_limit, 0, default_silence};
  bool sized = false;
  for (int i = 2; i < argc; ++i) {
    const char *word = argv[i];
    const bool every = is_option(word, "--every");
    if (every || is_option(word, "--silence")) {
      if (request.mode != Mode::verify) {
        usage_error(every ? "--every is an option of verify" : "--silence is an option of verify");
      }
      if (every) {
        request.every = parse_seconds(argc, argv, i, "--every", 1);
      } else {
        request.silence = parse_seconds(argc, argv, i, "--silence", 0);
      }
      continue;
    }
    if (word[0] == '-' && (word[1] < '0' || word[1] > '9')) {
      usage_error("unknown option", word);
    }
    if (sized) {
      usage_error("a second SIZE", word);
    }
    const Count size = parse_size(word, request.size);
    if (size == Count::too_large) {
      usage_error("bad SIZE", word,
                  "at most 2305843009213693951 bytes (2147483647G), where the pattern ends");
    }
    if (size == Count::bad) {
      usage_error("bad SIZE", word, "a count of bytes, with an optional K, M or G");
    }
    sized = true;
  }
  return request;
}

// Writes the `count` bytes at `bytes` on standard output; ends the process
// quietly with status 0 when its reader is gone, and with status 1, saying
// why, when it cannot write.
void write_out(const unsigned char *bytes, size_t count) {
  if (!write_all(1, bytes, count)) {
    if (errno == EPIPE) {
      exit(0);
    }
    say(2, "standard output: ", strerror(errno));
    exit(1);
  }
}

[[noreturn]] void make(uint64_t size) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  (void)sigaction(SIGPIPE, &ignore, nullptr);
  unsigned char block[make_block];
  for (uint64_t position = 0; position < size;) {
    const size_t n =
        size - position < make_block ? static_cast<size_t>(size - position) : make_block;
    pattern_fill(position, block, n);
    write_out(block, n);
    position += n;
  }
  exit(0);
}

uint64_t now_us() {
  struct timespec t = {};
  (void)clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * us_per_s + static_cast<uint64_t>(t.tv_nsec / ns_per_us);
}

struct timespec span(uint64_t us) {
  struct timespec t = {};
  t.tv_sec = static_cast<time_t>(us / us_per_s);
  t.tv_nsec = static_cast<long>(us % us_per_s) * ns_per_us;
  return t;
}

// A signal that asks to end only wakes the wait it comes in.
void wake(int /*signal*/) {}

// verify's waits: SIGINT and SIGTERM are let in only while it waits (for
// input or for room to write), and once one came, no wait lasts past a
// second more.
struct Waits {
  sigset_t open;   // the signal mask while waiting
  bool asked;      // a signal asked to end
  uint64_t until;  // then, when waiting stops
};

// Waits for `fd` to be ready for `events`, at most `us` microseconds (or,
// with `forever`, as long as it takes) and never past the second after a
// signal; returns ppoll's count (0: the time is up), -1 when a signal came.
int wait_for(Waits &waits, int fd, short events, uint64_t us, bool forever) {
  if (waits.asked) {
    const uint64_t now = now_us();
    const uint64_t left = waits.until > now ? waits.until - now : 0;
    forever = false;
    us = us < left ? us : left;
  }
  struct pollfd ready = {fd, events, 0};
  const struct timespec timeout = span(us);
  const int n = ppoll(&ready, 1, forever ? nullptr : &timeout, &waits.open);
  if (n < 0 && errno == EINTR) {
    if (!waits.asked) {
      waits.asked = true;
      waits.until = now_us() + us_per_s;
    }
    return -1;
  }
  return n;
}

// Writes `line` whole on `fd`, in pieces a pipe with room takes whole, each
// once there is room (unless `patient` is false: then not at all when there
// is none at first); false (errno saying why) when it cannot, when a signal
// asks to end before it is written (EINTR) or when the second after one is
// up (ETIMEDOUT).
bool write_waiting(Waits &waits, int fd, const Line &line, bool patient) {
  size_t done = 0;
  while (done < line.used) {
    const int ready = wait_for(waits, fd, POLLOUT, 0, patient || done > 0);
    if (ready < 0) {
      if (done == 0) {
        errno = EINTR;
        return false;
      }
      continue;  // a line begun is finished, within the second
    }
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    const size_t piece = line.used - done < pipe_atom ? line.used - done : pipe_atom;
    const ssize_t n = write(fd, line.text + done, piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// What has been read, and when.
struct Reading {
  unsigned char *buffer;
  size_t held;     // bytes in the buffer, not yet taken
  uint64_t first;  // when the first read returned; 0: none yet
  uint64_t later;  // bytes of the reads after the first
  uint64_t last;   // when the last read returned
  bool ended;      // nothing more is read
  bool failed;     // standard input failed
  bool silent;     // it ended for a silence
};

// Reads what standard input has, into the free part of the buffer, waiting
// at most `us` microseconds (or, with `forever`, as long as it takes); a
// signal or the end of input ends the reading.
void read_more(Reading &reading, Waits &waits, uint64_t us, bool forever) {
  if (reading.held == verify_buffer) {
    return;  // the buffer is full: what it holds is taken first
  }
  const int ready = waits.asked ? -1 : wait_for(waits, 0, POLLIN, us, forever);
  if (ready < 0) {
    // Asked to end: what is already there still counts.
    reading.ended = true;
    struct pollfd input = {0, POLLIN, 0};
    const struct timespec none = {0, 0};
    if (ppoll(&input, 1, &none, nullptr) <= 0) {
      return;
    }
  } else if (ready == 0) {
    return;  // the time is up: for the counts so far, or a silence
  }
  const ssize_t n = read(0, reading.buffer + reading.held, verify_buffer - reading.held);
  if (n > 0) {
    reading.held += static_cast<size_t>(n);
    reading.last = now_us();
    if (reading.first == 0) {
      reading.first = reading.last;
    } else {
      reading.later += static_cast<uint64_t>(n);
    }
    return;
  }
  if (n < 0 && errno == EINTR) {
    return;
  }
  if (n < 0) {
    say(2, "standard input: ", strerror(errno));
    reading.failed = true;
  }
  reading.ended = true;
}

// The counts so far, with the rate of the reads after the first over the
// time from it to the last.
void add_so_far(Line &line, const Tally &tally, const Reading &reading) {
  add_counts(line, tally, reading.later, reading.first == 0 ? 0 : reading.last - reading.first);
}

[[noreturn]] void verify(uint64_t size, unsigned every, unsigned silence) {
  sigset_t ending;
  (void)sigemptyset(&ending);
  (void)sigaddset(&ending, SIGINT);
  (void)sigaddset(&ending, SIGTERM);
  Waits waits = {};
  (void)sigprocmask(SIG_BLOCK, &ending, &waits.open);
  (void)sigdelset(&waits.open, SIGINT);
  (void)sigdelset(&waits.open, SIGTERM);
  struct sigaction action = {};
  action.sa_handler = wake;
  (void)sigaction(SIGINT, &action, nullptr);
  (void)sigaction(SIGTERM, &action, nullptr);

  unsigned char buffer[verify_buffer];
  Reading reading = {buffer, 0, 0, 0, 0, false, false, false};
  Tally tally = {};
  // Left unset: each search fills what it reads before reading it.
  Search search;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  start_tally(tally, search, size);
  // With SIZE, a silence ends the run once the pattern has begun.
  const bool timed = size != no_limit && silence > 0;
  uint64_t next_counts = now_us() + every * us_per_s;
  while (!reading.ended && tally.position < tally.limit) {
    const uint64_t now = now_us();
    const bool begun = tally.position > 0 || tally.extra > 0;
    const uint64_t quiet_until = reading.last + silence * us_per_s;
    if (timed && begun && now >= quiet_until) {
      reading.ended = true;
      reading.silent = true;
    } else {
      uint64_t wait = ~uint64_t{0};
      if (every > 0) {
        if (now >= next_counts) {
          Line line = {};
          add_so_far(line, tally, reading);
          // Not written when standard error has no room: the reading goes on.
          (void)write_waiting(waits, 2, line, false);
          next_counts = now + every * us_per_s;
        }
        wait = next_counts - now;
      }
      if (timed && begun && quiet_until - now < wait) {
        wait = quiet_until - now;
      }
      read_more(reading, waits, wait, wait == ~uint64_t{0});
    }
    const size_t taken =
        account(tally, search, buffer, reading.held, reading.held == verify_buffer, reading.ended);
    memmove(buffer, buffer + taken, reading.held - taken);
    reading.held -= taken;
  }
  finish_tally(tally);
  Line verdict = {};
  add_so_far(verdict, tally, reading);
  add_causes(verdict, tally, reading.silent);
  if (!write_waiting(waits, 1, verdict, true)) {
    const int error = errno;
    Line why = {};
    add_line(why, "standard output: ",
             error == EINTR || error == ETIMEDOUT
                 ? "no room for the verdict (its reader does not read), and a signal asked to end"
                 : strerror(error));
    (void)write_waiting(waits, 2, why, false);
    exit(1);
  }
  exit(clean(tally) && !reading.failed ? 0 : 1);
}

}  // namespace

int main(int argc, char **argv) {
  const Request request = parse(argc, argv);
  if (request.mode == Mode::make) {
    make(request.size);
  }
  verify(request.size, request.every, request.silence);
}
