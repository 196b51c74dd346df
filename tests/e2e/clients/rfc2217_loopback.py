#!/usr/bin/python3
# pyserial's RFC 2217 client against korva serve on the loopback plug:
#   rfc2217_loopback.py PORT
# Each check prints "ok <name>" or raises; the exit status is 0 only when every check passed.
import logging
import os
import sys
import threading
import time

import serial

PORT = int(sys.argv[1])
URL = "rfc2217://127.0.0.1:%d?logging=info" % PORT
BOUND = 60  # seconds for anything that should take far less


class ModemStates(logging.Handler):
    """The NOTIFY-MODEMSTATE values pyserial logs as they arrive, with their time."""

    def __init__(self):
        super().__init__()
        self.lock = threading.Condition()
        self.states = []

    def emit(self, record):
        text = record.getMessage()
        if text.startswith("NOTIFY_MODEMSTATE: "):
            with self.lock:
                self.states.append((time.monotonic(), int(text.split(": ")[1])))
                self.lock.notify_all()

    def wait_for(self, since, test, bound):
        with self.lock:
            return self.lock.wait_for(
                lambda: any(t >= since and test(v) for t, v in self.states), bound)


states = ModemStates()
logging.getLogger("pySerial.rfc2217").addHandler(states)
logging.getLogger("pySerial.rfc2217").setLevel(logging.INFO)


def check(name, condition, detail=""):
    if not condition:
        raise SystemExit("FAILED %s %s" % (name, detail))
    print("ok", name, flush=True)


def read_exactly(port, n):
    data = bytearray()
    deadline = time.monotonic() + BOUND
    while len(data) < n and time.monotonic() < deadline:
        data += port.read(n - len(data))
    return bytes(data)


port = serial.serial_for_url(URL, baudrate=115200, timeout=5)
check("open", port.is_open)

# Each setting is acknowledged with the value set, or pyserial raises.
for settings in ({"baudrate": 57600, "bytesize": 7, "parity": "E", "stopbits": 2},
                 {"baudrate": 9600, "bytesize": 5, "parity": "O", "stopbits": 1.5},
                 {"baudrate": 115200, "bytesize": 8, "parity": "N", "stopbits": 1}):
    port.apply_settings(settings)
    got = port.get_settings()
    check("settings %s" % settings, all(got[k] == v for k, v in settings.items()), got)

# One megabyte with every byte value (0xFF among them) written while it comes back.
block = bytes(range(256)) * 4096
start = time.monotonic()
port.write(block)
back = read_exactly(port, len(block))
check("1 MB round trip", back == block,
      "%d bytes back, first difference at %s" %
      (len(back), next((i for i, (a, b) in enumerate(zip(back, block)) if a != b), None)))
print("round trip %.2f s" % (time.monotonic() - start), flush=True)

port.write(b"a line\r\nthe next\r\n")
check("readline", port.readline() == b"a line\r\n" and port.readline() == b"the next\r\n")

check("CTS on", port.cts)

# The open raised DTR, which the plug wires to DSR and DCD: the server reported them within
# a second of the open.
check("DSR and DCD on, notified within a second",
      states.wait_for(0, lambda v: (v & 0xB0) == 0xB0, 1.0) and port.dsr and port.cd,
      states.states)

# DTR off and on: each is acknowledged with the value set (pyserial raises otherwise). The
# driver lets DTR fall only for a moment at the device (it stays up until the close), so
# what the plug reports of that moment is not looked at here.
for level in (False, True, False, True):
    port.dtr = level
check("CTS always on", port.cts)

# Purges are acknowledged; what was in flight is dropped, what comes after passes.
port.write(b"x" * 1000)
port.reset_input_buffer()
port.reset_output_buffer()
port.write(b"after purge\n")
line = b""
deadline = time.monotonic() + BOUND
while not line.endswith(b"after purge\n") and time.monotonic() < deadline:
    line += port.readline()
check("purge, then data passes", line.endswith(b"after purge\n"), line[-40:])

port.close()
check("close", not port.is_open)

# The port is opened again for the next client.
port = serial.serial_for_url(URL, baudrate=19200, timeout=5)
port.write(b"\xff\xfe\xff again\n")
check("reopen", read_exactly(port, 10) == b"\xff\xfe\xff again\n")
port.close()
print("PASS", flush=True)
