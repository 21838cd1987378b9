// portlink-check: makes a known endless byte stream on the board and
// accounts on the PC for every byte of it.
//
//   portlink-check make [SIZE]          the pattern on standard output
//   portlink-check verify [SIZE] [--every SECONDS] [--silence SECONDS]
//                                       reads it, prints the verdict
//   portlink-check both [SIZE] [--reconnect] [--loop] [--every SECONDS]
//                       [--silence SECONDS] DEVICE
//                                       both at once on DEVICE, through
//                                       portlink-ports (or -- COMMAND, which
//                                       carries them across one port)
//   portlink-check carry                portfeed and portwatch on one port
//
// Exit status: make 0 (also once its reader has gone), 1 when it cannot
// write; verify 0 for a clean run so far (nothing lost, changed or extra,
// something of the pattern arrived, and with SIZE all of it), also when
// SIGINT or SIGTERM ended it, else 1, and 1 when it cannot write the
// verdict; 2 for a usage error. both: as verify, for the far end's pattern,
// and 1 when this end went wrong (an echo, SIZEs that differ, COMMAND
// ended); COMMAND's own status when it failed before the far end was heard.
//
// This file holds the command line and make; portlink-check.h lists the
// files of the rest.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "run.h"

namespace {

const char *const usage_text =
    "usage: portlink-check make [SIZE]\n"
    "       portlink-check verify [SIZE] [--every SECONDS] [--silence SECONDS]\n"
    "       portlink-check both [SIZE] [--reconnect] [--loop] [--every SECONDS]\n"
    "                           [--silence SECONDS] DEVICE\n"
    "       portlink-check both [SIZE] [--loop] [--every SECONDS] [--silence SECONDS]\n"
    "                           -- COMMAND...\n"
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
    "both does the two at once on DEVICE, where the same command runs at the\n"
    "far end: it sends the pattern and verifies the far end's; each end waits\n"
    "until it hears the other before it sends, so either may start first. It\n"
    "runs portlink-ports --raw (the one beside it, else the PATH's) on DEVICE,\n"
    "which runs carry: portfeed and portwatch on the one port side by side.\n"
    "With -- COMMAND, the bytes go through COMMAND's standard input and output\n"
    "instead (another transport). An end that hears its own bytes says so\n"
    "(an echo) and fails, unless --loop says TX is looped to RX on purpose.\n"
    "\n"
    "  SIZE                a count of bytes, with an optional K, M or G (powers of 1024)\n"
    "  --every SECONDS     verify, both: the counts so far on standard error, every\n"
    "                      SECONDS\n"
    "  --silence SECONDS   verify, both, with SIZE: end once nothing came for SECONDS\n"
    "                      after the pattern began (default 30; 0: wait for ever);\n"
    "                      both: also the longest wait for the far end's pattern\n"
    "                      once it was heard, and for room for this end's\n"
    "  --reconnect         both on DEVICE: follow an adapter pulled out and back\n"
    "  --loop              both: TX is looped to RX: verify this end's own pattern\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "\n"
    "Exit status: 0 for a clean run, 1 otherwise, 2 for a usage error.\n"
    "On the link (the PC's command first):\n"
    "  portlink-ports --raw --ttyS0 /dev/ttyUSB0 -- portwatch | portlink-check verify 1M\n"
    "  portlink-check make 1M | portlink-ports --raw --tts0 /dev/ttyAMA0 -- portfeed\n"
    "Both ways at once (the same on the board, with its port):\n"
    "  portlink-check both 1M /dev/ttyUSB0\n";

constexpr size_t make_block = size_t{64} * 1024;
constexpr uint64_t most_seconds = uint64_t{24} * 3600;  // --every, --silence: a day at most
constexpr unsigned default_silence = 30;                // seconds
constexpr uint64_t largest_size = pattern_end - 1;
static_assert(largest_size == 2305843009213693951U, "the usage error names the largest SIZE");

enum class Mode { make, verify, both, carry };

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
void take_seconds(Mode mode, CheckRequest &request, int argc, char **argv, int &i) {
  const bool every = is_option(argv[i], "--every");
  if (mode == Mode::make) {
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

// The options of both alone (--loop, --reconnect) at `word`, into
// `request`; whether it was one.
bool take_both_option(Mode mode, CheckRequest &request, const char *word) {
  const bool loop = strcmp(word, "--loop") == 0;
  if (!loop && strcmp(word, "--reconnect") != 0) {
    return false;
  }
  if (mode != Mode::both) {
    usage_error(loop ? "--loop is an option of both" : "--reconnect is an option of both");
  }
  (loop ? request.loop : request.reconnect) = true;
  return true;
}

// both: DEVICE or -- COMMAND, one of the two; --reconnect with DEVICE.
void check_both(const CheckRequest &request) {
  const bool command = request.command != nullptr && request.command[0] != nullptr;
  if (command == (request.device != nullptr)) {
    usage_error(command ? "both takes DEVICE or -- COMMAND, not the two"
                        : "both needs DEVICE (or -- COMMAND: what carries the bytes)");
  }
  if (command && request.reconnect) {
    usage_error("--reconnect goes with DEVICE (-- COMMAND has its own options)");
  }
}

// A word of the command line that is no option: SIZE, or both's DEVICE
// (a word that does not begin with a digit), into `request`.
void take_word(Mode mode, CheckRequest &request, char *word, bool &sized) {
  if (mode == Mode::both && (word[0] < '0' || word[0] > '9')) {
    if (request.device != nullptr) {
      usage_error("a second DEVICE", word, "a command that carries the bytes goes after --");
    }
    request.device = word;
    return;
  }
  if (sized) {
    usage_error("a second SIZE", word);
  }
  take_size(word, request.size);
  sized = true;
}

// The command line, into `mode` and the request.
CheckRequest parse(int argc, char **argv, Mode &mode) {
  help_or_version(argc, argv);
  mode = parse_mode(argc, argv);
  CheckRequest request = {no_limit, 0, default_silence, false, false, nullptr, nullptr};
  bool sized = false;
  for (int i = 2; i < argc; ++i) {
    char *word = argv[i];
    if (mode == Mode::carry) {
      usage_error("carry takes nothing more", word);
    }
    if (strcmp(word, "--") == 0 && mode == Mode::both) {
      request.command = argv + i + 1;
      break;
    }
    if (is_option(word, "--every") || is_option(word, "--silence")) {
      take_seconds(mode, request, argc, argv, i);
      continue;
    }
    if (take_both_option(mode, request, word)) {
      continue;
    }
    if (word[0] == '-' && (word[1] < '0' || word[1] > '9')) {
      usage_error("unknown option", word,
                  mode == Mode::both ? "a command that carries the bytes goes after --" : nullptr);
    }
    take_word(mode, request, word, sized);
  }
  if (mode == Mode::both) {
    check_both(request);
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

}  // namespace

int main(int argc, char **argv) {
  Mode mode = Mode::verify;
  const CheckRequest request = parse(argc, argv, mode);
  switch (mode) {
    case Mode::make:
      make(request.size);
    case Mode::both:
      both(request, argv[0]);
    case Mode::carry:
      carry(argv[0]);
    case Mode::verify:
      break;
  }
  verify(request, nullptr, 0);
}
