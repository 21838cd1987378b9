"""portlink-check as a user runs it: the pattern `make` writes, the verdict
`verify` gives on streams with faults injected between the two (drops,
changes, noise, bytes said twice, portwatch's start-up lines, the port
settings that alter bytes), its statuses, signals and usage errors, and the
verdict on a pattern carried by portwatch over a pty through portlink-ports."""
import contextlib
import hashlib
import os
import random
import re
import select
import shlex
import shutil
import signal
import subprocess
import threading
import time
import unittest

import harness
from harness import Port, TIMEOUT, command, kill, start, wait_blocked
from programs import PROGRAMS

CHECK = "portlink_check"
START = PROGRAMS["portwatch"].ready  # portwatch's start-up lines, not counted
TRY = b"Try 'portlink-check --help' for more information.\n"
LARGEST = (b"portlink-check: bad SIZE '%s': at most 2305843009213693951 bytes (2147483647G), where "
           b"the pattern ends\n")
VERDICT = re.compile(rb"portlink-check: (?:from the far end: )?(\d+) bytes expected, (\d+) arrived intact, (\d+) lost, "
                     rb"(\d+) changed, (\d+) extra(?:; (\d+) bytes/s over (\d+)\.(\d{3}) s, "
                     rb"(\d+)\.\d % of 115200 8N1(, more than the line can carry \(an emulated or "
                     rb"buffered link\))?)?\n")
CAUSES = {
    "icrnl": b"portlink-check: every CR (0x0d) arrived as LF (0x0a): icrnl on the receiving port "
             b"(stty -icrnl)\n",
    "igncr": b"portlink-check: every CR (0x0d) was lost: igncr on the receiving port "
             b"(stty -igncr)\n",
    "onlcr": b"portlink-check: a CR (0x0d) came before every LF (0x0a): onlcr (with opost) on the "
             b"sending port (stty -opost)\n",
    "ixon": b"portlink-check: every XON (0x11) and XOFF (0x13) was lost: ixon (software flow "
            b"control) on the receiving port (stty -ixon)\n",
    "istrip": b"portlink-check: the top bit of every byte 0x80-0xff was cleared: istrip or cs7 on "
              b"a port (stty -istrip cs8)\n",
    "nothing": b"portlink-check: no byte of the pattern arrived\n",
    "silent": b"portlink-check: the line fell silent before the end: what had not come was "
              b"counted lost\n",
}


def stuck(bit, high):
    return (b"portlink-check: bit %d of every byte arrived %s\n" % (bit, (
        b"set: a data line held high (a wire, a level shifter) or a framing mismatch (7 data "
        b"bits with mark parity sets bit 7)" if high else
        b"cleared: a data line held low (a wire, a level shifter) or a framing mismatch")))


def speed(n, since=None):
    return (b"portlink-check: " + (b"from byte %d on, " % since if since else b"") +
            b"no byte of the pattern arrived, though %d other bytes did: the two "
            b"ends' speeds or framing differ (or this is the wrong port, or a wire picks up "
            b"noise); run both ends at 115200 8N1, as portfeed and portwatch do under "
            b"portlink-ports --raw\n" % n)


def again(since):
    return (b"portlink-check: from byte %d on, the bytes that came were the pattern's from an "
            b"earlier place, not those due: the sender started over (or something sent its "
            b"bytes again)\n" % since)


def polls(proc):
    """How the program waits in poll: "for ever" (no timeout), "timed", or
    None when it is not in poll."""
    if not harness.blocked(proc, "poll"):
        return None
    with open(f"/proc/{harness.program_pid(proc)}/syscall") as f:
        fields = f.read().split()
    if len(fields) < 4:
        return None  # it left the poll since: "running"
    return "for ever" if int(fields[3], 16) == 0 else "timed"


def switches(proc):
    """How often the program has given up the processor to wait."""
    with open(f"/proc/{harness.program_pid(proc)}/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith("voluntary_ctxt")))


def head(n):
    return (b"portlink-check: the first %d bytes of the pattern were lost: the receiver was "
            b"started after the sender\n" % n)


def run(*args, data=b"", timeout=None):
    done = subprocess.run(command(CHECK, *args), input=data, capture_output=True,
                          timeout=timeout or 10 * TIMEOUT)
    return done.returncode, done.stdout, done.stderr


def make(size):
    status, out, err = run("make", str(size))
    assert (status, len(out), err) == (0, size, b""), (status, len(out), err)
    return out


def verdict(out):
    """(E, I, L, C, X) and the cause lines of verify's output."""
    found = VERDICT.match(out)
    assert found, f"no verdict line in {out[:300]!r}"
    return tuple(int(n) for n in found.groups()[:5]), out[found.end():]


N = 256 * 1024
PATTERN = make(N)
NOISE = random.Random(37).randbytes(1 << 17)
CRS, LFS, HIGH = PATTERN.count(b"\r"), PATTERN.count(b"\n"), sum(1 for b in PATTERN if b & 0x80)
FLOW = PATTERN.count(b"\x11") + PATTERN.count(b"\x13")
# A fixed mapping with no byte left as it was, as a receiver at a wrong
# speed makes of every byte.
MAPPED = bytes((b * 7 + 3) % 256 if (b * 7 + 3) % 256 != b else (b + 1) % 256 for b in range(256))
# How far a start after the sender lost the head where the first byte that
# came is the pattern's first.
LATE = next(i for i in range(1, N) if PATTERN[i] == PATTERN[0])


def drop(at, n):
    return lambda p: p[:at] + p[at + n:]


def change(at, n):
    return lambda p: p[:at] + bytes(b ^ 0xa5 for b in p[at:at + n]) + p[at + n:]


def insert(at, n):
    return lambda p: p[:at] + NOISE[:n] + p[at:]


def replay(at, n):
    return lambda p: p[:at] + p[at - n:at] + p[at:]


def every(n, fault):
    """A fault in every n bytes: `fault` makes each n-byte piece (from its
    bytes and its number)."""
    return lambda p: b"".join(fault(p[i:i + n], i // n) for i in range(0, len(p), n))


def port(*settings):
    """What ports with these settings make of the stream: onlcr on the
    sender, then istrip, ixon, igncr or icrnl on the receiver, in the
    order the kernel applies them."""
    def apply(p):
        if "onlcr" in settings:
            p = p.replace(b"\n", b"\r\n")
        if "istrip" in settings:
            p = bytes(b & 0x7f for b in p)
        if "ixon" in settings:
            p = p.replace(b"\x11", b"").replace(b"\x13", b"")
        if "igncr" in settings:
            p = p.replace(b"\r", b"")
        if "icrnl" in settings:
            p = p.replace(b"\r", b"\n")
        return p
    return apply


def own(*settings):
    """What the settings themselves cost the stream (each byte they take out,
    change or add counts 1): the counts may be cheaper, never dearer."""
    p, cost = PATTERN, 0
    if "onlcr" in settings:
        cost += p.count(b"\n")
    if "istrip" in settings:
        cost += sum(1 for b in p if b & 0x80)
        p = bytes(b & 0x7f for b in p)
    if "ixon" in settings:
        cost += p.count(b"\x11") + p.count(b"\x13")
    if "igncr" in settings or "icrnl" in settings:
        cost += p.count(b"\r")
    return cost


def several(*edits):
    """Faults a few KiB apart, applied from the last, so that each one's
    offset is the pattern's."""
    def apply(p):
        for edit in sorted(edits, key=lambda e: -e[0]):
            p = edit[1](p)
        return p
    return apply


def counts(n, lost=0, changed=0, extra=0):
    return (n, n - lost - changed, lost, changed, extra)


def fewest(got, want):
    """The fewest lost + changed + extra bytes that make `want` of `got`
    (edit distance), for the few hundred bytes around a fault."""
    last = list(range(len(want) + 1))
    for i, g in enumerate(got, 1):
        row = [i]
        for j, w in enumerate(want, 1):
            row.append(min(last[j] + 1, row[j - 1] + 1, last[j - 1] + (g != w)))
        last = row
    return last[-1]


class Fewest(int):
    """An expected verdict given as its cost alone: the counts must add up to
    exactly that many lost + changed + extra, every expected byte accounted
    for."""


class Pattern(unittest.TestCase):
    def test_same_bytes_on_every_target_and_every_run(self):
        # The digest pins the sequence itself: a target whose byte order or
        # arithmetic differed would make another.
        self.assertEqual(hashlib.sha256(make(1 << 20)).hexdigest(),
                         "5c3d57dbea9c6f8a2ad30d9c362831de6a30881d48fa7669ab78acde7371e269")
        self.assertEqual(make(1000), PATTERN[:1000], "a prefix is the same sequence")

    def test_every_byte_value_in_every_64_kib(self):
        window = 64 * 1024
        seen = [0] * 256
        for b in PATTERN[:window]:
            seen[b] += 1
        for i in range(window, len(PATTERN)):
            self.assertNotIn(0, seen, f"a value missing from the 64 KiB before {i}")
            seen[PATTERN[i]] += 1
            seen[PATTERN[i - window]] -= 1

    def test_endless_make_ends_quietly_when_its_reader_goes(self):
        proc = subprocess.Popen(command(CHECK, "make"), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(kill, proc)
        got = harness.read_fd(proc.stdout.fileno(), 200000)
        proc.stdout.close()
        self.assertEqual(got, PATTERN[:200000])
        self.assertEqual((proc.wait(TIMEOUT), proc.stderr.read()), (0, b""))


class Verdict(unittest.TestCase):
    def test_faults_are_counted_exactly(self):
        text = PATTERN.replace(b"\x11", b"").replace(b"\x13", b"")
        rows = [
            # what, stream from the pattern, SIZE given, (E, I, L, C, X), causes
            ("clean", lambda p: p, True, counts(N), b""),
            ("clean, no SIZE", lambda p: p, False, counts(N), b""),
            ("start-up lines first", lambda p: START + p, True, counts(N), b""),
            ("1 byte dropped", drop(1000, 1), True, counts(N, lost=1), b""),
            ("3 dropped across a word", drop(4093, 3), True, counts(N, lost=3), b""),
            ("8 dropped, aligned", drop(8192, 8), True, counts(N, lost=8), b""),
            ("47 dropped", drop(20001, 47), True, counts(N, lost=47), b""),
            ("49 dropped", drop(20001, 49), True, counts(N, lost=49), b""),
            ("4096 dropped, aligned", drop(65536, 4096), True, counts(N, lost=4096), b""),
            ("65536 dropped", drop(70000, 65536), True, counts(N, lost=65536), b""),
            ("100003 dropped", drop(12345, 100003), True, counts(N, lost=100003), b""),
            ("1 changed", change(777, 1), True, counts(N, changed=1), b""),
            ("5 changed", change(40000, 5), True, counts(N, changed=5), b""),
            # Changed in place, but a few bytes of it match the pattern one or
            # two places on: fewer edits than 300.
            ("300 changed", change(90001, 300), True,
             Fewest(fewest(change(90001, 300)(PATTERN)[89969:90333], PATTERN[89969:90333])),
             b""),
            ("2000 changed", change(150000, 2000), True, counts(N, changed=2000), b""),
            ("1 byte of noise", insert(5, 1), True, counts(N, extra=1), b""),
            ("7 bytes of noise", insert(60000, 7), True, counts(N, extra=7), b""),
            ("5000 bytes of noise", insert(100000, 5000), True, counts(N, extra=5000), b""),
            ("1 byte said twice", replay(3000, 1), True, counts(N, extra=1), b""),
            ("16 said twice", replay(3000, 16), True, counts(N, extra=16), b""),
            ("1000 said twice", replay(30000, 1000), True, counts(N, extra=1000), b""),
            ("a re-plug: a gap, then portwatch again",
             lambda p: p[:100000] + START + p[140000:], True, counts(N, lost=40000), b""),
            # portwatch's lines are never counted, wherever they come.
            ("a junk byte, then portwatch's lines", lambda p: b"\x00" + START + p, True,
             counts(N, extra=1), b""),
            ("portwatch's lines in the middle of a drop",
             lambda p: p[:100000] + START + p[100300:], True, counts(N, lost=300), b""),
            ("portwatch's lines in the middle of noise",
             lambda p: p[:100000] + NOISE[:50] + START + NOISE[50:80] + p[100080:], True,
             Fewest(fewest(NOISE[:80], PATTERN[100000:100080])), b""),
            ("quick re-plugs: 20 pattern bytes between two returns",
             lambda p: p[:100000] + START + p[100500:100520] + START + p[101000:], True,
             counts(N, lost=980), b""),
            ("a start of portwatch's line in the last bytes, no more after it",
             lambda p: p[:-100] + START[:20] + p[-100:], True, counts(N, extra=20), b""),
            ("head lost", lambda p: p[5000:], True, counts(N, lost=5000), head(5000)),
            ("head lost, no SIZE", lambda p: p[5000:], False, counts(N, lost=5000), head(5000)),
            ("tail lost", lambda p: p[:-10], True, counts(N, lost=10), b""),
            ("tail lost, no SIZE", lambda p: p[:-10], False, counts(N - 10), b""),
            ("last 3 changed", lambda p: p[:-3] + b"abc", True, counts(N, changed=3), b""),
            ("noise after the end, no SIZE", lambda p: p + b"xyz", False, counts(N, extra=3), b""),
            ("many faults, KiB apart",
             several((3000, drop(3000, 1)), (9000, change(9000, 4)), (15000, insert(15000, 9)),
                     (21000, replay(21000, 33)), (40000, drop(40000, 777)),
                     (60000, change(60000, 60)), (90000, drop(90000, 2))),
             True, counts(N, lost=780, changed=64, extra=42), b""),
            ("icrnl", lambda p: p.replace(b"\r", b"\n"), True,
             counts(N, changed=PATTERN.count(b"\r")), CAUSES["icrnl"]),
            # The edges of the alignment's band (8 diagonals each side):
            # wider edits are found by the words.
            ("8 dropped, unaligned", drop(30001, 8), True, counts(N, lost=8), b""),
            ("9 dropped", drop(30001, 9), True, counts(N, lost=9), b""),
            ("8 bytes of noise", insert(30001, 8), True, counts(N, extra=8), b""),
            ("9 bytes of noise", insert(30001, 9), True, counts(N, extra=9), b""),
            ("32000 bytes of noise", lambda p: p[:100000] + (NOISE * 2)[:32000] + p[100000:],
             True, counts(N, extra=32000), b""),
            ("70000 bytes of noise", lambda p: p[:100000] + (NOISE * 2)[:70000] + p[100000:],
             True, counts(N, extra=70000), b""),
            # A place the words give is taken only once no cheaper one can
            # show within 32 KiB: the pattern again after 20000 bytes from
            # far ahead is cheaper than the jump to there.
            ("20000 bytes from 1 MB ahead, then the pattern again",
             lambda p: p[:100000] + make(1020000)[1000000:] + p[100000:], True,
             counts(N, extra=20000), b""),
            # Dense faults: a UART that drops a byte per FIFO fill.
            ("a byte dropped in every 12", every(12, lambda b, i: b[:-1]), True,
             counts(N, lost=-(-N // 12)), b""),
            ("a byte dropped in every 16", every(16, lambda b, i: b[:-1]), True,
             counts(N, lost=N // 16), b""),
            ("a byte dropped in every 9", every(9, lambda b, i: b[:-1]), True,
             counts(N, lost=-(-N // 9)), b""),
            ("a byte dropped in every 4", every(4, lambda b, i: b[:-1]), True,
             counts(N, lost=N // 4), b""),
            # Never 3 intact in a row, but no late start: no line says so.
            ("a byte dropped in every 3", every(3, lambda b, i: b[:-1]), True,
             counts(N, lost=-(-N // 3)), b""),
            ("a byte of noise in every 3", every(3, lambda b, i: b[:1] + b"\xa5" + b[1:]), True,
             counts(N, extra=N // 3), b""),
            ("every other byte changed", every(2, lambda b, i: bytes([b[0] ^ 0x5a]) + b[1:]), True,
             counts(N, changed=N // 2), b""),
            ("a byte changed in every 16", every(16, lambda b, i: b[:7] + bytes([b[7] ^ 0x5a])
                                                 + b[8:]), True, counts(N, changed=N // 16), b""),
            ("a byte of noise in every 16", every(16, lambda b, i: b[:5] + b"\xa5" + b[5:]), True,
             counts(N, extra=N // 16), b""),
            ("drops, noise and changes in turn, one in every 16",
             every(16, lambda b, i: (b[:3] + b[4:], b[:3] + b"\x96" + b[3:],
                                     b[:3] + bytes([b[3] ^ 0x81]) + b[4:])[i % 3]), True,
             counts(N, lost=N // 48 + 1, changed=N // 48, extra=N // 48), b""),
            # A new port's defaults, and the settings a line may show,
            # together.
            ("icrnl and ixon", port("icrnl", "ixon"), True,
             counts(N, changed=CRS, lost=FLOW), CAUSES["icrnl"] + CAUSES["ixon"]),
            ("onlcr and icrnl: every LF doubled", port("onlcr", "icrnl"), True,
             counts(N, changed=CRS, extra=LFS), CAUSES["icrnl"] + CAUSES["onlcr"]),
            ("onlcr and ixon", port("onlcr", "ixon"), True, own("onlcr", "ixon"),
             CAUSES["onlcr"] + CAUSES["ixon"]),
            ("igncr and istrip", port("igncr", "istrip"), True, own("igncr", "istrip"),
             CAUSES["igncr"] + CAUSES["istrip"]),
            ("ixon and istrip", port("ixon", "istrip"), True, own("ixon", "istrip"),
             CAUSES["ixon"] + CAUSES["istrip"]),
            ("onlcr, icrnl, ixon and istrip", port("onlcr", "icrnl", "ixon", "istrip"), True,
             own("onlcr", "icrnl", "ixon", "istrip"),
             CAUSES["icrnl"] + CAUSES["onlcr"] + CAUSES["ixon"] + CAUSES["istrip"]),
            ("a 7-bit port", port("istrip"), True, counts(N, changed=HIGH), CAUSES["istrip"]),
            # A noise byte in every 9 matches a byte 0x80-0xff now and then:
            # istrip is named all the same.
            ("a 7-bit port and a noise byte in every 9",
             every(9, lambda b, i: port("istrip")(b) + NOISE[i:i + 1]), True,
             HIGH + -(-N // 9), CAUSES["istrip"]),
            # A data line stuck: every byte with that bit the other way
            # changed in place, and the bit named.
            ("bit 3 stuck at 1", lambda p: bytes(b | 8 for b in p), True,
             counts(N, changed=sum(1 for b in PATTERN if not b & 8)), stuck(3, True)),
            ("bit 0 stuck at 0", lambda p: bytes(b & 0xfe for b in p), True,
             counts(N, changed=sum(1 for b in PATTERN if b & 1)), stuck(0, False)),
            ("7 data bits and mark parity read as 8N1", lambda p: bytes(b | 0x80 for b in p),
             True, counts(N, changed=N - HIGH), stuck(7, True)),
            ("a 7-bit port started late", lambda p: b"\x1c" + port("istrip")(p)[777:], True,
             None, head(776) + CAUSES["istrip"]),
            ("icrnl and ixon started late", lambda p: port("icrnl", "ixon")(p[5000:]), True,
             None, head(5000) + CAUSES["icrnl"] + CAUSES["ixon"]),
            # Late starts: the first byte that came equal to the pattern's
            # first by chance, or junk (a byte caught mid-frame).
            ("started late, the first byte the pattern's first by chance",
             lambda p: p[LATE:], True, counts(N, lost=LATE), head(LATE)),
            # The junk bytes come in the lost head too: there they cost
            # nothing.
            ("started late behind a junk byte", lambda p: b"Z" + p[100000:], True,
             counts(N, lost=99999), head(99999)),
            ("started late behind two junk bytes", lambda p: b"\xff\x00" + p[70000:], True,
             counts(N, lost=69998), head(69998)),
            # Two junk bytes that are two of the head's in a row, by chance:
            # the head is where 3 in a row came.
            ("started late behind two of the head's bytes", lambda p: p[1000:1002] + p[5000:],
             True, counts(N, lost=4998), head(4998)),
            # ... and where the head is so short that no other byte of it
            # is as cheap a match for them, they stay two in a row.
            ("started late behind two of the head's bytes, right before", lambda p: p[100:102] + p[130:],
             True, counts(N, lost=128), head(128)),
            ("the last 30 garbled", lambda p: p[:-30] + bytes(b ^ 1 for b in p[-30:]), True,
             counts(N, changed=30), b""),
            ("the last 45 garbled", lambda p: p[:-45] + bytes(b ^ 1 for b in p[-45:]), True,
             counts(N, changed=45), b""),
            ("the last 3 garbled, one of them dropped",
             lambda p: p[:-3] + bytes([p[-3] ^ 1, p[-1] ^ 1]), True,
             counts(N, lost=1, changed=2), b""),
            # A wrong speed: nothing of the pattern, however much came.
            ("noise, SIZE given", lambda p: NOISE, True, (N, 0, N, 0, len(NOISE)),
             speed(len(NOISE))),
            ("every byte turned into another", lambda p: bytes(MAPPED[b] for b in p), True,
             (N, 0, N, 0, N), speed(N)),
            # Never 8 in a row, and fewer than 1 in 16: what matched,
            # matched by chance.
            ("6 pattern bytes in place in every 256, noise between",
             lambda p: b"".join(p[i:i + 6] + (NOISE * 2)[i + 6:i + 256] for i in range(0, N, 256)),
             True, (N, 0, N, 0, N), speed(N)),
            # A speed that changed half way: changed in place from there (a
            # few of them the pattern's by chance), and where it began.
            ("every byte turned into another from half way",
             lambda p: p[:N // 2] + bytes(MAPPED[b] for b in p[N // 2:]), True, N // 2,
             speed(N // 2, N // 2)),
            ("noise from half way", lambda p: p[:N // 2] + (NOISE * 2)[:N // 2], True, N // 2,
             speed(N // 2, N // 2)),
            # The sender started over half way: its pattern again, from a
            # place already passed, is no noise and no wrong speed.
            ("the sender started over half way", lambda p: p[:N // 2] + p[:N // 2], True,
             N // 2, again(N // 2)),
            ("the sender started over half way, no SIZE", lambda p: p[:N // 2] + p[:N // 4],
             False, counts(N // 2, extra=N // 4), again(N // 2)),
            ("igncr", lambda p: p.replace(b"\r", b""), True,
             counts(N, lost=PATTERN.count(b"\r")), CAUSES["igncr"]),
            ("onlcr", lambda p: p.replace(b"\n", b"\r\n"), True,
             counts(N, extra=PATTERN.count(b"\n")), CAUSES["onlcr"]),
            ("ixon", lambda p: text, True, counts(N, lost=N - len(text)), CAUSES["ixon"]),
            ("empty", lambda p: b"", False, counts(0), CAUSES["nothing"]),
            ("portwatch alone", lambda p: START, False, counts(0), CAUSES["nothing"]),
            ("noise alone", lambda p: NOISE[:3000], False, (0, 0, 0, 0, 3000), speed(3000)),
        ]
        for what, stream, sized, expected, causes in rows:
            with self.subTest(what):
                status, out, err = run("verify", *([str(N)] if sized else []),
                                       data=stream(PATTERN))
                got, rest = verdict(out)
                if isinstance(expected, int):
                    # No dearer than the settings' own (exactly the fewest
                    # given), every expected byte accounted for.
                    e, i, lost, changed, extra = got
                    if isinstance(expected, Fewest):
                        self.assertEqual(lost + changed + extra, expected, "not the fewest")
                    self.assertLessEqual(lost + changed + extra, expected, "dearer")
                    self.assertEqual(i + lost + changed, e)
                    expected = None
                self.assertEqual((got if expected else None, rest, err), (expected, causes, b""))
                clean = expected is not None and expected[2:] == (0, 0, 0) and expected[0] > 0
                self.assertEqual(status, 0 if clean else 1, "status")

    def test_a_7_bit_port_over_megabytes(self):
        # Millions of rows of the alignment, each byte 0x80-0xff changed:
        # nothing lost, nothing extra.
        size = 10321851
        _, big, _ = run("make", str(size))
        high = sum(big.count(bytes([b])) for b in range(128, 256))
        status, out, err = run("verify", str(size), data=big.translate(bytes(range(128)) * 2))
        self.assertEqual((status, verdict(out), err),
                         (1, (counts(size, changed=high), CAUSES["istrip"]), b""))

    def test_a_stream_that_ends_short_after_long_dense_faults(self):
        # A 7-bit port with a byte dropped in every few, the last bytes cut:
        # the search runs to the end, where the stream is in step again on
        # its last bytes but the pattern's last few are lost; the fewest
        # edits take them so, not a path that ends on the band.
        for size, every, cut in ((1588, 12, 1), (1588, 16, 1), (1681, 9, 2), (1682, 9, 3)):
            with self.subTest(size=size, every=every, cut=cut):
                strip = PATTERN[:size].translate(bytes(range(128)) * 2)
                stream = b"".join(strip[i:i + every - 1] for i in range(0, size, every))[:-cut]
                status, out, err = run("verify", str(size), data=stream)
                (e, i, lost, changed, extra), _ = verdict(out)
                self.assertEqual((e, i + lost + changed, lost + changed + extra, status),
                                 (size, size, fewest(stream, PATTERN[:size]), 1))

    def test_bursts_of_faults_between_short_runs_over_megabytes(self):
        # What a UART whose FIFO overruns makes: runs of a few pattern bytes,
        # each followed by a few dropped or by noise; where only drops or
        # only noise come, the fewest edits are what was done.
        mib = 1 << 20
        big = make(8 * mib)
        rng = random.Random(48)

        def bursts(p, lo, hi, dropped=(0, 0), noise=(0, 0)):
            out, at, lost, extra = bytearray(), 0, 0, 0
            while at < len(p):
                run = rng.randint(lo, hi)
                out += p[at:at + run]
                at += run
                if at < len(p):
                    k = min(rng.randint(*dropped), len(p) - at)
                    at, lost = at + k, lost + k
                    k = rng.randint(*noise)
                    out += rng.randbytes(k)
                    extra += k
            return bytes(out), lost, extra

        strip = big[:mib].translate(bytes(range(128)) * 2)
        rows = []
        for what, lo, hi, dropped, noise in (("runs of 8-16, each 3-5 dropped", 8, 16, (3, 5), (0, 0)),
                                             ("runs of 12-40, each 3-5 dropped", 12, 40, (3, 5), (0, 0)),
                                             ("runs of 8-40, each 1-6 of noise", 8, 40, (0, 0), (1, 6))):
            stream, lost, extra = bursts(big[:mib], lo, hi, dropped, noise)
            rows.append((what, stream, mib, lost, extra, None))
        for k in (9, 12, 16):
            stream = b"".join(strip[i:i + k - 1] for i in range(0, mib, k))
            rows.append((f"a 7-bit port and a byte dropped in every {k}", stream, mib,
                         mib - len(stream), 0,
                         sum(1 for i in range(mib) if i % k != k - 1 and big[i] & 0x80)))
        three = b"".join(big[i:i + 2] for i in range(0, 8 * mib, 3))
        rows.append(("a byte dropped in every 3 over 8 MiB", three, 8 * mib, 8 * mib - len(three), 0,
                     None))
        nine = b"".join(big[i:min(i + 8, mib)] for i in range(0, mib, 9))
        nine = nine[:400000] + nine[400100:]
        rows.append(("a byte dropped in every 9 and a gap of 100", nine, mib, mib - len(nine), 0,
                     None))
        for what, stream, size, lost, extra, changed in rows:
            with self.subTest(what):
                status, out, err = run("verify", str(size), data=stream)
                (e, i, got_lost, got_changed, got_extra), _ = verdict(out)
                self.assertEqual((e, i + got_lost + got_changed, status, err), (size, size, 1, b""))
                if changed is None:
                    self.assertEqual((got_lost, got_changed, got_extra), (lost, 0, extra))
                else:
                    # No dearer than what was done (a few top bits cleared
                    # may match the pattern a byte on, which is cheaper).
                    self.assertLessEqual(got_lost + got_changed + got_extra, lost + changed)
                    self.assertLessEqual(got_lost + got_extra, lost + 16)

    def test_the_verdict_does_not_depend_on_how_the_stream_was_cut(self):
        # The same bytes in two writes, verify blocked in between with the
        # first already read: the pattern, 4096 bytes of it from far ahead,
        # then the pattern again from where it was.
        _, far, _ = run("make", "50004096")
        stream = PATTERN[:131072] + far[-4096:] + PATTERN[131072:]
        expected = (counts(N, extra=4096), b"")
        self.assertEqual(verdict(run("verify", str(N), data=stream)[1]), expected, "in one go")
        for cut in (131072, 131072 + 4096, 131072 + 100, 131072 + 4096 + 30):
            with self.subTest(cut=cut):
                proc = subprocess.Popen(command(CHECK, "verify", str(N)), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(kill, proc)
                proc.stdin.write(stream[:cut])
                proc.stdin.flush()
                harness.wait_until_read(proc, cut, 0)
                wait_blocked(proc, "poll")
                out, err = proc.communicate(stream[cut:], timeout=3 * TIMEOUT)
                self.assertEqual((proc.returncode, verdict(out), err), (1, expected, b""))

    def test_rate_is_against_the_line(self):
        # Two pieces with verify waiting in between: a span it can time
        # (the pause only makes time pass; nothing waits on it).
        proc = subprocess.Popen(command(CHECK, "verify"), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(kill, proc)
        proc.stdin.write(PATTERN[:1000])
        proc.stdin.flush()
        harness.wait_until_read(proc, 1000, 0)
        wait_blocked(proc, "poll")
        time.sleep(0.05)
        out, _ = proc.communicate(PATTERN[1000:], timeout=3 * TIMEOUT)
        rate, seconds, ms, share, above = VERDICT.match(out).groups()[5:]
        self.assertGreaterEqual(int(seconds) * 1000 + int(ms), 10, out)
        self.assertEqual(int(share), int(rate) * 100 // 11520, "share of 11520 bytes/s")
        self.assertEqual(above is not None, int(rate) > 11520 * 51 // 50, "said to be above the line")
        # All in one burst of reads: no span to time it over, no rate.
        read_end, write_end = os.pipe()
        os.write(write_end, PATTERN[:1000])
        os.close(write_end)
        done = subprocess.run(command(CHECK, "verify"), stdin=read_end, capture_output=True)
        os.close(read_end)
        self.assertEqual(done.stdout, b"portlink-check: 1000 bytes expected, 1000 arrived intact, "
                                      b"0 lost, 0 changed, 0 extra\n")

    def test_usage_errors_and_help(self):
        NEEDS_DEVICE = b"portlink-check: both needs DEVICE (or -- COMMAND: what carries the bytes)\n"
        rows = [
            ([], b"portlink-check: no mode given: make, verify, both or carry\n"),
            (["check"], b"portlink-check: unknown mode 'check': make, verify, both or carry\n"),
            (["--bogus"], b"portlink-check: unknown option '--bogus'\n"),
            (["make", "--bogus"], b"portlink-check: unknown option '--bogus'\n"),
            (["make", "12Q"], b"portlink-check: bad SIZE '12Q': a count of bytes, with an "
                              b"optional K, M or G\n"),
            (["verify", "-5"], b"portlink-check: bad SIZE '-5': a count of bytes, with an "
                               b"optional K, M or G\n"),
            (["make", "0"], b"portlink-check: bad SIZE '0': at least 1 byte\n"),
            (["verify", "0K"], b"portlink-check: bad SIZE '0K': at least 1 byte\n"),
            (["make", "99999999999G"], LARGEST % b"99999999999G"),
            (["verify", "2147483648G"], LARGEST % b"2147483648G"),
            (["verify", "2305843009213693952"], LARGEST % b"2305843009213693952"),
            (["verify", "--silence", "-1"], b"portlink-check: bad SECONDS for --silence '-1': a "
                                            b"whole number from 0 to 86400\n"),
            (["verify", "--silence=86401"], b"portlink-check: bad SECONDS for --silence '86401': "
                                            b"a whole number from 0 to 86400\n"),
            (["verify", "--silence"], b"portlink-check: --silence needs SECONDS\n"),
            (["make", "--silence", "5"], b"portlink-check: --silence is an option of verify and "
                                         b"both\n"),
            (["verify", "1K", "2K"], b"portlink-check: a second SIZE '2K'\n"),
            (["verify", "--every", "0"], b"portlink-check: bad SECONDS for --every '0': a whole "
                                         b"number from 1 to 86400\n"),
            (["verify", "--every"], b"portlink-check: --every needs SECONDS\n"),
            (["make", "--every", "5"], b"portlink-check: --every is an option of verify and both\n"),
            (["both", "1K"], NEEDS_DEVICE),
            (["both", "--"], NEEDS_DEVICE),
            (["both", "1M", "portlink-ports", "--raw"], b"portlink-check: unknown option '--raw': "
                                                       b"a command that carries the bytes goes "
                                                       b"after --\n"),
            (["both", "/dev/a", "/dev/b"], b"portlink-check: a second DEVICE '/dev/b': a command "
                                           b"that carries the bytes goes after --\n"),
            (["both", "/dev/a", "--", "cat"], b"portlink-check: both takes DEVICE or -- COMMAND, "
                                              b"not the two\n"),
            (["both", "--reconnect", "--", "cat"], b"portlink-check: --reconnect goes with DEVICE "
                                                   b"(-- COMMAND has its own options)\n"),
            (["verify", "--loop"], b"portlink-check: --loop is an option of both\n"),
            (["make", "--reconnect"], b"portlink-check: --reconnect is an option of both\n"),
            (["carry", "1K"], b"portlink-check: carry takes nothing more '1K'\n"),
        ]
        for args, message in rows:
            with self.subTest(" ".join(args) or "nothing"):
                self.assertEqual(run(*args), (2, b"", message + TRY))
        status, out, err = run("--help")
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(out.startswith(b"usage: portlink-check make [SIZE]\n"), out)
        self.assertEqual(run("make", "1k")[1], PATTERN[:1024], "k is 1024")
        # The largest SIZE is one: what did not come of it is lost.
        for size in ("2147483647G", "2305843009213693951"):
            with self.subTest(size):
                status, out, _ = run("verify", size, data=PATTERN[:100])
                e = int(size[:-1]) << 30 if size.endswith("G") else int(size)
                self.assertEqual((status, verdict(out)[0]), (1, (e, 100, e - 100, 0, 0)))

    def test_signals_give_the_verdict_on_what_came(self):
        rows = [
            # signal, SIZE, status: without SIZE a clean run so far passes
            (signal.SIGINT, None, 0, counts(1000)),
            (signal.SIGTERM, None, 0, counts(1000)),
            (signal.SIGINT, "2000", 1, counts(2000, lost=1000)),
        ]
        for number, size, status, expected in rows:
            with self.subTest(f"{number.name} {size}"):
                proc = subprocess.Popen(command(CHECK, "verify", *([size] if size else [])),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                self.addCleanup(kill, proc)
                proc.stdin.write(PATTERN[:1000])
                proc.stdin.flush()
                harness.wait_until_read(proc, 1000, 0)
                wait_blocked(proc, "poll")
                os.kill(harness.program_pid(proc), number)
                out, err = proc.communicate(timeout=TIMEOUT)
                self.assertEqual((proc.returncode, verdict(out)[0], err),
                                 (status, expected, b""))

    def test_an_output_blocked_or_unwritable(self):
        # A verdict that cannot be written is a failure, said on standard
        # error; SIGINT and SIGTERM end verify while a full pipe blocks an
        # output (standard error's counts are left out, the verdict written).
        rows = [
            # what, standard output, standard error, signal, status, stderr
            ("standard output full", "/dev/full", None, None, 1,
             b"portlink-check: standard output: No space left on device\n"),
            ("standard output closed", "closed", None, None, 1,
             b"portlink-check: standard output: Bad file descriptor\n"),
            ("standard output a full pipe, SIGINT", "full pipe", None, signal.SIGINT, 1,
             b"portlink-check: standard output: no room for the verdict (its reader does not "
             b"read), and a signal asked to end\n"),
            ("standard error a full pipe, SIGTERM", None, "full pipe", signal.SIGTERM, 0, None),
            # A reader that has gone: said, status 1, never SIGPIPE's 141.
            ("standard output's reader gone", "gone", None, None, 1,
             b"portlink-check: standard output: Broken pipe\n"),
            ("standard error's reader gone, with --every", None, "gone", None, 1,
             b"portlink-check: standard error: Broken pipe (its reader has gone: the counts so "
             b"far were not all written)\n"),
        ]
        # qemu's log takes the lowest free descriptor: a closed standard
        # output is not closed for the program then.
        if harness.WRAPPER_TAKES_A_DESCRIPTOR:
            rows = [row for row in rows if row[1] != "closed"]
        for what, stdout, stderr, number, status, message in rows:
            with self.subTest(what):
                pipes = []

                def output(kind):
                    if kind == "/dev/full":
                        return open("/dev/full", "wb")
                    if kind == "full pipe":
                        read_end, write_end = os.pipe()
                        os.set_blocking(write_end, False)
                        try:
                            while True:
                                os.write(write_end, b"x" * 65536)
                        except BlockingIOError:
                            pass
                        os.set_blocking(write_end, True)
                        pipes.extend((read_end, write_end))
                        return write_end
                    if kind == "gone":
                        read_end, write_end = os.pipe()
                        os.close(read_end)
                        pipes.append(write_end)
                        return write_end
                    return subprocess.PIPE
                proc = subprocess.Popen(command(CHECK, "verify", "--every", "1"),
                                        stdin=subprocess.PIPE,
                                        stdout=None if stdout == "closed" else output(stdout),
                                        stderr=output(stderr),
                                        preexec_fn=(lambda: os.close(1)) if stdout == "closed"
                                        else None)
                self.addCleanup(kill, proc)
                for fd in pipes:
                    self.addCleanup(os.close, fd)
                proc.stdin.write(PATTERN[:5000])
                proc.stdin.flush()
                harness.wait_until_read(proc, 5000, 0)
                if stdout == "full pipe":
                    # Waiting for room for the verdict: a poll without a
                    # timeout, where --every's wait for input has one.
                    proc.stdin.close()
                    harness.wait_for(lambda: polls(proc) == "for ever", proc, "the verdict's wait")
                elif stderr in ("full pipe", "gone"):
                    # A second of --every gone by: the poll for input woke
                    # for the counts (that found no room) and waits again.
                    wait_blocked(proc, "poll")
                    woken = switches(proc)
                    harness.wait_for(lambda: switches(proc) > woken and polls(proc) == "timed",
                                     proc, "the counts' time", timeout=3 * TIMEOUT)
                else:
                    proc.stdin.close()
                if stderr == "gone":
                    proc.stdin.close()
                if number is not None:
                    os.kill(harness.program_pid(proc), number)
                self.assertEqual(proc.wait(TIMEOUT), status)
                if message is not None:
                    said = proc.stderr.read() if stderr is None else proc.stdout.read()
                    self.assertTrue(said.endswith(message), said)

    def test_a_silence_before_the_end_ends_it(self):
        # With SIZE, nothing more comes but the input stays open
        # (portwatch's pipe): verify ends once all that is due is accounted
        # for, else after --silence, the missing tail lost.
        rows = [
            # SIZE, what came, --silence, status, verdict
            ("2000", PATTERN[:1000], "1", 1, (counts(2000, lost=1000), CAUSES["silent"])),
            ("1000", START + PATTERN[:990], "1", 1, (counts(1000, lost=10), CAUSES["silent"])),
            # A late start that brings only a few bytes: the silence counts
            # from them.
            ("65536", PATTERN[40000:40010], "1", 1,
             (counts(65536, lost=65526), CAUSES["silent"] + head(40000))),
            # The last bytes changed, all that is due held: decided at once,
            # no silence waited for (a --silence of a day).
            ("1000", PATTERN[:990] + bytes(b ^ 1 for b in PATTERN[990:1000]), "86400", 1,
             (counts(1000, changed=10), b"")),
            # A drop too long for the search to have placed before the last
            # bytes came: they end the pattern, so nothing more is due.
            ("131072", PATTERN[:120000] + PATTERN[126421:131072], "86400", 1,
             (counts(131072, lost=6421), b"")),
            ("131072", PATTERN[:120000] + PATTERN[126421:131071], "1", 1,
             (counts(131072, lost=6422), CAUSES["silent"])),
            ("65536", PATTERN[:65536].translate(bytes(range(128)) * 2), "86400", 1,
             (counts(65536, changed=sum(1 for b in PATTERN[:65536] if b & 0x80)),
              CAUSES["istrip"])),
        ]
        for size, data, silence, status, expected in rows:
            with self.subTest(size=size, silence=silence):
                proc = subprocess.Popen(command(CHECK, "verify", size, "--silence", silence),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                self.addCleanup(kill, proc)
                proc.stdin.write(data)
                proc.stdin.flush()
                self.assertEqual(proc.wait(3 * TIMEOUT), status)
                self.assertEqual((verdict(proc.stdout.read()), proc.stderr.read()),
                                 (expected, b""))
                proc.stdin.close()

    def test_every_prints_the_counts_so_far(self):
        proc = subprocess.Popen(command(CHECK, "verify", "--every", "1"), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(kill, proc)
        proc.stdin.write(PATTERN[:5000])
        proc.stdin.flush()
        line = b""
        while not line.endswith(b"\n"):
            chunk = harness.read_fd(proc.stderr.fileno(), 1, timeout=3 * TIMEOUT)
            self.assertTrue(chunk, f"no counts on standard error: {line!r}")
            line += chunk
        self.assertEqual(verdict(line), (counts(5000), b""))
        proc.stdin.close()
        self.assertEqual(proc.wait(TIMEOUT), 0)
        self.assertEqual(verdict(proc.stdout.read())[0], counts(5000))


class OnTheLink(unittest.TestCase):
    def test_verdict_of_portwatch_ends_the_pipe_and_puts_the_port_back(self):
        # portlink-ports -- portwatch | portlink-check verify SIZE: verify
        # ends at the SIZE-th byte; portlink-ports, its reader gone, ends
        # portwatch (SIGPIPE) although the line stays silent, and puts the
        # port's settings back.
        port = Port()
        self.addCleanup(port.close)
        before = port.settings()
        size = 64 * 1024
        read_end, write_end = os.pipe()
        watch = start("portwatch", {"ttyS0": port.path}, stdout=write_end)
        self.addCleanup(kill, watch)
        os.close(write_end)
        check = subprocess.Popen(command(CHECK, "verify", str(size)), stdin=read_end,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(kill, check)
        os.close(read_end)
        wait_blocked(watch, "read")
        for at in range(0, size, 4096):
            os.write(port.master, PATTERN[at:at + 4096])
        out, err = check.communicate(timeout=3 * TIMEOUT)
        self.assertEqual((check.returncode, verdict(out), err), (0, (counts(size), b""), b""))
        status = watch.wait(TIMEOUT)
        err = harness.read_fd(watch.stderr.fileno(), 4096, proc=watch)
        self.assertEqual((status, err), (128 + signal.SIGPIPE, b""))
        self.assertEqual(port.settings(), before, "settings not put back")

    def test_make_through_portfeed_reaches_the_wire(self):
        port = Port()
        self.addCleanup(port.close)
        proc = start("portfeed", {"tts0": port.path})
        self.addCleanup(kill, proc)
        harness.feed(proc, PATTERN[:20000])
        got = port.read(20000, proc)
        self.assertEqual(harness.finish(proc)[0], 0)
        status, out, _ = run("verify", "20000", data=got)
        self.assertEqual((status, verdict(out)), (0, (counts(20000), b"")))


def carriers(folder):
    """Scripts in `folder` that run the build's portfeed, portwatch and
    portlink-check, under their emulators; portlink-check is told it runs
    from there (qemu's -0), so that carry starts the others from there too."""
    for program, name in (("portfeed", "portfeed"), ("portwatch", "portwatch"),
                          ("ports", "portlink-ports"), (CHECK, "portlink-check")):
        emulator = harness.emulator(program)
        words = [shlex.quote(word) for word in [*emulator, os.environ[program.upper()]]]
        if emulator and name == "portlink-check" and "qemu" in os.path.basename(emulator[0]):
            words[-1:-1] = ["-0", '"$0"']
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(words))
        os.chmod(path, 0o755)
    return os.path.join(folder, "portlink-check")


ECHO = (b"portlink-check: this end hears its own bytes: the far port echoes (a getty, a new port's "
        b"echo, RS-485) or TX is looped to RX; for a loop made on purpose, give --loop\n")


HELLO = re.compile(rb"<portlink [lw] [0-9a-f]{8} [0-9a-f]{16}>")
OWN = b"its own hellos"  # in the table of what an end hears first


def loop_back(fd, back=True):
    """Sends back all that comes on `fd` (TX looped to RX at the far
    connector; with `back` false, only reads it), from a thread; returns
    what stops it, to be called before `fd` is closed (its number may be
    taken again)."""
    stop_read, stop_write = os.pipe()

    def run():
        with contextlib.suppress(OSError):
            while stop_read not in select.select([fd, stop_read], [], [])[0]:
                data = os.read(fd, 4096)
                if not data:
                    return
                if back:
                    os.write(fd, data)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def stop():
        os.write(stop_write, b"\0")
        thread.join(TIMEOUT)
        os.close(stop_read)
        os.close(stop_write)
    return stop


def proc_file(path):
    """What the /proc file `path` holds; nothing once its process is gone."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def group_left(pgid, name=b""):
    """The processes still in process group `pgid` (whose command line has
    `name`)."""
    left = []
    for entry in os.listdir("/proc"):
        fields = proc_file(f"/proc/{entry}/stat").rsplit(b")", 1)[-1].split()
        if entry.isdigit() and len(fields) > 2 and int(fields[2]) == pgid and fields[0] != b"Z" \
                and name in proc_file(f"/proc/{entry}/cmdline"):
            left.append(int(entry))
    return left


def command_group(proc):
    """The process group of the command that `proc` (both, or a tracer in
    front of it, in the session `proc` leads) started; 0: none yet."""
    pid = proc.pid
    while True:
        children = proc_file(f"/proc/{pid}/task/{pid}/children").split()
        if not children:
            return 0
        pid = int(children[0])
        fields = proc_file(f"/proc/{pid}/stat").rsplit(b")", 1)[-1].split()
        if len(fields) > 2 and int(fields[2]) != proc.pid:
            return pid


class BothWays(unittest.TestCase):
    def setUp(self):
        self.carry = carriers(self.enterContext(harness.tempfile.TemporaryDirectory()))

    def assertNoneLeft(self, group):
        """Nothing of process group `group` is left once what was killed has
        finished dying."""
        deadline = time.monotonic() + TIMEOUT
        while group_left(group):
            self.assertLess(time.monotonic(), deadline, f"left running: {group_left(group)}")
            time.sleep(0.005)

    def wait_for_far_bytes(self, proc):
        """Reads the counts so far (--every) of the end `proc` until they show
        bytes from the far end."""
        line = b""
        while not re.search(rb"far end: [1-9]", line):
            line = proc.stderr.readline()
            self.assertTrue(line, "ended before bytes came")

    def read_hellos(self, fd, listening):
        """What comes on `fd` up to the end of a whole hello (with
        `listening`, of one that says its end listens), or until nothing more
        comes (the end has ended: its verdict tells why)."""
        heard = b""
        want = re.compile(HELLO.pattern.replace(b"[lw]", b"l")) if listening else HELLO
        while not want.search(heard):
            chunk = harness.read_fd(fd, 1, TIMEOUT)
            if not chunk:
                break
            heard += chunk
        return heard

    def start_end(self, path, *args):
        """portlink-check both on the port `path`, through portlink-ports
        given as COMMAND."""
        proc = subprocess.Popen(
            command(CHECK, "both", *args, "--", *command("ports"), "--raw", "--tts0", path,
                    "--ttyS0", path, "--", self.carry, "carry"),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        self.addCleanup(kill, proc)
        return proc

    def start_short(self, path, *args):
        """portlink-check both on the port `path` in its short form, run from
        the folder of carriers(), where portlink-ports is found beside it."""
        proc = subprocess.Popen([self.carry, "both", *args, path], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        self.addCleanup(kill, proc)
        return proc

    def test_what_an_end_makes_of_what_its_port_hears(self):
        size = 16 * 1024
        clean = b"portlink-check: from the far end: %d bytes expected, %d arrived intact, 0 lost, " \
                b"0 changed, 0 extra" % (size, size)
        sizes = (b"portlink-check: the far end was given SIZE %d, this end %d: give both ends the "
                 b"same SIZE\n")
        rows = [
            # what, the cable's ends cooked, the far connector loops TX to RX,
            # bytes that reach this end first (OWN: its hellos so far, then
            # its next), this end's and the far end's options (None: no far
            # end), this end's status and stdout, the far end's (a start of it)
            ("a far port in a new port's modes echoes", True, False, b"", ["--loop"][:0], None,
             1, ECHO, None),
            ("TX looped to RX", False, True, b"", [], None, 1, ECHO, None),
            ("TX looped to RX, with --loop", False, True, b"", ["--loop"], None, 0,
             clean.replace(b"far end", b"far end") + b"\n", None),
            ("its own hellos back at once, then the next (a far adapter opened with its echo "
             "on), then the far end", False, False, OWN, [], [], 0, clean + b"\n", clean),
            ("a stray byte before the far end starts", False, False, b"\x00", [], [], 0,
             clean + b"\n", clean),
            ("a stray hello's first bytes, then the far end", False, False, b"U<portl", [], [], 0,
             clean + b"\n", clean),
            ("the far end given another SIZE", False, False, b"", [], ["32K"], 1,
             sizes % (32768, size), sizes % (size, 32768)),
            ("the far end given no SIZE", False, False, b"", [], [None], 1,
             b"portlink-check: the far end was given no SIZE, this end %d: give both ends the "
             b"same SIZE\n" % size, None),
        ]
        for what, cooked, loops, first, options, far_options, status, out, far_out in rows:
            with self.subTest(what):
                cable = harness.NullModem(cooked=cooked)
                self.addCleanup(cable.close)
                if loops:
                    self.addCleanup(loop_back(cable.hold))
                pc = self.start_short(cable.pc, str(size), *options)
                if first:  # once this end listens (its hello says so)
                    heard = self.read_hellos(cable.hold, True)
                    if first is OWN:
                        os.write(cable.hold, b"".join(HELLO.findall(heard)))
                        os.write(cable.hold, self.read_hellos(cable.hold, False))
                    else:
                        os.write(cable.hold, first)
                far = None
                if far_options is not None:
                    far_size = far_options[0] if far_options else str(size)
                    far = self.start_short(cable.board, *([far_size] if far_size else []))
                got, err = pc.communicate(timeout=10 * TIMEOUT)
                if out.endswith(b"extra"):
                    got = got[:len(out)]
                got = re.sub(rb"; \d+ bytes/s.*", b"", got)
                self.assertEqual((pc.returncode, got), (status, out), err)
                if far is not None:
                    far_got, far_err = far.communicate(timeout=10 * TIMEOUT)
                    if far_out is not None:
                        self.assertTrue(far_got.startswith(far_out), far_got + far_err)

    def test_a_replug_before_the_far_end_starts_costs_nothing(self):
        # The PC's adapter pulled out and plugged back (a board power-cycled)
        # while its end waits: the returned portwatch's start-up lines are
        # no pattern, and no hello of the far end has come yet.
        size = 64 * 1024
        cable = harness.NullModem()
        self.addCleanup(cable.close)
        pc = self.start_short(cable.pc, str(size), "--reconnect")
        for replugged in (False, True):
            heard = b""
            while b"<portlink l" not in heard:  # the PC's end listens
                chunk = harness.read_fd(cable.hold, 1, TIMEOUT)
                self.assertTrue(chunk, f"no hello that says it listens: {heard!r}")
                heard += chunk
            if not replugged:
                cable.replug()
        board = self.start_short(cable.board, str(size))
        for proc in (pc, board):
            out, err = proc.communicate(timeout=10 * TIMEOUT)
            self.assertEqual((proc.returncode, verdict(out)), (0, (counts(size), b"")), err)

    def test_an_adapter_pulled_for_good_ends_the_run(self):
        # Under --reconnect portlink-ports waits for the adapter for ever; the
        # silence ends the run, and both ends what it started.
        size = 1 << 30
        cable = harness.NullModem()
        self.addCleanup(cable.close)
        board = self.start_short(cable.board, str(size), "--every", "1")
        pc = self.start_short(cable.pc, str(size), "--reconnect", "--silence", "2")
        self.wait_for_far_bytes(board)
        group = command_group(pc)
        cable.unplug()
        out, err = pc.communicate(timeout=3 * TIMEOUT)
        self.assertEqual(pc.returncode, 1, out + err)
        self.assertRegex(out, rb"\nportlink-check: the line fell silent before the end: what had not "
                              rb"come was counted lost\nportlink-check: nothing has come from the far "
                              rb"end for the last \d+ s, and it did not say it was stopping: it "
                              rb"ended, or the link broke\n$")
        self.assertNoneLeft(group)
        os.killpg(board.pid, signal.SIGINT)
        board.communicate(timeout=3 * TIMEOUT)

    def test_a_far_end_stopped_is_told_from_one_gone(self):
        gone = (rb"portlink-check: nothing has come from the far end for the last \d+ s, and it "
                rb"did not say it was stopping: it ended, or the link broke\n")
        stopped = (rb"portlink-check: the far end was stopped \(SIGINT or SIGTERM there\) before "
                   rb"the end of its pattern\n")
        rows = [
            # what, options of both ends, the far end SIGINT (told) or killed, this
            # end's status and its verdict's last line (a pattern)
            ("no SIZE, the far end stopped", ["--every", "1"], signal.SIGINT, 0, rb"extra.*\n"),
            ("no SIZE, the far end killed", ["--every", "1"], signal.SIGKILL, 1, gone),
            ("SIZE, the far end stopped", ["1G", "--silence", "0", "--every", "1"], signal.SIGINT,
             1, stopped),
        ]
        for what, options, how, status, last in rows:
            with self.subTest(what):
                cable = harness.NullModem()
                self.addCleanup(cable.close)
                board = self.start_short(cable.board, *options)
                pc = self.start_short(cable.pc, *options)
                self.wait_for_far_bytes(pc)
                # What the near end sends is read from here on, as a UART's
                # driver would once the far end's programs end: a full pty
                # would stall the relay both ways, the farewell in it.
                self.addCleanup(loop_back(cable.hold, back=False))
                group = command_group(board)
                os.killpg(board.pid, how)  # both's group, not COMMAND's
                if how == signal.SIGKILL:
                    os.killpg(group, how)
                board.communicate(timeout=3 * TIMEOUT)
                if "no SIZE" in what:  # three counts in a row the same: 3 s of silence
                    same = []
                    while len(same) < 4:
                        line = pc.stderr.readline()
                        self.assertTrue(line, "ended by itself")
                        same = same + [line] if same and line == same[-1] else [line]
                    os.killpg(pc.pid, signal.SIGINT)
                out, err = pc.communicate(timeout=3 * TIMEOUT)
                self.assertEqual(pc.returncode, status, out + err)
                self.assertRegex(out.splitlines(keepends=True)[-1], last)

    def test_a_command_that_fails_says_so_in_its_own_words(self):
        rows = [
            # COMMAND, status, standard error
            (["false"], 1, b"portlink-check: the command ended before the far end was heard: "
                           b"status 1\n"),
            (["sh", "-c", "echo cannot open /dev/ttyS0; exit 3"], 3,
             b"cannot open /dev/ttyS0\nportlink-check: the command ended before the far end was "
             b"heard: status 3\n"),
            (["sh", "-c", "kill -9 $$"], 137, b"portlink-check: the command ended before the far end "
                                               b"was heard: killed by signal 9 (Killed)\n"),
            (["cat"], 1, None),
        ]
        for words, status, err in rows:
            with self.subTest(words[-1]):
                done = subprocess.run(command(CHECK, "both", "1K", "--", *words),
                                      capture_output=True, timeout=TIMEOUT)
                if err is None:
                    self.assertEqual((done.returncode, done.stdout), (status, ECHO), done.stderr)
                else:
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (status, b"", err))

    def test_what_a_far_end_does_after_its_hello_is_said(self):
        size = 1 << 20
        make = shlex.join(command(CHECK, "make", str(size)))
        rows = [
            # what, what the far end does once its hello is out, the counts of
            # the verdict, the lines after it
            ("its pattern without its first 99 bytes", f"{make} | tail -c +100; cat >/dev/null",
             counts(size, lost=99), b"portlink-check: the first 99 bytes of the far end's pattern "
                                    b"were lost, right after its hello\n"),
            ("it stops reading this end's bytes", f"{make}; exec sleep 1000", counts(size),
             b"portlink-check: this end's pattern could not leave the port: the far end stopped "
             b"reading, or flow control holds it\n"),
            ("it ends its output", f"{make}; exec >&-; exec sleep 1000", counts(size),
             b"portlink-check: this end's command closed its output before the run was over\n"),
            ("its pattern never comes", "cat >/dev/null", counts(size, lost=size),
             CAUSES["nothing"] + b"portlink-check: the far end's hellos came, but not its pattern: "
                                 b"it does not hear this end; see that this end's TX is wired to "
                                 b"its RX\n"),
        ]
        hello = "printf 'success set\\n<portlink l 0000abcd %016x>'" % size
        for what, then, expected, lines in rows:
            with self.subTest(what):
                done = subprocess.run(
                    command(CHECK, "both", str(size), "--silence", "1", "--", "sh", "-c",
                            f"{hello}; {then}"), capture_output=True, timeout=3 * TIMEOUT)
                self.assertEqual((done.returncode, verdict(done.stdout)), (1, (expected, lines)),
                                 done.stderr)

    def test_portlink_ports_not_found_says_where_it_was_looked_for(self):
        folder = self.enterContext(harness.tempfile.TemporaryDirectory())
        alone = os.path.join(folder, "portlink-check")
        shutil.copy(os.environ[CHECK.upper()], alone)
        emulator = harness.emulator(CHECK)
        # Only the folder of what runs it (an emulator, a tracer) in PATH.
        path = os.path.dirname(shutil.which(emulator[0])) if emulator else "/nonexistent"
        done = subprocess.run([*emulator, alone, "both", "1K", "/dev/null"], capture_output=True,
                              env={"PATH": path}, timeout=TIMEOUT)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (
            127, b"", b"portlink-check: portlink-ports: No such file or directory in PATH nor beside "
                      b"this program; the programs built here are in build/PRESET/ until they are "
                      b"installed\nportlink-check: the command ended before the far end was heard: "
                      b"status 127\n"))

    def test_sigterm_to_both_alone_ends_all_it_started(self):
        cable = harness.NullModem()
        self.addCleanup(cable.close)
        pc = self.start_short(cable.pc, "1K")
        harness.wait_for(lambda: group_left(command_group(pc), b"portwatch"), pc,
                         "portwatch running under both")
        group = command_group(pc)
        os.killpg(pc.pid, signal.SIGTERM)  # both's group, not COMMAND's
        out, _ = pc.communicate(timeout=TIMEOUT)
        self.assertEqual((pc.returncode, out), (1, b"portlink-check: from the far end: 1024 bytes "
                                                   b"expected, 0 arrived intact, 1024 lost, 0 "
                                                   b"changed, 0 extra\n" + CAUSES["nothing"]))
        self.assertNoneLeft(group)

    def test_this_ends_own_program_killed_is_named(self):
        ended = b"portlink-check: this end's command ended before the run was over: "
        rows = [
            # the program killed, what carry says of it, the verdict's last line
            (b"portwatch", b"portlink-check: portwatch was killed by signal 9 (Killed)\n",
             ended + b"status 137\n"),
            (b"portfeed", b"portlink-check: portfeed was killed by signal 9 (Killed)\n",
             ended + b"status 137\n"),
            (b"portlink-ports", b"", ended + b"killed by signal 9 (Killed)\n"),
        ]
        for name, said, last in rows:
            with self.subTest(name.decode()):
                cable = harness.NullModem()
                self.addCleanup(cable.close)
                board = self.start_short(cable.board, "--every", "1")
                pc = self.start_short(cable.pc, "--every", "1")
                self.wait_for_far_bytes(pc)
                group = command_group(pc)
                os.kill(group_left(group, name)[-1], signal.SIGKILL)
                out, err = pc.communicate(timeout=3 * TIMEOUT)
                self.assertEqual(pc.returncode, 1, out + err)
                self.assertIn(said, err)
                self.assertTrue(out.endswith(last), out)
                self.assertNoneLeft(group)
                os.killpg(board.pid, signal.SIGINT)
                board.communicate(timeout=3 * TIMEOUT)

    def test_either_end_first_loses_nothing_of_either_way(self):
        far = (b"portlink-check: nothing has come from the far end yet: start the same command "
               b"there, and see that its TX is wired to this end's RX and its RX to this end's TX\n")
        size = 64 * 1024
        rows = [
            # what, SIZE, the board's end waits for the far end (and says so) before
            # the PC's starts, how they end: by themselves or Ctrl-C once bytes came
            ("the board's end first, by over 10 s", str(size), True, None),
            ("both at once, in the short form", str(size), False, None),
            ("no SIZE: Ctrl-C gives each its verdict", None, False, signal.SIGINT),
        ]
        for what, size_arg, waits, end in rows:
            with self.subTest(what):
                cable = harness.NullModem()
                self.addCleanup(cable.close)
                options = [size_arg] if size_arg else ["--every", "1"]
                start = self.start_short if "short" in what else self.start_end
                board = start(cable.board, *options)
                if waits:
                    self.assertEqual(harness.read_fd(board.stderr.fileno(), len(far), 60), far)
                pc = start(cable.pc, *options)
                if end:
                    for proc in (board, pc):  # the counts so far show bytes from the far end
                        self.wait_for_far_bytes(proc)
                    for proc in (board, pc):
                        os.killpg(proc.pid, end)
                for proc in (board, pc):
                    out, err = proc.communicate(timeout=10 * TIMEOUT)
                    got = re.match(rb"portlink-check: from the far end: (\d+) bytes expected, "
                                   rb"(\d+) arrived intact, (\d+) lost, (\d+) changed, (\d+) "
                                   rb"extra", out)
                    self.assertIsNotNone(got, out)
                    expected, intact = int(got[1]), int(got[2])
                    self.assertEqual((proc.returncode, got.groups()[2:]), (0, (b"0", b"0", b"0")),
                                     out + err)
                    self.assertEqual(intact, expected)
                    if size_arg:
                        self.assertEqual(expected, size, out)
                    else:
                        self.assertGreater(expected, 0, out)
                    if not end:
                        self.assertNotIn(b"portlink-check:", err.replace(far, b""), err)

    def test_a_far_end_that_never_starts_is_said(self):
        cable = harness.NullModem()
        self.addCleanup(cable.close)
        board = self.start_end(cable.board, "1K")
        line = board.stderr.readline()
        self.assertTrue(line.startswith(b"portlink-check: nothing has come from the far end"), line)
        os.killpg(board.pid, signal.SIGINT)
        out, _ = board.communicate(timeout=3 * TIMEOUT)
        self.assertEqual((board.returncode, out),
                         (1, b"portlink-check: from the far end: 1024 bytes expected, 0 arrived "
                             b"intact, 1024 lost, 0 changed, 0 extra\n" + CAUSES["nothing"]))


if __name__ == "__main__":
    unittest.main()
