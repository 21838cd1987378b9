"""portlink-ports as users run it: every status and message, the node that a
path names and no other, the lock, the line settings put back, and signals
before and while the program runs. Rows as an ordinary user (nobody) run
where the build's portlink-ports runs natively: under qemu-user, a threaded
process, the kernel refuses a user namespace."""
import contextlib
import errno
import fcntl
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import termios
import threading
import types
import unittest

import harness
from harness import Port, TIMEOUT, command, finish, kill, wait_blocked
from programs import PROGRAMS, line_checks, modes_said, unlike_the_line

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
USAGE = (b"usage: portlink-ports [--tts0 DEVICE] [--ttyS0 DEVICE] [--raw] [--no-reset] [--quiet] "
         b"[--reconnect] [--] PROGRAM [ARG...]\n")
NATIVE = not harness.emulator("ports")
# Where ordinary users may make a user namespace; elsewhere (some containers,
# a sysctl) they are told what would allow it.
USERNS = subprocess.run(NOBODY + ["unshare", "--user", "--mount", "true"],
                        capture_output=True).returncode == 0


def refused(text):
    return (2, b"", f"portlink-ports: {text}\n".encode())


def usage_error(text):
    return (2, b"", f"portlink-ports: {text}\n".encode() + USAGE
            + b"Try 'portlink-ports --help' for more information.\n")


def default_signals():
    """In the child before exec: the signals of the test take their default
    action, even where the test itself was started with them ignored."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)


NO_USERNS = (2, b"", b" cannot make a private mount namespace")
def in_use(*holders):
    """What portlink-ports says of a port in use that the processes `holders`
    have open (by default this test, which keeps every pty it makes open):
    it names the first, as /proc lists them, by id."""
    first = min(holders or (os.getpid(),))
    with open(f"/proc/{first}/comm") as comm:
        return f"in use by another program (process {first}, {comm.read().strip()})"


# What portlink-ports says of a DEVICE that is not a terminal.
NOT_A_TERMINAL = ": not a terminal: mapped as it is; a program cannot set its line\n"
# What each program says when its port hangs up.
HUNG_UP = {"portwatch": "/dev/ttyS0: port hung up\n",
           "portfeed": f"/dev/tts/0: {harness.reason(errno.EIO)}\n"}


def next_line(proc):
    """The next line on the standard error of `proc`, as text."""
    line = b""
    while not line.endswith(b"\n"):
        byte = harness.read_fd(proc.stderr.fileno(), 1)
        assert byte, f"no more on standard error after {line!r}; " + harness.how_it_ended(proc)
        line += byte
    return line.decode()


class Ports(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ports-test.")
        self.addCleanup(shutil.rmtree, self.dir)
        os.chmod(self.dir, 0o755)
        # A copy that an ordinary user can reach, wherever the build is.
        self.ports = command("ports")
        self.ports[-1] = shutil.copy(self.ports[-1], self.dir)

    def port(self, owner=None, mode=None, raw=True):
        port = Port(raw)
        self.addCleanup(port.close)
        if owner is not None:
            os.chown(port.path, *owner)
        if mode is not None:
            os.chmod(port.path, mode)
        return port

    def file(self, name, data, mode):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def in_session_of(self, port):
        """A prefix that runs portlink-ports in a session of its own whose
        controlling terminal is `port`, as /dev/tty there."""
        return ["sh", "-c", f'exec setsid --ctty "$@" <{port.path}', "sh"]

    def run_ports(self, args, user=(), prefix=(), fault=None):
        """Runs portlink-ports (the build with faults injected, playing the
        driver `fault`, if given) as `user`, under `prefix`."""
        ports = command("ports_faults") if fault else self.ports
        done = subprocess.run([*prefix, *user, *ports, *args], capture_output=True,
                              timeout=TIMEOUT, stdin=subprocess.DEVNULL,
                              env=self.faults(fault) if fault else None)
        return done.returncode, done.stdout, done.stderr

    def test_statuses_and_messages(self):
        pty = self.port()
        theirs = self.port(mode=0o600)
        group = self.port(owner=(0, 20), mode=0o660)  # dialout may use it
        mine = self.port(owner=(65534, -1))
        plain = self.file("plain", b"", 0o666)
        text = self.file("text", b"", 0o644)
        alien = self.file("alien", b"\x7fELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\xff\xff", 0o755)
        # A path that ends in a newline names that node (null), not the one
        # without (zero); the program counts what it reads from its port.
        newline = os.path.join(self.dir, "port\n")
        for path, source in ((newline, "/dev/null"), (newline[:-1], "/dev/zero")):
            os.mknod(path, stat.S_IFCHR, os.stat(source).st_rdev)
            os.chmod(path, 0o666)
        count = ["--ttyS0", newline, "--", "sh", "-c", "head -c 1 /dev/ttyS0 | wc -c"]
        no_tty = f"portlink-ports: {newline}{NOT_A_TERMINAL}".encode()
        script = self.file("script", b"echo no first line\n", 0o755)
        portwatch = command("portwatch")
        unmapped = (255, b"cannot open /dev/ttyS0\n", b"portlink-ports: /dev/ttyS0 was not mapped: name "
                    b"its device with --ttyS0 DEVICE\n")
        misplaced = (255, b"cannot open /dev/ttyS0\n",
                     f"portlink-ports: --ttyS0 comes after {portwatch[0]}, so it goes to "
                     f"{portwatch[0]}, not to portlink-ports: give it before {portwatch[0]}\n".encode()
                     + unmapped[2])
        held = open(pty.path, "rb")
        self.addCleanup(held.close)
        lock = lambda how: fcntl.flock(held, how)
        nobody = f"{theirs.path}: nobody may not read and write it"
        cases = [
            # what, run as (or under, or the driver fault the build with faults injected
            # plays), arguments, (status, stdout, stderr) or what gives them once `before`
            # has run, before
            ("--help", (), ["--help"], None, None),
            ("--version", (), ["--version"], (0, b"portlink-ports 1.0.0\n", b""), None),
            ("unknown option", (), ["--bogus", "--", "true"], usage_error("unknown option: --bogus"),
             None),
            ("an option of the old script", (), ["--close-stdin", "true"],
             usage_error("unknown option: --close-stdin"), None),
            ("the old internal entry point", (), ["--inside", "--ttyS0", "/etc/passwd", "--", "true"],
             usage_error("unknown option: --inside"), None),
            ("an option with its value joined", (), [f"--ttyS0={pty.path}", "true"],
             usage_error(f"unknown option: --ttyS0={pty.path}"), None),
            ("no DEVICE after the option", (), ["--tts0"], usage_error("a DEVICE must follow --tts0"),
             None),
            ("a port given twice", (), ["--ttyS0", pty.path, "--ttyS0", pty.path, "true"],
             usage_error("given twice: --ttyS0"), None),
            ("no PROGRAM", (), ["--ttyS0", pty.path, "--"], usage_error("no PROGRAM to run"), None),
            ("no such device, and where adapters show", (), ["--ttyS0", "/dev/ttyUSB99", "true"],
             refused("/dev/ttyUSB99: no such device; a USB adapter's name shows in ls "
                     "/dev/serial/by-id/ once it is plugged in, and the kernel log (dmesg) says "
                     "which /dev/tty* it got"), None),
            ("an empty path", (), ["--tts0", "", "true"], usage_error("a DEVICE must follow --tts0"),
             None),
            ("a regular file", (), ["--tts0", plain, "true"],
             refused(f"{plain}: not a character device"), None),
            ("a folder", (), ["--ttyS0", self.dir, "true"],
             refused(f"{self.dir}: not a character device"), None),
            ("a port locked by another program", (), ["--ttyS0", pty.path, "true"],
             refused(f"{pty.path}: {in_use()}"), lambda: lock(fcntl.LOCK_EX)),
            ("the same port once released", (), ["--ttyS0", pty.path, "true"], (0, b"", b""),
             lambda: lock(fcntl.LOCK_UN)),
            ("a program that is not found", (), ["--", "no-such-program"],
             (127, b"", b"portlink-ports: no-such-program: No such file or directory in PATH; the "
              b"programs built here are in build/PRESET/ until they are installed: give the path, "
              b"such as build/host/portwatch\n"), None),
            ("a program given by a path that is not there", (), ["--", "./no-such-program"],
             (127, b"", b"portlink-ports: ./no-such-program: No such file or directory\n"), None),
            ("a program that may not be run", (), ["--", text],
             (126, b"", f"portlink-ports: {text}: Permission denied\n".encode()), None),
            ("a program of another kind", (), ["--", alien],
             (126, b"", f"portlink-ports: {alien}: Exec format error: this kernel cannot run that "
              "kind of program (one built for another processor, or a 32-bit one on a kernel "
              "without 32-bit support)\n".encode()), None),
            ("the program's status", (), ["--", "sh", "-c", "exit 7"], (7, b"", b""), None),
            ("--reconnect: the program's status, its device still there", (),
             ["--reconnect", "--ttyS0", pty.path, "--", "sh", "-c", "exit 7"], (7, b"", b""), None),
            ("the program ended by a signal", (), ["--", "sh", "-c", "kill -TERM $$"],
             (128 + signal.SIGTERM, b"", b""), None),
            ("a path that ends in a newline", (), count, (0, b"0\n", no_tty), None),
            # The slips a newcomer makes, each with what to do.
            ("the port option forgotten", (), ["--", *portwatch], unmapped, None),
            ("the option of the other port", (), ["--tts0", pty.path, "--", *portwatch], unmapped,
             None),
            ("options after PROGRAM", (), [*portwatch, "--ttyS0", pty.path], misplaced, None),
            ("options after PROGRAM, after --", (), ["--", *portwatch, "--ttyS0", pty.path],
             misplaced, None),
            ("a port option without its DEVICE, before --", (), ["--ttyS0", "--", "true"],
             usage_error("a DEVICE must follow --ttyS0"), None),
            ("a port option without its DEVICE, before an option", (),
             ["--ttyS0", "--quiet", "true"], usage_error("a DEVICE must follow --ttyS0"), None),
            ("-h", (), ["-h"], usage_error("unknown option: -h"), None),
            ("a DEVICE that is not a terminal", (), ["--ttyS0", "/dev/null", "true"],
             (0, b"", f"portlink-ports: /dev/null{NOT_A_TERMINAL}".encode()), None),
            ("the same DEVICE for both ports, a loopback", (),
             ["--tts0", pty.path, "--ttyS0", pty.path, "--", "sh", "-c",
              "[ /dev/tts/0 -ef /dev/ttyS0 ] && echo the same node"],
             (0, b"the same node\n", b""), None),
            ("a script without #!", (), ["--", script],
             (126, b"", f"portlink-ports: {script}: Exec format error: a script needs a first line "
              "that names its interpreter, such as #!/bin/sh\n".encode()), None),
            # /dev/tty is a terminal whose node is not a pty's, and the pty
            # behind it keeps no line counters.
            ("a terminal whose driver keeps no line counters", self.in_session_of(pty),
             ["--ttyS0", "/dev/tty", "true"],
             (0, b"", b"portlink-ports: /dev/tty: its driver keeps no line counters\n"), None),
            ("--quiet leaves the report out", self.in_session_of(pty),
             ["--quiet", "--ttyS0", "/dev/tty", "true"], (0, b"", b""), None),
        ]
        other = []

        def held_by_another_helper():
            # Another portlink-ports runs a program on the port.
            proc = subprocess.Popen([*self.ports, "--ttyS0", pty.path, "--", "sh", "-c",
                                     "echo running; exec cat"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.addCleanup(kill, proc)
            harness.expect_output(proc, b"running\n")
            other.append(proc)
        cases += [
            ("a port another portlink-ports has", (), ["--ttyS0", pty.path, "true"],
             lambda: refused(f"{pty.path}: {in_use(os.getpid(), other[0].pid)}"),
             held_by_another_helper),
            ("the same port once that has ended", (), ["--ttyS0", pty.path, "true"], (0, b"", b""),
             lambda: finish(other.pop())),
        ]
        if "PORTS_FAULTS" in os.environ:  # the build with faults injected
            cases += [
                # TCGETS fails with EIO: glibc's isatty() and musl's (TIOCGWINSZ)
                # would judge it differently.
                ("a slot of the serial core without a UART", "no-uart",
                 ["--ttyS0", pty.path, "true"],
                 refused(f"{pty.path}: cannot be used: {harness.reason(errno.EIO)}"), None),
            ]
        if NATIVE:
            cases += [
                ("not the user's device", NOBODY, ["--ttyS0", theirs.path, "true"],
                 refused(f"{nobody}, and no group to join would allow it: use sudo, or ask its "
                         "owner"), None),
                ("a device that a group may use", NOBODY, ["--tts0", group.path, "true"],
                 refused(f"{group.path}: nobody may not read and write it; the group dialout may: "
                         "join it (usermod -aG dialout nobody, as root), then log in again"), None),
                ("a path that ends in a newline, as an ordinary user", NOBODY, count,
                 (0, b"0\n", no_tty) if USERNS else NO_USERNS, None),
                ("the user's own device: the program runs as the user", NOBODY,
                 ["--ttyS0", mine.path, "--", "id", "-u"],
                 (0, b"65534\n", b"") if USERNS else NO_USERNS, None),
            ]
        for what, user, args, expected, before in cases:
            with self.subTest(what):
                if before:
                    before()
                if callable(expected):  # what it says of what `before` started
                    expected = expected()
                got = (self.run_ports(args, fault=user) if isinstance(user, str)
                       else self.run_ports(args, user))
                if expected is None:  # --help: the usage line, what each option does
                    self.assertEqual(got[::2], (0, b""))
                    self.assertTrue(got[1].startswith(USAGE), got[1])
                    for option in (b"--tts0", b"--ttyS0", b"--raw", b"--no-reset", b"--quiet",
                                   b"--reconnect",
                                   b"--help", b"--version"):
                        self.assertIn(b"\n  " + option, got[1])
                    continue
                if expected is NO_USERNS:  # the reason, and what would allow it, vary
                    got = (got[0], got[1], got[2].split(b":")[1])
                self.assertEqual(got, expected)

    @unittest.skipUnless(os.geteuid() == 0, "a pty instance of its own needs root")
    def test_the_holder_named_has_the_node_itself(self):
        # A pty of the same number in another pty instance (a container's),
        # held by a process started first, is not the port.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        path = os.ttyname(slave)
        os.close(slave)  # the locker below is the port's one holder
        twin = ("import os, sys\n"
                "ptys = []\n"
                f"while not ptys or not os.ttyname(ptys[-1][1]).endswith('/{path.rsplit('/', 1)[1]}'):\n"
                "    ptys.append(os.openpty())\n"
                "print('held', flush=True)\n"
                "sys.stdin.read()\n")
        locker = ("import fcntl, sys\n"
                  f"port = open({path!r}, 'rb')\n"
                  "fcntl.flock(port, fcntl.LOCK_EX)\n"
                  "print('held', flush=True)\n"
                  "sys.stdin.read()\n")
        holders = []
        for command_line in (["unshare", "--mount", "sh", "-c",
                              "mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && "
                              "mount --bind /dev/pts/ptmx /dev/ptmx && exec python3 -c \"$0\"", twin],
                             ["python3", "-c", locker]):
            proc = subprocess.Popen(command_line, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.addCleanup(kill, proc)
            harness.expect_output(proc, b"held\n")
            holders.append(proc)
        self.assertEqual(self.run_ports(["--ttyS0", path, "true"]),
                         refused(f"{path}: {in_use(holders[1].pid)}"))

    @unittest.skipUnless(NATIVE and USERNS, "an ordinary user's namespace")
    def test_namespace_refused_says_what_allows_it(self):
        # In a user namespace of its own whose limit of nested ones is 0, an
        # ordinary user (root there, without capabilities) cannot make one.
        pty = self.port()
        script = ('echo 0 >/proc/sys/user/max_user_namespaces && exec setpriv --bounding-set=-all '
                  '--inh-caps=-all "$@"')
        got = self.run_ports(["--ttyS0", pty.path, "true"],
                             prefix=["unshare", "--user", "--map-root-user", "sh", "-c", script, "sh"])
        self.assertEqual(got, refused(
            "cannot make a private mount namespace: No space left on device\nportlink-ports: run it "
            "as root (sudo portlink-ports ...), or let ordinary users make user namespaces: sudo "
            "sysctl -w user.max_user_namespaces=15000"))

    @unittest.skipUnless(NATIVE and USERNS, "an ordinary user's namespace")
    def test_symlink_flipped_during_set_up_maps_only_what_was_opened(self):
        # An ordinary user flips a link between their own port and root's
        # while portlink-ports starts: each run either refuses root's, or runs
        # the program on the user's own; root's never reaches the program.
        mine, theirs = self.port(owner=(65534, -1)), self.port(mode=0o600)
        link = os.path.join(self.dir, "link")
        os.symlink(mine.path, link)
        stop = threading.Event()

        def flip():
            other = os.path.join(self.dir, "other")
            while not stop.is_set():
                for target in (theirs.path, mine.path):
                    os.symlink(target, other)
                    os.rename(other, link)
        flipper = threading.Thread(target=flip)
        flipper.start()
        self.addCleanup(flipper.join)
        self.addCleanup(stop.set)
        outcomes = set()
        run = 0
        while run < 100 or (outcomes != {"ran", "refused"} and run < 1000):
            run += 1
            got = self.run_ports(["--ttyS0", link, "--", "sh", "-c", "echo x >/dev/ttyS0"], NOBODY)
            if got[0] == 0:
                self.assertEqual(mine.read(2), b"x\n", f"run {run}: not on the user's own port")
                outcomes.add("ran")
            else:
                self.assertEqual(got, refused(f"{link}: nobody may not read and write it, and no "
                                              "group to join would allow it: use sudo, or ask its "
                                              "owner"), f"run {run}")
                outcomes.add("refused")
        stop.set()
        self.assertEqual(harness.read_fd(theirs.master, 1, 0), b"", "root's port was written")
        print(f"outcomes over {run} runs: {sorted(outcomes)}")
        self.assertEqual(outcomes, {"ran", "refused"}, "the link never pointed at one of the two")

    def faults(self, fault):
        """The environment that has the build with faults injected below
        portlink-ports (tests/faults.cpp) play the driver `fault`; its output
        queue, for queue-of-file, is as long as the file self.queue."""
        return dict(os.environ, PORTLINK_FAULT=fault, PORTLINK_QUEUE=self.queue)

    @property
    def queue(self):
        return os.path.join(self.dir, "queue")

    def test_line_settings_put_back_or_kept(self):
        data = b"bytes\n"
        counted = ("received 1024 bytes, sent 3 bytes; 2 framing, 0 parity, 0 overrun, 0 buffer "
                   "overrun errors; 1 break\nportlink-ports: {port}: framing or parity errors usually mean that the "
                   "two ends disagree on speed or framing, or the ground is missing; breaks, that the "
                   "far end held the line low, or was unplugged or reset")
        held = "settings put back before what it held had left the port"

        def while_queued(proc, port, before):
            # The program's settings stay on, and portlink-ports runs, until
            # the queue has left.
            self.assertIsNone(proc.poll(), "ended before its output queue had left")
            self.assertNotEqual(port.settings(), before, "put back before its output had left")
            os.truncate(self.queue, 0)
        cases = [
            # what, program, extra options, how the program ends, then what portlink-ports
            # gets once it waits in a call, status, the driver's fault (run on the build
            # with faults injected), what portlink-ports says of the port
            ("portfeed, ending by itself", "portfeed", [], "input", None, 0, None, None),
            ("portfeed, ending by itself, --no-reset", "portfeed", ["--no-reset"], "input", None, 0,
             None, None),
            ("portwatch, SIGTERM passed on", "portwatch", [], signal.SIGTERM, None, 128 + 15, None,
             None),
            ("portwatch, SIGHUP passed on, --no-reset", "portwatch", ["--no-reset"],
             signal.SIGHUP, None, 128 + 1, None, None),
            ("the counters the driver keeps", "portfeed", [], "input", None, 0, "counters-move",
             counted),
            ("--quiet: no report", "portfeed", ["--quiet"], "input", None, 0, "counters-move", None),
            ("an output queue that empties is waited for", "portfeed", [], "input",
             ("sigtimedwait", while_queued), 0, "queue-of-file", None),
            ("--no-reset: an output queue that empties is waited for, for the report", "portfeed",
             ["--no-reset"], "input", ("sigtimedwait", while_queued), 0, "queue-of-file", None),
            ("an output queue that stands still is dropped after 5 s", "portfeed", [], "input", None,
             0, "queue-stands-still",
             "dropped 256 bytes that did not leave the port (its flow control held them)"),
            ("SIGINT while the output stands still", "portfeed", [], "input",
             ("sigtimedwait", signal.SIGINT), 128 + 2, "queue-stands-still",
             "dropped 256 bytes that did not leave the port (SIGINT asked to end first)"),
            ("--no-reset: an output queue that stands still is left to the driver", "portfeed",
             ["--no-reset"], "input", None, 0, "queue-stands-still", None),
            ("a driver that holds the restore is given up after 5 s", "portfeed", [], "input", None,
             0, "restore-held", f"{held} (its flow control held it)"),
            ("SIGTERM while the driver holds the restore", "portfeed", [], "input",
             ("sigsuspend", signal.SIGTERM), 128 + 15, "restore-held",
             f"{held} (SIGTERM asked to end first)"),
            ("SIGHUP while the driver holds the restore, portwatch ended by SIGINT", "portwatch", [],
             signal.SIGINT, ("sigsuspend", signal.SIGHUP), 128 + 1, "restore-held",
             f"{held} (SIGHUP asked to end first)"),
            ("a second Ctrl-C as the program ends, nothing held", "portfeed", [], "input", None,
             128 + 2, "ctrl-c-at-drain", None),
            ("SIGTERM while the driver holds the last close", "portfeed", [], "input",
             ("sigsuspend", signal.SIGTERM), 128 + 15, "close-held", None),
            ("SIGINT while the driver holds the last close, --no-reset", "portfeed", ["--no-reset"],
             "input", ("sigsuspend", signal.SIGINT), 128 + 2, "close-held", None),
        ]
        for what, program, options, end, then, status, fault, said in cases:
            if fault and "PORTS_FAULTS" not in os.environ:
                continue  # built where the module's tests are
            with self.subTest(what):
                port = self.port()
                with open(self.queue, "wb") as f:
                    f.write(bytes(300))
                before = unlike_the_line(port, inpck=not PROGRAMS[program].inpck)
                proc = harness.start(program, {PROGRAMS[program].option: port.path},
                                     options=options, helper="ports_faults" if fault else "ports",
                                     env=self.faults(fault) if fault else None)
                self.addCleanup(kill, proc)
                harness.expect_ready(proc, program)
                if end == "input":
                    proc.stdin.write(data)
                    proc.stdin.close()
                    self.assertEqual(port.read(len(data), proc), data)
                else:
                    wait_blocked(proc, "read")
                    proc.send_signal(end)
                if then:  # a signal to portlink-ports, or a check, once it waits in that call
                    wait_blocked(proc, then[0])
                    if callable(then[1]):
                        then[1](proc, port, before)
                    else:
                        proc.send_signal(then[1])
                expected = f"portlink-ports: {port.path}: {said.format(port=port.path)}\n" if said else ""
                self.assertEqual(finish(proc), (status, b"", expected.encode()))
                after = port.settings()
                if "--no-reset" in options:
                    for field, got, wanted in line_checks(before, after, PROGRAMS[program].inpck):
                        self.assertEqual(got, wanted, field)
                else:
                    self.assertEqual(after, before, "settings not put back")

    def test_modes_that_alter_bytes_are_said_and_raw_clears_them(self):
        T = termios
        modes = [
            # the modes the warning names: name, field, bits
            ("echo", 3, T.ECHO), ("line mode", 3, T.ICANON),
            ("CR/NL mapping", 0, T.ICRNL | T.INLCR | T.IGNCR), ("XON/XOFF", 0, T.IXON | T.IXOFF),
            ("output processing", 1, T.OPOST), ("the top bit stripped", 0, T.ISTRIP),
        ]
        on = lambda t: [name for name, field, bits in modes if t[field] & bits]
        everything = [name for name, _, _ in modes]
        cases = [
            # what, options, the port's modes (cooked: a new port's, and ISTRIP),
            # said, the modes while the program runs, afterwards, the first 4 bytes
            # it reads: "a\rb\n" came before it started, "cd\r\n" once it ran
            ("a new port's modes are said", [], "cooked", True, everything, everything,
             b"a\nb\n"),
            ("a raw port: nothing said", [], "raw", False, [], [], b"a\rb\n"),
            ("--raw: raw while the program runs, put back after; what came cooked is dropped",
             ["--raw"], "cooked", False, [], everything, b"cd\r\n"),
            ("--raw --no-reset: left raw", ["--raw", "--no-reset"], "cooked", False, [], [],
             b"cd\r\n"),
        ]
        for what, options, kind, said, during, after, read in cases:
            with self.subTest(what):
                port = self.port(raw=kind == "raw")
                if kind == "cooked":
                    t = port.settings()
                    t[0] |= T.ISTRIP | T.IXOFF
                    t[2] &= ~T.CLOCAL
                    termios.tcsetattr(port.slave, T.TCSANOW, t)
                before = port.settings()
                os.write(port.master, b"a\rb\n")
                proc = subprocess.Popen(
                    [*self.ports, *options, "--ttyS0", port.path, "--", "sh", "-c",
                     "echo started; read go; exec head -c 4 /dev/ttyS0"], stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(kill, proc)
                harness.expect_output(proc, b"started\n")
                running = port.settings()
                os.write(port.master, b"cd\r\n")
                proc.stdin.write(b"go\n")
                proc.stdin.flush()
                harness.expect_output(proc, read)
                self.assertEqual(on(running), during, "the modes while the program runs")
                if "--raw" in options:
                    self.assertTrue(running[2] & T.CLOCAL, "an open may wait for a carrier")
                    self.assertEqual(running[6][T.VMIN], 1)
                    self.assertEqual(running[6][T.VTIME], 0)
                self.assertEqual(finish(proc), (0, b"", modes_said(port.path, everything if said
                                                                  else ())))
                self.assertEqual(on(port.settings()), after, "the modes afterwards")
                if "--no-reset" not in options:
                    self.assertEqual(port.settings(), before, "settings not put back")

    def test_reconnect_follows_a_device_that_comes_back(self):
        # The program's port is a pty reached through a link; it hangs up
        # (its master closed) and comes back as a new pty at the link. The
        # other port is mapped too: it stays open, locked and untouched while
        # the helper waits (a board reset by DTR is not reset by each look).
        settling = "root's at first, then the user's"
        bounce = "gone again as it comes back"
        nodes = {
            # a node that comes back: its owner and mode, and what the user
            # is told of it, as they see it outside the namespace
            "mine": ((65534, -1), None, None),
            "theirs": ((0, 0), 0o600, ": nobody may not read and write it, and no group to join "
                       "would allow it: use sudo, or ask its owner"),
            "dialout's": ((0, 20), 0o660, ": nobody may not read and write it; the group dialout "
                          "may: join it (usermod -aG dialout nobody, as root), then log in again"),
            settling: ((0, 0), 0o600, None),  # as udev leaves it a moment after it appears
            bounce: (None, None, None),
            "a regular file": (None, None, ": not a character device"),
            # locked by another program: this test, named as the user sees it
            "in use": ((0, 0), None, ": " + in_use()),
        }
        cases = [
            # what, run as (or the driver fault played by the build with faults injected),
            # program, what the link names in turn, how it ends
            ("portwatch, back twice", (), "portwatch", ["mine", "mine"], "running"),
            ("portfeed goes on with its standard input", (), "portfeed", ["mine"], "running"),
            ("Ctrl-C while it waits", (), "portwatch", [], "waiting"),
            ("closed right after it is back, then back again", (), "portwatch",
             ["mine", bounce, "mine"], "running"),
            ("a regular file at the path is said once and waited past", (), "portwatch",
             ["a regular file", "mine"], "running"),
            ("a node in use by another program is waited past", (), "portfeed", ["in use"],
             "running"),
        ]
        if NATIVE and USERNS:
            cases += [
                ("a node the user cannot open is waited past", NOBODY, "portwatch",
                 ["theirs", "mine"], "running"),
                ("a group's node: the group as the user sees it", NOBODY, "portfeed", ["dialout's"],
                 "running"),
                ("a new node is judged once udev has had its moment", NOBODY, "portwatch",
                 [settling], "running"),
            ]
        if "PORTS_FAULTS" in os.environ:  # the build with faults injected
            cases += [
                # The other port's last close, when it ends, is held by its driver
                # until a signal that is not blocked comes.
                ("Ctrl-C while it waits, the other port's last close held", "close-held",
                 "portwatch", [], "waiting"),
                # A node that bounces: gone again at a step of its return.
                ("lost as its settings are read, then back", "lost-at-settings", "portwatch",
                 [bounce, "mine"], "running"),
                ("lost as it is set up, then back", "lost-at-setup", "portfeed",
                 [bounce, "mine"], "running"),
                ("lost as it is mapped, then back", "lost-at-map", "portwatch",
                 [bounce, "mine"], "running"),
            ]
        for case, (what, user, program, comebacks, end) in enumerate(cases):
            fault = user if isinstance(user, str) else None
            user = () if fault else user
            with self.subTest(what):
                link = os.path.join(self.dir, f"link{case}")
                port = self.port(owner=nodes["mine"][0] if user else None)
                other = self.port(owner=nodes["mine"][0] if user else None)
                os.symlink(port.path, link)
                other_option, = {p.option for p in PROGRAMS.values()} - {PROGRAMS[program].option}
                binary = shutil.copy(os.environ[program.upper()], self.dir)
                proc = subprocess.Popen(
                    [*user, *(command("ports_faults") if fault else self.ports), "--reconnect",
                     "--" + PROGRAMS[program].option, link, "--" + other_option, other.path, "--",
                     *harness.emulator(program), binary],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    start_new_session=True, preexec_fn=default_signals,
                    env=dict(self.faults(fault), PORTLINK_LINK=link) if fault else None)
                self.addCleanup(kill, proc)
                said = lambda text: self.assertEqual(next_line(proc), f"portlink-ports: {link}{text}\n")
                returns = 0
                harness.expect_ready(proc, program)
                self.assertEqual(harness.traces(port.path, other.path)[1], {port.path, other.path},
                                 "the ports are not locked while the program runs")
                local_modes = port.settings()[3]
                self.cross(proc, program, port, b"before the hang-up\n")
                waiting = False
                for node in comebacks + [None]:
                    if not waiting:
                        port.close()
                        if program == "portfeed":  # it sees the hang-up when it writes
                            proc.stdin.write(b"x")
                            proc.stdin.flush()
                        self.assertEqual(next_line(proc), HUNG_UP[program])
                        said(" went away; waiting for it to come back")
                    waiting = False
                    self.assertEqual(harness.traces(other.path)[1], {other.path},
                                     "the other port is let go while it waits")
                    # What the last run left on the other port stays there.
                    left = other.settings()
                    left[4] = left[5] = termios.B300
                    termios.tcsetattr(other.slave, termios.TCSANOW, left)
                    left = other.settings()
                    if node is None:
                        break
                    # A new node has the driver's defaults (cooked, echo).
                    owner, mode, refusal = nodes[node]
                    if node == bounce:
                        port = self.port(raw=False)
                        os.symlink(port.path, link + ".new")
                        os.rename(link + ".new", link)
                        waiting = True
                        if fault:  # the fault removes the link at its step
                            harness.wait_for(lambda: not os.path.lexists(link), proc,
                                             "the node taken away again")
                            if fault != "lost-at-map":
                                continue  # not had yet: nothing said
                        returns += 1
                        said(f" is back ({returns} time{'s' if returns > 1 else ''} so far)")
                        port.close()
                        # Lost before the program ran, or as it opened its port.
                        line = next_line(proc)
                        if line.startswith("/dev/"):
                            line = next_line(proc)
                        self.assertEqual(line, f"portlink-ports: {link} went away; waiting for "
                                         "it to come back\n")
                        continue
                    if owner is None:  # not a device at all
                        port = types.SimpleNamespace(path=self.file(f"file{case}", b"", 0o666),
                                                     close=lambda: None)
                    else:
                        port = self.port(owner=owner if user or node != "mine" else None, mode=mode,
                                         raw=False)
                    if node == "in use":
                        holder = open(port.path, "rb")
                        self.addCleanup(holder.close)
                        fcntl.flock(holder, fcntl.LOCK_EX)
                    os.symlink(port.path, link + ".new")
                    os.rename(link + ".new", link)
                    if node == settling:
                        # Refused on every look so far, it must not have been judged
                        # before it has stayed so for two seconds (ten looks).
                        self.wait_for_looks(proc, 8)
                        self.assertEqual(harness.read_fd(proc.stderr.fileno(), 1, 0), b"",
                                         "a new node judged before udev could set it up")
                        os.chown(port.path, *nodes["mine"][0])
                    elif refusal:
                        said(refusal)
                        port = self.port(owner=nodes["mine"][0] if user else None, raw=False)
                        os.symlink(port.path, link + ".new")
                        os.rename(link + ".new", link)
                    returns += 1
                    said(f" is back ({returns} time{'s' if returns > 1 else ''} so far)")
                    harness.expect_ready(proc, program)
                    self.assertEqual(other.settings(), left, "the other port was set up again")
                    self.assertEqual(port.settings()[3], local_modes,
                                     "the new node is not set up as the first one was")
                    self.cross(proc, program, port, b"after it came back\n")
                    if end == "running" and node == comebacks[-1]:
                        break
                os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C
                self.assertEqual(finish(proc), (128 + signal.SIGINT, b"", b""))
                left = subprocess.run(["pgrep", "-s", str(proc.pid)], capture_output=True)
                self.assertEqual(left.stdout, b"", "processes left running")
                paths = [other.path] + ([port.path] if end == "running" else [])
                self.assertEqual(harness.traces(*paths)[1], set(), "a lock left behind")

    @staticmethod
    def wait_for_looks(proc, looks):
        """Waits until portlink-ports, waiting for a device as an ordinary
        user, has looked at its path at least `looks` more times: each look
        asks the child that looks from outside the namespace once for each
        of the two ports, and that child reads nothing else."""
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            outside, = f.read().split()

        def asked():
            with open(f"/proc/{outside}/io") as f:
                return int(re.search(r"^syscr:\s*(\d+)", f.read(), re.M)[1])
        first = asked()
        harness.wait_for(lambda: asked() >= first + 2 * looks, proc, f"{looks} looks at the path")

    def test_a_closed_standard_error_costs_nothing(self):
        # Its reader gone (2>&1 | tee, tee ended by Ctrl-C first), the
        # report cannot be written: the settings are put back all the same,
        # and the program gets SIGPIPE as the caller had it (not ignored).
        pty = self.port()
        settings = pty.settings()
        settings[4] = settings[5] = termios.B9600
        termios.tcsetattr(pty.slave, termios.TCSANOW, settings)
        reader, writer = os.pipe()
        os.close(reader)
        try:
            done = subprocess.run(
                [*self.in_session_of(pty), *self.ports, "--ttyS0", "/dev/tty", "--", "sh", "-c",
                 "stty -F /dev/ttyS0 300 && exec grep ^SigIgn /proc/self/status"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=writer, timeout=TIMEOUT)
        finally:
            os.close(writer)
        self.assertEqual(done.returncode, 0, "the report on a closed standard error ended it")
        self.assertEqual(pty.settings()[4:6], [termios.B9600] * 2, "the speed was not put back")
        if NATIVE:  # under qemu-user, the emulator's own dispositions show
            ignored = int(done.stdout.split()[1], 16)
            self.assertFalse(ignored & (1 << (signal.SIGPIPE - 1)), "the program ignores SIGPIPE")

    def cross(self, proc, program, port, data):
        """Sends `data` across the program: into portwatch's port or
        portfeed's standard input, and checks that it comes out."""
        if program == "portwatch":
            os.write(port.master, data)
            harness.expect_output(proc, data)
        else:
            proc.stdin.write(data)
            proc.stdin.flush()
            self.assertEqual(port.read(len(data), proc), data)

    def test_signals_before_the_program_runs_end_it_and_after_reach_the_program(self):
        pty = self.port()
        programs = {
            # what the program does with the signals, then waits for input that never comes
            "dies": "echo started; exec cat",
            "ignores": "trap '' INT TERM HUP; echo started; exec cat",
            "handles": "trap 'echo caught; exit 42' INT TERM HUP; echo started; read line",
            # a child of its own that Ctrl-C does not end (an & of a script ignores
            # SIGINT): it ends with the program
            "leaves a child": "sleep 1000 & echo started; exec cat",
        }
        cases = [
            # what, signal, to the whole group (as Ctrl-C does), options, the program,
            # sent again and again until portlink-ports ends
            ("SIGINT", signal.SIGINT, False, [], "dies", False),
            ("SIGTERM", signal.SIGTERM, False, [], "dies", False),
            ("SIGHUP", signal.SIGHUP, False, [], "dies", False),
            ("SIGINT to the group", signal.SIGINT, True, [], "dies", False),
            ("SIGINT to the group, --reconnect", signal.SIGINT, True, ["--reconnect"], "dies", False),
            ("SIGTERM, ignored by the program: killed a second later", signal.SIGTERM, False, [],
             "ignores", False),
            ("SIGINT to the group, ignored by the program", signal.SIGINT, True, [], "ignores",
             False),
            ("SIGTERM again and again, ignored by the program: a second from the first",
             signal.SIGTERM, False, [], "ignores", True),
            ("SIGTERM passed on to a program that handles it", signal.SIGTERM, False, [],
             "handles", False),
            ("SIGHUP passed on to a program that handles it", signal.SIGHUP, False, [], "handles",
             False),
        ]
        if NATIVE:  # qemu-user refuses a subreaper (PR_SET_CHILD_SUBREAPER)
            cases += [
                ("SIGINT to the group, the program's child too", signal.SIGINT, True, [],
                 "leaves a child", False),
            ]
        before = harness.traces(pty.path)
        for what, number, group, options, program, again in cases:
            for moment, runs in (("at once", 0 if again else 20), ("once the program waits", 1)):
                with self.subTest(what, moment=moment):
                    for run in range(runs):
                        proc = subprocess.Popen(
                            [*self.ports, *options, "--ttyS0", pty.path, "--", "sh", "-c",
                             programs[program]],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, preexec_fn=default_signals)
                        self.addCleanup(kill, proc)
                        started = b""
                        if runs == 1 and program in ("handles", "leaves a child"):
                            # Its shell, not a program that blocks: once it has said so
                            started = harness.read_fd(proc.stdout.fileno(), 8)
                        elif runs == 1:
                            wait_blocked(proc, "read", 0)
                        # Its input stays open until it has ended: only the
                        # signal can end the program.
                        for _ in range(200 if again else 1):
                            (os.killpg if group else os.kill)(proc.pid, number)
                            with contextlib.suppress(subprocess.TimeoutExpired):
                                proc.wait(0.05 if again else TIMEOUT)
                            if proc.poll() is not None:
                                break
                        if proc.poll() is None:
                            self.fail(f"run {run}: {number.name} lost; the program runs on")
                        status, out, err = finish(proc)
                        # The program ended by it; or portlink-ports, nothing started,
                        # with 128 + N (killed by it before it could hold it, at once).
                        ended = (42, b"started\ncaught\n") if program == "handles" else (
                            128 + number, b"started\n")
                        outcomes = [(*ended, b"")] + ([] if runs == 1 else [
                            (128 + number, b"", b""), (-number, b"", b"")])
                        self.assertIn((status, started + out, err), outcomes, f"run {run}")
                        left = subprocess.run(["pgrep", "-s", str(proc.pid)], capture_output=True)
                        self.assertEqual(left.stdout, b"", f"run {run}: processes left running")
        self.assertEqual(harness.traces(pty.path), before, "mounts or a lock left behind")

    def test_hang_up_of_the_terminal_it_leads_reaches_the_program(self):
        # Leading its session (ssh -t, setsid), portlink-ports alone gets the
        # hang-up of its terminal: it passes it on; what the program left
        # running ends with it (natively: qemu-user refuses a subreaper).
        terminal = self.port()
        proc = subprocess.Popen(
            [*self.in_session_of(terminal), *self.ports, "--", "sh", "-c",
             "trap 'echo caught; exit 42' HUP; sleep 1000 >/dev/null & echo started; wait"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_signals)
        self.addCleanup(kill, proc)
        self.addCleanup(subprocess.run, ["pkill", "-KILL", "-s", str(proc.pid)])
        harness.expect_output(proc, b"started\n")
        os.close(terminal.master)  # the terminal hangs up
        terminal.master = -1
        self.assertEqual(finish(proc), (42, b"caught\n", b""))
        left = subprocess.run(["pgrep", "-s", str(proc.pid)], capture_output=True)
        if NATIVE:
            self.assertEqual(left.stdout, b"", "processes left running")

if __name__ == "__main__":
    unittest.main()
