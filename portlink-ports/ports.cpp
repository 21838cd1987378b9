// The devices mapped for the program: opened once as the caller and checked,
// a terminal locked (flock, as picocom and tio lock) and its settings and
// counters kept; afterwards what the program wrote is let out of the port
// before the settings are put back.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "portlink-ports.h"

namespace {

// How long the output may stand still before what is left of it is dropped,
// in steps of `drain_step_ms`: time for the far end's flow control to let go.
const int drain_step_ms = 20;
const int drain_patience_ms = 5000;

// Whether `port` is to be judged now: not a new node that is waited for and
// has not settled yet (udev may not have given it its group yet).
bool judged(const Port &port) { return !port.away || port.settled; }

// Whether a refusal of `port` is to be said: it is judged, and the refusal
// was not said last time for the same node as the caller sees it now.
bool says(const Port &port) {
  return judged(port) && (port.refused.st_mode == 0 || !same_node(port.refused, port.seen));
}

// Gives `settings` the modes that stty raw -echo clocal sets: bytes pass as
// they are, nothing is echoed, and an open never waits for a carrier.
void make_raw(struct termios &settings) {
  settings.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                             ICRNL | IXON | IXOFF | IXANY | IMAXBEL | IUCLC);
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | XCASE | ECHO);
  settings.c_cflag |= CLOCAL;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
}

// Says why `port` cannot be had (`why`; the advice on permissions for
// `caller` when null), when says() so; false.
bool refuse(Port &port, const char *why, uid_t caller) {
  if (!judged(port)) {
    return false;  // judged once it has settled
  }
  if (says(port)) {
    if (why != nullptr) {
      say(port.device, ": ", why, nullptr);
    } else {
      say_permission(port.device, caller, port.seen);
    }
  }
  port.refused = port.seen;
  if (port.refused.st_mode == 0) {
    port.refused.st_mode = S_IFMT;  // seen as nothing: said all the same
  }
  return false;
}

// Says that `port` is in use by another program, naming it where this user
// may see it, as refuse() does; false.
bool refuse_in_use(Port &port, uid_t caller) {
  char why[96] = "in use by another program";
  if (says(port)) {
    name_holder(why, sizeof why, port.device);
  }
  return refuse(port, why, caller);
}

// Opens the device of `port` for the program as the caller `caller`, into
// its `fd` and `opened`, refusing what cannot serve as a port; false, having
// said why, when it cannot.
bool open_device(Port &port, uid_t caller) {
  const int fd = open(port.device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
        return refuse(port,
                      "no such device; a USB adapter's name shows in ls /dev/serial/by-id/ once "
                      "it is plugged in, and the kernel log (dmesg) says which /dev/tty* it got",
                      caller);
      case EISDIR:
        return refuse(port, "not a character device", caller);
      case EACCES:
      case EPERM:
      case EROFS:
        return refuse(port, nullptr, caller);
      case EBUSY:  // a terminal set exclusive (TIOCEXCL) by its user
        return refuse_in_use(port, caller);
      default:
        return refuse(port, strerror(errno), caller);
    }
  }
  port.fd = fd;
  if (fstat(fd, &port.opened) != 0 || !S_ISCHR(port.opened.st_mode)) {
    return refuse(port, "not a character device", caller);
  }
  return true;
}

// Bytes of `fd` still queued in the driver on their way out; -1 when the
// port cannot be asked (it hung up). What the UART's FIFO or an adapter's
// chip holds is not counted: TCSADRAIN waits for that (put_back()). A
// driver's line status (TIOCSERGETLSR) is not asked: QEMU's FTDI chip, for
// one, never reports its transmitter empty there.
int outgoing(int fd) {
  int queued = 0;
  return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Pauses for drain_step_ms; a signal that asks to end stays pending.
void pause_a_step() {
  sigset_t none;
  (void)sigemptyset(&none);
  const struct timespec step = {0, drain_step_ms * 1000000L};
  (void)sigtimedwait(&none, nullptr, &step);
}

// Why the output of a port was given up before it was out, into `out`: the
// signal `asked` asked to end first, or (0) `held`, its flow control held it.
const char *because(char (&out)[64], int asked, const char *held) {
  (void)join(out, sizeof out, asked != 0 ? signal_name(asked) : held,
             asked != 0 ? " asked to end first" : "", nullptr);
  return out;
}

// Waits while the output of `port` moves out; true once it is all out (or
// the port cannot tell). When it stands still for drain_patience_ms, or a
// signal of `watched` asks to end, what is left is dropped if `discard`, and
// said, with why; else it is left to go out later.
bool drain(const Port &port, bool discard, const sigset_t &watched) {
  int left = outgoing(port.fd);
  int still_ms = 0;
  int asked = 0;
  while (left > 0 && still_ms < drain_patience_ms && (asked = asked_to_end(watched)) == 0) {
    pause_a_step();
    const int now = outgoing(port.fd);
    still_ms = now < left ? 0 : still_ms + drain_step_ms;
    left = now;
  }
  int queued = 0;
  if (left <= 0) {
    return true;
  }
  if (!discard || ioctl(port.fd, TIOCOUTQ, &queued) != 0) {
    return false;
  }
  (void)tcflush(port.fd, TCOFLUSH);
  if (queued > 0) {
    char number[24];
    char why[64];
    say(port.device, ": dropped ", decimal(static_cast<unsigned>(queued), number),
        queued == 1 ? " byte" : " bytes", " that did not leave the port (",
        because(why, asked, "its flow control held them"), ")", nullptr);
  }
  return false;
}

// Whether the process `pid` is asleep (in a call that waits) rather than
// still on its way to one.
bool asleep(pid_t pid) {
  char path[48];
  char number[24];
  char stat[128];
  (void)join(path, sizeof path, "/proc/", decimal(static_cast<unsigned>(pid), number), "/stat",
             nullptr);
  if (read_file(path, stat, sizeof stat) <= 0) {
    return true;  // no /proc to tell: as if it were
  }
  const char *state = strrchr(stat, ')');  // after the command's name
  return state == nullptr || (state[1] == ' ' && state[2] != 'R');
}

// Waits for the child `helper`, which makes a call of the driver that may
// not return, for drain_patience_ms; kills it sooner when a signal of
// `watched` asks to end while it waits in that call (into `asked`). Its
// status; -1 when it was killed.
int wait_on(pid_t helper, const sigset_t &watched, int &asked) {
  int status = 0;
  for (int waited_ms = 0; waitpid(helper, &status, WNOHANG) == 0; waited_ms += drain_step_ms) {
    asked = asked_to_end(watched);
    if ((asked != 0 && asleep(helper)) || waited_ms >= drain_patience_ms) {
      (void)kill(helper, SIGKILL);
      (void)waitpid(helper, nullptr, 0);
      return -1;
    }
    pause_a_step();
  }
  return status;
}

// Puts the settings of `port` back. When its output is out (`drained`), with
// TCSADRAIN, whose wait in the driver also lets out what the UART or the
// adapter's chip still holds, which no queue count shows. That wait has no
// limit of its own and only a signal that is not blocked ends it, so a child
// waits in it, and is killed when a signal of `watched` asks to end while
// the driver holds it, or after drain_patience_ms (which is said). Otherwise,
// and then, TCSANOW. False, errno set, when the settings cannot be written.
bool put_back(const Port &port, bool drained, const sigset_t &watched) {
  const pid_t waiter = drained ? fork_child() : -1;
  if (waiter == 0) {
    _exit(tcsetattr(port.fd, TCSADRAIN, &port.saved) == 0 ? 0 : errno);
  }
  if (waiter > 0) {
    int asked = 0;
    const int status = wait_on(waiter, watched, asked);
    if (status >= 0 && WIFEXITED(status)) {
      errno = WEXITSTATUS(status);
      return errno == 0;
    }
    if (status < 0) {
      char why[64];
      say(port.device, ": settings put back before what it held had left the port (",
          because(why, asked, "its flow control held it"), ")", nullptr);
      (void)tcflush(port.fd, TCOFLUSH);
    }
  }
  return tcsetattr(port.fd, TCSANOW, &port.saved) == 0;
}

// Closes the descriptor `fd` of a held terminal. When it is the port's last
// open, the driver waits there for what the port still holds to leave, as
// long as its closing wait allows (30 s, or without limit) and deaf to the
// signals this process blocks: so the last close is made by a child, which
// is killed (ending that wait) when a signal of `watched` asks to end or
// after drain_patience_ms.
void close_terminal(int fd, const sigset_t &watched) {
  int go[2] = {-1, -1};
  const pid_t closer = pipe(go) == 0 ? fork_child() : -1;
  if (closer == 0) {
    char nothing = 0;
    (void)close(go[1]);
    (void)read(go[0], &nothing, 1);  // until this process has closed its own
    (void)close(fd);
    _exit(0);
  }
  (void)close(fd);
  (void)close(go[0]);
  (void)close(go[1]);
  if (closer > 0) {
    int asked = 0;
    (void)wait_on(closer, watched, asked);
  }
}

// Says that the terminal of `port` opens but cannot be used (errno `code`),
// "yet" when it is one that came back, as refuse() does; false.
bool refuse_unusable(Port &port, uid_t caller, int code) {
  char why[128];
  (void)join(why, sizeof why,
             port.away ? "cannot be used yet: " : "cannot be used: ", strerror(code), nullptr);
  return refuse(port, why, caller);
}

// Locks the terminal of `port`, opened, whose settings were read into its
// `saved` (`answer` 0) or could not be (`answer` the errno), and keeps them;
// a node in place of the first is set up as that one was. False, having said
// why (for `caller`), when it cannot be had.
bool hold_terminal(Port &port, uid_t caller, int answer) {
  if (flock(port.fd, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? refuse_in_use(port, caller)
                                : refuse(port, strerror(errno), caller);
  }
  port.held = true;
  port.saved_ok = answer == 0;
  if (!port.saved_ok) {  // its node is there, but not its port (yet)
    return refuse_unusable(port, caller, answer);
  }
  port.refused = {};
  const bool again = port.prepared_ok;  // a node in place of the first
  if (again) {
    port.saved = port.prepared;
  } else {
    port.prepared_ok = true;
    port.prepared = port.saved;
    if (!port.raw) {
      say_altering_modes(port);
    }
  }
  struct termios settings = port.saved;
  if (port.raw) {
    make_raw(settings);
  }
  if (again || port.raw) {
    port.saved_ok = tcsetattr(port.fd, TCSANOW, &settings) == 0;
    // What came since the open was taken in under the settings before these
    // (a new node's are cooked: CR made NL, XON/XOFF taken): dropped, to be
    // counted lost rather than read changed.
    if (port.saved_ok) {
      (void)tcflush(port.fd, TCIFLUSH);
    }
  }
  if (again && !port.saved_ok) {  // gone again as it came back: waited for again
    return refuse_unusable(port, caller, errno);
  }
  return true;
}

}  // namespace

void look_at_path(const char *device, struct stat &seen) {
  if (stat(device, &seen) != 0) {
    seen.st_mode = 0;
  }
}

bool same_node(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_rdev == b.st_rdev;
}

void fail_device(const char *device, const char *why) {
  say(device, ": ", why, nullptr);
  exit(2);
}

void look_at_ports(const Request &request, Port ports[]) {
  for (int i = 0; i < port_count; ++i) {
    Port &port = ports[i];
    port = {};
    port.device = request.devices[i];
    port.raw = request.raw;
    port.fd = -1;
    if (port.device != nullptr) {
      look_at_path(port.device, port.seen);
    }
  }
}

bool open_ports(uid_t caller, Port ports[]) {
  for (int i = 0; i < port_count; ++i) {
    Port &port = ports[i];
    if (port.device == nullptr || port.fd >= 0) {
      continue;  // not named, or still open
    }
    if (!open_device(port, caller)) {
      return false;
    }
    if (i > 0 && ports[0].fd >= 0 && ports[0].opened.st_dev == port.opened.st_dev &&
        ports[0].opened.st_ino == port.opened.st_ino) {
      (void)close(port.fd);
      port.fd = ports[0].fd;  // locked and kept already
      port.shared = true;
      continue;
    }
    // A terminal answers TCGETS with its settings; one whose port cannot be
    // used (a slot of the serial core without a UART) with an error of its own.
    const int answer = tcgetattr(port.fd, &port.saved) == 0 ? 0 : errno;
    if (answer == ENOTTY) {
      if (port.returns > 0 || port.away) {
        return refuse(port, "not a terminal", caller);  // it was one: wait for one
      }
      continue;  // not a serial port; mapped as it is
    }
    if (!hold_terminal(port, caller, answer)) {
      return false;
    }
  }
  return true;
}

void say_not_terminals(const Port ports[]) {
  for (int i = 0; i < port_count; ++i) {
    if (ports[i].fd >= 0 && !ports[i].held && !ports[i].shared) {
      say(ports[i].device, ": not a terminal: mapped as it is; a program cannot set its line",
          nullptr);
    }
  }
}

void close_ports(Port ports[], bool away_only, const sigset_t &watched) {
  for (int i = 0; i < port_count; ++i) {
    Port &port = ports[i];
    if (port.fd < 0 || (away_only && !port.away)) {
      continue;
    }
    if (port.held) {
      close_terminal(port.fd, watched);
    } else if (!port.shared) {
      (void)close(port.fd);
    }
    port.fd = -1;
    port.held = false;
    port.shared = false;
    port.saved_ok = false;
    port.counted = false;
  }
}

bool gone(const Port &port) {
  struct termios now = {};
  struct stat named = {};
  return (tcgetattr(port.fd, &now) != 0 && errno == EIO) || stat(port.device, &named) != 0 ||
         named.st_dev != port.opened.st_dev || named.st_ino != port.opened.st_ino;
}

void finish_ports(const Request &request, const Port ports[], const sigset_t &watched) {
  for (int i = 0; i < port_count; ++i) {
    const Port &port = ports[i];
    if (!port.held) {
      continue;
    }
    const bool out = !(request.reset || request.report) || drain(port, request.reset, watched);
    if (request.report) {
      report_counts(port);
    }
    // A queue that stood still is put back at once. A port that hung up
    // (EIO) has nothing left to put back; the program has said so already.
    if (request.reset && port.saved_ok && !put_back(port, out, watched) && errno != EIO) {
      say(port.device, ": cannot put its settings back: ", strerror(errno), nullptr);
    }
  }
}
