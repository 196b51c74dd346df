#!/usr/bin/python3
# The bridges as long-running services: many short client sessions against one korva serve
# (RFC 2217, pyserial's client) or one korva pty (pyserial on the slave), both on the loopback
# plug. Each session opens, changes settings, sends a few kB that come back through the plug,
# changes lines and closes; every tenth is cut off without a goodbye (a reset socket, a slave
# closed with its data still in flight). After the last session the bridge's resident memory,
# open descriptors and threads must be within a small bound of those after the first 50, and
# every session must have had its own data back intact (and, on serve, the open's lines
# reported by the server's modem watcher).
#   bridge_soak.py --korva PATH --bridge serve|pty [--sessions N] [--rss-bound-kb K]
# Prints the bridge's figures every 100 sessions; the exit status is 0 only when all held.
import argparse
import logging
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import serial

BOUND = 60  # seconds for anything that should take far less
PAYLOAD = 4096  # bytes each session sends and gets back
BASELINE = 50  # the figures after this many sessions are the reference
# With --count-lost-lines (to measure a bridge that loses them): the sessions whose open's
# lines were never reported, counted instead of failing the run.
COUNT_LOST_LINES = False
LOST = []


class Bridge:
    """korva serve or korva pty as a process of its own, its output gathered as it comes."""

    def __init__(self, korva, bridge):
        args = [korva, bridge, "--modem", "loopback"]
        if bridge == "serve":
            args[2:2] = ["--rfc2217", "127.0.0.1:0"]
        # One malloc arena: glibc adds an arena (some 100 kB of resident heap) whenever threads
        # meet on a locked one, more often the more loaded the machine, up to eight per core.
        # That growth is bounded and says nothing of what a session keeps, yet on a loaded CI
        # machine it exceeded the bound (100 kB between sessions 50 and 100, 8 to 24 kB
        # otherwise); with one arena the figures are the sessions' own.
        env = dict(os.environ, MALLOC_ARENA_MAX="1")
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True, env=env)
        self.lock = threading.Condition()
        self.err = ""
        # The first line that says where the bridge is (a wrapper such as a profiler may
        # print before it).
        self.first = ""
        for _ in range(100):
            line = self.process.stdout.readline().decode(errors="replace")
            if not line or re.search(r"over RFC 2217 on .*:\d+$|^/dev/", line.strip()):
                self.first = line.strip()
                break
        threading.Thread(target=self._gather, args=(self.process.stderr,), daemon=True).start()
        threading.Thread(target=self._gather, args=(self.process.stdout,), daemon=True).start()

    def _gather(self, stream):
        for line in iter(stream.readline, b""):
            with self.lock:
                self.err += line.decode(errors="replace")
                self.lock.notify_all()

    def wait_err(self, text, count):
        with self.lock:
            return self.lock.wait_for(lambda: self.err.count(text) >= count, BOUND)

    def figures(self):
        """Resident memory (kB), open descriptors, threads."""
        pid = self.process.pid
        with open("/proc/%d/status" % pid) as status:
            found = re.search(r"VmRSS:\s+(\d+)", status.read())
        # A process that has ended (a zombie) has no resident memory.
        check(found is not None and self.process.poll() is None,
              "the bridge has ended (status %s)" % self.process.poll())
        rss = int(found.group(1))
        return rss, len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))

    def stop(self):
        # To its process group: a wrapper (a profiler) passes the stop on too.
        os.killpg(self.process.pid, signal.SIGINT)
        try:
            return self.process.wait(BOUND)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return -1


class ModemStates(logging.Handler):
    """The NOTIFY-MODEMSTATE values pyserial logs, counted, so that a session can wait for
    one that came after its open."""

    def __init__(self):
        super().__init__()
        self.lock = threading.Condition()
        self.states = []

    def emit(self, record):
        text = record.getMessage()
        if text.startswith("NOTIFY_MODEMSTATE: "):
            with self.lock:
                self.states.append(int(text.split(": ")[1]))
                self.lock.notify_all()

    def wait_for(self, since, test, bound=BOUND):
        with self.lock:
            return self.lock.wait_for(lambda: any(test(v) for v in self.states[since:]), bound)


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def payload(session):
    """The session's own bytes: its number, then bytes of a generator seeded with it."""
    head = b"<session %d>" % session
    return head + random.Random(session).randbytes(PAYLOAD - len(head))


def read_exactly(read, n):
    data = bytearray()
    deadline = time.monotonic() + BOUND
    while len(data) < n and time.monotonic() < deadline:
        data += read(n - len(data))
    return bytes(data)


def synchronise(port, session):
    """Writes a marker of the session's and reads up to its echo. Bytes before it are what a
    session cut off before had in flight; their count is returned."""
    marker = b"[sync %d]" % session
    port.write(marker)
    seen = bytearray()
    deadline = time.monotonic() + BOUND
    while not seen.endswith(marker) and time.monotonic() < deadline:
        seen += port.read(1)
    check(seen.endswith(marker), "session %d: its marker did not come back (%r)" %
          (session, bytes(seen[-60:])))
    return len(seen) - len(marker)


def round_trip(port, session, what):
    data = payload(session)
    port.write(data)
    back = read_exactly(port.read, len(data))
    check(back == data, "session %d, %s: %d of %d bytes back, first difference at %s" %
          (session, what, len(back), len(data),
           next((i for i, (a, b) in enumerate(zip(back, data)) if a != b), None)))


SETTINGS = ({"baudrate": 57600, "bytesize": 7, "parity": "E", "stopbits": 2},
            {"baudrate": 9600, "bytesize": 8, "parity": "N", "stopbits": 1},
            {"baudrate": 115200, "bytesize": 8, "parity": "O", "stopbits": 1})


def serve_session(bridge, port_number, session, states):
    if session % 10 == 7:
        # Cut off: the com port option, a rate, data, and a reset while it comes back.
        s = socket.create_connection(("127.0.0.1", port_number), BOUND)
        s.sendall(b"\xff\xfb\x2c" + b"\xff\xfa\x2c\x01" + struct.pack(">I", 19200) + b"\xff\xf0")
        s.sendall(payload(session).replace(b"\xff", b"\xff\xff"))
        s.recv(512)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        return 0
    since = len(states.states)
    port = serial.serial_for_url("rfc2217://127.0.0.1:%d?logging=info" % port_number,
                                 baudrate=19200, timeout=5)
    try:
        # The open raised DTR, which the plug wires to DSR and DCD: the server's watcher
        # reports them without being asked.
        # (Counting, a report later than 5 s is taken as lost: the run measures, it does not
        # judge.)
        if not states.wait_for(since, lambda v: (v & 0xB0) == 0xB0,
                               5 if COUNT_LOST_LINES else BOUND):
            check(COUNT_LOST_LINES, "session %d: DSR and DCD never reported after the open (%s)"
                  % (session, states.states[since:]))
            LOST.append(session)
        stale = synchronise(port, session)
        port.apply_settings(SETTINGS[session % len(SETTINGS)])
        got = port.get_settings()
        check(all(got[k] == v for k, v in SETTINGS[session % len(SETTINGS)].items()),
              "session %d: settings %s" % (session, got))
        round_trip(port, session, "first")
        # Line changes, each acknowledged (pyserial raises otherwise).
        for level in (False, True):
            port.rts = level
            port.dtr = level
        round_trip(port, session + 1000000, "after the line changes")
    finally:
        port.close()
    return stale


def pty_session(bridge, path, session):
    if session % 10 == 7:
        # Cut off: the slave opened raw, data written, and closed at once with it in flight.
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        os.write(fd, payload(session))
        os.close(fd)
        return 0
    port = serial.Serial(path, baudrate=19200, timeout=5)
    try:
        stale = synchronise(port, session)
        settings = dict(SETTINGS[session % len(SETTINGS)])
        # Through a pseudo-terminal only the speed and the flow control reach the port.
        del settings["bytesize"], settings["parity"], settings["stopbits"]
        port.apply_settings(settings)
        round_trip(port, session, "first")
        port.rtscts = True
        port.rtscts = False
        port.baudrate = 38400
        round_trip(port, session + 1000000, "after the line changes")
    finally:
        port.close()
    return stale


def settle(bridge, idle):
    """The bridge's figures once its descriptors and threads are back to what it had idle
    before the first session (a session that has just ended may still be closing its socket),
    or as they are after 10 s."""
    deadline = time.monotonic() + 10
    figures = bridge.figures()
    while (figures[1] > idle[1] or figures[2] > idle[2]) and time.monotonic() < deadline:
        time.sleep(0.01)
        figures = bridge.figures()
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korva", required=True)
    parser.add_argument("--bridge", choices=("serve", "pty"), required=True)
    parser.add_argument("--sessions", type=int, default=1000)
    parser.add_argument("--rss-bound-kb", type=int, default=1024,
                        help="growth of resident memory allowed after the first 50 sessions; "
                        "0 leaves it unchecked (sanitizer builds keep freed memory)")
    parser.add_argument("--time-bound", type=int, default=3600, help="seconds for the whole run")
    parser.add_argument("--count-lost-lines", action="store_true",
                        help="count the serve sessions whose lines were never reported instead "
                        "of failing (to measure an older bridge)")
    args = parser.parse_args()
    global COUNT_LOST_LINES
    COUNT_LOST_LINES = args.count_lost_lines
    check(args.sessions > BASELINE, "more than %d sessions are needed" % BASELINE)

    states = ModemStates()
    logging.getLogger("pySerial.rfc2217").addHandler(states)
    logging.getLogger("pySerial.rfc2217").setLevel(logging.INFO)
    # Counted, not printed (pyserial's logging option would print them).
    logging.getLogger("pySerial.rfc2217").propagate = False

    bridge = Bridge(args.korva, args.bridge)
    start = time.monotonic()
    failures = []
    try:
        if args.bridge == "serve":
            where = int(bridge.first.rsplit(":", 1)[1])
        else:
            where = bridge.first
        check(where, "the bridge printed no address: %r" % bridge.first)
        print("korva %s: %s" % (args.bridge, bridge.first), flush=True)
        first = bridge.figures()
        baseline = None
        stale_total = 0
        for session in range(1, args.sessions + 1):
            check(time.monotonic() - start < args.time_bound,
                  "%d s passed before session %d" % (args.time_bound, session))
            if args.bridge == "serve":
                stale = serve_session(bridge, where, session, states)
                # Each session's end is logged as "<address> disconnected after ...".
                check(bridge.wait_err(" disconnected after ", session),
                      "session %d: the server did not close the port" % session)
                # A session that had a cut-off one before it may see its bytes; one after a
                # session that ended well sees none (the port was closed between them).
                check(stale == 0, "session %d: %d stale bytes" % (session, stale))
            else:
                stale = pty_session(bridge, where, session)
                check(stale == 0 or session % 10 == 8,
                      "session %d: %d stale bytes after a session that ended well" %
                      (session, stale))
            stale_total += stale
            if session == BASELINE:
                baseline = settle(bridge, first)
            if session % 100 == 0 or session == args.sessions:
                figures = settle(bridge, first)
                print("after %5d sessions: RSS %6d kB, %3d descriptors, %3d threads (%.1f s)" %
                      ((session,) + figures + (time.monotonic() - start,)), flush=True)
        last = settle(bridge, first)
        print("before the first session: RSS %d kB, %d descriptors, %d threads" % first)
        grown = last[0] - baseline[0]
        print("RSS after %d sessions minus after %d: %d kB (%.2f kB per 100 sessions); "
              "stale bytes after cut-off sessions: %d" %
              (args.sessions, BASELINE, grown, grown * 100.0 / (args.sessions - BASELINE),
               stale_total), flush=True)
        if LOST:
            print("sessions whose open's lines were never reported: %d (%s)" %
                  (len(LOST), " ".join(map(str, LOST[:20]))), flush=True)
        if args.rss_bound_kb > 0 and grown > args.rss_bound_kb:
            failures.append("RSS grew by %d kB after session %d (bound %d kB)" %
                            (grown, BASELINE, args.rss_bound_kb))
        if last[1] > baseline[1]:
            failures.append("descriptors: %d after the last session, %d after session %d" %
                            (last[1], baseline[1], BASELINE))
        if last[2] > baseline[2]:
            failures.append("threads: %d after the last session, %d after session %d" %
                            (last[2], baseline[2], BASELINE))
    except (Failure, serial.SerialException, OSError) as failure:
        # A client's error (the port gone under it) is the run's failure, with the bridge's
        # output below.
        failures.append("%s: %s" % (type(failure).__name__, failure))
    status = bridge.stop()
    if status != 0:
        failures.append("the bridge exited with %d" % status)
    for failure in failures:
        print("FAILED", failure, flush=True)
    if failures:
        print(bridge.err[-4000:])
        return 1
    print("PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
