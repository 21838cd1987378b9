// portlink-check: makes a known endless byte stream on the board and
// accounts on the PC for every byte of it.
//
//   portlink-check make [SIZE]                      the pattern on standard output
//   portlink-check verify [SIZE] [--every SECONDS]  reads it, prints the verdict
//
// Exit status: make 0 (also once its reader has gone), 1 when it cannot
// write; verify 0 for a clean run (nothing lost, changed or extra, and with
// SIZE all of it arrived), else 1, also after SIGINT or SIGTERM; 2 for a
// usage error.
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
    "       portlink-check verify [SIZE] [--every SECONDS]\n"
    "\n"
    "make writes the pattern, one fixed endless byte sequence, on standard\n"
    "output: its first SIZE bytes, or without SIZE until its reader is gone.\n"
    "verify reads standard input until its end, the SIZE-th byte of the\n"
    "pattern, or SIGINT/SIGTERM (Ctrl-C), and prints on standard output:\n"
    "\n"
    "  portlink-check: E bytes expected, I arrived intact, L lost, C changed, X extra; ...\n"
    "\n"
    "then the rate against what 115200 8N1 carries, and a line for each port\n"
    "setting the faults point to. portwatch's start-up lines are not counted.\n"
    "\n"
    "  SIZE                a count of bytes, with an optional K, M or G (powers of 1024)\n"
    "  --every SECONDS     verify: the counts so far on standard error, every SECONDS\n"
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
constexpr uint64_t most_seconds = uint64_t{24} * 3600;  // --every: a day at most

enum class Mode { make, verify };

struct Request {
  Mode mode;
  uint64_t size;   // no_limit: none given
  unsigned every;  // seconds; 0: no counts while reading
};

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

// A count written in decimal digits, times `unit`, up to `most`; false when
// `text` is not one.
bool parse_count(const char *text, uint64_t unit, uint64_t most, uint64_t &value) {
  value = 0;
  if (*text == '\0') {
    return false;
  }
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(*text - '0');
    if (value > most / unit) {
      return false;
    }
  }
  value *= unit;
  return value > 0;
}

// SIZE: a count of bytes, with an optional K, M or G.
bool parse_size(const char *text, uint64_t &size) {
  char digits[24];
  const size_t length = strlen(text);
  if (length == 0 || length >= sizeof digits) {
    return false;
  }
  memcpy(digits, text, length + 1);
  uint64_t unit = 1;
  switch (digits[length - 1]) {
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
  if (unit != 1) {
    digits[length - 1] = '\0';
  }
  return parse_count(digits, unit, pattern_end, size);
}

// --every's SECONDS, at `argv[i]` or after "--every=" in it; moves `i` past it.
unsigned parse_every(int argc, char **argv, int &i) {
  const char *word = argv[i];
  const char *seconds = word[7] == '=' ? word + 8 : (i + 1 < argc ? argv[++i] : nullptr);
  uint64_t value = 0;
  if (seconds == nullptr) {
    usage_error("--every needs SECONDS");
  }
  if (!parse_count(seconds, 1, most_seconds, value)) {
    usage_error("bad SECONDS for --every", seconds, "a whole number from 1 to 86400");
  }
  return static_cast<unsigned>(value);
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
  Request request = {parse_mode(argc, argv), no_limit, 0};
  bool sized = false;
  for (int i = 2; i < argc; ++i) {
    const char *word = argv[i];
    if (strcmp(word, "--every") == 0 || strncmp(word, "--every=", 8) == 0) {
      if (request.mode != Mode::verify) {
        usage_error("--every is an option of verify");
      }
      request.every = parse_every(argc, argv, i);
    } else if (word[0] == '-' && (word[1] < '0' || word[1] > '9')) {
      usage_error("unknown option", word);
    } else if (sized) {
      usage_error("a second SIZE", word);
    } else if (!parse_size(word, request.size)) {
      usage_error("bad SIZE", word, "a count of bytes, with an optional K, M or G");
    } else {
      sized = true;
    }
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

// A signal that asks to end only wakes the wait for input.
void wake(int /*signal*/) {}

// What has been read, and when.
struct Reading {
  unsigned char *buffer;
  size_t held;        // bytes in the buffer, not yet taken
  uint64_t total;     // bytes read in all
  uint64_t since;     // when the first pattern byte was read; 0: not yet
  uint64_t at_first;  // bytes read before that read
  uint64_t skipped;   // start-up lines skipped before it
  uint64_t last;      // when the last byte was read
  bool ended;         // nothing more is read
  bool failed;        // standard input failed
};

// Reads what standard input has, into the free part of the buffer, waiting
// at most `timeout` (null: as long as it takes) with `open` as the signal
// mask meanwhile; a signal or the end of input ends the reading.
void read_more(Reading &reading, const struct timespec *timeout, const sigset_t &open) {
  if (reading.held == verify_buffer) {
    return;  // the buffer is full: what it holds is taken first
  }
  struct pollfd input = {0, POLLIN, 0};
  const int ready = ppoll(&input, 1, timeout, &open);
  if (ready < 0 && errno == EINTR) {
    // Asked to end: what is already there still counts.
    reading.ended = true;
    const struct timespec none = {0, 0};
    if (ppoll(&input, 1, &none, nullptr) <= 0) {
      return;
    }
  } else if (ready <= 0) {
    return;  // time for the counts so far
  }
  const ssize_t n = read(0, reading.buffer + reading.held, verify_buffer - reading.held);
  if (n > 0) {
    reading.held += static_cast<size_t>(n);
    reading.total += static_cast<uint64_t>(n);
    reading.last = now_us();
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

void print_so_far(int fd, const Tally &tally, const Reading &reading) {
  const uint64_t arrived = reading.total - reading.at_first - (tally.skipped - reading.skipped);
  const uint64_t span = reading.since == 0 ? 0 : reading.last - reading.since;
  print_counts(fd, tally, reading.since == 0 ? 0 : arrived, span);
}

[[noreturn]] void verify(uint64_t size, unsigned every) {
  sigset_t ending;
  (void)sigemptyset(&ending);
  (void)sigaddset(&ending, SIGINT);
  (void)sigaddset(&ending, SIGTERM);
  sigset_t open;
  (void)sigprocmask(SIG_BLOCK, &ending, &open);
  (void)sigdelset(&open, SIGINT);
  (void)sigdelset(&open, SIGTERM);
  struct sigaction action = {};
  action.sa_handler = wake;
  (void)sigaction(SIGINT, &action, nullptr);
  (void)sigaction(SIGTERM, &action, nullptr);

  unsigned char buffer[verify_buffer];
  Reading reading = {buffer, 0, 0, 0, 0, 0, 0, false, false};
  Tally tally = {};
  // Left unset: each search fills what it reads before reading it.
  Search search;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  start_tally(tally, search, size);
  uint64_t next_counts = now_us() + every * us_per_s;
  while (!reading.ended && tally.position < tally.limit) {
    struct timespec wait = {0, 0};
    if (every > 0) {
      const uint64_t now = now_us();
      if (now >= next_counts) {
        print_so_far(2, tally, reading);
        next_counts = now + every * us_per_s;
      }
      const uint64_t left = next_counts - now;
      wait.tv_sec = static_cast<time_t>(left / us_per_s);
      wait.tv_nsec = static_cast<long>(left % us_per_s) * ns_per_us;
    }
    const uint64_t before = reading.total;
    const uint64_t skipped = tally.skipped;
    read_more(reading, every > 0 ? &wait : nullptr, open);
    const size_t taken =
        account(tally, search, buffer, reading.held, reading.held == verify_buffer, reading.ended);
    memmove(buffer, buffer + taken, reading.held - taken);
    reading.held -= taken;
    if (reading.since == 0 && tally.first != no_limit) {
      reading.since = reading.last;
      reading.at_first = before;
      reading.skipped = skipped;
    }
  }
  finish_tally(tally);
  print_so_far(1, tally, reading);
  print_causes(tally);
  exit(clean(tally) && !reading.failed ? 0 : 1);
}

}  // namespace

int main(int argc, char **argv) {
  const Request request = parse(argc, argv);
  if (request.mode == Mode::make) {
    make(request.size);
  }
  verify(request.size, request.every);
}
