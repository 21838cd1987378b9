"""The board test's checks of portlink-check's verdict on the real drivers:
each direction of the link, both at once, through a re-plugged adapter, and
a driver's own losses set against its count of them. Each takes the two
machines of board/run-link-test (their consoles) and the PC's QEMU monitor."""
import re
import sys
import os
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from programs import PROGRAMS  # noqa: E402

WATCH_READY = PROGRAMS["portwatch"].ready


def log(text):
    print(f"[{time.monotonic() - START:6.1f}s] {text}", flush=True)


START = time.monotonic()


def stty(machine, device):
    status, text = machine.run(f"stty -a -F {device}")
    assert status == 0, f"{machine.name}: stty -a -F {device} failed: {text}"
    return " ".join(text.split())


# The report portlink-ports prints for a serial port when its program ends
# (after whatever the program printed last, on a line of its own or not).
REPORT = re.compile(r"portlink-ports: (\S+): received (\d+) bytes?, sent (\d+) bytes?; (\d+) framing, "
                    r"(\d+) parity, (\d+) overrun, (\d+) buffer overrun errors; (\d+) breaks?$", re.M)


def report(machine, text, device):
    """The counts (received, sent, framing, parity, overrun, buffer overrun,
    breaks) of the one report line for `device` in `text`, which is shown."""
    found = [m for m in REPORT.finditer(text) if m.group(1) == device]
    assert len(found) == 1, f"{machine.name}: not one report line for {device} in {text!r}"
    log(f"{machine.name}: {found[0].group(0)}")
    return tuple(int(n) for n in found[0].groups()[1:])


def uart_count(n, field):
    """The shell text of what the board's UART n has counted since boot
    (`field`: rx or tx), as its driver tells in /proc/tty/driver/ttyAMA."""
    return f"$(sed -n 's/^{n}:.* {field}:\\([0-9]*\\).*/\\1/p' /proc/tty/driver/ttyAMA)"


def uart_counted(board, n, field):
    """What the board's UART n has counted since boot (rx or tx)."""
    status, text = board.run(f"echo {uart_count(n, field)}")
    assert status == 0 and text.strip().isdigit(), text
    return int(text)


def counted(received, sent):
    return (received, sent, 0, 0, 0, 0, 0)


# portlink-check's verdict line: (E, I, L, C, X).
VERDICT = re.compile(r"^portlink-check: (?:from the far end: )?(\d+) bytes expected, (\d+) arrived intact, (\d+) lost, "
                     r"(\d+) changed, (\d+) extra(?:; .*)?$", re.M)
# The PC's end of a link under portlink-check: portwatch through
# portlink-ports (with `options`) into verify (with `args`), its verdict in
# /tmp/NAME (its counts while it reads in /tmp/NAME.every), verify's status in
# /tmp/NAME.status once it has ended.
VERIFY = ("(portlink-ports {options} -- portwatch 2>/tmp/{name}.err | portlink-check verify {args} "
          ">/tmp/{name} 2>/tmp/{name}.every; echo $? >/tmp/{name}.status) &")
# portwatch waits in read (i386: call 3) once its port is set up.
WATCHING = "grep -q '^3 ' /proc/$(pidof portwatch)/syscall 2>/dev/null"


def verdict(machine, name):
    """Waits for the verdict in /tmp/NAME; returns (status, (E, I, L, C, X)),
    with its lines shown."""
    # A look every 10 s, each bounded, so that the console stays free to say
    # where it stands should the verdict not come.
    for _ in range(12):
        status, text = machine.run(f"i=0; until [ -s /tmp/{name}.status ] || [ $i -eq 100 ]; "
                                   f"do sleep 0.1; i=$((i+1)); done; [ -s /tmp/{name}.status ]")
        if status == 0:
            break
        log(f"{machine.name}: no verdict yet: " + machine.run(f"tail -n 1 /tmp/{name}.every")[1])
    else:
        text = machine.run(f"cat /tmp/{name}.err")[1]
        raise AssertionError(f"{machine.name}: no verdict within 120 s; {text!r}")
    status = int(machine.run(f"cat /tmp/{name}.status")[1])
    text = machine.run(f"cat /tmp/{name}")[1]
    for line in text.splitlines():
        log(f"{machine.name}: {line}")
    found = VERDICT.search(text)
    assert found, f"{machine.name}: no verdict in {text!r}"
    return status, tuple(int(n) for n in found.groups())


def accounted(machine, name, size):
    """The verdict in /tmp/NAME accounts for each of `size` bytes, intact or
    lost, none changed or extra, its status 0 only when none was lost;
    returns (intact, lost)."""
    status, (e, i, lost, changed, extra) = verdict(machine, name)
    assert (e, i + lost, changed, extra) == (size, size, 0, 0), \
        f"{machine.name}: the verdict does not account for every byte: {(e, i, lost, changed, extra)}"
    assert status == (0 if lost == 0 else 1), f"{machine.name}: the verdict's status {status}"
    return i, lost


def hello_before_entropy(board, pc):
    """Just after boot the board's kernel has no entropy yet (no RNG on this
    board); a read of /dev/urandom would spin in the kernel until it has
    (seconds here; a real board may take longer). The board's `both` sends
    its hello without waiting for it: out of its UART while the kernel still
    says nothing of its random pool being ready."""
    ready = "dmesg | grep -q 'crng init done'"
    assert board.run(ready)[0] != 0, "board: the kernel's random pool was ready this early"
    # UART3, joined to nothing: its hellos reach no port that a later check
    # counts (a 16550's FIFO keeps the last 16 bytes while it is closed).
    before = uart_counted(board, 3, "tx")
    board.run("portlink-check both 1K /dev/ttyAMA3 >/tmp/e1 2>&1 &")
    board.wait_until(f"[ {uart_count(3, 'tx')} -gt {before} ]")
    pool = board.run(ready)[0]
    board.run("kill %1; wait")
    assert pool != 0, "board: both's hello went out only once the kernel's random pool was ready"
    log("board: both's hello left its UART before the kernel's random pool was ready")


def pattern_over_uart(board, pc):
    """portlink-check's pattern from the board's PL011 to the PC's 8250:
    every byte intact. verify ends at the SIZE-th byte, and portlink-ports
    then ends portwatch, its reader gone, and puts the port back."""
    size = 64 * 1024
    for machine, device in ((pc, "/dev/ttyS0"), (board, "/dev/ttyAMA1")):
        status, text = machine.run(f"stty -F {device} raw -echo 9600")
        assert status == 0, text
    pc.run(VERIFY.format(options="--ttyS0 /dev/ttyS0", args=size, name="v1"))
    pc.wait_until(WATCHING)
    # The PC's shell waits for its job while the board sends: the job may end
    # before the board's command does.
    waiting = pc.begin("wait")
    status, text = board.run(f"portlink-check make {size} | portlink-ports --tts0 /dev/ttyAMA1 "
                             "-- portfeed")
    assert status == 0, f"board: {text}"
    pc.finish(waiting, 120)
    assert verdict(pc, "v1") == (0, (size, size, 0, 0, 0)), "PC: not every byte intact"
    pc.wait_until("! pidof portwatch >/dev/null")
    text = pc.run("cat /tmp/v1.err")[1]
    report(pc, text, "/dev/ttyS0")
    assert "speed 9600 baud" in stty(pc, "/dev/ttyS0"), "PC: settings not put back"
    log("PC: all of the 64 KiB pattern arrived intact over the 8250 link; portwatch ended "
        "with verify, the port's settings put back")


def pattern_through_replugs(board, pc, monitor):
    """The board sends portlink-check's pattern through the USB adapter while
    it is pulled out and plugged back twice under --reconnect, the second
    time at once after it came back: the verdict
    accounts for every byte, the bytes of the gaps lost, nothing changed or
    extra (portwatch's start-up lines after each return are not counted)."""
    size = 256 * 1024
    pc.run(VERIFY.format(options="--reconnect --ttyS0 /dev/ttyUSB0", args=f"{size} --every 1",
                         name="v2"))
    pc.wait_until(WATCHING)
    # In the foreground of the board's console (its shell ends when a job in
    # the background ends while it waits for a line), told apart by a mark.
    since = len(board.output)
    board.send(f"portlink-check make {size} | portlink-ports --tts0 /dev/ttyAMA2 -- portfeed "
               ">/tmp/feed2 2>&1; echo sent-''pattern-$?\n".encode())
    for plugs in (1, 2):
        # Bytes are flowing (verify has counted some since the last look);
        # the second time, the adapter is pulled again at once after it came
        # back, as a connector that bounces.
        if plugs == 1:
            pc.wait_until("[ $(grep -c 'bytes expected' /tmp/v2.every) -ge 2 ]")
        log("PC: " + monitor.command("device_del adapter") + "the adapter is pulled out")
        pc.wait_until(f"[ $(grep -c 'went away; waiting' /tmp/v2.err) -eq {plugs} ]")
        pc.run("sleep 1")  # as a person pulls a cable: out for a moment
        log("PC: " + monitor.command("device_add usb-serial,chardev=adapter,id=adapter")
            + "the adapter is plugged back in")
        pc.wait_until(f"[ $(grep -c 'is back' /tmp/v2.err) -eq {plugs} ]")
    pc.run("wait", 150)  # for the job, in the shell's foreground (see above)
    i, lost = accounted(pc, "v2", size)
    assert board.expect(rb"sent-pattern-(\d+)", 60, since).group(1) == b"0", \
        "board: " + board.run("cat /tmp/feed2")[1]
    log(f"PC: through two re-plugs, {i} of {size} bytes intact, {lost} lost in the gaps, "
        "none changed or extra")


# Both ways at once on one port of `machine`'s, in the short form (which
# runs portlink-ports --raw and carry itself): its verdict in /tmp/NAME, what
# it says on standard error in /tmp/NAME.every, its status in
# /tmp/NAME.status once it has ended.
BOTH = ("(portlink-check both {args} {options} {device} >/tmp/{name} 2>/tmp/{name}.every; "
        "echo $? >/tmp/{name}.status) &")


def pattern_to_board(board, pc):
    """The other direction: portlink-check's pattern from the PC's 8250 to
    the board's PL011, the board verifying, every byte intact, and the
    board's port put back."""
    size = 64 * 1024
    before = stty(board, "/dev/ttyAMA1")
    board.run(VERIFY.format(options="--raw --ttyS0 /dev/ttyAMA1", args=size, name="b1"))
    board.wait_until(WATCHING)
    waiting = board.begin("wait")
    status, text = pc.run(f"portlink-check make {size} | portlink-ports --raw --tts0 /dev/ttyS0 "
                          "-- portfeed", 120)
    assert status == 0, f"PC: {text}"
    board.finish(waiting, 120)
    assert verdict(board, "b1") == (0, (size, size, 0, 0, 0)), "board: not every byte intact"
    board.wait_until("! pidof portwatch >/dev/null")
    assert stty(board, "/dev/ttyAMA1") == before, "board: settings not put back"
    log("board: all of the 64 KiB pattern from the PC arrived intact; its port put back")


def both_ways(board, pc, board_device, pc_device, size, options, name):
    """Starts portlink-check both on the board, then on the PC; returns
    each one's begun wait for its job (for finish())."""
    board.run(BOTH.format(args=size, options=options, device=board_device, name=name))
    waiting = board.begin("wait")
    pc.run(BOTH.format(args=f"{size} --every 1", options=options, device=pc_device, name=name))
    return waiting


def both_ways_over_uart(board, pc):
    """Both directions at once over the 8250 link, the same command on each
    end, the board's started first: both verdicts all intact (each end's
    report shown: what its driver received and sent)."""
    size = 256 * 1024
    waiting = both_ways(board, pc, "/dev/ttyAMA1", "/dev/ttyS0", size, "", "w1")
    pc.run("wait", 240)
    board.finish(waiting, 120)
    for machine, device in ((board, "/dev/ttyAMA1"), (pc, "/dev/ttyS0")):
        assert verdict(machine, "w1") == (0, (size, size, 0, 0, 0)), \
            f"{machine.name}: not every byte from the far end intact"
        report(machine, machine.run("cat /tmp/w1.every")[1], device)
    log("both ways at once over the 8250 link: 256 KiB each way, all intact on both ends")


def both_ways_through_replug(board, pc, monitor):
    """Both directions at once through the USB adapter, pulled out and
    plugged back once under --reconnect: each direction I + L = E, nothing
    changed or extra."""
    size = 128 * 1024
    waiting = both_ways(board, pc, "/dev/ttyAMA2", "/dev/ttyUSB0", size, "--reconnect", "w2")
    pc.wait_until("[ $(grep -c 'far end: [1-9]' /tmp/w2.every) -ge 2 ]")
    log("PC: " + monitor.command("device_del adapter") + "the adapter is pulled out")
    pc.wait_until("grep -q 'went away; waiting' /tmp/w2.every")
    pc.run("sleep 1")
    log("PC: " + monitor.command("device_add usb-serial,chardev=adapter,id=adapter")
        + "the adapter is plugged back in")
    pc.run("wait", 240)
    board.finish(waiting, 120)
    said = {}
    for machine in (board, pc):
        # What portlink-ports said of each run (went away, is back, the
        # drivers' counts), shown first: the log then tells what a fault was.
        said[machine] = [line for line in machine.run("cat /tmp/w2.every")[1].splitlines()
                         if line.startswith("portlink-ports:")]
        for line in said[machine]:
            log(f"{machine.name}: {line}")
        accounted(machine, "w2", size)
    # The one adapter, mapped at both paths, is told of once each time.
    for text in ("went away; waiting for it to come back", "is back (1 time so far)"):
        assert said[pc].count(f"portlink-ports: /dev/ttyUSB0 {text}") == 1, f"PC: {said[pc]}"
    log("both ways at once through a re-plug: each direction accounted for, none changed or extra")


def echoed_while_opened(board, pc):
    """The board's end first, its hellos piling up at the PC's adapter; the
    adapter opened with its echo on (a new port's) before the PC's end
    starts, as any open of it is until its settings are set: the board
    hears its own hellos for that moment, then the PC's end. Neither takes
    the moment for an echo: both verdicts all intact."""
    size = 32 * 1024
    status, text = pc.run("stty -F /dev/ttyUSB0 sane -icanon")
    assert status == 0, f"PC: {text}"
    board.run(BOTH.format(args=size, options="", device="/dev/ttyAMA2", name="w4"))
    waiting = board.begin("wait")
    # Open until the hellos that piled up and the next one have come (and
    # gone back), then closed.
    status, text = pc.run("(exec 3</dev/ttyUSB0; head -c 38 <&3; head -c 38 <&3)")
    assert status == 0 and text.startswith("<portlink "), f"PC: {text!r}"
    pc.run(BOTH.format(args=size, options="", device="/dev/ttyUSB0", name="w4"))
    pc_waiting = pc.begin("wait")
    board.finish(waiting, 120)
    # The board's verdict first: had it ended early, the PC's end would
    # still wait for it.
    assert verdict(board, "w4") == (0, (size, size, 0, 0, 0)), \
        "board: not every byte from the far end intact"
    pc.finish(pc_waiting, 120)
    assert verdict(pc, "w4") == (0, (size, size, 0, 0, 0)), \
        "PC: not every byte from the far end intact"
    pc.run("stty -F /dev/ttyUSB0 raw -echo")  # as the adapter's other checks set it
    log("both ways through the adapter, the board's hellos echoed back while it was opened: "
        "both intact")


def overruns_counted(board, pc):
    """The PC's portwatch held still (SIGSTOP) while the board writes more
    than the PC's kernel holds for a reader that does not read: its 8250
    drops the rest and counts them as buffer overruns. Once the PC has
    drained, the rest comes; the verdict's lost bytes and the report's
    buffer overruns are the same number, nothing changed or extra."""
    held, rest = 1536 * 1024, 64 * 1024
    size = held + rest
    status, text = board.run(f"portlink-check make {size} >/tmp/pattern")
    assert status == 0, text
    pc.run(VERIFY.format(options="--raw --ttyS0 /dev/ttyS0", args=f"{size} --every 1", name="v3"))
    pc.wait_until(WATCHING)
    pc.run("kill -STOP $(pidof portwatch)")
    # Large writes, straight to the UART: portfeed's byte at a time is slow here.
    status, text = board.run(f"portlink-ports --raw --quiet --tts0 /dev/ttyAMA1 -- sh -c "
                             f"'head -c {held} /tmp/pattern >/dev/tts/0'", 120)
    assert status == 0, f"board: {text}"
    pc.run("kill -CONT $(pidof portwatch)")
    # Drained once verify's counts stand still over two seconds.
    counts = "$(tail -n 1 /tmp/v3.every | cut -d';' -f1)"
    pc.wait_until(f'a={counts}; sleep 2; [ -n "$a" ] && [ "$a" = "{counts}" ]', 120)
    status, text = board.run(f"portlink-ports --raw --quiet --tts0 /dev/ttyAMA1 -- sh -c "
                             f"'tail -c +{held + 1} /tmp/pattern >/dev/tts/0'", 60)
    assert status == 0, f"board: {text}"
    pc.run("wait", 120)
    status, (e, i, lost, changed, extra) = verdict(pc, "v3")
    pc.wait_until("! pidof portwatch >/dev/null")
    text = pc.run("cat /tmp/v3.err")[1]
    overruns = report(pc, text, "/dev/ttyS0")[5]
    assert "the receiving side did not read in time" in text, f"PC: no cause named: {text!r}"
    assert (e, changed, extra) == (size, 0, 0) and lost > 0, f"PC: {(e, i, lost, changed, extra)}"
    assert lost == overruns, f"PC: the verdict lost {lost}, the driver counted {overruns} overruns"
    log(f"PC: held still, its 8250 dropped {overruns} bytes (buffer overruns); the verdict counted "
        f"{lost} lost, none changed or extra")


def echo_named(board, pc):
    """The board's UART left in a new port's modes and held open, its echo
    on, with no portlink-check there (a getty's echo): the PC's both hears
    its own bytes, says so and fails, not taking them for the far end's."""
    board.run("stty -F /dev/ttyAMA1 115200 sane && "
              "{ (exec sleep 600 </dev/ttyAMA1) & echo $! >/tmp/holder; }")
    status, text = pc.run("portlink-check both 64K /dev/ttyS0", 120)
    board.run("kill $(cat /tmp/holder); wait")
    # portlink-ports's report of the port comes first, on standard error.
    assert status == 1 and text.endswith(
        "portlink-check: this end hears its own bytes: the far port echoes (a getty, a new "
        "port's echo, RS-485) or TX is looped to RX; for a loop made on purpose, give --loop\n"), \
        f"PC: {text}"
    log("PC: an echo at the board's UART is named, status 1")


def far_end_killed(board, pc):
    """Both ways over the 8250 link, the board's end killed once bytes have
    come there: the PC ends on the silence, with the far end named. (Each
    shell waits for its job while the job may end: a busybox shell as init
    ends when a job ends while it waits for a line.)"""
    size = 256 * 1024
    board.run(BOTH.format(args=f"{size} --silence 3 --every 1", options="",
                          device="/dev/ttyAMA1", name="w3"))
    pc.run(BOTH.format(args=f"{size} --silence 3", options="", device="/dev/ttyS0", name="w3"))
    waiting = pc.begin("wait")
    board.wait_until("grep -q 'far end: [1-9]' /tmp/w3.every")
    board.run("kill -9 $(pidof portlink-check); wait", 120)
    pc.finish(waiting, 120)
    status, (e, i, lost, changed, extra) = verdict(pc, "w3")
    text = pc.run("cat /tmp/w3")[1]
    assert status == 1 and lost > 0 and "nothing has come from the far end for the last" in text, \
        f"PC: {text}"
    log("PC: the far end killed mid-run is named: " + text.splitlines()[-1])
