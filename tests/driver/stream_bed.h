// The test bed of the read and write paths: a port opened by an application above a scripted
// modem, on a bus in one of its completion modes, with what the tests of those paths need to
// see and steer: the receive ring filled exactly as the bulk-in pump fills it, the ring's
// count, the port's settings through their control requests, and the read thread caught
// waiting, so that a test knows which kick a wake-up answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kernel/dispatcher.h"
#include "kernel/kernel.h"
#include "serial/serial.h"
#include "testbed/testbed.h"

namespace korva::test {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kStreamBound = testbed::kBound;

// The three places a transfer can complete: the host controller's thread; inside IofCallDriver
// (on the submitting thread, which may hold PortLock); a cancelled one inside IoCancelIrp.
using testbed::BusMode;
using testbed::kBusModes;

// Byte i of a test stream: a period of 251 (a prime), so that a lost, doubled or reordered
// stretch shows.
inline uint8_t StreamByte(size_t i) {
  return static_cast<uint8_t>(i % 251);
}
inline std::vector<uint8_t> StreamBytes(size_t offset, size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; i++) bytes[i] = StreamByte(offset + i);
  return bytes;
}

// Time since an earlier KeQueryInterruptTime, through the kernel's clock (virtual under the
// deterministic scheduler).
inline std::chrono::nanoseconds Since(ULONGLONG start) {
  return std::chrono::nanoseconds((KeQueryInterruptTime() - start) * 100);
}

class StreamBed {
 public:
  explicit StreamBed(const BusMode& mode = kBusModes[0],
                     testbed::Personality personality = testbed::Personality::Scripted)
      : bed_(Options(mode, personality)) {
    EXPECT_EQ(bed_.app().OpenStatus(), STATUS_SUCCESS);
  }
  StreamBed(const StreamBed&) = delete;
  StreamBed& operator=(const StreamBed&) = delete;

  testbed::TestBed& bed() { return bed_; }
  app::Port& app() { return bed_.app(); }
  PDEVICE_OBJECT port() const { return bed_.port(); }
  PPORT_EXTENSION ext() const { return bed_.extension(); }
  modem::ScriptedModem& modem() { return bed_.scripted(); }
  LONG Outstanding() const { return ReadNoFence(&ext()->OutstandingIo); }

  // What the bulk-in pump does with one completed transfer of these bytes: Rx_PutBytes under
  // PortLock, ReadKick, then Event_CompleteWait after releasing the lock. At most 64 bytes.
  void Receive(std::span<const uint8_t> bytes) {
    KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
    Rx_PutBytes(port(), bytes.data(), static_cast<ULONG>(bytes.size()));
    KeSetEvent(&ext()->ReadKick, IO_NO_INCREMENT, FALSE);
    KfReleaseSpinLock(&ext()->PortLock, irql);
    Event_CompleteWait(port());
  }
  // Brings the receive ring to `count` bytes of the test stream (from its current content,
  // which must be a prefix of it), through Rx_PutBytes alone: no kick, no event report.
  void FillTo(ULONG count) {
    KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
    ULONG held = Ring_Count(ext()->RxHead, ext()->RxTail, RX_RING_SIZE);
    while (held < count) {
      ULONG n = std::min<ULONG>(64, count - held);
      std::vector<uint8_t> chunk = StreamBytes(filled_, n);
      Rx_PutBytes(port(), chunk.data(), n);
      ULONG now = Ring_Count(ext()->RxHead, ext()->RxTail, RX_RING_SIZE);
      if (now != held + n) break;  // refused: the test sees the count
      filled_ += n;
      held = now;
    }
    KfReleaseSpinLock(&ext()->PortLock, irql);
  }
  ULONG Held() const {
    KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
    ULONG held = Ring_Count(ext()->RxHead, ext()->RxTail, RX_RING_SIZE);
    KfReleaseSpinLock(&ext()->PortLock, irql);
    return held;
  }
  ULONG TxHeld() const {
    KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
    ULONG held = Ring_Count(ext()->TxHead, ext()->TxTail, TX_RING_SIZE);
    KfReleaseSpinLock(&ext()->PortLock, irql);
    return held;
  }
  ULONG EventHistory() const {
    KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
    ULONG events = ext()->EventHistory;
    KfReleaseSpinLock(&ext()->PortLock, irql);
    return events;
  }
  PIRP CurrentRead() const {
    KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
    PIRP current = ext()->CurrentReadIrp;
    KfReleaseSpinLock(&ext()->PortLock, irql);
    return current;
  }
  size_t QueuedReads() const { return Count(&ext()->ReadQueue); }
  size_t QueuedWrites() const { return Count(&ext()->WriteQueue); }

  // The port's settings, as an application makes them.
  void SetTimeouts(ULONG interval, ULONG multiplier, ULONG constant) {
    SERIAL_TIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = interval;
    timeouts.ReadTotalTimeoutMultiplier = multiplier;
    timeouts.ReadTotalTimeoutConstant = constant;
    EXPECT_EQ(app().ControlIn(IOCTL_SERIAL_SET_TIMEOUTS, timeouts).status, STATUS_SUCCESS);
  }
  void SetWaitMask(ULONG mask) {
    EXPECT_EQ(app().ControlIn(IOCTL_SERIAL_SET_WAIT_MASK, mask).status, STATUS_SUCCESS);
  }
  void SetChars(const SERIAL_CHARS& chars) {
    EXPECT_EQ(app().ControlIn(IOCTL_SERIAL_SET_CHARS, chars).status, STATUS_SUCCESS);
  }
  SERIALPERF_STATS Stats() {
    SERIALPERF_STATS stats{};
    EXPECT_EQ(app().ControlOut(IOCTL_SERIAL_GET_STATS, &stats), STATUS_SUCCESS);
    return stats;
  }

  // Waits until the read thread is blocked on ReadKick with no kick pending: every kick so far
  // has been answered, and the next wake-up answers the next kick (or the time-out).
  bool ReadThreadWaiting() {
    return WaitUntil([&] {
      return KeReadStateEvent(&ext()->ReadKick) == 0 &&
             bed_.kernel().dispatcher().Waiters(&ext()->ReadKick) == 1;
    });
  }

  // Polls a condition, giving the processor up through the kernel between tries.
  bool WaitUntil(const std::function<bool()>& condition,
                 std::chrono::nanoseconds bound = kStreamBound) {
    const ULONGLONG start = KeQueryInterruptTime();
    for (;;) {
      if (condition()) return true;
      if (Since(start) > bound) return false;
      LARGE_INTEGER interval;
      interval.QuadPart = -10000;  // 1 ms
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
  }

 private:
  static testbed::BedOptions Options(const BusMode& mode, testbed::Personality personality) {
    testbed::BedOptions options;
    options.stage = testbed::Stage::Opened;
    options.personality = personality;
    options.bus.completion = mode.completion;
    options.bus.cancel = mode.cancel;
    return options;
  }
  size_t Count(PLIST_ENTRY queue) const {
    size_t n = 0;
    KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
    for (PLIST_ENTRY e = queue->Flink; e != queue; e = e->Flink) n++;
    KfReleaseSpinLock(&ext()->PortLock, irql);
    return n;
  }

  testbed::TestBed bed_;
  size_t filled_ = 0;  // stream bytes FillTo has stored so far
};

}  // namespace korva::test
