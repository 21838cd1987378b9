// portlink-ports: what its files share. The tables of the ports a program may
// be given, the records of the command line and of each port, and the
// functions that one file offers the others, each with its contract.
//
// Files: portlink-ports.cpp (the sequence, main), command_line.cpp, messages.cpp,
// mount_namespace.cpp, users.cpp, advice.cpp, ports.cpp, line_counters.cpp, program.cpp,
// reconnect.cpp.
#ifndef PORTLINK_PORTS_PORTLINK_PORTS_H
#define PORTLINK_PORTS_PORTLINK_PORTS_H

#include <signal.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

// The ports a program may be given: the option, the node inside, its folder,
// and the program of this project that opens it.
struct PortName {
  const char *option;
  const char *node;
  const char *folder;  // made first when not null
  const char *program;
};
constexpr PortName port_names[] = {
    {"--tts0", "/dev/tts/0", "/dev/tts", "portfeed"},
    {"--ttyS0", "/dev/ttyS0", nullptr, "portwatch"},
};
constexpr int port_count = static_cast<int>(sizeof port_names / sizeof port_names[0]);

// What the command line asks for.
struct Request {
  const char *devices[port_count];  // null: the port does not exist inside
  bool raw;                         // give each terminal as stty raw -echo clocal leaves it
  bool reset;                       // put each terminal's settings back afterwards
  bool report;                      // print what each terminal's driver counted
  bool reconnect;                   // follow a terminal that goes away
  char **program;                   // PROGRAM and its arguments, null-terminated
};

// What a serial driver counts on its line since the port was set up: the
// kernel's struct serial_icounter_struct, as TIOCGICOUNT fills it in.
struct LineCounts {
  int cts, dsr, rng, dcd;
  int rx, tx;
  int frame, overrun, parity, brk;
  int buf_overrun;
  int reserved[9];
};

// What the program gets of the caller's signals: the mask, and the actions
// of SIGCHLD and SIGPIPE, which this process sets for itself.
struct CallerSignals {
  sigset_t mask;
  struct sigaction child_action;
  struct sigaction pipe_action;
};

// What a serial driver counts, as far as is known: every byte it carries
// and the errors, or the errors alone, or what is unknown.
enum class Counting { bytes, no_bytes, unknown };

// A device as opened for the program: how it was opened and locked, what
// its driver counted, and what following it needs (its fields are grouped
// by size, so that none is padded).
struct Port {
  const char *device;   // as the user named it
  struct stat seen;     // as the caller sees it, for advice only; st_mode 0: not seen
  struct stat opened;   // the node opened
  struct stat refused;  // the node last refused, as seen then; st_mode 0: none
  struct termios saved;
  // The settings of the first node opened, given to a node that comes back
  // in its place.
  struct termios prepared;
  LineCounts before;  // its driver's counts before the run
  int fd;             // -1: not named
  Counting counting;  // what its driver counts
  unsigned looks;     // looks for which the node at its path has stayed as it is
  unsigned returns;   // how many times it has come back
  char driver[32];    // its driver, as sysfs names it; "" when it does not
  bool held;          // a terminal locked here (not a second name of one)
  bool shared;        // a second name of the first port's terminal: its fd is that one's
  bool raw;           // given to the program as stty raw -echo clocal leaves it
  bool saved_ok;      // its settings were read into `saved`
  bool counted;       // its driver's counts were read into `before`
  bool prepared_ok;   // `prepared` holds them
  bool away;          // went away after a run; waited for
  bool settled;       // at its path for long enough to be judged
};

// messages.cpp: the texts this command prints. Each function takes its
// texts up to a null pointer (the compiler checks that one ends the list).

// Joins the texts that follow `size` into `out` of `size` bytes; false (and
// as much as fits) when they do not fit.
bool join(char *out, size_t size, ...) __attribute__((sentinel));
// Adds the texts that follow `size` to the end of the text in `out` of
// `size` bytes.
void append(char *out, size_t size, ...) __attribute__((sentinel));
// The decimal digits of `value`, in `out`.
const char *decimal(unsigned long value, char (&out)[24]);
// Reads the start of the file `path` (at most `size` - 1 bytes) into `out`,
// null-terminated; its length, or -1 (and `out` empty) when it cannot be read.
ssize_t read_file(const char *path, char *out, size_t size);
// Writes `text` whole to descriptor `fd`; false when it cannot.
bool put(int fd, const char *text);
// Prints "portlink-ports: " and the texts as one line on standard error
// (cut short when it is very long).
void say(const char *first, ...) __attribute__((sentinel));

// command_line.cpp

// Reads the command line; prints help or version (status 0) or a usage error
// (status 2) and ends the process when that is what it holds. Says so when
// a port option comes after PROGRAM (it goes to PROGRAM).
Request parse(int argc, char **argv);
// After PROGRAM failed: for each port left unmapped that PROGRAM, as its
// words name it (portfeed, portwatch), opens, says which option maps it.
void say_unmapped(const Request &request);

// mount_namespace.cpp

// What became of the namespace: made plain, made in a user namespace, or not.
enum class Namespace { plain, in_user_namespace, refused };
// Makes this process's private mount namespace: a plain one where the caller
// may (root), else one in a new user namespace, whose ids map_caller() maps.
// When neither can be made, leaves the errno of the last try.
Namespace enter_namespace();
// In the new user namespace, the caller is who they are outside (their own
// ids, not root). Ends the process with status 2 when they cannot be mapped.
void map_caller(uid_t uid, gid_t gid);
// Says that the namespace cannot be had (errno `code`), and what would allow
// it, and ends the process with status 2.
[[noreturn]] void fail_namespace(int code);
// Lays a fresh /dev over the machine's in this namespace: the harmless nodes,
// pts, the usual links, and the open ports of `ports` at their nodes. When
// `following` (--reconnect), false if a port's node was removed after it was
// opened (the device went away again). Ends the process with status 2 when
// it cannot otherwise.
bool build_dev(const Port ports[], bool following);
// Takes that /dev away again, so that paths in /dev name what they name for
// the caller; false when it cannot.
bool leave_dev();

// users.cpp

// Says that the user `caller` may not open `device` (as `seen` shows it) and
// what would let them: a group to join, else sudo or its owner.
void say_permission(const char *device, uid_t caller, const struct stat &seen);

// advice.cpp

// Adds " (process PID, COMMAND)" to the text in `out` of `size` bytes for
// the first other process that has the terminal at `device` open, where
// this user may see it; nothing when none is seen.
void name_holder(char *out, size_t size, const char *device);
// Says which of the modes of the terminal `port` (its `saved` settings)
// would alter or echo the bytes that cross it, and what clears them;
// nothing when none would.
void say_altering_modes(const Port &port);

// ports.cpp

// What the path `device` names, into `seen`; st_mode 0 when nothing.
void look_at_path(const char *device, struct stat &seen);
// Whether the stats `a` and `b` show the same node, unchanged (owner, group
// and mode too).
bool same_node(const struct stat &a, const struct stat &b);
// Says "DEVICE: why" and ends the process with status 2.
[[noreturn]] void fail_device(const char *device, const char *why);
// Fills `ports` with the devices `request` names and what the caller sees of
// each (only to advise them when they may not open it); nothing is opened.
void look_at_ports(const Request &request, Port ports[]);
// Opens the devices of `ports` as the caller `caller`; a terminal is locked
// and its settings kept (and, the first time, said to alter or echo bytes
// where its modes would, unless it is to be made raw); the same device named
// twice is opened once. False
// when one cannot be had, having said why (not again when the same node was
// refused the time before); a port that was a terminal must be one again.
bool open_ports(uid_t caller, Port ports[]);
// Says of each device of `ports` that is not a terminal that it is mapped as
// it is (the program's own failure to set its line follows).
void say_not_terminals(const Port ports[]);
// Closes the devices of `ports` (those that went away, when `away_only`),
// which lets their locks go. A terminal's last close, where the driver may
// wait for what the port holds, ends within a few seconds, or sooner when a
// signal of `watched` asks to end (it stays pending).
void close_ports(Port ports[], bool away_only, const sigset_t &watched);
// Whether the terminal `port` has gone away: it hung up, or its path no
// longer names the node opened, as this namespace resolves it.
bool gone(const Port &port);
// After the program: waits for what it wrote to leave each held terminal
// (discarding it, and saying how much, when it does not move for a few
// seconds and the settings are to be put back, or when a signal of `watched`
// comes), prints the report of its counters, and puts its settings back, as
// `request` asks.
void finish_ports(const Request &request, const Port ports[], const sigset_t &watched);

// line_counters.cpp

// Reads what sysfs says of the terminal whose folder is `folder`
// (/sys/dev/char/MAJOR:MINOR): its driver's name into `name` of `size` bytes
// ("" when sysfs names none), and what that driver counts. Where the folder
// does not exist (no sysfs), or the terminal is a UART of the serial core,
// every byte is counted.
Counting driver_counting(const char *folder, char *name, size_t size);
// Reads the counts of the terminal `port` into its `before`, and what its
// driver counts, for the report.
void count_before(Port &port);
// Prints the report of the terminal `port` on standard error: the counts
// since count_before(), with a line on the likely causes of any errors; or
// that its driver keeps no counters (nothing for a pseudo-terminal).
void report_counts(const Port &port);
// The report line of `device` for the counts from `before` to `after`,
// without the "portlink-ports: " in front, in `out` of `size` bytes; where
// its driver (named `driver`, "" when unknown) does not count bytes
// (`counting`), it says so in place of the byte counts.
void format_counts(char *out, size_t size, const char *device, const LineCounts &before,
                   const LineCounts &after, Counting counting, const char *driver);
// The line on what usually causes the errors counted from `before` to
// `after`, in the form of format_counts(); false (and `out` empty) when none.
bool format_causes(char *out, size_t size, const char *device, const LineCounts &before,
                   const LineCounts &after);

// program.cpp

// Gives each closed standard descriptor a placeholder that is closed again
// at exec, so that the program finds it closed and nothing lands on it.
// Ends the process with status 2 when it cannot.
void hold_closed_standard_descriptors();
// Blocks the signals that are passed on to the program (SIGINT, SIGTERM,
// SIGHUP, those the caller does not ignore) and SIGCHLD, into `watched`,
// until the program runs, and ignores SIGPIPE, so that a closed standard
// stream never ends this process; keeps what the caller had in `caller`,
// for the program.
void hold_signals(sigset_t &watched, CallerSignals &caller);
// The signal of `watched` that asks to end (not SIGCHLD) and is pending; 0
// when none is.
int asked_to_end(const sigset_t &watched);
// The name of the signal `signal` ("SIGINT"), for messages.
const char *signal_name(int signal);
// As fork(), a child that is killed when this process ends, and that ends at
// once (status 2) when this process has ended before it could see to that.
pid_t fork_child();
// Starts `program` as a child that dies with this process, with the signal
// mask and actions of `caller`; returns its id. What it leaves running when
// it ends comes to this process (end_descendants()). When it
// cannot be run the child says why and ends with 126 or 127; when no child
// can be made, ends this process with status 2.
pid_t start_program(char *const program[], const CallerSignals &caller);
// Waits for the program `child` to end, passing on the signals of `watched`
// that come from another process, and a hang-up of the terminal that this
// process leads the session of (it reaches no other); returns its status as a shell gives it,
// and whether such a signal came (from another process or the terminal) in
// `signalled`. When standard output is a pipe or socket whose reader goes
// away, the program gets SIGPIPE, as it would on its next write, and that
// counts as such a signal. A program that has not ended a second after the
// first such signal, however many follow, is killed (SIGKILL), and 128 + N
// of that signal returned.
int wait_for(pid_t child, const sigset_t &watched, bool &signalled);
// Kills (SIGKILL) and waits for every process the program left, which came
// to this process as it ended, and what they left in turn; all but `spared`,
// a child of this process's own. Nothing where the kernel cannot say
// (before Linux 3.5, or where the subreaper was refused, as under qemu-user).
void end_descendants(pid_t spared);

// reconnect.cpp

// The child that looks at the paths of the ports from outside the
// namespace, as the caller sees them: its id and the pipes to ask it and
// read its answers on. pid 0: none.
struct Outside {
  pid_t pid;
  int ask;
  int answer;
};
// When `wanted`, starts that child (before the namespace is made) for the
// paths of `ports`; else, or when it cannot be had, none (paths are then
// looked at from inside).
Outside look_outside(bool wanted, const Port ports[]);
// Ends that child and waits for it; `outside` is none afterwards.
void stop_looking_outside(Outside &outside);
// After a run that no signal ended: when a terminal of `ports` has gone
// away, says so, closes it (the others stay open and untouched), waits
// until its path names a terminal again that the caller `caller` can have,
// and opens it anew in a fresh namespace, saying that it is back and how
// many times it has come back; true then. A refusal of a new node is said
// only once it has stayed as it is for two seconds. False when none went
// away, or when SIGINT, SIGTERM or SIGHUP (into `signal`) ends the wait.
bool follow_ports(uid_t caller, Port ports[], const Outside &outside, const sigset_t &watched,
                  int &signal);

#endif
