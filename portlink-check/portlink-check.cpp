// portlink-check: makes a known endless byte stream on the board and
// accounts on the PC for every byte of it.
//
//   portlink-check make [SIZE]          the pattern on standard output
//   portlink-check verify [SIZE] [--every SECONDS] [--silence SECONDS]
//                                       reads it, prints the verdict
//   portlink-check both [SIZE] [--every SECONDS] [--silence SECONDS] -- COMMAND
//                                       both at once through COMMAND, which
//                                       carries them across one port
//   portlink-check carry                portfeed and portwatch on one port
//
// Exit status: make 0 (also once its reader has gone), 1 when it cannot
// write; verify 0 for a clean run so far (nothing lost, changed or extra,
// something of the pattern arrived, and with SIZE all of it), also when
// SIGINT or SIGTERM ended it, else 1, and 1 when it cannot write the
// verdict; 2 for a usage error. both: as verify, for the far end's pattern;
// COMMAND's own status when it failed before anything came from the far end.
//
// This file holds the command line and the reading and writing;
// portlink-check.h lists the files of the rest.
#include "portlink-check.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const char *const usage_text =
    "usage: portlink-check make [SIZE]\n"
    "       portlink-check verify [SIZE] [--every SECONDS] [--silence SECONDS]\n"
    "       portlink-check both [SIZE] [--every SECONDS] [--silence SECONDS] -- COMMAND...\n"
    "       portlink-check carry\n"
    "\n"
    "make writes the pattern, one fixed endless byte sequence, on standard\n"
    "output: its first SIZE bytes, or without SIZE until its reader is gone.\n"
    "verify reads standard input until its end, the SIZE-th byte of the\n"
    "pattern, a silence before it, or SIGINT/SIGTERM (Ctrl-C), and prints on\n"
    "standard output:\n"
    "\n"
    "  portlink-check: E bytes expected, I arrived intact, L lost, C changed, X extra; ...\n"
    "\n"
    "then the rate against what 115200 8N1 carries (over 10 ms or more), and a\n"
    "line for each cause the faults point to. portwatch's start-up lines are\n"
    "not counted.\n"
    "both does the two at once: it writes the pattern on COMMAND's standard\n"
    "input and verifies what comes on its standard output, the far end's\n"
    "pattern, where the same command runs; each end waits until the other\n"
    "listens before it sends, so either may start first. COMMAND is\n"
    "portlink-ports mapping one port at both /dev/tts/0 and /dev/ttyS0, running\n"
    "carry, which runs portfeed and portwatch there side by side.\n"
    "\n"
    "  SIZE                a count of bytes, with an optional K, M or G (powers of 1024)\n"
    "  --every SECONDS     verify, both: the counts so far on standard error, every\n"
    "                      SECONDS\n"
    "  --silence SECONDS   verify, both, with SIZE: end once nothing came for SECONDS\n"
    "                      after the pattern began (default 30; 0: wait for ever)\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "\n"
    "Exit status: 0 for a clean run, 1 otherwise, 2 for a usage error.\n"
    "On the link (the PC's command first):\n"
    "  portlink-ports --raw --ttyS0 /dev/ttyUSB0 -- portwatch | portlink-check verify 1M\n"
    "  portlink-check make 1M | portlink-ports --raw --tts0 /dev/ttyAMA0 -- portfeed\n"
    "Both ways at once (the same on the board, with its port):\n"
    "  portlink-check both 1M -- portlink-ports --raw --tts0 /dev/ttyUSB0 \\\n"
    "    --ttyS0 /dev/ttyUSB0 -- portlink-check carry\n";

constexpr size_t make_block = size_t{64} * 1024;
constexpr size_t verify_buffer = size_t{128} * 1024;
constexpr uint64_t us_per_s = 1000000;
constexpr long ns_per_us = 1000;
constexpr uint64_t most_seconds = uint64_t{24} * 3600;  // --every, --silence: a day at most
constexpr unsigned default_silence = 30;                // seconds
constexpr uint64_t largest_size = pattern_end - 1;
constexpr size_t pipe_atom = 4096;  // a write a pipe with room takes whole (PIPE_BUF)
static_assert(largest_size == 2305843009213693951U, "the usage error names the largest SIZE");

// both: the byte an end sends, a few times a second, until it hears the
// other (its hello or its pattern), and portwatch's line that says it
// listens; how often, and after how long nothing from the far end is said.
constexpr unsigned char hello = 0x55;
const char watch_ready[] = "success set\n";
constexpr uint64_t hello_every = us_per_s / 5;
constexpr uint64_t far_patience = 10 * us_per_s;

enum class Mode { make, verify, both, carry };

struct Request {
  Mode mode;
  uint64_t size;     // no_limit: none given
  unsigned every;    // seconds; 0: no counts while reading
  unsigned silence;  // seconds; 0: no end for a silence
  char **command;    // both: COMMAND and its arguments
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
    usage_error("no mode given: make, verify, both or carry");
  }
  const char *const names[] = {"make", "verify", "both", "carry"};
  const Mode modes[] = {Mode::make, Mode::verify, Mode::both, Mode::carry};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (strcmp(argv[1], names[i]) == 0) {
      return modes[i];
    }
  }
  if (argv[1][0] == '-') {
    usage_error("unknown option", argv[1]);
  }
  usage_error("unknown mode", argv[1], "make, verify, both or carry");
}

// --every or --silence at `argv[i]`, into `request`; moves `i` past it.
void take_seconds(Request &request, int argc, char **argv, int &i) {
  const bool every = is_option(argv[i], "--every");
  if (request.mode == Mode::make) {
    usage_error(every ? "--every is an option of verify and both"
                      : "--silence is an option of verify and both");
  }
  if (every) {
    request.every = parse_seconds(argc, argv, i, "--every", 1);
  } else {
    request.silence = parse_seconds(argc, argv, i, "--silence", 0);
  }
}

// SIZE, the word `word`, into `size`; a usage error when it is not one.
void take_size(const char *word, uint64_t &size) {
  const Count count = parse_size(word, size);
  if (count == Count::too_large) {
    usage_error("bad SIZE", word,
                "at most 2305843009213693951 bytes (2147483647G), where the pattern ends");
  }
  if (count == Count::bad) {
    usage_error("bad SIZE", word,
                word[0] >= '0' && word[0] <= '9' && size == 0
                    ? "at least 1 byte"
                    : "a count of bytes, with an optional K, M or G");
  }
}

Request parse(int argc, char **argv) {
  help_or_version(argc, argv);
  Request request = {parse_mode(argc, argv), no_limit, 0, default_silence, nullptr};
  bool sized = false;
  for (int i = 2; i < argc; ++i) {
    const char *word = argv[i];
    if (request.mode == Mode::carry) {
      usage_error("carry takes nothing more", word);
    }
    if (strcmp(word, "--") == 0 && request.mode == Mode::both) {
      request.command = argv + i + 1;
      break;
    }
    if (is_option(word, "--every") || is_option(word, "--silence")) {
      take_seconds(request, argc, argv, i);
      continue;
    }
    if (word[0] == '-' && (word[1] < '0' || word[1] > '9')) {
      usage_error("unknown option", word);
    }
    if (sized) {
      usage_error("a second SIZE", word);
    }
    take_size(word, request.size);
    sized = true;
  }
  if (request.mode == Mode::both && (request.command == nullptr || request.command[0] == nullptr)) {
    usage_error("both needs -- COMMAND: what carries the bytes across the port");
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

// A reader that has gone is seen as EPIPE, not as the end of the process.
void ignore_sigpipe() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  (void)sigaction(SIGPIPE, &ignore, nullptr);
}

[[noreturn]] void make(uint64_t size) {
  ignore_sigpipe();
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

// Waits for the descriptors of `ready` (`count` of them) to be ready for
// their events, at most `us` microseconds (or, with `forever`, as long as it
// takes) and never past the second after a signal; returns ppoll's count
// (0: the time is up), -1 when a signal came.
int wait_for(Waits &waits, struct pollfd *ready, nfds_t count, uint64_t us, bool forever) {
  if (waits.asked) {
    const uint64_t now = now_us();
    const uint64_t left = waits.until > now ? waits.until - now : 0;
    forever = false;
    us = us < left ? us : left;
  }
  const struct timespec timeout = span(us);
  const int n = ppoll(ready, count, forever ? nullptr : &timeout, &waits.open);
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
    struct pollfd room = {fd, POLLOUT, 0};
    const int ready = wait_for(waits, &room, 1, 0, patient || done > 0);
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
  size_t held;       // bytes in the buffer, not yet taken
  uint64_t first;    // when the first read returned; 0: none yet
  uint64_t later;    // bytes of the reads after the first
  uint64_t last;     // when the last read returned
  bool ended;        // nothing more is read
  bool failed;       // standard input failed
  bool silent;       // it ended for a silence
  bool errors_gone;  // --every: standard error's reader has gone
  Startup startup;   // portwatch's start-up lines, taken out as they come
};

// Whether the buffer has no room for another read: each is read past the
// end of what is held, by room for what the start-up lines held back, and
// filtered down to it.
bool buffer_full(const Reading &reading) {
  return reading.held + 2 * startup_room >= verify_buffer;
}

// both: this end's pattern going out on COMMAND's standard input, and how
// far the far end has come.
struct Exchange {
  int out;         // COMMAND's standard input; -1: none (verify), or closed
  uint64_t sent;   // bytes of the pattern written there
  uint64_t limit;  // SIZE; no_limit: none
  size_t matched;  // bytes of portwatch's ready line matched so far
  bool ready;      // portwatch listens: the far end can hear this one
  bool heard;      // the far end listens: its hello or its pattern came
  bool begun;      // its pattern began
  bool told;       // that nothing came from it has been said
  uint64_t since;  // when portwatch became ready
  uint64_t next;   // when the next hello goes
};

// Takes the `count` bytes just read at `at` through the start of both ways:
// portwatch's start-up lines are passed on (and tell when it listens), the
// far end's hellos before its pattern are dropped; how many are left.
size_t take_head(Exchange &exchange, unsigned char *at, size_t count) {
  size_t kept = 0;
  for (size_t k = 0; k < count; ++k) {
    const unsigned char byte = at[k];
    if (!exchange.ready) {
      exchange.matched = match_next(watch_ready, exchange.matched, byte);
      exchange.ready = exchange.matched == sizeof watch_ready - 1;
      if (exchange.ready) {
        exchange.since = exchange.next = now_us();
      }
      at[kept++] = byte;
    } else if (!exchange.begun && byte == hello) {
      exchange.heard = true;
    } else {
      exchange.heard = exchange.begun = true;
      at[kept++] = byte;
    }
  }
  return kept;
}

// Whether standard input has bytes to read now.
bool input_waiting() {
  struct pollfd ready = {0, POLLIN, 0};
  const struct timespec none = {0, 0};
  return ppoll(&ready, 1, &none, nullptr) > 0;
}

// Whether the pipe `fd` has room for a write of up to pipe_atom bytes now
// (a write to it blocks otherwise).
bool has_room(int fd) {
  struct pollfd ready = {fd, POLLOUT, 0};
  const struct timespec none = {0, 0};
  return ppoll(&ready, 1, &none, nullptr) > 0;
}

// Writes what of this end's pattern COMMAND's standard input takes now,
// once there is room there (ppoll said so, or has_room()); once it is gone
// (COMMAND ended), nothing more.
void send_more(Exchange &exchange) {
  unsigned char block[pipe_atom];
  const uint64_t left = exchange.limit - exchange.sent;
  const size_t n = left < sizeof block ? static_cast<size_t>(left) : sizeof block;
  pattern_fill(exchange.sent, block, n);
  const ssize_t written = write(exchange.out, block, n);
  if (written > 0) {
    exchange.sent += static_cast<uint64_t>(written);
  } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
    (void)close(exchange.out);
    exchange.out = -1;
  }
}

// Whether this end's pattern is to be written as soon as there is room.
bool sending(const Exchange *exchange) {
  return exchange != nullptr && exchange->out >= 0 && exchange->heard &&
         exchange->sent < exchange->limit;
}

// Takes the `n` bytes just read into the buffer (through take_head() with
// `exchange`), noting when they came.
void took(Reading &reading, size_t n, Exchange *exchange) {
  if (exchange != nullptr) {
    n = take_head(*exchange, reading.buffer + reading.held + startup_room, n);
  }
  n = drop_startup_lines(reading.startup, reading.buffer + reading.held + startup_room, n,
                         reading.buffer + reading.held, false);
  reading.held += n;
  if (n == 0 || (exchange != nullptr && !exchange->begun)) {
    return;  // hellos, portwatch's start-up lines: the far end's time starts with its pattern
  }
  reading.last = now_us();
  if (reading.first == 0) {
    reading.first = reading.last;
  } else {
    reading.later += static_cast<uint64_t>(n);
  }
}

// Reads what standard input has, into the free part of the buffer, waiting
// at most `us` microseconds (or, with `forever`, as long as it takes); a
// signal or the end of input ends the reading. With `exchange` (both), the
// pattern goes out meanwhile, as COMMAND takes it, and the bytes read go
// through take_head().
void read_more(Reading &reading, Waits &waits, uint64_t us, bool forever, Exchange *exchange) {
  struct pollfd ready_fds[2] = {{0, POLLIN, 0}, {-1, POLLOUT, 0}};
  if (sending(exchange)) {
    ready_fds[1].fd = exchange->out;
  }
  if (buffer_full(reading)) {
    if (ready_fds[1].fd < 0) {
      return;  // the buffer is full: what it holds is taken first
    }
    ready_fds[0].fd = -1;
  }
  const int ready = waits.asked ? -1 : wait_for(waits, ready_fds, 2, us, forever);
  if (exchange != nullptr && ready > 0 && ready_fds[1].revents != 0) {
    send_more(*exchange);
  }
  if (ready > 0 && ready_fds[0].revents == 0) {
    return;
  }
  if (ready < 0) {
    // Asked to end: what is already there still counts.
    reading.ended = true;
    if (!input_waiting()) {
      return;
    }
  } else if (ready == 0) {
    return;  // the time is up: for the counts so far, or a silence
  }
  const ssize_t n = read(0, reading.buffer + reading.held + startup_room,
                         verify_buffer - reading.held - 2 * startup_room);
  if (n > 0) {
    took(reading, static_cast<size_t>(n), exchange);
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
// time from it to the last; said to be the far end's with `exchange`.
void add_so_far(Line &line, const Tally &tally, const Reading &reading, const Exchange *exchange) {
  add_counts(line, tally, reading.later, reading.first == 0 ? 0 : reading.last - reading.first,
             exchange != nullptr ? "from the far end: " : "");
}

// both, before the far end listens: a hello when its time has come, and that
// nothing came from the far end once it is overdue; how long until the
// next of those is due (none: ~0).
uint64_t greet(Exchange &exchange, uint64_t now) {
  if (exchange.out < 0 || !exchange.ready || exchange.heard) {
    return ~uint64_t{0};
  }
  if (now >= exchange.next) {
    if (has_room(exchange.out)) {  // a full pipe: the next one will do
      (void)write(exchange.out, &hello, 1);
    }
    exchange.next = now + hello_every;
  }
  if (!exchange.told && now >= exchange.since + far_patience) {
    exchange.told = true;
    say(2, "nothing has come from the far end yet: start the same command there, and see that ",
        "its TX is wired to this end's RX and its RX to this end's TX");
  }
  const uint64_t until = exchange.next - now;
  const uint64_t tell = exchange.since + far_patience - now;
  return exchange.told || until < tell ? until : tell;
}

// Whether the reading goes on: verify until its SIZE has come; both, also
// until this end's pattern has gone out.
bool going_on(const Reading &reading, const Tally &tally, const Exchange *exchange) {
  return !reading.ended &&
         (tally.position < tally.limit ||
          (exchange != nullptr && exchange->out >= 0 && exchange->sent < exchange->limit));
}

// both, once the reading is over: lets COMMAND's standard input go, so that
// it ends (portfeed at the end of its input once its bytes have left the
// port), and waits for it; its status as a shell gives it. Its standard
// output stays open meanwhile: portwatch ended by a closed pipe would end
// portfeed before the last bytes of this end's pattern are out.
int end_command(Exchange &exchange, pid_t command) {
  if (exchange.out >= 0) {
    (void)close(exchange.out);
    exchange.out = -1;
  }
  int status = 0;
  while (waitpid(command, &status, 0) < 0 && errno == EINTR) {
  }
  (void)close(0);
  return shell_status(status);
}

// Lets SIGINT and SIGTERM in only while `waits` waits.
void catch_ending(Waits &waits) {
  sigset_t ending;
  (void)sigemptyset(&ending);
  (void)sigaddset(&ending, SIGINT);
  (void)sigaddset(&ending, SIGTERM);
  (void)sigprocmask(SIG_BLOCK, &ending, &waits.open);
  (void)sigdelset(&waits.open, SIGINT);
  (void)sigdelset(&waits.open, SIGTERM);
  struct sigaction action = {};
  action.sa_handler = wake;
  (void)sigaction(SIGINT, &action, nullptr);
  (void)sigaction(SIGTERM, &action, nullptr);
}

// Writes the verdict of `tally` (read as `reading` shows) and ends the
// process with its status; 1 when it cannot be written, saying why.
[[noreturn]] void give_verdict(Waits &waits, Tally &tally, const Reading &reading,
                               const Exchange *exchange) {
  finish_tally(tally);
  Line verdict = {};
  add_so_far(verdict, tally, reading, exchange);
  add_causes(verdict, tally, reading.silent);
  if (reading.errors_gone) {
    add_line(verdict, "standard error: ", strerror(EPIPE),
             " (its reader has gone: the counts so far were not all written)");
  }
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
  exit(clean(tally) && !reading.failed && !reading.errors_gone ? 0 : 1);
}

// --every: the counts so far on standard error when they are due at
// `next_counts` (then due again `every` seconds on), not written when it has
// no room (the reading goes on) and no more once its reader has gone (said
// with the verdict); how long until they are due.
uint64_t counts_due(Waits &waits, uint64_t &next_counts, uint64_t now, uint64_t every,
                    const Tally &tally, Reading &reading, const Exchange *exchange) {
  if (now >= next_counts) {
    Line line = {};
    add_so_far(line, tally, reading, exchange);
    if (!reading.errors_gone && !write_waiting(waits, 2, line, false) && errno == EPIPE) {
      reading.errors_gone = true;
    }
    next_counts = now + every * us_per_s;
  }
  return next_counts - now;
}

// Sets what the buffer holds against the pattern; how many bytes were
// taken. With SIZE, where as many bytes as are still due are held and no
// more wait to be read, the tail is decided on what came (a fault in the
// last bytes waits for nothing that is not coming).
size_t take_what_came(Tally &tally, Search &search, Reading &reading) {
  if (reading.ended) {
    // Nothing more comes: what may have begun a start-up line is the stream's.
    reading.held += drop_startup_lines(reading.startup, reading.buffer + reading.held, 0,
                                       reading.buffer + reading.held, true);
  }
  size_t taken = account(tally, search, reading.buffer, reading.held, reading.ended);
  if (tally.limit != no_limit && tally.position < tally.limit && !reading.ended &&
      reading.held - taken >= tally.limit - tally.position && !input_waiting()) {
    taken += account(tally, search, reading.buffer + taken, reading.held - taken, true);
  }
  return taken;
}

// verify, and both with `exchange` (COMMAND `command` carrying it).
[[noreturn]] void verify(const Request &request, Exchange *exchange, pid_t command) {
  Waits waits = {};
  catch_ending(waits);
  unsigned char buffer[verify_buffer];
  Reading reading = {buffer, 0, 0, 0, 0, false, false, false, false, {}};
  // A reader that has gone is told by the write that fails (EPIPE), said
  // and given status 1, not by SIGPIPE.
  ignore_sigpipe();
  Tally tally = {};
  // Left unset: each search fills what it reads before reading it.
  Search search;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  start_tally(tally, search, request.size);
  // With SIZE, a silence ends the run once the pattern has begun.
  const uint64_t every = request.every;
  const uint64_t silence = request.silence;
  const bool timed = request.size != no_limit && silence > 0;
  uint64_t next_counts = now_us() + every * us_per_s;
  while (going_on(reading, tally, exchange)) {
    const uint64_t now = now_us();
    // The silence counts from the last byte that came, once anything but
    // portwatch's start-up lines has (a search holds what it has not
    // decided yet: a late start, a fault at the end).
    const bool begun = tally.position > 0 || tally.extra > 0 || search.open;
    const uint64_t quiet_until = reading.last + silence * us_per_s;
    if (timed && begun && now >= quiet_until && tally.position < tally.limit) {
      reading.ended = true;
      reading.silent = true;
    } else {
      uint64_t wait = exchange != nullptr ? greet(*exchange, now) : ~uint64_t{0};
      if (every > 0) {
        const uint64_t due = counts_due(waits, next_counts, now, every, tally, reading, exchange);
        wait = due < wait ? due : wait;
      }
      if (timed && begun && quiet_until - now < wait) {
        wait = quiet_until - now;
      }
      read_more(reading, waits, wait, wait == ~uint64_t{0}, exchange);
    }
    const size_t taken = take_what_came(tally, search, reading);
    memmove(buffer, buffer + taken, reading.held - taken);
    reading.held -= taken;
  }
  if (exchange != nullptr) {
    const int status = end_command(*exchange, command);
    if (!exchange->heard && status != 0 && status < 128) {
      exit(status);  // COMMAND failed before the far end was heard: it has said why
    }
  }
  give_verdict(waits, tally, reading, exchange);
}

// both: starts COMMAND with its standard output on this process's standard
// input, and verifies there while the pattern goes out on its standard
// input. Says why and ends the process (status 2) when it cannot start it.
[[noreturn]] void both(const Request &request) {
  ignore_sigpipe();
  int to = -1;
  int from = -1;
  const pid_t command = start_command(request.command, to, from);
  if (command < 0 || dup2(from, 0) != 0) {
    say(2, "cannot start the command: ", strerror(errno));
    exit(2);
  }
  (void)close(from);
  Exchange exchange = {to, 0, request.size, 0, false, false, false, false, 0, 0};
  verify(request, &exchange, command);
}

}  // namespace

int main(int argc, char **argv) {
  const Request request = parse(argc, argv);
  switch (request.mode) {
    case Mode::make:
      make(request.size);
    case Mode::both:
      both(request);
    case Mode::carry:
      carry(argv[0]);
    case Mode::verify:
      break;
  }
  verify(request, nullptr, 0);
}
