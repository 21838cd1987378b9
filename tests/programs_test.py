"""What portfeed and portwatch share, written once over the table of the two
programs: how each fails to start, and the line each sets up."""
import errno
import os
import subprocess
import tempfile
import unittest

import harness
from harness import Port, feed, finish, kill, perror, start, wait_blocked
from programs import PROGRAMS, line_checks, unlike_the_line


class Programs(unittest.TestCase):
    def test_start_failures(self):
        for name, program in PROGRAMS.items():
            port = Port()
            self.addCleanup(port.close)
            before = port.settings()
            opened = f"{program.device} open successfully.\n".encode()
            # What portlink-ports adds: the option a failed program's port
            # needs; a device that is not a terminal.
            unmapped = (f"portlink-ports: {program.device} was not mapped: name its device with "
                        f"--{program.option} DEVICE\n").encode()
            no_tty = (b"portlink-ports: /dev/null: not a terminal: mapped as it is; a program "
                      b"cannot set its line\n")
            cases = [
                # what, ports, closed descriptors, stdout, stderr, status
                ("missing device", {}, (), f"cannot open {program.device}\n".encode(), unmapped, 255),
                ("not a terminal", {program.option: "/dev/null"}, (), opened + b"Set Parity Error\n",
                 no_tty + perror("tcgetattr fd error!", errno.ENOTTY)
                 + perror("setup serial...", errno.ENOTTY), 1),
                ("port on descriptor 0", {program.option: port.path}, (0,),
                 opened + b"Can't Open Serial Port!\n", b"", 1),
            ]
            # A wrapper that holds a descriptor of its own (qemu's log) takes
            # the lowest free one: a closed standard input is not closed then.
            if harness.WRAPPER_TAKES_A_DESCRIPTOR:
                cases = [case for case in cases if 0 not in case[2]]
            for what, ports, closed, out, err, status in cases:
                with self.subTest(what, program=name):
                    proc = start(name, ports, closed=closed)
                    self.assertEqual(finish(proc), (status, out, err))
                    if port.path in ports.values():  # a failed start leaves the line alone
                        self.assertEqual(port.settings(), before, "settings touched")

    def test_start_prints_its_lines_sets_the_line_and_ignores_arguments(self):
        for name, program in PROGRAMS.items():
            with self.subTest(program=name):
                port = Port()
                self.addCleanup(port.close)
                # The line starts unlike what the program sets, INPCK included.
                before = unlike_the_line(port, inpck=not program.inpck)
                proc = start(name, {program.option: port.path}, "--help", "/dev/ttyS0", "-b", "9600")
                self.addCleanup(kill, proc)
                harness.expect_ready(proc, name)
                wait_blocked(proc, *program.waits)
                for what, got, expected in line_checks(before, port.settings(), program.inpck):
                    self.assertEqual(got, expected, what)
                if program.waits[1] == 0:  # it waits for input: its end ends it
                    feed(proc, b"").join()
                    self.assertEqual(finish(proc), (0, b"", b""))


class Emulators(unittest.TestCase):
    def test_a_program_of_another_machine_is_never_started_without_its_emulator(self):
        folder = self.enterContext(tempfile.TemporaryDirectory())
        foreign = os.path.join(folder, "i386-program")
        with open(foreign, "wb") as f:  # an ELF header alone: 32-bit x86, executable
            f.write(b"\x7fELF\x01\x01\x01" + bytes(9) + b"\x02\x00\x03\x00" + bytes(32))
        os.chmod(foreign, 0o755)
        rows = [
            # the command, the program of another machine it starts bare
            ([foreign, "make"], foreign),
            (["qemu-i386", "-cpu", "486", foreign, "make"], None),
            (["qemu-i386", "ports", "--ttyS0", "/dev/pts/9", "--", foreign], foreign),
            (["qemu-i386", "ports", "--", "qemu-i386", "-cpu", "486", foreign], None),
            (["sh", "-c", f"qemu-i386 {foreign} make 1K | {foreign} verify"], foreign),
            (["sh", "-c", f"qemu-i386 {foreign} make 1K|qemu-i386 {foreign} verify"], None),
            (["cmp", foreign, foreign], None),  # a file read, not started
        ]
        for words, bare in rows:
            with self.subTest(" ".join(words)):
                if bare is None:
                    self.assertIsNone(harness.unemulated(harness.command_words(words)))
                    continue
                # The guard stands before every start: nothing is started.
                with self.assertRaisesRegex(AssertionError, "program for another machine"):
                    subprocess.run(words, capture_output=True)


if __name__ == "__main__":
    unittest.main()
