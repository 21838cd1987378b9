"""The board test's checks of portlink-ports on the real drivers: ports of
other names, a second user refused, what each driver counted, settings put
back, output held by flow control, and a port and an adapter that go away
and come back. Each takes the two machines of board/run-link-test."""
import signal

from pattern_checks import (REPORT, WATCH_READY, counted, log, report, stty, uart_count,
                            uart_counted)
from programs import PROGRAMS

FEED_READY = PROGRAMS["portfeed"].ready

# The 256 byte values: /bytes.bin on both machines.
BYTES = bytes(range(256))


def ports_on_busybox(board, pc):
    """portlink-ports on machines that have busybox and nothing else, as
    root, on the real drivers: each program on a port of another name, the
    port locked while it runs, what each driver counted reported, and its
    settings put back after."""
    for machine, device in ((pc, "/dev/ttyS0"), (board, "/dev/ttyAMA1")):
        status, text = machine.run(f"stty -F {device} raw -echo 9600")
        assert status == 0, text
    pc.run("portlink-ports --ttyS0 /dev/ttyS0 -- portwatch >/tmp/rx2 2>&1 &")
    pc.wait_until("grep -q '^success set$' /tmp/rx2")
    status, text = pc.run("portlink-ports --ttyS0 /dev/ttyS0 -- true")
    holder = pc.run("pidof portlink-ports")[1].split()  # the one that holds it
    assert (status, text) == (2, f"portlink-ports: /dev/ttyS0: in use by another program (process "
                              f"{min(holder, key=int)}, portlink-ports)\n"), (status, text)
    log("PC: portlink-ports runs portwatch, and a second one is refused the port it holds")
    # What the program leaves running ends with it: the kernel gives it to
    # portlink-ports, its subreaper, once the program has ended.
    for machine in (board, pc):
        status, text = machine.run("portlink-ports -- sh -c 'sleep 1000 & exit 7'; echo $?; "
                                   "pidof sleep || echo none left")
        assert (status, text) == (0, "7\nnone left\n"), f"{machine.name}: {text!r}"
    log("board and PC: what the program left running ended with it")
    line = "through portlink-ports\n"
    status, text = board.run(f"echo {line.strip()} | portlink-ports --tts0 /dev/ttyAMA1 -- portfeed")
    sent = report(board, text, "/dev/ttyAMA1")
    assert (status, text.split("portlink-ports:")[0]) == (0, FEED_READY.decode()), (status, text)
    pc.wait_until(f"grep -q '^{line.strip()}$' /tmp/rx2")
    log("board: portfeed on /dev/ttyAMA1 as its /dev/tts/0; the line came out on the PC")
    assert "speed 9600 baud" in stty(board, "/dev/ttyAMA1"), "board: settings not put back"
    status, text = pc.run("kill %1; wait %1")
    assert status == 128 + signal.SIGTERM, f"portlink-ports on the PC ended with {status}: {text}"
    received = report(pc, pc.run("cat /tmp/rx2")[1], "/dev/ttyS0")
    assert (sent, received) == (counted(0, len(line)), counted(len(line), 0)), (sent, received)
    log(f"the board's PL011 counted {len(line)} bytes sent, the PC's 8250 as many received, "
        "no errors")
    assert "speed 9600 baud" in stty(pc, "/dev/ttyS0"), "PC: settings not put back"
    log("both ports have their settings back (9600 baud); SIGTERM reached portwatch (status 143)")


def output_held(board, pc):
    """portfeed stopped while the PC holds the board's output with XOFF (the
    board's port set to ixon): portlink-ports puts the settings back only
    once the queue has left the port, when the PC lets it go (XON), and drops
    it, saying so, when the PC never does."""
    pc.run("portlink-ports --ttyS0 /dev/ttyS0 -- portwatch >/tmp/rx3 2>&1 &")
    pc.wait_until("grep -q '^success set$' /tmp/rx3")
    # The port is held open, so that its driver takes the XOFF in at once.
    status, text = board.run("stty -F /dev/ttyAMA1 raw -echo ixon 9600 && exec 3<>/dev/ttyAMA1")
    assert status == 0, text
    for released in (True, False):
        since = uart_counted(board, 1, "rx")
        pc.run("printf '\\023' >/dev/ttyS0")
        board.wait_until(f"[ {uart_count(1, 'rx')} -gt {since} ]")
        board.run("portlink-ports --tts0 /dev/ttyAMA1 -- portfeed </bytes.bin >/tmp/held 2>&1 &")
        # portfeed has queued every byte and waits in tcdrain (ioctl TCSBRK).
        board.wait_until("grep -q '^54 [^ ]* 0x5409 ' /proc/$(pidof portfeed)/syscall 2>/dev/null")
        board.run("kill %1; while pidof portfeed >/dev/null; do sleep 0.1; done")
        if released:
            pc.run("printf '\\021' >/dev/ttyS0")
        status, _ = board.run("wait %1")
        text = board.run("cat /tmp/held")[1]
        assert status == 128 + signal.SIGTERM, f"portlink-ports ended with {status}: {text}"
        assert "speed 9600 baud" in stty(board, "/dev/ttyAMA1"), "board: settings not put back"
        dropped = ("portlink-ports: /dev/ttyAMA1: dropped 256 bytes that did not leave the port "
                   "(its flow control held them)\n")
        if released:
            assert report(board, text, "/dev/ttyAMA1") == counted(1, len(BYTES)), text
            assert "dropped" not in text, text
            pc.wait_until(f"[ $(wc -c </tmp/rx3) -ge {len(WATCH_READY) + len(BYTES)} ]")
            status, text = pc.run("tail -c 256 /tmp/rx3 | cmp - /bytes.bin && echo same-256")
            assert status == 0 and "same-256" in text, text
            log("board: the queue held by XOFF left the port on XON before the settings were "
                "put back; the PC got all 256 bytes")
        else:
            assert report(board, text, "/dev/ttyAMA1") == counted(0, 0), text
            assert dropped in text, text
            log("board: " + dropped.strip())
    status, text = board.run("stty -F /dev/ttyAMA1 -ixon && exec 3<&-")
    assert status == 0, text
    status, text = pc.run("kill %1; wait %1")
    assert status == 128 + signal.SIGTERM, f"portlink-ports on the PC ended with {status}: {text}"
    received = report(pc, pc.run("cat /tmp/rx3")[1], "/dev/ttyS0")
    assert received == counted(len(BYTES), 3), received


def away_and_back(device, times):
    """What portwatch and portlink-ports say when portwatch's port `device`
    goes away and comes back for the `times`th time, up to portwatch's
    start-up lines again."""
    count = "1 time" if times == 1 else f"{times} times"
    return ("/dev/ttyS0: port hung up\n"
            f"portlink-ports: {device}: hung up: its line counters are gone\n"
            f"portlink-ports: {device} went away; waiting for it to come back\n"
            f"portlink-ports: {device} is back ({count} so far)\n" + WATCH_READY.decode())


def port_replugged(board, pc):
    """The PC's 8250 port unbound from its driver and bound again through
    sysfs, as a USB adapter is unplugged and plugged in again, while
    portwatch runs under portlink-ports --reconnect: it waits for the port,
    runs portwatch again once it is back, and the board's next line arrives."""
    pc.run("portlink-ports --reconnect --ttyS0 /dev/ttyS0 -- portwatch >/tmp/rx4 2>&1 &")
    pc.wait_until("grep -q '^success set$' /tmp/rx4")
    driver = "/sys/bus/pnp/drivers/serial"
    pc.run(f"port=$(basename $(readlink /sys/class/tty/ttyS0/device)) && echo $port >{driver}/unbind")
    pc.wait_until("grep -q 'went away; waiting for it to come back$' /tmp/rx4")
    pc.run(f"echo $port >{driver}/bind")
    pc.wait_until("[ $(grep -c '^success set$' /tmp/rx4) -eq 2 ]")
    status, text = board.run("echo after the replug | portlink-ports --tts0 /dev/ttyAMA1 -- portfeed")
    assert status == 0, text
    pc.wait_until("grep -q '^after the replug$' /tmp/rx4")
    status, text = pc.run("kill %1; wait %1")
    assert status == 128 + signal.SIGTERM, f"portlink-ports on the PC ended with {status}: {text}"
    text = pc.run("cat /tmp/rx4")[1]
    text = text[text.index(WATCH_READY.decode()):]  # after the shell's word on the last job
    # The 8250 core leaves an unknown port at ttyS0 meanwhile, which opens
    # but fails: said once, if it was looked at.
    text = text.replace("portlink-ports: /dev/ttyS0: cannot be used yet: I/O error\n", "")
    expected = WATCH_READY.decode() + away_and_back("/dev/ttyS0", 1) + "after the replug\n"
    assert text.startswith(expected), f"PC: {text!r}"
    assert report(pc, text, "/dev/ttyS0") == counted(len("after the replug\n"), 0), text
    log("PC: portwatch under --reconnect followed ttyS0 unbound and bound again; a line crossed")


def adapter_replugged(board, pc, monitor):
    """The PC's USB serial adapter, on the board's UART2, pulled out and
    plugged back in twice through QEMU's monitor while portwatch runs on it
    under portlink-ports --reconnect: while it is out, /dev/ttyUSB0 does not
    exist and portlink-ports waits without spinning and without holding
    anything of the old node (the adapter comes back as ttyUSB0, not
    ttyUSB1); once it is back, portwatch runs again and the board's next
    line arrives. What ftdi_sio counted in the last run equals what the
    board's PL011 counted as sent; the runs that the pull-out ended have
    lost their counters."""
    pc.wait_until("[ -e /dev/ttyUSB0 ]")
    for machine, device in ((pc, "/dev/ttyUSB0"), (board, "/dev/ttyAMA2")):
        status, text = machine.run(f"stty -F {device} raw -echo")
        assert status == 0, text
    pc.run("portlink-ports --reconnect --ttyS0 /dev/ttyUSB0 -- portwatch >/tmp/rx5 2>&1 & "
           "echo $! >/tmp/helper.pid")
    pc.wait_until("grep -q '^success set$' /tmp/rx5")
    expected = WATCH_READY.decode()
    for plugs in range(3):
        line = f"through the USB adapter, {plugs} times plugged back\n"
        status, text = board.run(f"echo '{line.strip()}' | portlink-ports --tts0 /dev/ttyAMA2 "
                                 "-- portfeed")
        assert status == 0, text
        sent = report(board, text, "/dev/ttyAMA2")
        pc.wait_until(f"grep -q '^{line.strip()}$' /tmp/rx5")
        log("PC: the board's line came out of the adapter"
            + (f" after it was plugged back in ({plugs} of 2)" if plugs else ""))
        expected += line
        if plugs == 2:
            break
        log("PC: " + monitor.command("device_del adapter") + "the adapter is pulled out")
        pc.wait_until(f"[ $(grep -c 'went away; waiting for it to come back$' /tmp/rx5) -eq "
                      f"{plugs + 1} ]")
        status, text = pc.run("ls /dev/ttyUSB* 2>/dev/null; cat /proc/uptime; "
                              "cat /proc/$(cat /tmp/helper.pid)/stat")
        assert status != 0 or "/dev/ttyUSB" not in text, f"PC: a ttyUSB node while it is out: {text}"
        # As a person pulls a cable: out for some seconds.
        pc.run("sleep 2")
        _, after = pc.run("cat /proc/uptime; cat /proc/$(cat /tmp/helper.pid)/stat")
        (up0, cpu0), (up1, cpu1) = (
            (float(t.split()[0]), sum(int(n) for n in t.split("\n")[1].split(") ")[1].split()[11:13]))
            for t in (text.strip(), after.strip()))
        share = (cpu1 - cpu0) / 100 / (up1 - up0)
        log(f"PC: portlink-ports used {100 * share:.1f} % of a core over {up1 - up0:.1f} s "
            "while the adapter was out")
        assert share < 0.05, f"PC: portlink-ports spins while it waits: {100 * share:.1f} %"
        log("PC: " + monitor.command("device_add usb-serial,chardev=adapter,id=adapter")
            + "the adapter is plugged back in")
        back = away_and_back("/dev/ttyUSB0", plugs + 1)
        pc.wait_until(f"grep -qF '{back.splitlines()[3]}' /tmp/rx5")
        pc.wait_until(f"[ $(grep -c '^success set$' /tmp/rx5) -eq {plugs + 2} ]")
        status, text = pc.run("ls /dev/ttyUSB*")
        assert text.split() == ["/dev/ttyUSB0"], f"PC: the adapter came back as {text}"
        expected += back
    status, text = pc.run("kill %1; wait %1")
    assert status == 128 + signal.SIGTERM, f"portlink-ports on the PC ended with {status}: {text}"
    text = pc.run("cat /tmp/rx5")[1]
    for line in text.splitlines():
        if line.startswith("portlink-ports:") and not REPORT.match(line):
            log(f"PC: {line}")
    text = text[text.index(WATCH_READY.decode()):]  # after the shell's word on the last job
    assert text.startswith(expected), f"PC: {text!r}"
    rest = text[len(expected):]
    received = report(pc, rest, "/dev/ttyUSB0")
    assert REPORT.fullmatch(rest.rstrip("\n")), f"PC: more than the report at the end: {rest!r}"
    assert received == counted(sent[1], 0), (sent, received)
    log(f"the board's PL011 counted {sent[1]} bytes sent, the PC's ftdi_sio as many received, "
        "no errors; the adapter came back as ttyUSB0 twice")
