// Both ways on one port: the command that carries the bytes (started by
// `both`, its standard input and output piped to this process), and `carry`,
// which runs portfeed and portwatch side by side on the one port that
// portlink-ports maps at both /dev/tts/0 and /dev/ttyS0, and the command
// line of portlink-ports that both runs on DEVICE.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "portlink-check.h"

namespace {

// The line portfeed prints once its port is set up.
const char feed_ready[] = "successfully set\n";

// The program `name` beside this one into `path`: in the folder of `self`
// (its argv[0]) up to its last slash, none (the PATH's) without one or
// where it would not fit; returns that folder's length.
size_t beside(const char *self, const char *name, char (&path)[4096]) {
  size_t folder = 0;
  for (size_t k = 0; self[k] != '\0'; ++k) {
    folder = self[k] == '/' ? k + 1 : folder;
  }
  const size_t length = strlen(name) + 1;
  folder = folder + length <= sizeof path ? folder : 0;
  memcpy(path, self, folder);
  memcpy(path + folder, name, length);
  return folder;
}

// Runs the program `name` (portfeed, portwatch) in this process: the one
// beside this program when `self` (its argv[0]) names a folder, else the
// one the PATH finds. Says why and ends the process (127) when it cannot.
[[noreturn]] void run_sibling(const char *self, const char *name) {
  char path[4096];
  (void)beside(self, name, path);
  char *const argv[] = {path, nullptr};
  (void)execvp(path, argv);  // a path with a slash is run as it is
  say(2, path, ": ", strerror(errno));
  _exit(127);
}

// Ends the child `pid` (SIGTERM) and waits for it.
void end_child(pid_t pid) {
  (void)kill(pid, SIGTERM);
  (void)waitpid(pid, nullptr, 0);
}

// The search of portlink-ports for DEVICE: the program beside this one when
// `self` names a folder and it is there, else the PATH's; into `path`.
void find_ports(const char *self, char (&path)[4096]) {
  if (beside(self, "portlink-ports", path) == 0 || access(path, X_OK) != 0) {
    (void)beside("", "portlink-ports", path);
  }
}

// The names of the signals that end a program here, as strsignal() gives
// them (its whole table is more than the rest of this file).
struct SignalName {
  int number;
  const char *name;
};
const SignalName signal_names[] = {
    {SIGHUP, "Hangup"},
    {SIGINT, "Interrupt"},
    {SIGQUIT, "Quit"},
    {SIGABRT, "Aborted"},
    {SIGKILL, "Killed"},
    {SIGSEGV, "Segmentation fault"},
    {SIGPIPE, "Broken pipe"},
    {SIGALRM, "Alarm clock"},
    {SIGTERM, "Terminated"},
    {SIGBUS, "Bus error"},
    {SIGILL, "Illegal instruction"},
    {SIGFPE, "Arithmetic exception"},
};

}  // namespace

void add_status(Line &line, int status) {
  if (WIFSIGNALED(status)) {
    add(line, "killed by signal ");
    add_number(line, static_cast<uint64_t>(WTERMSIG(status)));
    for (const auto &known : signal_names) {
      if (known.number == WTERMSIG(status)) {
        add(line, " (");
        add(line, known.name);
        add(line, ")");
      }
    }
  } else {
    add(line, "status ");
    add_number(line, static_cast<uint64_t>(WEXITSTATUS(status)));
  }
}

int shell_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t start_command(char *const command[], int &to, int &from, const char *where) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (pipe(in) != 0 || pipe(out) != 0) {  // pipe2 is younger than the kernels this runs on
    return -1;
  }
  // What this end has sent but not handed to the port is a page at most
  // (Linux 2.6.35 and later): a farewell after it leaves the port at once.
  (void)fcntl(in[1], F_SETPIPE_SZ, 4096);
  const int ends[] = {in[0], in[1], out[0], out[1]};
  const pid_t pid = fork();
  if (pid == 0) {
    (void)setpgid(0, 0);  // its own group: what it leaves is ended with it
    (void)dup2(in[0], 0);
    (void)dup2(out[1], 1);
    for (const int fd : ends) {  // its input ends only when this process closes its end
      (void)close(fd);
    }
    (void)execvp(command[0], command);
    const int error = errno;
    Line why = {};
    add(why, strerror(error));
    if (error == ENOENT) {
      add(why, where);
    }
    say(2, command[0], ": ", why.text);
    _exit(error == ENOENT ? 127 : 126);
  }
  (void)setpgid(pid, pid);
  (void)close(in[0]);
  (void)close(out[1]);
  to = in[1];
  from = out[0];
  return pid;
}

void carry(const char *self) {
  // portfeed first: setting a port up empties its input, and once portwatch
  // has said it is ready nothing may do that any more.
  int said[2] = {-1, -1};
  if (pipe(said) != 0) {
    say(2, "cannot make a pipe: ", strerror(errno));
    _exit(2);
  }
  const pid_t feed = fork();
  if (feed == 0) {
    (void)dup2(said[1], 1);
    (void)close(said[0]);
    (void)close(said[1]);
    run_sibling(self, "portfeed");
  }
  (void)close(said[1]);
  char text[256];
  size_t held = 0;
  size_t matched = 0;
  while (held < sizeof text && matched < sizeof feed_ready - 1) {
    const ssize_t n = read(said[0], text + held, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) {
      break;
    }
    if (n > 0) {
      matched = match_next(feed_ready, matched, static_cast<unsigned char>(text[held++]));
    }
  }
  (void)close(said[0]);
  int status = 0;
  if (feed < 0 || matched < sizeof feed_ready - 1) {
    (void)write_all(2, text, held);  // portfeed's own words on why it failed
    if (feed > 0) {
      (void)waitpid(feed, &status, 0);
    }
    _exit(feed > 0 ? shell_status(status) : 2);
  }
  const pid_t watch = fork();
  if (watch == 0) {
    run_sibling(self, "portwatch");
  }
  if (watch < 0) {
    say(2, "cannot start portwatch: ", strerror(errno));
    end_child(feed);
    _exit(2);
  }
  // The first to end ends the other: portfeed at the end of its input (0)
  // or when the port hung up, portwatch when it did.
  pid_t ended = -1;
  while ((ended = waitpid(-1, &status, 0)) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {  // a program that exits says why itself
    Line how = {};
    add(how, ended == feed ? "portfeed was " : "portwatch was ");
    add_status(how, status);
    say(2, how.text);
  }
  end_child(ended == feed ? watch : feed);
  _exit(shell_status(status));
}

char *const *short_form(char *device, bool reconnect, char *self, ShortForm &words) {
  find_ports(self, words.ports);
  memcpy(words.raw, "--raw", sizeof words.raw);
  memcpy(words.reconnect, "--reconnect", sizeof words.reconnect);
  memcpy(words.tts0, "--tts0", sizeof words.tts0);
  memcpy(words.ttys0, "--ttyS0", sizeof words.ttys0);
  memcpy(words.then, "--", sizeof words.then);
  memcpy(words.name, "portlink-check", sizeof words.name);
  memcpy(words.carry, "carry", sizeof words.carry);
  size_t n = 0;
  words.argv[n++] = words.ports;
  if (reconnect) {
    words.argv[n++] = words.reconnect;
  }
  words.argv[n++] = words.raw;
  words.argv[n++] = words.tts0;
  words.argv[n++] = device;
  words.argv[n++] = words.ttys0;
  words.argv[n++] = device;
  words.argv[n++] = words.then;
  words.argv[n++] = strchr(self, '/') != nullptr ? self : words.name;
  words.argv[n] = words.carry;
  return words.argv;
}
