// The patterns ordinary Windows serial programs use, through the communications API on the
// whole stack: a WaitCommEvent loop whose bytes arrive between two waits, CancelIoEx of a
// pending read and of a pending WaitCommEvent, a one-second read time-out, PurgeComm with
// PURGE_RXCLEAR, GetCommState after SetCommState and GetCommProperties. Each one once hung a
// program or handed it something false; each runs under every bus completion mode.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/winapi.h"
#include "testbed/testbed.h"

namespace korva::test {
namespace {

using namespace korva::win;
using namespace std::chrono_literals;
using testbed::BusMode;
using testbed::kBusModes;

constexpr DWORD kWaitMs = 20000;  // per request; generous for sanitizer runs

// An overlapped handle on COM5, closed as the test ends (after a failed assertion too), so
// that the port is closed before the bed takes the stack down.
class Program {
 public:
  Program() {
    handle_ = CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~Program() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(handle_));
    }
    CloseHandle(event_);
  }
  HANDLE handle() const { return handle_; }
  bool open() const { return handle_ != INVALID_HANDLE_VALUE; }

  // One overlapped request of the program's: started, then waited for with a bound. One still
  // in flight when it goes (a failed assertion returned early) is cancelled and waited for,
  // since the port writes into its OVERLAPPED and buffer when it completes.
  struct Request {
    OVERLAPPED overlapped{};
    DWORD events = 0;
    std::vector<uint8_t> buffer;
    bool pending = false;
    bool started = false;
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~Request() {
      if (started && !HasOverlappedIoCompleted(&overlapped)) {
        CancelIoEx(handle, &overlapped);
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, kWaitMs), WAIT_OBJECT_0);
      }
    }
  };
  void StartRead(Request* r, DWORD length) {
    Arm(r);
    r->buffer.assign(length, 0);
    r->started = ReadFile(handle_, r->buffer.data(), length, nullptr, &r->overlapped) ||
                 GetLastError() == ERROR_IO_PENDING;
    r->pending = !HasOverlappedIoCompleted(&r->overlapped);
  }
  void StartWait(Request* r) {
    Arm(r);
    r->started =
        WaitCommEvent(handle_, &r->events, &r->overlapped) || GetLastError() == ERROR_IO_PENDING;
    r->pending = !HasOverlappedIoCompleted(&r->overlapped);
  }
  // Waits for the request; returns GetOverlappedResult's answer and sets *error.
  bool Finish(Request* r, DWORD* transferred, DWORD* error, DWORD waitMs = kWaitMs) {
    if (WaitForSingleObject(r->overlapped.hEvent, waitMs) != WAIT_OBJECT_0) {
      *error = WAIT_TIMEOUT;
      return false;
    }
    BOOL ok = GetOverlappedResult(handle_, &r->overlapped, transferred, FALSE);
    *error = ok ? ERROR_SUCCESS : GetLastError();
    return ok;
  }
  DWORD InQueue() {
    DWORD errors = 0;
    COMSTAT stat{};
    EXPECT_TRUE(ClearCommError(handle_, &errors, &stat));
    return stat.cbInQue;
  }
  // Reads what the port holds now, synchronously through the overlapped handle.
  std::string ReadWhatIsThere() {
    Request r;
    StartRead(&r, InQueue());
    DWORD n = 0, error = 0;
    EXPECT_TRUE(Finish(&r, &n, &error)) << error;
    return std::string(r.buffer.begin(), r.buffer.begin() + n);
  }
  bool Write(std::string_view text) {
    Request r;
    Arm(&r);
    if (!WriteFile(handle_, text.data(), (DWORD)text.size(), nullptr, &r.overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    DWORD n = 0, error = 0;
    return Finish(&r, &n, &error) && n == text.size();
  }

 private:
  void Arm(Request* r) {
    ResetEvent(event_);
    r->overlapped = OVERLAPPED{};
    r->overlapped.hEvent = event_;
    r->handle = handle_;
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
};

testbed::BedOptions Bed(testbed::Personality personality, const BusMode& mode) {
  testbed::BedOptions options;
  options.personality = personality;
  options.bus.completion = mode.completion;
  options.bus.cancel = mode.cancel;
  return options;
}

// Until the port holds `count` bytes, or the bound passes.
bool HoldsEventually(Program& program, DWORD count) {
  return testbed::Eventually([&] { return program.InQueue() >= count; });
}

class Programs : public testing::TestWithParam<BusMode> {};

// The commonest receive loop: WaitCommEvent for EV_RXCHAR, read what ClearCommError says is
// there, wait again. The bytes of each round arrive while no wait is pending; the next wait
// must report them at once rather than wait for more that never come.
TEST_P(Programs, AWaitCommEventLoopSeesBytesThatCameBetweenTwoWaits) {
  testbed::TestBed bed(Bed(testbed::Personality::Scripted, GetParam()));
  Program program;
  ASSERT_TRUE(program.open());
  ASSERT_TRUE(SetCommMask(program.handle(), EV_RXCHAR));

  std::string received;
  for (int round = 0; round < 4; round++) {
    const std::string text = "round " + std::to_string(round) + "\r\n";
    bed.scripted().PushReceived(text);
    ASSERT_TRUE(HoldsEventually(program, (DWORD)text.size())) << round;

    Program::Request wait;
    program.StartWait(&wait);
    ASSERT_TRUE(wait.started) << GetLastError();
    DWORD n = 0, error = 0;
    ASSERT_TRUE(program.Finish(&wait, &n, &error)) << "round " << round << ": error " << error;
    EXPECT_FALSE(wait.pending) << "the event was there before the wait";
    EXPECT_EQ(wait.events, EV_RXCHAR);
    received += program.ReadWhatIsThere();
  }
  EXPECT_EQ(received, "round 0\r\nround 1\r\nround 2\r\nround 3\r\n");
}

// A program that gives up on a read waiting for data, or on a WaitCommEvent, cancels it and
// waits for it (as Node.js's serialport does at close): each ends at once as aborted, and the
// next request gets what comes next, nothing of the cancelled one's.
TEST_P(Programs, CancelIoExEndsAPendingReadAndAPendingWait) {
  testbed::TestBed bed(Bed(testbed::Personality::Loopback, GetParam()));
  Program program;
  ASSERT_TRUE(program.open());
  ASSERT_TRUE(SetCommMask(program.handle(), EV_RXCHAR));

  Program::Request read;
  program.StartRead(&read, 1);
  ASSERT_TRUE(read.started && read.pending);
  ASSERT_TRUE(CancelIoEx(program.handle(), &read.overlapped));
  DWORD n = 99, error = 0;
  EXPECT_FALSE(program.Finish(&read, &n, &error));
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(n, 0u);

  Program::Request wait;
  program.StartWait(&wait);
  ASSERT_TRUE(wait.started && wait.pending);
  ASSERT_TRUE(CancelIoEx(program.handle(), &wait.overlapped));
  EXPECT_FALSE(program.Finish(&wait, &n, &error));
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);

  ASSERT_TRUE(program.Write("after"));
  ASSERT_TRUE(HoldsEventually(program, 5));
  EXPECT_EQ(program.ReadWhatIsThere(), "after");
}

// A program closes with a read still pending (cancelled first, as careful programs do) and the
// next one opens the port: it receives its own bytes only.
TEST_P(Programs, TheNextSessionReceivesOnlyItsOwnBytes) {
  testbed::TestBed bed(Bed(testbed::Personality::Loopback, GetParam()));
  {
    Program first;
    ASSERT_TRUE(first.open());
    Program::Request read;
    first.StartRead(&read, 1);
    ASSERT_TRUE(read.started && read.pending);
    ASSERT_TRUE(CancelIo(first.handle()));
    DWORD n = 0, error = 0;
    EXPECT_FALSE(first.Finish(&read, &n, &error));
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
    // Bytes it leaves unread as it closes.
    ASSERT_TRUE(first.Write("old"));
    ASSERT_TRUE(HoldsEventually(first, 3));
  }
  Program second;
  ASSERT_TRUE(second.open());
  // What the last session left unread stays in the port until a purge; programs purge at
  // open (Node.js's serialport with RXCLEAR and TXCLEAR).
  ASSERT_TRUE(PurgeComm(second.handle(), PURGE_RXCLEAR | PURGE_TXCLEAR));
  EXPECT_EQ(second.InQueue(), 0u);
  ASSERT_TRUE(second.Write("new"));
  ASSERT_TRUE(HoldsEventually(second, 3));
  EXPECT_EQ(second.ReadWhatIsThere(), "new");
}

// pyserial's timeout=1 on Windows: ReadTotalTimeoutConstant 1000. With nothing arriving, the
// read ends after about a second with no bytes.
TEST_P(Programs, AOneSecondReadTimeOutEndsAReadWithNothing) {
  testbed::TestBed bed(Bed(testbed::Personality::Scripted, GetParam()));
  Program program;
  ASSERT_TRUE(program.open());
  COMMTIMEOUTS timeouts{0, 0, 1000, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(program.handle(), &timeouts));

  const ULONGLONG start = KeQueryInterruptTime();
  Program::Request read;
  program.StartRead(&read, 16);
  ASSERT_TRUE(read.started);
  DWORD n = 99, error = 0;
  ASSERT_TRUE(program.Finish(&read, &n, &error)) << error;
  const auto elapsed = std::chrono::nanoseconds((KeQueryInterruptTime() - start) * 100);
  EXPECT_EQ(n, 0u);
  EXPECT_GE(elapsed, 999ms);
  EXPECT_LT(elapsed, 1000ms + 5s);
}

// Bytes the port received wait in its ring; PURGE_RXCLEAR throws them away, and a read then
// gets only what arrives afterwards.
TEST_P(Programs, PurgeCommRxClearEmptiesWhatThePortHolds) {
  testbed::TestBed bed(Bed(testbed::Personality::Scripted, GetParam()));
  Program program;
  ASSERT_TRUE(program.open());
  bed.scripted().PushReceived("stale bytes");
  ASSERT_TRUE(HoldsEventually(program, 11));
  ASSERT_TRUE(PurgeComm(program.handle(), PURGE_RXCLEAR));
  EXPECT_EQ(program.InQueue(), 0u);
  bed.scripted().PushReceived("fresh");
  ASSERT_TRUE(HoldsEventually(program, 5));
  EXPECT_EQ(program.ReadWhatIsThere(), "fresh");
}

// GetCommState hands back the framing SetCommState set, and GetCommProperties describes the
// port as what it is.
TEST_P(Programs, TheCommStateAndPropertiesAreThePortsOwn) {
  testbed::TestBed bed(Bed(testbed::Personality::Scripted, GetParam()));
  Program program;
  ASSERT_TRUE(program.open());
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  ASSERT_TRUE(GetCommState(program.handle(), &dcb));
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  dcb.BaudRate = 9600;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  ASSERT_TRUE(SetCommState(program.handle(), &dcb));
  DCB back{};
  back.DCBlength = sizeof(back);
  // Filled with a pattern: a field the port did not answer would show it.
  std::memset(&back, 0x5A, sizeof(back));
  ASSERT_TRUE(GetCommState(program.handle(), &back));
  EXPECT_EQ(back.BaudRate, 9600u);
  EXPECT_EQ(back.ByteSize, 7);
  EXPECT_EQ(back.Parity, EVENPARITY);
  EXPECT_EQ(back.StopBits, TWOSTOPBITS);
  dcb.ByteSize = 9;
  EXPECT_FALSE(SetCommState(program.handle(), &dcb));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  COMMPROP prop{};
  ASSERT_TRUE(GetCommProperties(program.handle(), &prop));
  EXPECT_EQ(prop.wPacketLength, sizeof(COMMPROP));
  EXPECT_EQ(prop.dwServiceMask, SP_SERIALCOMM);
  EXPECT_EQ(prop.dwProvSubType, PST_MODEM);
  EXPECT_EQ(prop.dwMaxTxQueue, 5119u);
  EXPECT_EQ(prop.dwMaxRxQueue, 10238u);
  EXPECT_NE(prop.dwSettableBaud & 0x00040000u, 0u) << "BAUD_57600";
  EXPECT_EQ(prop.wSettableData & 0x0004, 0x0004) << "DATABITS_7";
  EXPECT_EQ(prop.wSettableStopParity & 0x0404, 0x0404) << "STOPBITS_20, PARITY_EVEN";
}

// A 10-byte notification that is not a SERIAL_STATE says nothing about the lines: the
// carrier stays up and no line event is reported.
TEST_P(Programs, AForeignNotificationLeavesTheCarrierUp) {
  testbed::TestBed bed(Bed(testbed::Personality::Scripted, GetParam()));
  Program program;
  ASSERT_TRUE(program.open());
  ASSERT_TRUE(SetCommMask(program.handle(), EV_RLSD | EV_DSR));
  bed.scripted().PushSerialState(0x0003);  // DCD and DSR up
  ASSERT_TRUE(testbed::Eventually([&] {
    DWORD status = 0;
    return GetCommModemStatus(program.handle(), &status) && (status & MS_RLSD_ON) != 0;
  }));
  Program::Request wait;
  program.StartWait(&wait);
  DWORD n = 0, error = 0;
  ASSERT_TRUE(program.Finish(&wait, &n, &error));
  EXPECT_EQ(wait.events, EV_RLSD) << "DCD rose; DSR was up from the open";

  // NETWORK_CONNECTION (0x00), well formed, then a SERIAL_STATE for the same lines, which the
  // modem sends as its next notification: only that one may complete the wait.
  program.StartWait(&wait);
  ASSERT_TRUE(wait.pending);
  bed.scripted().PushNotification({0xA1, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0});
  bed.scripted().PushSerialState(0x0002);  // DCD drops
  ASSERT_TRUE(program.Finish(&wait, &n, &error));
  EXPECT_EQ(wait.events, EV_RLSD);
  DWORD status = 0;
  ASSERT_TRUE(GetCommModemStatus(program.handle(), &status));
  EXPECT_EQ(status & (MS_RLSD_ON | MS_DSR_ON), MS_DSR_ON);
}

INSTANTIATE_TEST_SUITE_P(BusModes, Programs, testing::ValuesIn(kBusModes), testbed::BusModeName);

}  // namespace
}  // namespace korva::test
