// Following a device that went away, with --reconnect: telling that it went
// (it hung up, or its path names another node now), waiting, a few looks a
// second and no busy loop, until its path names a terminal again, and
// opening every port anew, in a fresh namespace, for the next run. The
// paths are looked at as the caller sees them: in a user namespace, whose
// view shows every id but the caller's own as nobody's, a small child that
// stayed outside looks for it.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "portlink-ports.h"

namespace {

// How long to wait between looks at the paths, and how many looks a new
// node must stay as it is before it is judged: udev gives it its group and
// mode a moment after it appears.
const long look_every_ns = 200L * 1000 * 1000;
const unsigned settle_looks = 10;

// The child outside: answers each port number read from `ask` with what
// stat(2) says of that port's path (st_mode 0: nothing there) on `answer`,
// until this process ends.
[[noreturn]] void look_on_request(const Port ports[], int ask, int answer) {
  unsigned char which = 0;
  while (read(ask, &which, 1) == 1 && which < port_count && ports[which].device != nullptr) {
    struct stat seen = {};
    look_at_path(ports[which].device, seen);
    if (write(answer, &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) {
      break;
    }
  }
  _exit(0);
}

// What the path of port `which` names, as the caller sees it: asked of the
// child outside, where there is one; into `seen` (st_mode 0: nothing).
void look_at(const Outside &outside, int which, const char *device, struct stat &seen) {
  const auto number = static_cast<unsigned char>(which);
  if (outside.pid > 0 && write(outside.ask, &number, 1) == 1 &&
      read(outside.answer, &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen)) {
    return;
  }
  look_at_path(device, seen);
}

// Waits until the next look; the signal of `watched` that asks to end
// (SIGINT, SIGTERM or SIGHUP) when one comes meanwhile, else 0. That signal
// stays pending, so that the steps after the wait are cut by it too.
int wait_a_moment(const sigset_t &watched) {
  const struct timespec moment = {0, look_every_ns};
  const int signal = sigtimedwait(&watched, nullptr, &moment);
  if (signal <= 0 || signal == SIGCHLD) {
    return 0;
  }
  (void)raise(signal);  // blocked: pending again
  return signal;
}

// Looks at each path of `ports` again, as the caller sees it; whether the
// path of each port that went away names something once more (what is not
// a terminal is refused, once). A node that has stayed as it is for
// settle_looks looks is `settled`.
bool all_there(const Outside &outside, Port ports[]) {
  bool there = true;
  for (int i = 0; i < port_count; ++i) {
    Port &port = ports[i];
    if (port.device == nullptr) {
      continue;
    }
    const struct stat before = port.seen;
    look_at(outside, i, port.device, port.seen);
    port.looks = same_node(before, port.seen) ? port.looks + 1 : 0;
    port.settled = port.looks >= settle_looks;
    there = there && (!port.away || port.seen.st_mode != 0);
  }
  return there;
}

// Whether a port before `i` of `ports` went away under the same path: one
// device mapped at both paths is told of once.
bool told_with_another(const Port ports[], int i) {
  for (int k = 0; k < i; ++k) {
    if (ports[k].away && strcmp(ports[k].device, ports[i].device) == 0) {
      return true;
    }
  }
  return false;
}

// Tells of each port of `ports` that went away and is back now, and counts
// it; they are all there again.
void tell_back(Port ports[]) {
  for (int i = 0; i < port_count; ++i) {
    Port &port = ports[i];
    if (port.away) {
      ++port.returns;
      if (!told_with_another(ports, i)) {
        char count[24];
        say(port.device, " is back (", decimal(port.returns, count),
            port.returns == 1 ? " time" : " times", " so far)", nullptr);
      }
    }
  }
  for (int i = 0; i < port_count; ++i) {
    ports[i].settled = ports[i].settled && !ports[i].away;
    ports[i].away = false;
  }
}

}  // namespace

Outside look_outside(bool wanted, const Port ports[]) {
  int ask[2] = {-1, -1};
  int answer[2] = {-1, -1};
  Outside outside = {0, -1, -1};
  if (wanted && pipe(ask) == 0 && pipe(answer) == 0) {
    outside = {fork(), ask[1], answer[0]};
    if (outside.pid == 0) {  // it ends at the end of its requests, as this process ends
      (void)close(ask[1]);
      (void)close(answer[0]);
      look_on_request(ports, ask[0], answer[1]);
    }
  }
  (void)close(ask[0]);
  (void)close(answer[1]);
  if (outside.pid <= 0) {
    (void)close(ask[1]);
    (void)close(answer[0]);
    return {0, -1, -1};
  }
  (void)fcntl(outside.ask, F_SETFD, FD_CLOEXEC);  // not the program's
  (void)fcntl(outside.answer, F_SETFD, FD_CLOEXEC);
  return outside;
}

void stop_looking_outside(Outside &outside) {
  if (outside.ask >= 0) {
    (void)close(outside.ask);
    (void)close(outside.answer);
  }
  if (outside.pid > 0) {
    (void)waitpid(outside.pid, nullptr, 0);  // it ends as its requests do
  }
  outside = {0, -1, -1};
}

bool follow_ports(uid_t caller, Port ports[], const Outside &outside, const sigset_t &watched,
                  int &signal) {
  signal = 0;
  if (!leave_dev()) {
    return false;
  }
  bool any = false;
  for (int i = 0; i < port_count; ++i) {
    Port &port = ports[i];
    port.away = (port.held || port.shared) && gone(port);
    any = any || port.away;
  }
  if (!any) {
    return false;
  }
  // Only what went away is let go while it waits: the others stay open,
  // locked and as the program left them (a board whose reset is wired to
  // DTR is not reset by each look).
  close_ports(ports, true, watched);
  for (int i = 0; i < port_count; ++i) {
    if (ports[i].away && !told_with_another(ports, i)) {
      say(ports[i].device, " went away; waiting for it to come back", nullptr);
    }
  }
  for (int i = 0; i < port_count; ++i) {
    ports[i].looks = 0;
  }
  for (;;) {
    if ((signal = wait_a_moment(watched)) != 0) {
      return false;
    }
    if (!all_there(outside, ports)) {
      continue;
    }
    // Opened in this namespace, /dev as the caller's again, where the nodes
    // of the others were opened: a node is bound only into the namespace
    // that it was opened in.
    if (open_ports(caller, ports)) {
      break;
    }
    close_ports(ports, true, watched);
  }
  tell_back(ports);
  return true;
}
