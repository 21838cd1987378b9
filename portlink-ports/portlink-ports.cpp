// portlink-ports: runs a program (portfeed, portwatch or any other) with the
// fixed serial ports /dev/tts/0 and /dev/ttyS0 mapped onto devices the caller
// names, in a private mount namespace whose /dev holds only a few harmless
// nodes and those ports. The machine's own /dev, and its own /dev/ttyS0
// (often its console), are neither changed nor reachable there.
//
// Each device is opened once, as the caller, right after the namespace is made
// and before anything is mounted: that open is the permission check, and the
// node mounted is the very one opened (bound from /proc/self/fd), so nothing
// can be swapped in between. A terminal is locked (flock, as picocom and tio
// lock) while the program runs; afterwards its driver's line counters are
// reported and, once what the program wrote has left it, its line settings
// are put back. What the program leaves running ends with it. With
// --reconnect, a terminal that went away is waited for and the program run
// again once it is back. Nothing is written outside the
// namespace, and the namespace ends with the program. Exit status: 2 when a device or the namespace
// cannot be had (nothing has run then), 126 or 127 when the program cannot be run, 128 + N when
// signal N came while no program ran (before it, while the ports were let out and put back, or
// while one was waited for), otherwise the program's own (128 + N when signal N ended it).
//
// This file holds the sequence; portlink-ports.h lists the files of each step.
#include "portlink-ports.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
  const Request request = parse(argc, argv);
  hold_closed_standard_descriptors();

  // The signals to pass on wait here until the program runs; one that comes
  // before that ends this process with nothing started.
  sigset_t watched;
  CallerSignals caller = {};
  hold_signals(watched, caller);

  const uid_t uid = getuid();
  const gid_t gid = getgid();
  Port ports[port_count];
  look_at_ports(request, ports);
  // A device followed is looked at as the caller sees it, from outside a
  // user namespace.
  Outside outside = look_outside(request.reconnect, ports);
  // The devices are opened in the namespace, where a bind mount can take
  // them; where it cannot be had they are opened all the same, only to say
  // first what is wrong with them, as the caller would meet it next.
  const Namespace made = enter_namespace();
  const int refusal = errno;
  if (made != Namespace::in_user_namespace) {
    stop_looking_outside(outside);  // the view inside is the caller's
  }
  if (!open_ports(uid, ports)) {
    exit(2);
  }
  if (made == Namespace::refused) {
    fail_namespace(refusal);
  }
  if (made == Namespace::in_user_namespace) {
    map_caller(uid, gid);
  }
  say_not_terminals(ports);

  // One run, or with --reconnect one for each time a device that went away
  // has come back. A signal that comes while no program runs (before it,
  // while the ports are let out and put back, or while one is waited for)
  // ends the whole with 128 + N.
  int status = 0;
  int cut = 0;
  bool signalled = false;
  bool mapped = true;
  for (;;) {
    // A device that goes away again while it is taken back (a connector
    // that bounces) is waited for again, as one that went away during a run.
    mapped = build_dev(ports, request.reconnect);
    if ((cut = asked_to_end(watched)) != 0) {
      break;
    }
    if (mapped) {
      for (Port &port : ports) {
        if (port.held) {
          count_before(port);
        }
      }
      const pid_t child = start_program(request.program, caller);
      status = wait_for(child, watched, signalled);
      end_descendants(outside.pid);
      finish_ports(request, ports, watched);
    }
    if (!request.reconnect || signalled || (cut = asked_to_end(watched)) != 0 ||
        !follow_ports(uid, ports, outside, watched, cut)) {
      break;
    }
  }
  stop_looking_outside(outside);
  close_ports(ports, false, watched);
  if (!mapped && cut == 0) {
    say("a device was removed as it was mapped, yet its path still names it", nullptr);
    return 2;
  }
  cut = cut != 0 ? cut : asked_to_end(watched);
  if (cut != 0) {
    return 128 + cut;
  }
  if (status != 0 && status != 126 && status != 127 && !signalled) {
    say_unmapped(request);  // the program failed: its port, forgotten?
  }
  return status;
}
