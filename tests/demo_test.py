"""scripts/demo as a newcomer runs it: text piped in crosses the virtual
null-modem and shows on the PC's side, and nothing is left behind."""
import glob
import os
import signal
import subprocess
import unittest

import harness

DEMO = os.path.join(harness.SCRIPTS, "demo")


@unittest.skipIf(os.environ.get("PORTFEED_EMULATOR"), "the demo runs the programs natively")
class Demo(unittest.TestCase):
    def test_demo_relays_piped_text_and_leaves_nothing_behind(self):
        # What it could leave: its folder, and mounts in the caller's namespace.
        leftovers = lambda: (set(glob.glob("/tmp/portlink-demo.*")), harness.traces()[0])
        removed = b"; the cable and the programs are removed\n"
        cases = [
            # what, typed, Ctrl-C once this has shown, status, PC's last lines, the last line
            ("Ctrl-D", b"typed at the board\nand more\n", None, 0,
             [b"PC    | typed at the board", b"PC    | and more"],
             b"demo: portfeed ended with status 0" + removed),
            ("a last line without its newline", b"first\npartial no enter", None, 0,
             [b"PC    | first", b"PC    | partial no enter"],
             b"demo: portfeed ended with status 0" + removed),
            ("Ctrl-C", b"typed at the board\n", b"PC    | typed at the board\n", 130,
             [b"PC    | typed at the board"], b"demo: ended by Ctrl-C" + removed),
        ]
        for what, typed, interrupt, status, shown, last in cases:
            with self.subTest(what):
                before = leftovers()
                env = dict(os.environ, DEMO_BUILD_DIR=os.path.dirname(os.environ["PORTFEED"]))
                # Both streams on one pipe, as on a terminal: each line on its own.
                demo = subprocess.Popen([DEMO], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=env, start_new_session=True)
                self.addCleanup(harness.kill, demo)
                out = b""
                if interrupt:
                    demo.stdin.write(typed)
                    demo.stdin.flush()
                    while interrupt not in out:
                        chunk = harness.read_fd(demo.stdout.fileno(), 4096, proc=demo)
                        self.assertTrue(chunk, f"{interrupt!r} not shown: {out!r}")
                        out += chunk
                    os.killpg(demo.pid, signal.SIGINT)  # Ctrl-C, to the whole group
                    typed = b""
                out += demo.communicate(typed, timeout=60)[0]
                self.assertEqual(demo.returncode, status, out.decode())
                # The two programs' lines interleave as they come.
                lines = out.splitlines()
                self.assertEqual([l for l in lines if l.startswith(b"PC    | ")][-len(shown):],
                                 shown)
                self.assertEqual([l for l in lines if l.startswith(b"board | ")],
                                 [b"board | /dev/tts/0 open successfully.",
                                  b"board | successfully set"])
                self.assertTrue(out.endswith(b"\n" + last), out.decode())
                # The demo led its own session: nothing of it may still run.
                running = subprocess.run(["pgrep", "-a", "-s", str(demo.pid)], capture_output=True)
                self.assertEqual(running.stdout, b"", "processes left running")
                files, mounts = leftovers()
                self.assertEqual(files - before[0], set(), "files left behind")
                self.assertEqual(mounts ^ before[1], set(), "mounts changed in the caller's namespace")

    def test_demo_shows_a_verdict_on_the_cable(self):
        rows = [
            # the demo's options, the start of each verdict line shown
            (["--verdict", "64K"], [b"PC    | portlink-check: 65536 bytes expected, 65536 arrived "
                                    b"intact, 0 lost, 0 changed, 0 extra"]),
            (["--both", "64K"], [side + b" | portlink-check: from the far end: 65536 bytes "
                                 b"expected, 65536 arrived intact, 0 lost, 0 changed, 0 extra"
                                 for side in (b"board", b"PC   ")]),
        ]
        env = dict(os.environ, DEMO_BUILD_DIR=os.path.dirname(os.environ["PORTFEED"]))
        for options, expected in rows:
            with self.subTest(options[0]):
                demo = subprocess.run([DEMO, *options], stdin=subprocess.DEVNULL,
                                      capture_output=True, env=env, start_new_session=True,
                                      timeout=60)
                self.assertEqual(demo.returncode, 0, demo.stdout.decode() + demo.stderr.decode())
                verdicts = sorted(l for l in demo.stdout.splitlines() if b"portlink-check:" in l)
                self.assertEqual(len(verdicts), len(expected), demo.stdout)
                for line, start in zip(verdicts, sorted(expected)):
                    self.assertTrue(line.startswith(start), line)


if __name__ == "__main__":
    unittest.main()
