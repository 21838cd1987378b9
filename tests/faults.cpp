// portlink-ports over a serial driver that misbehaves as real ones do, for
// the process tests: ioctl, tcgetattr, tcsetattr and close are wrapped at
// link time, and the environment variable PORTLINK_FAULT picks what the
// "driver" does:
//   counters-move       the line counters move between the two reads (1024
//                       bytes received, 3 sent, 2 framing errors, 1 break)
//   queue-of-file       the output queue holds as many bytes as the file
//                       PORTLINK_QUEUE is long (the test empties it)
//   queue-stands-still  the output queue holds 256 bytes for good (flow
//                       control held by the far end)
//   ctrl-c-at-drain     the first look at the output queue (empty) comes with
//                       a SIGINT to this process, as a second Ctrl-C would
//   restore-held        TCSADRAIN waits until a signal that is not blocked
//                       comes, as a USB adapter's wait for what its chip
//                       holds does
//   close-held          the last close of a terminal (no other process of
//                       portlink-ports has it open) waits the same way, as
//                       the driver's closing wait does for what the port
//                       still holds
//   no-uart             TCGETS fails with EIO, as on a slot of the serial
//                       core that has no UART
//   lost-at-settings    a node that comes back at the link PORTLINK_LINK
//   lost-at-setup       after it named nothing at a call goes away again (the
//   lost-at-map         link is removed) as its settings are read (TCGETS fails with
//                       EIO), as they are set (TCSETS fails with EIO), or as
//                       it is mapped (its bind fails with ENOENT): a
//                       connector that bounces
// Everything else goes to the real calls.
#include <dirent.h>
#include <errno.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "portlink-ports.h"

extern "C" {
int __real_ioctl(int fd, unsigned long request, ...);
int __wrap_ioctl(int fd, unsigned long request, ...);
int __real_tcsetattr(int fd, int action, const struct termios *record);
int __wrap_tcsetattr(int fd, int action, const struct termios *record);
int __real_tcgetattr(int fd, struct termios *record);
int __wrap_tcgetattr(int fd, struct termios *record);
int __real_close(int fd);
int __wrap_close(int fd);
int __real_mount(const char *source, const char *target, const char *type, unsigned long flags,
                 const void *data);
int __wrap_mount(const char *source, const char *target, const char *type, unsigned long flags,
                 const void *data);
}

namespace {

// Whether PORTLINK_FAULT names `fault`.
bool faulty(const char *fault) {
  const char *chosen = getenv("PORTLINK_FAULT");
  return chosen != nullptr && strcmp(chosen, fault) == 0;
}

// How many times each request has been answered, for answers that change.
int counter_reads = 0;
int queue_reads = 0;

// The first process of portlink-ports, whose children are the others.
pid_t first = getpid();

// Waits as a driver does in a wait that only a signal ends: until one that
// is not blocked comes.
void hold() {
  sigset_t mask;
  (void)sigprocmask(SIG_BLOCK, nullptr, &mask);
  (void)sigsuspend(&mask);  // until a signal that is not blocked is handled
}

// Whether another process of portlink-ports (the first, or a child of it)
// has the open file of `fd` too.
bool open_elsewhere(int fd) {
  pid_t family[64] = {first};
  int members = 1;
  char path[64];
  (void)snprintf(path, sizeof path, "/proc/%d/task/%d/children", first, first);
  char list[512] = "";
  if (FILE *children = fopen(path, "r")) {
    (void)fgets(list, sizeof list, children);
    (void)fclose(children);
  }
  for (char *next = list; members < 64 && *next != '\0';) {
    char *end = nullptr;
    family[members] = static_cast<pid_t>(strtol(next, &end, 10));
    if (end == next) {
      break;
    }
    ++members;
    next = end;
  }
  for (int i = 0; i < members; ++i) {
    if (family[i] == getpid()) {
      continue;
    }
    (void)snprintf(path, sizeof path, "/proc/%d/fd", family[i]);
    DIR *fds = opendir(path);
    while (const dirent *entry = fds != nullptr ? readdir(fds) : nullptr) {
      if (entry->d_name[0] != '.' && syscall(SYS_kcmp, getpid(), family[i], KCMP_FILE, fd,
                                             strtol(entry->d_name, nullptr, 10)) == 0) {
        (void)closedir(fds);
        return true;
      }
    }
    if (fds != nullptr) {
      (void)closedir(fds);
    }
  }
  return false;
}

// Whether the link PORTLINK_LINK named nothing at a call (the first node
// went away), and whether the node that came back has been taken away.
bool away = false;
bool lost = false;

// Whether the lost-at-`step` fault removes the link now: the first node went
// away, and the link names `node` again. Removes it then, once.
bool lose(const char *step, const struct stat &node) {
  const char *link = getenv("PORTLINK_LINK");
  struct stat named = {};
  if (link == nullptr || lost) {
    return false;
  }
  if (stat(link, &named) != 0) {
    away = true;
    return false;
  }
  char fault[32];
  (void)snprintf(fault, sizeof fault, "lost-at-%s", step);
  if (!away || !faulty(fault) || node.st_rdev != named.st_rdev) {
    return false;
  }
  lost = unlink(link) == 0;
  return lost;
}

}  // namespace

int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void *argument = va_arg(args, void *);
  va_end(args);
  if (request == TIOCGICOUNT && faulty("counters-move")) {
    LineCounts counts = {};
    if (counter_reads++ > 0) {
      counts.rx = 1024;
      counts.tx = 3;
      counts.frame = 2;
      counts.brk = 1;
    }
    memcpy(argument, &counts, sizeof counts);
    return 0;
  }
  if (request == TIOCOUTQ && (faulty("queue-of-file") || faulty("queue-stands-still"))) {
    struct stat queue = {};
    const char *file = getenv("PORTLINK_QUEUE");
    const bool known = faulty("queue-stands-still") || (file != nullptr && stat(file, &queue) == 0);
    *static_cast<int *>(argument) =
        faulty("queue-stands-still") ? 256 : static_cast<int>(known ? queue.st_size : 0);
    return 0;
  }
  if (request == TIOCOUTQ && faulty("ctrl-c-at-drain")) {
    if (queue_reads++ == 0) {
      (void)kill(getpid(), SIGINT);
    }
    *static_cast<int *>(argument) = 0;
    return 0;
  }
  return __real_ioctl(fd, request, argument);
}

int __wrap_tcsetattr(int fd, int action, const struct termios *record) {
  if (action == TCSADRAIN && faulty("restore-held")) {
    hold();
    errno = EINTR;
    return -1;
  }
  struct stat node = {};
  if (action == TCSANOW && fstat(fd, &node) == 0 && lose("setup", node)) {
    errno = EIO;
    return -1;
  }
  return __real_tcsetattr(fd, action, record);
}

int __wrap_tcgetattr(int fd, struct termios *record) {
  struct stat node = {};
  if (fstat(fd, &node) == 0 && lose("settings", node)) {
    errno = EIO;
    return -1;
  }
  const int got = __real_tcgetattr(fd, record);
  if (got == 0 && faulty("no-uart")) {
    errno = EIO;
    return -1;
  }
  return got;
}

int __wrap_close(int fd) {
  struct termios settings = {};
  if (faulty("close-held") && __real_tcgetattr(fd, &settings) == 0 && !open_elsewhere(fd)) {
    hold();
  }
  return __real_close(fd);
}

int __wrap_mount(const char *source, const char *target, const char *type, unsigned long flags,
                 const void *data) {
  struct stat node = {};
  const bool port =
      target != nullptr && (strcmp(target, "/dev/ttyS0") == 0 || strcmp(target, "/dev/tts/0") == 0);
  if (port && stat(source, &node) == 0 && lose("map", node)) {
    errno = ENOENT;
    return -1;
  }
  return __real_mount(source, target, type, flags, data);
}
