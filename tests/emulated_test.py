"""Programs of another machine start only under their emulator, also where
a program starts another itself (carry its portfeed and portwatch, both its
portlink-ports): every execve that the suite doing so makes, traced, is of
an emulator or of a program of this machine. Many x86-64 kernels run 32-bit
x86 programs natively and some refuse them, so a start without the
emulator would pass on one machine and fail on another; harness.py refuses
such a start where a test makes it, this test where a program does."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

import harness

# The suite whose programs start others: both ways, in both forms.
SUITE = "check_test.BothWays"
EXECVE = re.compile(r'execve\("([^"]+)"')


@unittest.skipUnless(harness.EMULATED, "the build runs natively")
class Emulated(unittest.TestCase):
    def test_every_program_started_is_this_machines_or_under_its_emulator(self):
        log = os.path.join(self.enterContext(tempfile.TemporaryDirectory()), "trace")
        done = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none",
                               "-o", log, sys.executable, "-m", "unittest", SUITE],
                              capture_output=True, timeout=1500)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:].decode(errors="replace"))
        with open(log) as f:
            started = set(EXECVE.findall(f.read()))
        emulators = {path for path in started if os.path.basename(path).startswith("qemu-")}
        self.assertTrue(emulators, "the trace saw no emulator start")
        foreign = sorted(path for path in started
                         if harness.elf_machine(path) not in (None, harness.NATIVE))
        self.assertEqual(foreign, [], "started without the emulator")


if __name__ == "__main__":
    unittest.main()
