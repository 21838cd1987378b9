// portlink-ports over a serial driver that misbehaves as real ones do, for
// the process tests: ioctl and tcsetattr are wrapped at link time, and the
// environment variable PORTLINK_FAULT picks what the "driver" does:
//   counters-move       the line counters move between the two reads (1024
//                       bytes received, 3 sent, 2 framing errors, 1 break)
//   queue-empties       the output queue holds 300 bytes, then 200, 100, 0
//   queue-stands-still  the output queue holds 256 bytes for good (flow
//                       control held by the far end)
//   restore-held        TCSADRAIN waits until a signal that is not blocked
//                       comes, as a USB adapter's wait for what its chip
//                       holds does
// Everything else goes to the real calls.
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "portlink-ports.h"

extern "C" {
int __real_ioctl(int fd, unsigned long request, ...);
int __wrap_ioctl(int fd, unsigned long request, ...);
int __real_tcsetattr(int fd, int action, const struct termios *record);
int __wrap_tcsetattr(int fd, int action, const struct termios *record);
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
  if (request == TIOCOUTQ && (faulty("queue-empties") || faulty("queue-stands-still"))) {
    const int queued = faulty("queue-stands-still") ? 256 : 300 - 100 * queue_reads++;
    *static_cast<int *>(argument) = queued > 0 ? queued : 0;
    return 0;
  }
  return __real_ioctl(fd, request, argument);
}

int __wrap_tcsetattr(int fd, int action, const struct termios *record) {
  if (action == TCSADRAIN && faulty("restore-held")) {
    sigset_t mask;
    (void)sigprocmask(SIG_BLOCK, nullptr, &mask);
    (void)sigsuspend(&mask);  // until a signal that is not blocked is handled
    errno = EINTR;
    return -1;
  }
  return __real_tcsetattr(fd, action, record);
}
