// The port scenario both hosts run: a Windows serial program that drives the port through the
// documented communications functions, with overlapped I/O, against a loopback plug. It prints
// one line per step (what, status, bytes), so that the transcript from the real korva.sys
// under Wine and the one from the driver's sources on the platform can be compared line by
// line (windows/wine/run.sh). The same source builds for Windows against <windows.h>
// (tests/windows/compile.sh) and on the host against the platform's model of the API
// (windows/wine/host_scenario.cpp).
//
// Every overlapped request is finished by waiting on its event, with a bound, and then asking
// for its result without waiting: a request that does not finish in time is cancelled and
// reported, so the program always ends.
#ifdef _WIN32
#include <windows.h>
#else
#include "app/winapi.h"
#endif

#include <stdio.h>
#include <string.h>

namespace scenario {
#ifndef _WIN32
using namespace korva::win;
#endif

// Bound for a request that should finish promptly.
static const DWORD kBoundMs = 20000;
// The loopback stream: this many bytes, written in blocks while they are read back.
static const DWORD kStreamBytes = 1024 * 1024;
// A write of up to 5119 bytes is taken whole; longer ones are cut (the transmit ring's room).
static const DWORD kBlock = 4096;

struct Port {
  HANDLE handle;
  OVERLAPPED ov;
  FILE* log;
  int failures;
};

static void Line(Port* p, const char* step, BOOL ok, const char* detail) {
  if (ok) {
    fprintf(p->log, "%-28s ok%s%s\n", step, detail[0] ? "  " : "", detail);
  } else {
    fprintf(p->log, "%-28s error %lu%s%s\n", step, (unsigned long)GetLastError(),
            detail[0] ? "  " : "", detail);
    ++p->failures;
  }
  fflush(p->log);
}

// A step whose failure is the expected answer: prints the error it gave.
static void Refusal(Port* p, const char* step, BOOL ok, DWORD expected) {
  const DWORD error = ok ? 0 : GetLastError();
  fprintf(p->log, "%-28s %s %lu\n", step, ok ? "unexpectedly ok, error" : "refused, error",
          (unsigned long)error);
  if (ok || error != expected) ++p->failures;
  fflush(p->log);
}

// Finishes an overlapped request on ov: waits on its event (bounded), cancels it when the time
// is up, then takes its result. `started` is what the call that issued it returned.
static BOOL Finish(Port* p, OVERLAPPED* ov, BOOL started, DWORD* transferred) {
  *transferred = 0;
  if (!started && GetLastError() != ERROR_IO_PENDING) return FALSE;
  if (WaitForSingleObject(ov->hEvent, kBoundMs) != WAIT_OBJECT_0) {
    CancelIo(p->handle);
    WaitForSingleObject(ov->hEvent, kBoundMs);
    fprintf(p->log, "    (request did not finish within %lu ms; cancelled)\n",
            (unsigned long)kBoundMs);
  }
  return GetOverlappedResult(p->handle, ov, transferred, FALSE);
}

static BOOL Write(Port* p, const void* bytes, DWORD length, DWORD* written) {
  return Finish(p, &p->ov, WriteFile(p->handle, bytes, length, NULL, &p->ov), written);
}

static BOOL Read(Port* p, void* bytes, DWORD length, DWORD* got) {
  return Finish(p, &p->ov, ReadFile(p->handle, bytes, length, NULL, &p->ov), got);
}

static HANDLE Open(const char* name) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, NULL);
}

// Reads until `length` bytes came or a read returns none (its time-out passed).
static DWORD ReadAll(Port* p, char* bytes, DWORD length) {
  DWORD total = 0;
  while (total < length) {
    DWORD got = 0;
    if (!Read(p, bytes + total, length - total, &got) || got == 0) break;
    total += got;
  }
  return total;
}

static void Lines(Port* p, const char* step) {
  DWORD lines = 0;
  char detail[96];
  const BOOL ok = GetCommModemStatus(p->handle, &lines);
  snprintf(detail, sizeof(detail), "CTS %s DSR %s RING %s RLSD %s",
           (lines & MS_CTS_ON) ? "on" : "off", (lines & MS_DSR_ON) ? "on" : "off",
           (lines & MS_RING_ON) ? "on" : "off", (lines & MS_RLSD_ON) ? "on" : "off");
  Line(p, step, ok, detail);
}

// Waits for the carrier through WaitCommEvent(EV_RLSD). The driver reports a line change only
// to a wait already pending when it happens, so the wait is issued first and the lines read
// after: if the carrier is already on, a new mask ends the wait; otherwise its change does.
static void Carrier(Port* p, const char* step) {
  DWORD events = 0;
  DWORD lines = 0;
  DWORD ignored = 0;
  BOOL ok = SetCommMask(p->handle, EV_RLSD);
  const BOOL started = ok && WaitCommEvent(p->handle, &events, &p->ov);
  const BOOL issued = ok && (started || GetLastError() == ERROR_IO_PENDING);
  ok = issued && GetCommModemStatus(p->handle, &lines);
  if (ok && (lines & MS_RLSD_ON)) ok = SetCommMask(p->handle, EV_RLSD);
  ok = Finish(p, &p->ov, issued, &ignored) && ok;
  if (ok && !(lines & MS_RLSD_ON)) {
    ok = (events & EV_RLSD) != 0 && GetCommModemStatus(p->handle, &lines) && (lines & MS_RLSD_ON);
  }
  Line(p, step, ok, "");
}

static void Stream(Port* p) {
  static char out[kBlock];
  static char in[kBlock];
  OVERLAPPED wov;
  memset(&wov, 0, sizeof(wov));
  wov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  unsigned long sum = 0;
  DWORD moved = 0;
  DWORD mismatches = 0;
  BOOL ok = TRUE;
  for (DWORD offset = 0; ok && offset < kStreamBytes; offset += kBlock) {
    for (DWORD i = 0; i < kBlock; ++i) {
      out[i] = (char)((offset + i) * 7 + ((offset + i) >> 8));
    }
    DWORD written = 0;
    const BOOL started = WriteFile(p->handle, out, kBlock, NULL, &wov);
    const BOOL issued = started || GetLastError() == ERROR_IO_PENDING;
    const DWORD got = ReadAll(p, in, kBlock);
    ok = Finish(p, &wov, issued, &written) && written == kBlock && got == kBlock;
    if (!ok)
      fprintf(p->log, "    (block at %lu: written %lu, read %lu, error %lu)\n",
              (unsigned long)offset, (unsigned long)written, (unsigned long)got,
              (unsigned long)GetLastError());
    for (DWORD i = 0; i < got; ++i) {
      if (in[i] != out[i]) ++mismatches;
      sum = (sum * 31 + (unsigned char)in[i]) & 0xFFFFFFFFul;
    }
    moved += got;
  }
  CloseHandle(wov.hEvent);
  char detail[96];
  snprintf(detail, sizeof(detail), "%lu bytes back, %lu differ, sum %08lx", (unsigned long)moved,
           (unsigned long)mismatches, sum);
  Line(p, "loopback stream 1 MiB", ok && mismatches == 0 && moved == kStreamBytes, detail);
}

int Run(const char* name, FILE* log) {
  Port port;
  Port* p = &port;
  memset(p, 0, sizeof(*p));
  p->log = log;
  char detail[160];
  DWORD count = 0;

  p->handle = Open(name);
  snprintf(detail, sizeof(detail), "%s", name);
  Line(p, "open", p->handle != INVALID_HANDLE_VALUE, detail);
  if (p->handle == INVALID_HANDLE_VALUE) return 1;
  p->ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);

  COMMPROP props;
  memset(&props, 0, sizeof(props));
  BOOL ok = GetCommProperties(p->handle, &props);
  snprintf(detail, sizeof(detail), "subtype 0x%lx caps 0x%lx settable 0x%lx baud 0x%lx",
           (unsigned long)props.dwProvSubType, (unsigned long)props.dwProvCapabilities,
           (unsigned long)props.dwSettableParams, (unsigned long)props.dwSettableBaud);
  Line(p, "GetCommProperties", ok, detail);
  Line(p, "SetupComm 4096/4096", SetupComm(p->handle, 4096, 4096), "");

  DCB dcb;
  memset(&dcb, 0, sizeof(dcb));
  dcb.DCBlength = sizeof(dcb);
  ok = GetCommState(p->handle, &dcb);
  // The framing is not printed: the driver answers the line-control query with no bytes, so
  // what GetCommState makes of it is the API's (see windows/wine/known-differences.txt).
  snprintf(detail, sizeof(detail), "baud %lu", (unsigned long)dcb.BaudRate);
  Line(p, "GetCommState", ok, detail);
  ok = BuildCommDCBA("baud=115200 parity=E data=7 stop=1 dtr=on rts=on", &dcb) &&
       SetCommState(p->handle, &dcb);
  Line(p, "SetCommState 115200 7E1", ok, "");
  memset(&dcb, 0, sizeof(dcb));
  dcb.DCBlength = sizeof(dcb);
  ok = GetCommState(p->handle, &dcb);
  snprintf(detail, sizeof(detail), "baud %lu dtr %lu rts %lu", (unsigned long)dcb.BaudRate,
           (unsigned long)dcb.fDtrControl, (unsigned long)dcb.fRtsControl);
  Line(p, "GetCommState again", ok, detail);
  ok = BuildCommDCBA("baud=115200 parity=N data=8 stop=1 dtr=on rts=on", &dcb) &&
       SetCommState(p->handle, &dcb);
  Line(p, "SetCommState 115200 8N1", ok, "");

  COMMTIMEOUTS timeouts;
  memset(&timeouts, 0, sizeof(timeouts));
  // A read returns when its bytes are all there, or with what came after 200 ms.
  timeouts.ReadTotalTimeoutConstant = 200;
  timeouts.WriteTotalTimeoutConstant = 5000;
  ok = SetCommTimeouts(p->handle, &timeouts);
  Line(p, "SetCommTimeouts", ok, "");
  memset(&timeouts, 0, sizeof(timeouts));
  ok = GetCommTimeouts(p->handle, &timeouts);
  snprintf(detail, sizeof(detail), "interval %lu multiplier %lu constant %lu write %lu",
           (unsigned long)timeouts.ReadIntervalTimeout,
           (unsigned long)timeouts.ReadTotalTimeoutMultiplier,
           (unsigned long)timeouts.ReadTotalTimeoutConstant,
           (unsigned long)timeouts.WriteTotalTimeoutConstant);
  Line(p, "GetCommTimeouts", ok, detail);

  const DWORD lineMask = EV_RLSD | EV_DSR | EV_RING;
  DWORD events = 0;
  BOOL started = FALSE;
  ok = SetCommMask(p->handle, lineMask | EV_RXCHAR | EV_BREAK | EV_ERR);
  DWORD mask = 0;
  ok = GetCommMask(p->handle, &mask) && ok;
  snprintf(detail, sizeof(detail), "mask 0x%04lx", (unsigned long)mask);
  Line(p, "SetCommMask/GetCommMask", ok, detail);

  // Opening raises DTR, which the plug wires to DSR and DCD: the carrier comes with the
  // plug's first notification, which may still be on its way.
  Carrier(p, "carrier after open");
  Lines(p, "lines after open");
  // CLRDTR drops DTR and raises it again (a hang-up pulse); SETDTR only records it. Whether
  // the plug's two line changes reach the host as two notifications or as one is the plug's
  // timing, so no event is awaited here: the carrier is watched again at reopen.
  Line(p, "DTR pulse (CLRDTR)", EscapeCommFunction(p->handle, CLRDTR), "");
  Line(p, "DTR on (SETDTR)", EscapeCommFunction(p->handle, SETDTR), "");
  Line(p, "RTS off", EscapeCommFunction(p->handle, CLRRTS), "");
  Line(p, "RTS on", EscapeCommFunction(p->handle, SETRTS), "");

  const char hello[] = "hello, loopback\r\n";
  ok = Write(p, hello, sizeof(hello) - 1, &count);
  snprintf(detail, sizeof(detail), "%lu bytes", (unsigned long)count);
  Line(p, "write hello", ok && count == sizeof(hello) - 1, detail);
  char reply[64];
  memset(reply, 0, sizeof(reply));
  count = ReadAll(p, reply, sizeof(hello) - 1);
  snprintf(detail, sizeof(detail), "%lu bytes, %s", (unsigned long)count,
           memcmp(reply, hello, sizeof(hello) - 1) == 0 ? "same" : "DIFFERENT");
  Line(p, "read hello back", count == sizeof(hello) - 1, detail);

  // An empty read times out after the constant: no bytes, success.
  ok = Read(p, reply, sizeof(reply), &count);
  snprintf(detail, sizeof(detail), "%lu bytes", (unsigned long)count);
  Line(p, "read with nothing there", ok && count == 0, detail);

  // The break requests are accepted and do nothing.
  ok = SetCommBreak(p->handle) && ClearCommBreak(p->handle);
  Line(p, "SetCommBreak/ClearCommBreak", ok, "");
  DWORD errors = 0;
  COMSTAT stat;

  // One byte is received (EV_RXCHAR), then purged unread.
  ok = SetCommMask(p->handle, EV_RXCHAR);
  started = ok && WaitCommEvent(p->handle, &events, &p->ov);
  BOOL issued = ok && (started || GetLastError() == ERROR_IO_PENDING);
  DWORD written = 0;
  OVERLAPPED wov;
  memset(&wov, 0, sizeof(wov));
  wov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  ok = issued && Finish(p, &wov, WriteFile(p->handle, "x", 1, NULL, &wov), &written);
  ok = Finish(p, &p->ov, issued, &count) && ok;
  CloseHandle(wov.hEvent);
  ok = ClearCommError(p->handle, &errors, &stat) && ok;
  snprintf(detail, sizeof(detail), "events 0x%04lx in queue %lu", (unsigned long)events,
           (unsigned long)stat.cbInQue);
  Line(p, "one byte: WaitCommEvent", ok, detail);
  ok = PurgeComm(p->handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
  ok = ClearCommError(p->handle, &errors, &stat) && ok;
  snprintf(detail, sizeof(detail), "in queue %lu", (unsigned long)stat.cbInQue);
  Line(p, "PurgeComm clear", ok, detail);
  count = ReadAll(p, reply, stat.cbInQue);
  snprintf(detail, sizeof(detail), "%lu bytes", (unsigned long)count);
  Line(p, "read what is left", count == stat.cbInQue, detail);

  // A read with no time-outs waits for ever; PURGE_RXABORT ends it.
  COMMTIMEOUTS forever;
  memset(&forever, 0, sizeof(forever));
  ok = SetCommTimeouts(p->handle, &forever);
  started = ok && ReadFile(p->handle, reply, sizeof(reply), NULL, &p->ov);
  issued = ok && (started || GetLastError() == ERROR_IO_PENDING);
  ok = issued && PurgeComm(p->handle, PURGE_RXABORT);
  Line(p, "PurgeComm rx abort", ok, "");
  Refusal(p, "pending read aborted", Finish(p, &p->ov, issued, &count), ERROR_OPERATION_ABORTED);

  // A wait with nothing to wait for (the plug has no ring line) ends when the mask changes:
  // it completes at once with no events.
  ok = SetCommMask(p->handle, EV_RING);
  events = 0xFFFF;
  started = ok && WaitCommEvent(p->handle, &events, &p->ov);
  issued = ok && (started || GetLastError() == ERROR_IO_PENDING);
  ok = issued && SetCommMask(p->handle, EV_RXCHAR);
  ok = Finish(p, &p->ov, issued, &count) && ok;
  snprintf(detail, sizeof(detail), "events 0x%04lx, %lu bytes", (unsigned long)events,
           (unsigned long)count);
  Line(p, "ring wait ended by mask", ok, detail);

  ok = SetCommTimeouts(p->handle, &timeouts);
  Line(p, "SetCommTimeouts again", ok, "");
  Stream(p);

  ok = ClearCommError(p->handle, &errors, &stat);
  snprintf(detail, sizeof(detail), "errors 0x%04lx in %lu out %lu", (unsigned long)errors,
           (unsigned long)stat.cbInQue, (unsigned long)stat.cbOutQue);
  Line(p, "ClearCommError", ok, detail);

  CloseHandle(p->ov.hEvent);
  Line(p, "close", CloseHandle(p->handle), "");

  p->handle = Open(name);
  Line(p, "reopen", p->handle != INVALID_HANDLE_VALUE, "");
  if (p->handle != INVALID_HANDLE_VALUE) {
    p->ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    Carrier(p, "carrier after reopen");
    ok = SetCommTimeouts(p->handle, &timeouts);
    ok = Write(p, hello, sizeof(hello) - 1, &count) && ok;
    memset(reply, 0, sizeof(reply));
    count = ok ? ReadAll(p, reply, sizeof(hello) - 1) : 0;
    snprintf(detail, sizeof(detail), "%lu bytes, %s", (unsigned long)count,
             memcmp(reply, hello, sizeof(hello) - 1) == 0 ? "same" : "DIFFERENT");
    Line(p, "echo after reopen", ok && count == sizeof(hello) - 1, detail);
    Lines(p, "lines after reopen");
    // Last, as the close of a second handle that did open would close the port under the first.
    HANDLE second = Open(name);
    Refusal(p, "open again (exclusive)", second != INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED);
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    CloseHandle(p->ov.hEvent);
    Line(p, "close again", CloseHandle(p->handle), "");
  }
  fprintf(log, "%s: %d step(s) failed\n", p->failures == 0 ? "passed" : "FAILED", p->failures);
  return p->failures == 0 ? 0 : 1;
}

}  // namespace scenario

#ifndef SCENARIO_NO_MAIN
int main(int argc, char** argv) {
  return scenario::Run(argc > 1 ? argv[1] : "\\\\.\\COM5", stdout);
}
#endif
