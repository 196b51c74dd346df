// Whole-stack streams through the port, written as Windows serial programs: a long stream sent
// by the modem and read by an application that keeps reading (the receive ring's flow control
// must pause and resume the bulk-in pump without dropping a byte), and a loopback round trip
// in which the application writes and reads at once with overlapped I/O.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/winapi.h"
#include "kernel/dispatcher.h"
#include "testbed/testbed.h"

namespace korva::test {
namespace {

using namespace korva::win;
using namespace std::chrono_literals;

// Byte i of a stream: a period of 251 (a prime), so that a lost, doubled or reordered stretch
// shows.
std::vector<uint8_t> StreamBytes(size_t offset, size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; i++) bytes[i] = static_cast<uint8_t>((offset + i) % 251);
  return bytes;
}

// The first offset where two streams differ, or their common length.
size_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return i;
  }
  return n;
}

// Closes a handle as the test ends, after a failed assertion too, so that the port is closed
// before the bed takes the stack down.
struct Closing {
  HANDLE handle;
  ~Closing() {
    if (handle != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(handle));
    }
  }
};

constexpr DWORD kWaitMs = 20000;  // per request; generous for sanitizer runs

testbed::BedOptions Bed(testbed::Personality personality, usb::Completion completion) {
  testbed::BedOptions options;
  options.personality = personality;
  options.bus.completion = completion;
  return options;
}

class Stream : public testing::TestWithParam<usb::Completion> {};

// 4 MB from the modem, read by an ordinary blocking reader in 4 KB requests: the bytes arrive
// whole and in order, though the receive ring holds only 10 KB.
TEST_P(Stream, FourMegabytesFromTheModemArriveIntactWhileTheApplicationReads) {
  constexpr size_t kTotal = 4u << 20;
  testbed::TestBed bed(Bed(testbed::Personality::Scripted, GetParam()));
  HANDLE port =
      CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  Closing closing{port};

  // A read that finds nothing for 200 ms returns empty, so that a stall shows as no progress
  // rather than as a read that never returns.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadTotalTimeoutConstant = 200;
  ASSERT_TRUE(SetCommTimeouts(port, &timeouts)) << GetLastError();

  const std::vector<uint8_t> sent = StreamBytes(0, kTotal);
  bed.scripted().PushReceived(sent);

  std::vector<uint8_t> received;
  received.reserve(kTotal);
  std::vector<uint8_t> buffer(4096);
  auto progress = std::chrono::steady_clock::now();
  while (received.size() < kTotal) {
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(port, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
        << GetLastError() << " after " << received.size() << " bytes";
    received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    const auto now = std::chrono::steady_clock::now();
    if (n != 0) progress = now;
    ASSERT_LT(now - progress, std::chrono::milliseconds(kWaitMs))
        << "stalled after " << received.size() << " bytes\n"
        << bed.kernel().dispatcher().DescribeBlocked();
  }
  ASSERT_EQ(received.size(), kTotal);
  EXPECT_EQ(FirstDifference(received, sent), kTotal) << "the stream differs there";
}

// 1 MB written by the application in 4 KB requests while it reads; the loopback plug returns
// every byte. Writing and reading at once needs an overlapped handle: one request of each kind
// in flight, each reissued as soon as it completes.
TEST_P(Stream, AMegabyteRoundTripThroughTheLoopbackPlugArrivesIntact) {
  constexpr size_t kTotal = 1u << 20;
  constexpr DWORD kChunk = 4096;
  testbed::TestBed bed(Bed(testbed::Personality::Loopback, GetParam()));
  const std::vector<uint8_t> sent = StreamBytes(0, kTotal);
  std::vector<uint8_t> received;
  received.reserve(kTotal);
  std::vector<uint8_t> buffer(kChunk);
  OVERLAPPED writeOv{};
  OVERLAPPED readOv{};
  writeOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  readOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Closing closingWriteEvent{writeOv.hEvent}, closingReadEvent{readOv.hEvent};
  // Declared after the buffers and events, so closed before them: the close cancels what is
  // still in flight.
  HANDLE port = CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  Closing closing{port};

  // Issues a request; false when it failed outright.
  auto issued = [](BOOL started) { return started || GetLastError() == ERROR_IO_PENDING; };
  size_t written = 0;
  DWORD writing = 0;  // bytes of the write in flight, 0 when none
  auto startWrite = [&] {
    writing = static_cast<DWORD>(std::min<size_t>(kChunk, kTotal - written));
    return issued(WriteFile(port, sent.data() + written, writing, nullptr, &writeOv));
  };
  ASSERT_TRUE(startWrite()) << GetLastError();
  ASSERT_TRUE(issued(ReadFile(port, buffer.data(), kChunk, nullptr, &readOv))) << GetLastError();

  // The bytes can all be back before the last write's completion has been taken: the loop
  // runs until both requests are done. A completed request's event stays set (manual reset),
  // so only the requests still in flight are waited on.
  while (received.size() < kTotal || writing != 0) {
    const bool reading = received.size() < kTotal;
    HANDLE events[2];
    DWORD count = 0;
    if (reading) events[count++] = readOv.hEvent;
    if (writing != 0) events[count++] = writeOv.hEvent;
    DWORD which = WaitForMultipleObjects(count, events, FALSE, kWaitMs);
    ASSERT_LT(which, WAIT_OBJECT_0 + count)
        << "stalled: " << written << " written, " << received.size() << " read back\n"
        << bed.kernel().dispatcher().DescribeBlocked();
    DWORD n = 0;
    if (reading && which == WAIT_OBJECT_0) {
      ASSERT_TRUE(GetOverlappedResult(port, &readOv, &n, FALSE)) << GetLastError();
      received.insert(received.end(), buffer.begin(), buffer.begin() + n);
      if (received.size() < kTotal) {
        ASSERT_TRUE(issued(ReadFile(port, buffer.data(), kChunk, nullptr, &readOv)))
            << GetLastError();
      }
    } else {
      ASSERT_TRUE(GetOverlappedResult(port, &writeOv, &n, FALSE)) << GetLastError();
      ASSERT_EQ(n, writing) << "a write of 4 KB is taken whole";
      written += n;
      writing = 0;
      if (written < kTotal) {
        ASSERT_TRUE(startWrite()) << GetLastError();
      }
    }
  }
  EXPECT_EQ(written, kTotal);
  EXPECT_EQ(FirstDifference(received, sent), kTotal) << "the round trip differs there";
}

INSTANTIATE_TEST_SUITE_P(Completion, Stream,
                         testing::Values(usb::Completion::Thread, usb::Completion::Synchronous),
                         [](const auto& info) {
                           return std::string(info.param == usb::Completion::Thread
                                                  ? "HostControllerThread"
                                                  : "InsideIofCallDriver");
                         });

}  // namespace
}  // namespace korva::test
