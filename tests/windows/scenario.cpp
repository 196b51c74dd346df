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

#include <chrono>

namespace scenario {
#ifndef _WIN32
using namespace korva::win;
#endif

// The status a cancelled request ends with, as the OVERLAPPED holds it (<windows.h> leaves the
// NTSTATUS values to <ntstatus.h>, which clashes with it).
#ifndef STATUS_CANCELLED
#define STATUS_CANCELLED ((DWORD)0xC0000120L)
#endif

// COMMPROP's published bits this program checks; the platform's API does not declare them all,
// so they are spelt here, and the Windows build checks them against <windows.h>.
static const DWORD kProvCapsModem = 0x1 | 0x2 | 0x4;  // PCF_DTRDSR | PCF_RTSCTS | PCF_RLSD
static const DWORD kSettableFraming =
    0x2 | 0x4 | 0x1 | 0x8;  // SP_BAUD | SP_DATABITS | SP_PARITY | SP_STOPBITS
static const DWORD kBaudsUsed = 0x800 | 0x40000 | 0x20000;  // BAUD_9600 | BAUD_57600 | BAUD_115200
static const WORD kDataBitsUsed = 0x4 | 0x8;                // DATABITS_7 | DATABITS_8
static const WORD kStopParityUsed =
    0x1 | 0x4 | 0x100 | 0x400;  // STOPBITS_10 | STOPBITS_20 | PARITY_NONE | PARITY_EVEN
#ifdef _WIN32
static_assert(kProvCapsModem == (PCF_DTRDSR | PCF_RTSCTS | PCF_RLSD), "PCF_ bits");
static_assert(kSettableFraming == (SP_BAUD | SP_DATABITS | SP_PARITY | SP_STOPBITS), "SP_ bits");
static_assert(kBaudsUsed == (BAUD_9600 | BAUD_57600 | BAUD_115200), "BAUD_ bits");
static_assert(kDataBitsUsed == (DATABITS_7 | DATABITS_8), "DATABITS_ bits");
static_assert(kStopParityUsed == (STOPBITS_10 | STOPBITS_20 | PARITY_NONE | PARITY_EVEN),
              "STOPBITS_ and PARITY_ bits");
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

// Ends a wait-on-mask that did not finish in time the documented other way, a new mask, so
// that the OVERLAPPED is free again; then takes its result.
static BOOL FinishWait(Port* p, BOOL started, DWORD mask, DWORD* transferred) {
  *transferred = 0;
  if (!started && GetLastError() != ERROR_IO_PENDING) return FALSE;
  if (WaitForSingleObject(p->ov.hEvent, kBoundMs) != WAIT_OBJECT_0) {
    SetCommMask(p->handle, mask);
    WaitForSingleObject(p->ov.hEvent, kBoundMs);
    fprintf(p->log, "    (wait did not finish within %lu ms; ended by a new mask)\n",
            (unsigned long)kBoundMs);
  }
  return GetOverlappedResult(p->handle, &p->ov, transferred, FALSE);
}

// The same for a read: PURGE_RXABORT ends it.
static BOOL FinishRead(Port* p, BOOL started, DWORD boundMs, DWORD* transferred) {
  *transferred = 0;
  if (!started && GetLastError() != ERROR_IO_PENDING) return FALSE;
  if (WaitForSingleObject(p->ov.hEvent, boundMs) != WAIT_OBJECT_0) {
    PurgeComm(p->handle, PURGE_RXABORT);
    WaitForSingleObject(p->ov.hEvent, kBoundMs);
    fprintf(p->log, "    (read did not finish within %lu ms; aborted by a purge)\n",
            (unsigned long)boundMs);
  }
  return GetOverlappedResult(p->handle, &p->ov, transferred, FALSE);
}

// TRUE when an overlapped request is still pending: issued, and its event not set.
static BOOL Pending(Port* p, BOOL started) {
  return !started && GetLastError() == ERROR_IO_PENDING &&
         WaitForSingleObject(p->ov.hEvent, 0) == WAIT_TIMEOUT;
}

// Waits until the receive queue holds exactly `length` bytes: the API has no event for bytes
// that came while no read or wait was pending, so ClearCommError is asked every millisecond or
// so, for at most about kBoundMs.
static BOOL QueueHolds(Port* p, DWORD length) {
  HANDLE never = CreateEventA(NULL, TRUE, FALSE, NULL);
  BOOL ok = FALSE;
  for (DWORD polls = 0; polls < kBoundMs; ++polls) {
    DWORD errors = 0;
    COMSTAT stat;
    if (!ClearCommError(p->handle, &errors, &stat)) break;
    if (stat.cbInQue >= length) {
      ok = stat.cbInQue == length;
      break;
    }
    WaitForSingleObject(never, 1);
  }
  CloseHandle(never);
  return ok;
}

// Writes `length` bytes and waits until they are back in the receive queue, unread.
static BOOL Arrive(Port* p, const char* bytes, DWORD length) {
  DWORD written = 0;
  return Write(p, bytes, length, &written) && written == length && QueueHolds(p, length);
}

static void Stream(Port* p) {
  static char out[kBlock];
  static char in[kBlock];
  OVERLAPPED wov;
  memset(&wov, 0, sizeof(wov));
  wov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  const auto begin = std::chrono::steady_clock::now();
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
  // The figures go to the standard error, for the record: the transcripts are compared.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  fprintf(stderr, "stream: %lu bytes in %.3f s (%.1f KiB/s)\n", (unsigned long)moved, seconds,
          seconds > 0 ? moved / seconds / 1024 : 0.0);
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

  // The port's record, as a program reads it to learn what it may set.
  COMMPROP props;
  memset(&props, 0, sizeof(props));
  BOOL ok = GetCommProperties(p->handle, &props);
  snprintf(detail, sizeof(detail),
           "length %u version %u service 0x%lx queues %lu/%lu subtype 0x%lx caps 0x%lx",
           (unsigned)props.wPacketLength, (unsigned)props.wPacketVersion,
           (unsigned long)props.dwServiceMask, (unsigned long)props.dwMaxTxQueue,
           (unsigned long)props.dwMaxRxQueue, (unsigned long)props.dwProvSubType,
           (unsigned long)props.dwProvCapabilities);
  Line(p, "GetCommProperties",
       ok && props.wPacketLength == sizeof(COMMPROP) && props.dwServiceMask == SP_SERIALCOMM &&
           props.dwMaxTxQueue > 0 && props.dwMaxRxQueue > 0 && props.dwProvSubType == PST_MODEM &&
           (props.dwProvCapabilities & kProvCapsModem) == kProvCapsModem,
       detail);
  snprintf(detail, sizeof(detail), "params 0x%lx baud 0x%lx max 0x%lx data 0x%x stop/parity 0x%x",
           (unsigned long)props.dwSettableParams, (unsigned long)props.dwSettableBaud,
           (unsigned long)props.dwMaxBaud, (unsigned)props.wSettableData,
           (unsigned)props.wSettableStopParity);
  // What this program sets below must be among what the record says can be set.
  Line(p, "GetCommProperties settable",
       ok && (props.dwSettableParams & kSettableFraming) == kSettableFraming &&
           (props.dwSettableBaud & kBaudsUsed) == kBaudsUsed &&
           (props.wSettableData & kDataBitsUsed) == kDataBitsUsed &&
           (props.wSettableStopParity & kStopParityUsed) == kStopParityUsed,
       detail);
  Line(p, "SetupComm 4096/4096", SetupComm(p->handle, 4096, 4096), "");

  DCB dcb;
  memset(&dcb, 0, sizeof(dcb));
  dcb.DCBlength = sizeof(dcb);
  ok = GetCommState(p->handle, &dcb);
  // An unconfigured port's framing is 8N1.
  snprintf(detail, sizeof(detail), "baud %lu data %u parity %u stop %u",
           (unsigned long)dcb.BaudRate, (unsigned)dcb.ByteSize, (unsigned)dcb.Parity,
           (unsigned)dcb.StopBits);
  Line(p, "GetCommState", ok, detail);
  ok = BuildCommDCBA("baud=115200 parity=E data=7 stop=2 dtr=on rts=on", &dcb) &&
       SetCommState(p->handle, &dcb);
  Line(p, "SetCommState 115200 7E2", ok, "");
  memset(&dcb, 0, sizeof(dcb));
  dcb.DCBlength = sizeof(dcb);
  ok = GetCommState(p->handle, &dcb);
  snprintf(detail, sizeof(detail), "baud %lu data %u parity %u stop %u dtr %lu rts %lu",
           (unsigned long)dcb.BaudRate, (unsigned)dcb.ByteSize, (unsigned)dcb.Parity,
           (unsigned)dcb.StopBits, (unsigned long)dcb.fDtrControl, (unsigned long)dcb.fRtsControl);
  Line(p, "GetCommState again",
       ok && dcb.BaudRate == 115200 && dcb.ByteSize == 7 && dcb.Parity == EVENPARITY &&
           dcb.StopBits == TWOSTOPBITS,
       detail);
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
  Line(p, "read hello back",
       count == sizeof(hello) - 1 && memcmp(reply, hello, sizeof(hello) - 1) == 0, detail);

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

  // The commonest loop: wait for EV_RXCHAR, read what is there, wait again. Bytes that came
  // while no wait was pending (here: before each wait) are kept for the next wait, which ends
  // at once.
  ok = SetCommTimeouts(p->handle, &timeouts) && SetCommMask(p->handle, EV_RXCHAR);
  char rounds[2][48];
  const char* const sends[2] = {"one", "two!"};
  for (int round = 0; round < 2; ++round) {
    const DWORD length = (DWORD)strlen(sends[round]);
    ok = ok && Arrive(p, sends[round], length);
    events = 0;
    started = ok && WaitCommEvent(p->handle, &events, &p->ov);
    ok = ok && FinishWait(p, started, EV_RXCHAR, &count) && (events & EV_RXCHAR) != 0;
    memset(reply, 0, sizeof(reply));
    count = ok ? ReadAll(p, reply, length) : 0;
    ok = ok && count == length && memcmp(reply, sends[round], length) == 0;
    snprintf(rounds[round], sizeof(rounds[round]), "events 0x%04lx %lu bytes",
             (unsigned long)events, (unsigned long)count);
  }
  snprintf(detail, sizeof(detail), "%s; %s", rounds[0], rounds[1]);
  Line(p, "WaitCommEvent loop", ok, detail);

  // The history is taken: the next wait is pending until CancelIoEx ends it.
  events = 0xFFFF;
  started = WaitCommEvent(p->handle, &events, &p->ov);
  ok = Pending(p, started);
  ok = CancelIoEx(p->handle, &p->ov) && ok;
  Line(p, "wait pending, then CancelIoEx", ok, "");
  Refusal(p, "pending wait cancelled", FinishWait(p, TRUE, EV_RXCHAR, &count),
          ERROR_OPERATION_ABORTED);

  // A read with no time-outs waits for ever (still pending after half a second, by which time
  // the port has made it its current read); CancelIoEx ends it with nothing read.
  ok = SetCommTimeouts(p->handle, &forever);
  started = ok && ReadFile(p->handle, reply, sizeof(reply), NULL, &p->ov);
  ok = ok && Pending(p, started) && WaitForSingleObject(p->ov.hEvent, 500) == WAIT_TIMEOUT;
  ok = CancelIoEx(p->handle, &p->ov) && ok;
  Line(p, "read pending, then CancelIoEx", ok, "");
  Refusal(p, "pending read cancelled", FinishRead(p, TRUE, kBoundMs, &count),
          ERROR_OPERATION_ABORTED);

  // A constant of 1000 ms (what a program asks for a 1 s time-out): an empty read returns with
  // nothing after it, neither before 800 ms nor much after.
  COMMTIMEOUTS second;
  memset(&second, 0, sizeof(second));
  second.ReadTotalTimeoutConstant = 1000;
  second.WriteTotalTimeoutConstant = 5000;
  ok = SetCommTimeouts(p->handle, &second);
  started = ok && ReadFile(p->handle, reply, sizeof(reply), NULL, &p->ov);
  const BOOL early = ok && WaitForSingleObject(p->ov.hEvent, 800) == WAIT_OBJECT_0;
  ok = FinishRead(p, started || GetLastError() == ERROR_IO_PENDING, 10000, &count) && ok;
  snprintf(detail, sizeof(detail), "%lu bytes%s", (unsigned long)count,
           early ? ", before 800 ms" : "");
  Line(p, "read with a 1000 ms time-out", ok && !early && count == 0, detail);

  // PURGE_RXCLEAR discards what the port holds: the next read gets only what came after.
  ok = SetCommTimeouts(p->handle, &timeouts) && Arrive(p, "stale bytes", 11);
  ok = PurgeComm(p->handle, PURGE_RXCLEAR) && ok;
  ok = ClearCommError(p->handle, &errors, &stat) && ok;
  const DWORD afterPurge = stat.cbInQue;
  ok = Write(p, hello, sizeof(hello) - 1, &count) && ok;
  memset(reply, 0, sizeof(reply));
  count = ok ? ReadAll(p, reply, sizeof(hello) - 1) : 0;
  snprintf(detail, sizeof(detail), "in queue %lu after it, then %lu bytes, %s",
           (unsigned long)afterPurge, (unsigned long)count,
           memcmp(reply, hello, sizeof(hello) - 1) == 0 ? "same" : "DIFFERENT");
  Line(p, "PurgeComm(PURGE_RXCLEAR)",
       ok && afterPurge == 0 && count == sizeof(hello) - 1 &&
           memcmp(reply, hello, sizeof(hello) - 1) == 0,
       detail);
  ok = ClearCommError(p->handle, &errors, &stat);
  snprintf(detail, sizeof(detail), "errors 0x%04lx in %lu out %lu", (unsigned long)errors,
           (unsigned long)stat.cbInQue, (unsigned long)stat.cbOutQue);
  Line(p, "ClearCommError after purge", ok && errors == 0 && stat.cbInQue == 0, detail);
  ok = EscapeCommFunction(p->handle, SETBREAK) && EscapeCommFunction(p->handle, CLRBREAK);
  Line(p, "EscapeCommFunction break", ok, "");

  ok = SetCommTimeouts(p->handle, &timeouts);
  Line(p, "SetCommTimeouts again", ok, "");
  Stream(p);

  ok = ClearCommError(p->handle, &errors, &stat);
  snprintf(detail, sizeof(detail), "errors 0x%04lx in %lu out %lu", (unsigned long)errors,
           (unsigned long)stat.cbInQue, (unsigned long)stat.cbOutQue);
  Line(p, "ClearCommError", ok, detail);

  // Closed with a read pending, as many programs close: the close ends the read (on Windows
  // through the handle's cleanup), and the next open's bytes are its own. The read's buffer and
  // OVERLAPPED stay valid to the end of the program, whatever becomes of the read.
  static char pendingBuffer[64];
  static OVERLAPPED pendingOv;
  memset(&pendingOv, 0, sizeof(pendingOv));
  pendingOv.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  ok = SetCommTimeouts(p->handle, &forever);
  started = ok && ReadFile(p->handle, pendingBuffer, sizeof(pendingBuffer), NULL, &pendingOv);
  ok = ok && !started && GetLastError() == ERROR_IO_PENDING;
  Line(p, "read pending at close", ok, "");
  CloseHandle(p->ov.hEvent);
  Line(p, "close", CloseHandle(p->handle), "");
  if (WaitForSingleObject(pendingOv.hEvent, kBoundMs) == WAIT_OBJECT_0) {
    // The handle is gone: the result is read from the OVERLAPPED, as Windows keeps it there.
    const DWORD status = (DWORD)pendingOv.Internal;
    snprintf(detail, sizeof(detail), "status 0x%08lx, %lu bytes", (unsigned long)status,
             (unsigned long)pendingOv.InternalHigh);
    Line(p, "read pending at close ended", status == (DWORD)STATUS_CANCELLED, detail);
  } else {
    fprintf(p->log, "%-28s still pending %lu ms after the close\n", "read pending at close ended",
            (unsigned long)kBoundMs);
    ++p->failures;
  }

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
    Line(p, "echo after reopen",
         ok && count == sizeof(hello) - 1 && memcmp(reply, hello, sizeof(hello) - 1) == 0, detail);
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
