#!/usr/bin/python3
# pyserial (Debian's python3-serial) on a bridge with the loopback plug, checking what a
# serial program relies on from the first moment of an open:
#   pyserial_checks.py URL      (rfc2217://127.0.0.1:PORT for korva serve, /dev/pts/N for pty)
# Each check prints "ok <name>" or "skip <name>: why", or stops with "FAILED <name> ..."; the
# exit status is 0 only when every check that applies passed, and the last line is then PASS.
import os
import select
import statistics
import sys
import threading
import time

import serial

URL = sys.argv[1]
RFC2217 = URL.startswith("rfc2217://")
BOUND = 60  # seconds for anything that should take far less
SLOW = 3  # what a loaded machine may add to a time-out under test


def check(name, condition, detail=""):
    if not condition:
        raise SystemExit("FAILED %s %s" % (name, detail))
    print("ok", name, flush=True)


def skip(name, why):
    print("skip %s: %s" % (name, why), flush=True)


def open_port(**settings):
    settings.setdefault("timeout", 5)
    return serial.serial_for_url(URL, baudrate=115200, **settings)


def wait_for(condition, bound=BOUND):
    """Polls `condition` until it holds (True) or the bound passes (False)."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


def read_line(port):
    data = b""
    deadline = time.monotonic() + BOUND
    while not data.endswith(b"\n") and time.monotonic() < deadline:
        data += port.readline()
    return data


# Loopback right after an open: nothing left from an earlier session, and the first line
# comes back at once (the bridge sees the open when it happens, not at a tick of its own).
latencies = []
for i in range(5):
    port = open_port()
    check("nothing stale after open %d" % i, port.in_waiting == 0, port.in_waiting)
    start = time.monotonic()
    line = b"first %d\n" % i
    port.write(line)
    got = read_line(port)
    latencies.append(time.monotonic() - start)
    check("first line after open %d" % i, got == line, got)
    port.close()
check("first line back quickly (median of 5 under 50 ms)", statistics.median(latencies) < 0.05,
      latencies)

port = open_port()

# Read time-outs: a read with nothing to read ends after the time-out, not before; a
# time-out of 0 returns at once; None would wait, so a byte is sent first.
for timeout in (0.2, 0.5, 1.0):
    port.timeout = timeout
    start = time.monotonic()
    got = port.read(10)
    waited = time.monotonic() - start
    check("read time-out %.1f s" % timeout,
          got == b"" and timeout - 0.05 <= waited <= timeout + SLOW, (got, waited))
port.timeout = 0
start = time.monotonic()
check("read with time-out 0 returns at once",
      port.read(10) == b"" and time.monotonic() - start < SLOW)
port.timeout = None
port.write(b"!")
check("read with no time-out returns the byte", port.read(1) == b"!")
port.timeout = 5

# readline: lines one by one; without an end of line the time-out ends it with what came.
port.write(b"one\ntwo\n")
check("readline", read_line(port) == b"one\n" and read_line(port) == b"two\n")
port.timeout = 0.5
port.write(b"partial")
start = time.monotonic()
got = b""
deadline = time.monotonic() + BOUND
while len(got) < 7 and time.monotonic() < deadline:
    got += port.readline()
check("readline without an end of line", got == b"partial", got)
port.timeout = 5

# in_waiting counts what came; reset_input_buffer drops it, and later bytes still pass.
block = bytes(range(1, 101))
port.write(block)
check("in_waiting", wait_for(lambda: port.in_waiting == len(block)), port.in_waiting)
port.reset_input_buffer()
check("reset_input_buffer empties it", port.in_waiting == 0, port.in_waiting)
port.write(b"after reset\n")
check("data after reset_input_buffer", read_line(port) == b"after reset\n")

# What is written comes back whole and in order, every byte value among it.
data = bytes(range(256)) * 64
port.write(data)
back = bytearray()
deadline = time.monotonic() + BOUND
while len(back) < len(data) and time.monotonic() < deadline:
    back += port.read(len(data) - len(back))
check("16 KB with every byte value", bytes(back) == data, len(back))

# The write time-out with XON/XOFF: the far end's XOFF (the plug returns ours) holds the
# program's writes, which end by the time-out.
if RFC2217:
    skip("write time-out held by XOFF",
         "the driver passes XON and XOFF as data (no XON/XOFF flow control of its own)")
else:
    port.xonxoff = True
    port.write_timeout = 0.5
    port.write(serial.XOFF)
    held = wait_for(lambda: not select.select([], [port.fileno()], [], 0)[1])
    check("XOFF holds the output", held)
    start = time.monotonic()
    try:
        port.write(b"timeout please" * 200)
        timed_out = False
    except serial.SerialTimeoutException:
        timed_out = True
    waited = time.monotonic() - start
    check("write time-out held by XOFF", timed_out and 0.45 <= waited <= 0.5 + SLOW,
          (timed_out, waited))
    # (cancel_write cannot end this write: pyserial's write retries a write refused from its
    # first byte without looking at its cancel pipe; a write that is slow rather than held
    # needs a line that paces bytes at the baud rate, which a USB modem does not.)
    skip("cancel_write", "no write here that pyserial's cancel_write could end")
    # Clearing IXON lets the output go again; what was held is flushed with the output
    # queue, and the XOFF itself was never data.
    port.xonxoff = False
    port.reset_output_buffer()
    port.write_timeout = None
    port.timeout = 0.5
    while port.read(4096):
        pass
    port.timeout = 5
    port.reset_input_buffer()
    port.write(b"flowing again\n")
    got = read_line(port)
    check("data after XON/XOFF", got.endswith(b"flowing again\n") and serial.XOFF not in got, got)

# cancel_read ends a read that would wait long.
if hasattr(port, "cancel_read") and not RFC2217:
    port.timeout = 30
    timer = threading.Timer(0.3, port.cancel_read)
    timer.start()
    start = time.monotonic()
    got = port.read(10)
    waited = time.monotonic() - start
    timer.join()
    check("cancel_read ends a waiting read", got == b"" and 0.25 <= waited <= 0.3 + SLOW, waited)
    port.timeout = 5
else:
    skip("cancel_read and cancel_write", "pyserial's rfc2217:// has neither")

port.close()

# Open, use and close in quick succession: each open gets the port, hears only its own line.
for i in range(20):
    port = open_port()
    line = b"again %d\n" % i
    port.write(line)
    got = read_line(port)
    port.close()
    check("quick reopen %d" % i, got == line, got)

print("PASS", flush=True)
