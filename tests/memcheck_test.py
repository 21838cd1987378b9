"""valgrind's memcheck over one whole run of each program: start-up, relay,
end. Any error, and any block not freed at exit, fails the run."""
import os
import subprocess
import tempfile
import unittest

import harness
from harness import Port, expect_output, expect_ready, finish, kill, start

LOG = tempfile.NamedTemporaryFile(prefix="memcheck.", suffix=".log", delete=False).name
MEMCHECK = [os.environ["VALGRIND"], "--quiet", "--error-exitcode=99", "--leak-check=full",
            "--show-leak-kinds=all", "--errors-for-leak-kinds=all", f"--log-file={LOG}"]
harness.configure({"portfeed": MEMCHECK, "portwatch": MEMCHECK, "portlink_check": MEMCHECK})

DATA = bytes(range(256)) * 8


class Memcheck(unittest.TestCase):
    def setUp(self):
        self.port = Port()
        self.addCleanup(self.port.close)
        self.addCleanup(os.unlink, LOG)

    def log(self):
        with open(LOG) as f:
            return f.read()

    def test_portfeed_whole_run(self):
        proc = start("portfeed", {"tts0": self.port.path})
        self.addCleanup(kill, proc)
        proc.stdin.write(DATA)
        proc.stdin.close()
        self.assertEqual(self.port.read(len(DATA), proc), DATA)
        status, out, err = finish(proc)
        self.assertEqual((status, err), (0, b""), self.log())
        self.assertEqual(self.log(), "")

    def test_portwatch_whole_run(self):
        proc = start("portwatch", {"ttyS0": self.port.path})
        self.addCleanup(kill, proc)
        expect_ready(proc, "portwatch")
        os.write(self.port.master, DATA)
        expect_output(proc, DATA)
        os.close(self.port.master)  # the far end hangs up: the program's one end
        status, _, _ = finish(proc)
        self.assertEqual(status, 1, self.log())
        self.assertEqual(self.log(), "")

    def test_portlink_check_make_and_verify_with_faults(self):
        # Every way through the accounting: drops short and long, changes,
        # noise short and long, a 7-bit stretch (rows whose cheapest cells
        # keep their cost), a byte dropped in every 12, portwatch's start-up
        # lines, two bytes changed with the limit within the band, the end
        # cut short.
        made = subprocess.run(harness.command("portlink_check", "make", "200000"),
                              capture_output=True, check=True).stdout
        self.assertEqual(self.log(), "")
        stripped = bytes(b & 0x7f for b in made[40000:46000])
        stream = (harness.PROGRAMS["portwatch"].ready + made[:1000] + made[1001:5000]
                  + bytes(b ^ 1 for b in made[5000:5009]) + made[5009:9000] + b"noise"
                  + made[9000:40000] + stripped
                  + bytes(b for i, b in enumerate(made[46000:52000]) if i % 12 != 5)
                  + bytes(range(200, 256)) * 5 + made[52000:60000] + made[90000:199980]
                  + bytes(b ^ 1 for b in made[199980:199982]) + made[199982:199990])
        changed = 9 + 2 + sum(1 for b in made[40000:46000] if b & 0x80)
        lost = 1 + 500 + 30000 + 10
        done = subprocess.run(harness.command("portlink_check", "verify", "200000"),
                              input=stream, capture_output=True)
        self.assertEqual((done.returncode, done.stderr), (1, b""), self.log())
        self.assertTrue(done.stdout.startswith(
            b"portlink-check: 200000 bytes expected, %d arrived intact, %d lost, %d changed, "
            b"285 extra" % (200000 - lost - changed, lost, changed)), done.stdout)
        self.assertEqual(self.log(), "")


if __name__ == "__main__":
    unittest.main()
