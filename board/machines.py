"""The board test's harness: an emulated machine driven through its console
(commands run between marks, so that nothing else the console shows is taken
for their output), QEMU's monitor that plugs devices in and out, and the
kernel's log for a failure."""
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time


class Machine:
    """A QEMU machine whose console is this process's pipe to it."""

    def __init__(self, name, command):
        self.name = name
        self.output = b""
        self.lock = threading.Condition()
        # Its own process group: `timeout` and QEMU end together in stop().
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.marks = 0

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            with self.lock:
                if not chunk:
                    self.output += b"\n[console closed]"
                    self.lock.notify_all()
                    return
                self.output += chunk.replace(b"\r", b"")
                self.lock.notify_all()

    def expect(self, pattern, timeout=60, since=0):
        """Waits for `pattern` (bytes regex) in the console output after
        offset `since`; returns the match."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                found = re.search(pattern, self.output[since:])
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    tail = self.output[-1500:].decode(errors="replace")
                    raise AssertionError(f"{self.name}: no {pattern!r} within {timeout} s; "
                                         f"console ends:\n{tail}")
                self.lock.wait(left)

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def run(self, command, timeout=60):
        """Runs a shell command on the console (its echo off); returns
        (status, output). The output is what the shell printed between a
        mark before the command and one after it, so that the prompt, the
        line editor's queries and whatever else the console shows around the
        command, wherever they fall, are never part of it."""
        return self.finish(self.begin(command), timeout)

    def begin(self, command):
        """Starts a shell command on the console, as run() does, without
        waiting for it: for finish(). The shell is busy meanwhile (its shell
        ends when a job in the background ends while it waits for a line)."""
        self.marks += 1
        start, end = f"@@{self.marks}:@@", f"@@{self.marks}=@@"
        joint = " " if command.rstrip().endswith("&") else "; "
        since = len(self.output)
        # The quotes keep the marks out of the echo of the line itself.
        self.send(f"echo {start[:2]}''{start[2:]}; {command}{joint}"
                  f"echo {end[:2]}''{end[2:]}$?{end}\n".encode())
        return start, end, since

    def finish(self, begun, timeout=60):
        """Waits for the command that begin() started; as run()."""
        start, end, since = begun
        begun = self.expect(re.escape(start.encode()) + b"\n", timeout, since)
        since += begun.end()
        found = self.expect(re.escape(end.encode()) + rb"(\d+)" + re.escape(end.encode()),
                            timeout, since)
        text = self.output[since:since + found.start()]
        return int(found.group(1)), text.decode(errors="replace")

    def wait_until(self, condition, timeout=60):
        """Waits for a shell `condition` on the machine to hold."""
        status, text = self.run(f"until {condition}; do sleep 0.1; done", timeout)
        assert status == 0, f"{self.name}: waiting for {condition}: {text}"

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        # QEMU, the child of `timeout`, takes a moment to die and be reaped:
        # the machine is stopped once nothing of its group is left.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                os.killpg(self.proc.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.01)
        sys.exit(f"run-link-test: {self.name}: QEMU did not end after SIGKILL")


class Monitor:
    """QEMU's human monitor of a machine, on a Unix socket: plugs devices
    in and out while the machine runs."""

    def __init__(self, path):
        self.path = path

    def command(self, line):
        """Runs one monitor command; returns what QEMU answered."""
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(30)
            sock.connect(self.path)
            answer = b""
            for text in (None, line):
                if text is not None:
                    sock.sendall(text.encode() + b"\n")
                    answer = b""
                while not answer.endswith(b"(qemu) "):
                    chunk = sock.recv(4096)
                    assert chunk, f"QEMU's monitor closed: {answer!r}"
                    answer += chunk
        # The answer echoes the command, with the line editor's escapes.
        answer = re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", answer).decode(errors="replace")
        return answer.rsplit("(qemu) ", 1)[0].split("\n", 1)[-1].strip()


def after_failure(machine, command):
    """What `command` prints on the machine, for a failure's log; a shell
    still at its prompt answers, one stuck in a command or a machine that
    has ended does not."""
    try:
        machine.send(b"\x03\n")
        return machine.run(command, timeout=10)[1]
    except (AssertionError, OSError) as error:
        return f"(not read: {str(error).splitlines()[0]})"


def kernel_log(machine):
    """What the machine's kernel said (dmesg): the consoles show none of it
    (loglevel=1 on both kernels' command lines, since a message may land in
    the middle of a command's marks)."""
    return after_failure(machine, "dmesg")


def files_left(machine):
    """The ends of what the checks' programs wrote in /tmp (their verdicts,
    counts so far and reports): what a program said that the console did
    not show."""
    return after_failure(machine, 'for f in /tmp/*; do [ -f "$f" ] && echo "== $f" && '
                                  'tail -c 600 "$f" | tail -n 8 | tr -c "\\n -~" "?"; echo; done')
