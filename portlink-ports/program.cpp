// Running the program: its standard descriptors as the caller left them, the
// search of PATH, the child that does not outlive this process, and the
// signals held until it runs and passed on to it while it runs.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "portlink-ports.h"

namespace {

// Signals passed on to the program while it runs, with their names; before it
// runs, one of them ends this process, nothing started. Those the caller
// ignores stay ignored.
const struct {
  int number;
  const char *name;
} passed_on[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// How long a program that was asked to end by one of them may take to end,
// from the first, before it is killed, in seconds: a program that ignores
// them, or hangs in a driver, must not keep this process from ending. While
// its output is a pipe, its reader is looked at every `look_every_ns`.
const time_t grace_s = 1;
const long look_every_ns = 100L * 1000 * 1000;

// What is left of the time until `deadline` on the monotonic clock; false
// when it has passed.
bool left_until(const struct timespec &deadline, struct timespec &left) {
  struct timespec now = {};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  left = {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
  if (left.tv_nsec < 0) {
    left.tv_nsec += 1000L * 1000 * 1000;
    --left.tv_sec;
  }
  return left.tv_sec >= 0;
}

// Whether standard output is a pipe or a socket, whose reader may go away
// while the program waits for a line that says nothing.
bool output_is_piped() {
  struct stat out = {};
  return fstat(1, &out) == 0 && (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode));
}

// Whether the reader of that pipe or socket has gone (the kernel says so as
// an error or a hang-up on the writing end).
bool reader_gone() {
  struct pollfd out = {1, 0, 0};
  return poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

// Runs `program`, whose name has no slash, from the first folder of PATH that
// has it, as a shell does (but never hands a file of an unknown kind to a
// shell). Returns why it could not: ENOENT when no folder has it, EACCES when
// one has it but it may not be run, else the reason of the first that failed,
// whose path is then in `full`.
int run_from_path(char *const program[], char (&full)[PATH_MAX]) {
  const char *name = program[0];
  const char *path = getenv("PATH");
  if (path == nullptr) {
    path = "/usr/local/bin:/usr/bin:/bin";
  }
  bool denied = false;
  for (const char *dir = path;; ++dir) {
    const char *end = strchr(dir, ':');
    const size_t length = end != nullptr ? static_cast<size_t>(end - dir) : strlen(dir);
    if (length < sizeof full) {
      memcpy(full, dir, length);  // an empty entry is the current folder
      full[length] = '\0';
      if (join(full + length, sizeof full - length, length > 0 ? "/" : "", name, nullptr)) {
        (void)execve(full, program, environ);
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
          return errno;
        }
        denied = denied || errno == EACCES;
      }
    }
    if (end == nullptr) {
      return denied ? EACCES : ENOENT;
    }
    dir = end;
  }
}

// Runs `program` (searched in PATH when its name has no slash) in this
// process. When it cannot, says why and ends with status 127 (not found) or
// 126 (found but not runnable).
[[noreturn]] void run(char *const program[]) {
  const char *name = program[0];
  const bool searched = strchr(name, '/') == nullptr;
  char full[PATH_MAX] = "";
  int code = ENOENT;
  if (!searched) {
    (void)execve(name, program, environ);
    code = errno;
  } else if (name[0] != '\0') {
    code = run_from_path(program, full);
  }
  char elf[4] = {};
  const int fd = code == ENOEXEC ? open(searched ? full : name, O_RDONLY | O_CLOEXEC) : -1;
  const bool binary = fd >= 0 && read(fd, elf, sizeof elf) == 4 && memcmp(elf, "\177ELF", 4) == 0;
  const char *why = "";
  if (code == ENOEXEC) {
    why = binary ? ": this kernel cannot run that kind of program (one built for another "
                   "processor, or a 32-bit one on a kernel without 32-bit support)"
                 : ": a script needs a first line that names its interpreter, such as #!/bin/sh";
  } else if (code == ENOENT && searched) {
    why =
        " in PATH; the programs built here are in build/PRESET/ until they are installed: "
        "give the path, such as build/host/portwatch";
  }
  say(name, ": ", strerror(code), why, nullptr);
  _exit(code == ENOENT || code == ENOTDIR ? 127 : 126);
}

}  // namespace

void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    if (open("/dev/null", O_RDWR | O_CLOEXEC) < 0 && open("/", O_RDONLY | O_CLOEXEC) < 0) {
      exit(2);  // nothing to say it on
    }
  }
}

void hold_signals(sigset_t &watched, CallerSignals &caller) {
  (void)sigemptyset(&watched);
  (void)sigaddset(&watched, SIGCHLD);
  for (const auto &signal : passed_on) {
    struct sigaction action = {};
    if (sigaction(signal.number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
      (void)sigaddset(&watched, signal.number);
    }
  }
  (void)sigprocmask(SIG_BLOCK, &watched, &caller.mask);
  // SIGCHLD must be delivered (not ignored) for wait_for() to see the end.
  struct sigaction child_default = {};
  child_default.sa_handler = SIG_DFL;
  (void)sigaction(SIGCHLD, &child_default, &caller.child_action);
  // A standard stream whose reader has gone (2>&1 | tee, tee ended by
  // Ctrl-C first) must not end this process before the ports are put back.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  (void)sigaction(SIGPIPE, &ignore, &caller.pipe_action);
}

int asked_to_end(const sigset_t &watched) {
  sigset_t pending;
  (void)sigpending(&pending);
  for (const auto &signal : passed_on) {
    if (sigismember(&watched, signal.number) == 1 && sigismember(&pending, signal.number) == 1) {
      return signal.number;
    }
  }
  return 0;
}

const char *signal_name(int signal) {
  const size_t count = sizeof passed_on / sizeof passed_on[0];
  size_t i = 0;
  while (i < count && passed_on[i].number != signal) {
    ++i;
  }
  return i < count ? passed_on[i].name : "a signal";
}

pid_t fork_child() {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
      _exit(2);
    }
  }
  return child;
}

pid_t start_program(char *const program[], const CallerSignals &caller) {
  // What the program leaves behind when it ends comes to this process, to
  // be ended (Linux 3.4 and later).
  (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t child = fork_child();  // the program does not outlive this process
  if (child < 0) {
    fail_device(program[0], strerror(errno));
  }
  if (child == 0) {
    (void)sigaction(SIGCHLD, &caller.child_action, nullptr);
    (void)sigaction(SIGPIPE, &caller.pipe_action, nullptr);
    (void)sigprocmask(SIG_SETMASK, &caller.mask, nullptr);
    run(program);
  }
  return child;
}

int wait_for(pid_t child, const sigset_t &watched, bool &signalled) {
  signalled = false;
  int asked = 0;                  // the signal that first asked the program to end
  struct timespec deadline = {};  // when it is killed, once asked
  const bool piped = output_is_piped();
  // A hang-up reaches only the session's leader; what the terminal sends
  // otherwise (Ctrl-C) reaches the program's group, the program with it.
  const bool leader = getsid(0) == getpid();
  for (;;) {
    siginfo_t info = {};
    struct timespec wait = {0, look_every_ns};
    if (asked != 0 && !left_until(deadline, wait)) {
      (void)kill(child, SIGKILL);
      (void)waitpid(child, nullptr, 0);
      return 128 + asked;
    }
    int signal =
        asked == 0 && !piped ? sigwaitinfo(&watched, &info) : sigtimedwait(&watched, &info, &wait);
    int status = 0;
    if (signal == SIGCHLD && waitpid(child, &status, WNOHANG) == child) {
      return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    if (signal <= 0 && asked == 0 && piped && reader_gone()) {
      signal = SIGPIPE;  // as the program's next write to that pipe would give it
    }
    if (signal <= 0 || signal == SIGCHLD) {
      continue;
    }
    signalled = true;
    if (info.si_code != SI_KERNEL || (signal == SIGHUP && leader)) {
      (void)kill(child, signal);
    }
    if (asked == 0) {  // the grace runs from the first, however many follow
      asked = signal;
      (void)clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += grace_s;
    }
  }
}

void end_descendants(pid_t spared) {
  char path[64];
  char number[24];
  (void)join(path, sizeof path, "/proc/self/task/",
             decimal(static_cast<unsigned>(getpid()), number), "/children", nullptr);
  for (bool any = true; any;) {
    any = false;
    char list[256];
    const ssize_t length = read_file(path, list, sizeof list);
    // Each id is followed by a space; one cut short by the end of `list` is
    // left for the next read.
    pid_t pid = 0;
    for (ssize_t i = 0; i < length; ++i) {
      if (list[i] != ' ') {
        pid = pid * 10 + (list[i] - '0');
      } else if (pid > 0 && pid != spared) {
        (void)kill(pid, SIGKILL);
        (void)waitpid(pid, nullptr, 0);
        any = true;
        pid = 0;
      } else {
        pid = 0;
      }
    }
  }
}
