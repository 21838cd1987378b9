// The command line of portlink-ports: its usage and help texts, and the
// reading of its options into a Request.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "portlink-ports.h"

namespace {

// Printed to standard output with the help text by --help, and to standard error after each usage
// error.
const char *const usage =
    "usage: portlink-ports [--tts0 DEVICE] [--ttyS0 DEVICE] [--raw] [--no-reset] [--quiet] "
    "[--reconnect] [--] PROGRAM [ARG...]\n";
const char *const help =
    "Runs PROGRAM in a private mount namespace whose /dev holds only harmless nodes\n"
    "and the ports named here; a port that is not named does not exist there.\n"
    "  --tts0 DEVICE   /dev/tts/0 is DEVICE (the port portfeed opens)\n"
    "  --ttyS0 DEVICE  /dev/ttyS0 is DEVICE (the port portwatch opens)\n"
    "  --raw           give PROGRAM each DEVICE as stty raw -echo clocal leaves it:\n"
    "                  no echo, line mode, CR/NL mapping, XON/XOFF or output\n"
    "                  processing, which alter bytes or echo them back; what\n"
    "                  came in before is dropped\n"
    "  --no-reset      keep the line settings PROGRAM leaves on each DEVICE\n"
    "                  (by default they are put back as they were, once what\n"
    "                  PROGRAM wrote has left the port)\n"
    "  --quiet         leave out the report of each DEVICE's line counters\n"
    "  --reconnect     when PROGRAM ends because a DEVICE went away (unplugged, hung\n"
    "                  up, or its path names another node), wait until the path\n"
    "                  names a terminal again and run PROGRAM again on it, for as\n"
    "                  long as this runs; SIGINT, SIGTERM or SIGHUP ends it\n"
    "  --help          show this and end\n"
    "  --version       show the version and end\n"
    "Each DEVICE is opened as the caller and locked while PROGRAM runs. When\n"
    "PROGRAM has ended, a line on standard error reports, for each DEVICE that is\n"
    "a serial port, what its driver counted meanwhile: bytes received and sent,\n"
    "framing, parity, overrun and buffer overrun errors, and breaks (with a line on\n"
    "the likely cause of any errors; a driver that keeps no counters, or counts\n"
    "no bytes, is named, a pseudo-terminal is left out).\n"
    "Exit status: 2 on a usage error, or when a DEVICE or the namespace cannot be\n"
    "had (nothing has run then), 126 when PROGRAM cannot be run, 127 when it is\n"
    "not found, otherwise PROGRAM's own (128+N when signal N ended it).\n";

// Prints `text` followed by `what`, then the usage and a hint, and ends with status 2, the status
// the help text gives for a usage error. Pass "" as `what` when there is nothing to name.
[[noreturn]] void fail_usage(const char *text, const char *what) {
  say(text, what, nullptr);
  (void)put(STDERR_FILENO, usage);
  (void)put(STDERR_FILENO, "Try 'portlink-ports --help' for more information.\n");
  exit(2);
}

// The index in port_names of the port that `option` names; port_count when
// it names none.
int port_of(const char *option) {
  // A linear scan over port_names that compares each entry's option exactly. An option that
  // matches none returns port_count, which callers test for.
  int port = 0;
  while (port < port_count && strcmp(option, port_names[port].option) != 0) {
    ++port;
  }
  return port;
}

// The options that turn something on or off: what, and to which value.
struct Switch {
  const char *option;
  // A pointer to the Request field that this option sets. Giving a switch twice does no harm
  // because it stores the same value again.
  bool Request::*what;
  bool value;
};
// --no-reset and --quiet clear fields that parse starts as true, while --raw and --reconnect set
// fields that start as false.
const Switch switches[] = {
    {"--raw", &Request::raw, true},
    {"--no-reset", &Request::reset, false},
    {"--quiet", &Request::report, false},
    {"--reconnect", &Request::reconnect, true},
};

// The switch that the option `arg` is; null when it is none.
const Switch *switch_of(const char *arg) {
  for (const auto &option : switches) {
    if (strcmp(arg, option.option) == 0) {
      return &option;
    }
  }
  return nullptr;
}

// Says so when a port option comes after PROGRAM, argv[program], with or
// without a "--" before PROGRAM: it goes to PROGRAM.
void say_misplaced(int argc, char **argv, int program) {
  // Only the words after PROGRAM are checked, and only the first misplaced port option is
  // reported. This is a warning only: the option still goes to PROGRAM.
  for (int i = program + 1; i < argc; ++i) {
    if (port_of(argv[i]) < port_count) {
      say(argv[i], " comes after ", argv[program], ", so it goes to ", argv[program],
          ", not to portlink-ports: give it before ", argv[program], nullptr);
      return;
    }
  }
}

}  // namespace

Request parse(int argc, char **argv) {
  // All devices start null, so a device that is still null later means its option was not given.
  Request request = {{}, false, true, true, false, nullptr};
  int i = 1;
  // Options end at the first word that does not start with '-', and that word is PROGRAM. Each
  // --help or --version takes effect as soon as it is read, even when later options are wrong.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char *arg = argv[i];
    if (strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    if (strcmp(arg, "--help") == 0) {
      // Exits with 0 only when both texts were written in full; otherwise it exits with 2.
      exit(put(STDOUT_FILENO, usage) && put(STDOUT_FILENO, help) ? 0 : 2);
    }
    if (strcmp(arg, "--version") == 0) {
      exit(put(STDOUT_FILENO, "portlink-ports " PORTLINK_VERSION "\n") ? 0 : 2);
    }
    // Switches are checked before port options, and any other word that starts with '-' must be a
    // port option or it is a usage error.
    if (const Switch *option = switch_of(arg)) {
      request.*option->what = option->value;
      continue;
    }
    const int port = port_of(arg);
    if (port == port_count) {
      fail_usage("unknown option: ", arg);
    }
    // Not a DEVICE: nothing, an empty word, or the next option ("--").
    if (i + 1 == argc || argv[i + 1][0] == '\0' || strncmp(argv[i + 1], "--", 2) == 0) {
      fail_usage("a DEVICE must follow ", arg);
    }
    if (request.devices[port] != nullptr) {
      fail_usage("given twice: ", arg);
    }
    // The pre-increment consumes DEVICE, so the loop's own ++i then moves past it.
    request.devices[port] = argv[++i];
  }
  // This is also reached when "--" is the last word.
  if (i == argc) {
    fail_usage("no PROGRAM to run", "");
  }
  // PROGRAM's words stay in argv, and argv[argc] is null, which ends the list that say_unmapped
  // walks.
  request.program = argv + i;
  say_misplaced(argc, argv, i);
  return request;
}

void say_unmapped(const Request &request) {
  for (const char *const *word = request.program; *word != nullptr; ++word) {
    // Only the last path component is compared, so "/usr/bin/x" is matched as "x". A word that
    // ends in '/' gives an empty name, which matches nothing.
    const char *name = strrchr(*word, '/');
    name = name != nullptr ? name + 1 : *word;
    for (int port = 0; port < port_count; ++port) {
      // A port is reported only when its option was not given and a word of PROGRAM is that port's
      // program name.
      if (request.devices[port] == nullptr && strcmp(name, port_names[port].program) == 0) {
        say(port_names[port].node, " was not mapped: name its device with ",
            port_names[port].option, " DEVICE", nullptr);
      }
    }
  }
}
