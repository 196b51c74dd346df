// The receive path: what Rx_PutBytes stores and the events it records, reads served from the
// ring, the read time-out and its window, the return-at-once setting, the one-read-per-wake-up
// rule, and every read completed exactly once whichever of data, time-out, cancellation or
// cleanup comes first, under each of the bus's completion modes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <random>

#include "stream_bed.h"

namespace korva::test {
namespace {

class ReadTest : public testing::Test {
 protected:
  // One transfer handed to Rx_PutBytes as the bulk-in pump hands it over, without the kick
  // and report that follow; returns EventHistory as it then stands.
  ULONG PutBytes(const std::vector<uint8_t>& bytes) {
    PPORT_EXTENSION ext = port.ext();
    KIRQL irql = KfAcquireSpinLock(&ext->PortLock);
    Rx_PutBytes(port.port(), bytes.data(), static_cast<ULONG>(bytes.size()));
    ULONG events = ext->EventHistory;
    KfReleaseSpinLock(&ext->PortLock, irql);
    return events;
  }
  void SetOpenCount(LONG count) {
    KIRQL irql = KfAcquireSpinLock(&port.ext()->PortLock);
    port.ext()->OpenCount = count;
    KfReleaseSpinLock(&port.ext()->PortLock, irql);
  }
  void SetEventHistory(ULONG events) {
    KIRQL irql = KfAcquireSpinLock(&port.ext()->PortLock);
    port.ext()->EventHistory = events;
    KfReleaseSpinLock(&port.ext()->PortLock, irql);
  }

  StreamBed port;
};

// ---- What Rx_PutBytes stores ------------------------------------------------------------

struct StoreCase {
  const char* name;
  bool open;
  ULONG held;    // in the ring before the transfer
  ULONG length;  // of the transfer
  bool stored;
  friend void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }
};

class RxStore : public ReadTest, public testing::WithParamInterface<StoreCase> {};

TEST_P(RxStore, StoresWholeTransfersThatLeaveTwoBytesFree) {
  const StoreCase& c = GetParam();
  port.SetWaitMask(SERIAL_EV_RXCHAR);
  port.FillTo(c.held);
  ASSERT_EQ(port.Held(), c.held);
  SetEventHistory(0);
  if (!c.open) SetOpenCount(0);

  ULONG events = PutBytes(StreamBytes(c.held, c.length));
  EXPECT_EQ(port.Held(), c.held + (c.stored ? c.length : 0));
  EXPECT_EQ(events, c.stored ? (ULONG)SERIAL_EV_RXCHAR : 0u) << "no event for a dropped transfer";
  if (!c.open) SetOpenCount(1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RxStore,
    testing::Values(StoreCase{"FullTransferIntoAnEmptyRing", true, 0, 64, true},
                    StoreCase{"At10178HeldSixtyBytesLeaveTwoFree", true, 10178, 60, true},
                    StoreCase{"At10180HeldSixtyBytesAreDroppedWhole", true, 10180, 60, false},
                    StoreCase{"AtTheLimitOneByteIsDropped", true, 10238, 1, false},
                    StoreCase{"ZeroBytesStoreNothing", true, 100, 0, false},
                    StoreCase{"AClosedPortDiscards", false, 0, 64, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The events it records --------------------------------------------------------------

struct FlagCase {
  const char* name;
  SERIAL_CHARS chars;
  ULONG mask;
  ULONG before;  // EventHistory before the transfer
  std::vector<uint8_t> bytes;
  ULONG after;
  friend void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }
};

SERIAL_CHARS Chars(UCHAR eof, UCHAR error, UCHAR brk, UCHAR event, UCHAR xon, UCHAR xoff) {
  SERIAL_CHARS chars{};
  chars.EofChar = eof;
  chars.ErrorChar = error;
  chars.BreakChar = brk;
  chars.EventChar = event;
  chars.XonChar = xon;
  chars.XoffChar = xoff;
  return chars;
}

constexpr ULONG kRx = SERIAL_EV_RXCHAR, kFlag = SERIAL_EV_RXFLAG;

class RxEvents : public ReadTest, public testing::WithParamInterface<FlagCase> {};

TEST_P(RxEvents, RecordsReceptionAndSpecialCharactersWithinTheMask) {
  const FlagCase& c = GetParam();
  port.SetWaitMask(c.mask);
  KIRQL irql = KfAcquireSpinLock(&port.ext()->PortLock);
  port.ext()->SpecialChars = c.chars;
  port.ext()->EventHistory = c.before;
  KfReleaseSpinLock(&port.ext()->PortLock, irql);

  EXPECT_EQ(PutBytes(c.bytes), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RxEvents,
    testing::Values(
        FlagCase{"XoffCharCountsWithEventCharZero",
                 Chars(0, 0, 0, 0, 0x11, 0x13),
                 kRx | kFlag,
                 0,
                 {'a', 0x13, 'b'},
                 kRx | kFlag},
        FlagCase{"EofChar", Chars('z', 0, 0, 0, 0, 0), kRx | kFlag, 0, {'y', 'z'}, kRx | kFlag},
        FlagCase{"ErrorChar", Chars(0, '?', 0, 0, 0, 0), kRx | kFlag, 0, {'?'}, kRx | kFlag},
        FlagCase{"BreakChar", Chars(0, 0, '!', 0, 0, 0), kRx | kFlag, 0, {'!'}, kRx | kFlag},
        FlagCase{
            "EventChar", Chars(0, 0, 0, '\r', 0, 0), kRx | kFlag, 0, {'O', 'K', '\r'}, kRx | kFlag},
        FlagCase{"XonChar", Chars(0, 0, 0, 0, 0x11, 0), kRx | kFlag, 0, {0x11}, kRx | kFlag},
        FlagCase{"AZeroByteNeverMatchesAnUnsetCharacter",
                 Chars(0, 0, 0, 0, 0, 0x13),
                 kRx | kFlag,
                 0,
                 {0x00, 'a', 0x00},
                 kRx},
        FlagCase{"NoSpecialCharacterInTheTransfer",
                 Chars('z', 0, 0, '\r', 0x11, 0x13),
                 kRx | kFlag,
                 0,
                 {'a', 'b', 'c'},
                 kRx},
        FlagCase{
            "RxFlagOutsideTheMaskIsNotRecorded", Chars(0, 0, 0, '\r', 0, 0), kRx, 0, {'\r'}, kRx},
        FlagCase{"TheMaskClearsEarlierEventsToo",
                 Chars(0, 0, 0, '\r', 0, 0),
                 kFlag,
                 SERIAL_EV_DSR | SERIAL_EV_TXEMPTY,
                 {'\r'},
                 kFlag},
        FlagCase{"RxCharOutsideTheMaskIsNotRecorded",
                 Chars(0, 0, 0, 0, 0, 0),
                 SERIAL_EV_RLSD,
                 SERIAL_EV_RLSD,
                 {'a'},
                 SERIAL_EV_RLSD}),
    [](const auto& info) { return std::string(info.param.name); });

// The application's view of the same: a wait on RXFLAG completes when the modem sends XoffChar.
TEST_F(ReadTest, AWaitOnRxFlagCompletesWhenTheModemSendsXoffChar) {
  port.SetChars(Chars(0, 0, 0, 0, 0x11, 0x13));
  port.SetWaitMask(kRx | kFlag);
  app::Pending wait = port.app().ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
  port.modem().PushReceived(std::vector<uint8_t>{'x', 0x13});
  ASSERT_TRUE(wait.Wait(kStreamBound));
  EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
  ASSERT_EQ(wait.Data().size(), sizeof(ULONG));
  ULONG events = 0;
  memcpy(&events, wait.Data().data(), sizeof(events));
  EXPECT_EQ(events, kRx | kFlag);
}

// ---- Reads served from the ring ---------------------------------------------------------

struct ServeCase {
  const char* name;
  ULONG held;
  ULONG length;
  ULONG got;
  friend void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.name; }
};

class ReadServe : public ReadTest, public testing::WithParamInterface<ServeCase> {};

TEST_P(ReadServe, CompletesWithWhatTheRingHoldsUpToItsLength) {
  const ServeCase& c = GetParam();
  port.FillTo(c.held);
  const ULONG receivedBefore = port.Stats().ReceivedCount;

  app::Pending read = port.app().ReadAsync(c.length);
  ASSERT_TRUE(read.Wait(kStreamBound));
  EXPECT_EQ(read.Status(), STATUS_SUCCESS);
  EXPECT_EQ(read.Information(), c.got);
  EXPECT_EQ(read.Data(), StreamBytes(0, c.got));
  EXPECT_EQ(port.Held(), c.held - c.got);
  EXPECT_EQ(port.Stats().ReceivedCount - receivedBefore, c.got);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadServe,
                         testing::Values(ServeCase{"Read100With30Held", 30, 100, 30},
                                         ServeCase{"Read100With300Held", 300, 100, 100},
                                         ServeCase{"ZeroLengthReadOnceAByteIsThere", 5, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read waits for data without limit while no time-out applies, and takes it when it comes.
TEST_F(ReadTest, AWaitingReadTakesTheFirstBytesThatArrive) {
  app::Pending read = port.app().ReadAsync(100);
  ASSERT_TRUE(port.ReadThreadWaiting());
  EXPECT_FALSE(read.Done());
  port.modem().PushReceived("hello");
  ASSERT_TRUE(read.Wait(kStreamBound));
  EXPECT_EQ(read.Status(), STATUS_SUCCESS);
  EXPECT_EQ(read.Text(), "hello");
}

// A full ring paused the pump; RXCLEAR discards what it held, and the pump goes on without
// waiting for a read: what the modem sends afterwards arrives whole and in order.
TEST_F(ReadTest, RxClearOfAFullRingResumesThePump) {
  constexpr size_t kTotal = 15000;  // what is left after the purge fits below the pause
  port.modem().PushReceived(StreamBytes(0, kTotal));
  ASSERT_TRUE(port.WaitUntil([&] { return port.Held() >= 9216; }));
  ASSERT_GT(port.modem().PendingToHost(), 0u) << "the modem has more to send";
  const ULONG discarded = port.Held();

  ULONG mask = SERIAL_PURGE_RXCLEAR;
  ASSERT_EQ(port.app().ControlIn(IOCTL_SERIAL_PURGE, mask).status, STATUS_SUCCESS);
  ASSERT_TRUE(port.WaitUntil([&] { return port.Held() == kTotal - discarded; }))
      << "held " << port.Held() << " of the " << kTotal - discarded << " sent after the purge";
  app::Result read = port.app().Read(RX_RING_SIZE, kStreamBound);
  ASSERT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.data, StreamBytes(discarded, kTotal - discarded));
}

// The modem sends more than the ring holds while the application waits for SERIAL_EV_RXCHAR
// before each read (the usual pattern with ClearCommError). The pump pauses at 9216 bytes
// held; the read that empties the ring found it full when it arrived, so it is the draining
// that must resume the pump, or the event the application waits for never comes.
TEST_F(ReadTest, AReaderThatWaitsForRxCharIsNotLeftDeafByAPausedPump) {
  constexpr size_t kTotal = 20000;
  port.modem().PushReceived(StreamBytes(0, kTotal));
  ASSERT_TRUE(port.WaitUntil([&] { return port.Held() >= 9216; }));
  ASSERT_GT(port.modem().PendingToHost(), 0u) << "the modem has more to send";
  port.SetWaitMask(SERIAL_EV_RXCHAR);
  app::Pending wait = port.app().ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));

  const ULONG held = port.Held();
  app::Result read = port.app().Read(RX_RING_SIZE, kStreamBound);
  ASSERT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.data, StreamBytes(0, held));
  ASSERT_TRUE(wait.Wait(kStreamBound)) << "the pump stayed paused after the ring was drained";
  EXPECT_EQ(wait.Status(), STATUS_SUCCESS);

  std::vector<uint8_t> received = read.data;
  while (received.size() < kTotal) {
    app::Result more = port.app().Read(RX_RING_SIZE, kStreamBound);
    ASSERT_EQ(more.status, STATUS_SUCCESS);
    received.insert(received.end(), more.data.begin(), more.data.end());
  }
  EXPECT_EQ(received, StreamBytes(0, kTotal));
}

// ---- The read time-out ------------------------------------------------------------------

struct TimeoutCase {
  const char* name;
  ULONG constant;
  std::optional<std::chrono::milliseconds> after;  // nullopt: no time-out applies
  friend void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }
};

class ReadTimeout : public ReadTest, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeout, TheTotalConstantIsAppliedUnlessZero) {
  const TimeoutCase& c = GetParam();
  // The other two values never count.
  port.SetTimeouts(10, 10, c.constant);
  ASSERT_TRUE(port.ReadThreadWaiting());

  const ULONGLONG start = KeQueryInterruptTime();
  app::Pending read = port.app().ReadAsync(10);
  if (c.after) {
    ASSERT_TRUE(read.Wait(kStreamBound));
    const auto elapsed = Since(start);
    EXPECT_GE(elapsed, *c.after - 1ms);
    EXPECT_LT(elapsed, *c.after + 2s);
    EXPECT_EQ(read.Status(), STATUS_SUCCESS) << "a time-out is a success with no data";
    EXPECT_EQ(read.Information(), 0u);
    return;
  }
  // Well past any time-out the thread could apply, the read still waits; data ends it.
  EXPECT_FALSE(read.Wait(1500ms));
  port.Receive(StreamBytes(0, 4));
  ASSERT_TRUE(read.Wait(kStreamBound));
  EXPECT_EQ(read.Status(), STATUS_SUCCESS);
  EXPECT_EQ(read.Data(), StreamBytes(0, 4));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadTimeout,
                         testing::Values(TimeoutCase{"Constant1", 1, 1ms},
                                         TimeoutCase{"Constant200", 200, 200ms},
                                         TimeoutCase{"Constant499", 499, 499ms},
                                         TimeoutCase{"Constant500", 500, 500ms},
                                         // What a program asking for a one-second time-out sets.
                                         TimeoutCase{"Constant1000", 1000, 1000ms},
                                         TimeoutCase{"Constant0IsNotApplied", 0, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// The period runs from the read thread's last wake-up: a kick (here a second read) in the
// middle starts it again, so the first read completes a whole period after the kick.
TEST_F(ReadTest, EveryWakeUpStartsTheTimeOutPeriodAgain) {
  port.SetTimeouts(0, 0, 200);
  ASSERT_TRUE(port.ReadThreadWaiting());
  app::Pending first = port.app().ReadAsync(10);
  LARGE_INTEGER interval;
  interval.QuadPart = -100 * 10000LL;  // 100 ms into the period
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  ASSERT_FALSE(first.Done());
  const ULONGLONG kick = KeQueryInterruptTime();
  app::Pending second = port.app().ReadAsync(10);

  ASSERT_TRUE(first.Wait(kStreamBound));
  EXPECT_GE(Since(kick), 199ms);
  EXPECT_EQ(first.Information(), 0u);
  ASSERT_TRUE(second.Wait(kStreamBound));
  EXPECT_EQ(second.Status(), STATUS_SUCCESS);
  EXPECT_EQ(second.Information(), 0u);
}

// ---- One newly current read per wake-up --------------------------------------------------

TEST_F(ReadTest, TwoQueuedReadsAreServedOnSuccessiveWakeUps) {
  app::Pending first = port.app().ReadAsync(4);
  app::Pending second = port.app().ReadAsync(4);
  ASSERT_TRUE(port.ReadThreadWaiting());
  ASSERT_EQ(port.QueuedReads(), 1u);

  // One transfer of 10 bytes, one kick: the first read takes 4; the second is not made current
  // although 6 bytes wait in the ring.
  port.Receive(StreamBytes(0, 10));
  ASSERT_TRUE(first.Wait(kStreamBound));
  EXPECT_EQ(first.Data(), StreamBytes(0, 4));
  ASSERT_TRUE(port.ReadThreadWaiting());
  EXPECT_FALSE(second.Done());
  EXPECT_EQ(port.QueuedReads(), 1u);
  EXPECT_EQ(port.CurrentRead(), nullptr);
  EXPECT_EQ(port.Held(), 6u);

  // The next kick (a third read) serves the second from what was there; the third waits.
  app::Pending third = port.app().ReadAsync(4);
  ASSERT_TRUE(second.Wait(kStreamBound));
  EXPECT_EQ(second.Data(), StreamBytes(4, 4));
  ASSERT_TRUE(port.ReadThreadWaiting());
  EXPECT_FALSE(third.Done());
  EXPECT_EQ(port.Held(), 2u);
}

// ---- The return-at-once setting ---------------------------------------------------------

constexpr ULONG kMaxUlong = 0xFFFFFFFF;

class ReadAtOnce : public ReadTest, public testing::WithParamInterface<ServeCase> {};

// ReadIntervalTimeout MAXULONG with both totals 0: the read completes before the dispatch
// routine returns, with what the ring holds up to its length, possibly nothing.
TEST_P(ReadAtOnce, CompletesBeforeTheCallReturns) {
  const ServeCase& c = GetParam();
  port.SetTimeouts(kMaxUlong, 0, 0);
  port.FillTo(c.held);
  app::Pending read = port.app().ReadAsync(c.length);
  ASSERT_TRUE(read.Done()) << "the read waited";
  EXPECT_EQ(read.Status(), STATUS_SUCCESS);
  EXPECT_EQ(read.Information(), c.got);
  EXPECT_EQ(read.Data(), StreamBytes(0, c.got));
  EXPECT_EQ(port.Held(), c.held - c.got);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadAtOnce,
                         testing::Values(ServeCase{"NothingReceived", 0, 100, 0},
                                         ServeCase{"Read100With30Held", 30, 100, 30},
                                         ServeCase{"Read100With300Held", 300, 100, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read that waited under the previous setting is released when the application switches to
// return-at-once, and the reads behind it complete in their order.
TEST_F(ReadTest, SwitchingToReturnAtOnceReleasesTheWaitingReadsInOrder) {
  app::Pending waiting = port.app().ReadAsync(10);
  app::Pending behind = port.app().ReadAsync(10);
  ASSERT_TRUE(port.ReadThreadWaiting());
  port.SetTimeouts(kMaxUlong, 0, 0);
  ASSERT_TRUE(waiting.Wait(kStreamBound));
  ASSERT_TRUE(behind.Wait(kStreamBound));
  EXPECT_EQ(waiting.Information(), 0u);
  EXPECT_EQ(behind.Information(), 0u);
  port.FillTo(3);
  app::Pending next = port.app().ReadAsync(10);
  ASSERT_TRUE(next.Done());
  EXPECT_EQ(next.Data(), StreamBytes(0, 3));
}

// ---- Exactly one completion per read ----------------------------------------------------

class ReadRace : public testing::TestWithParam<BusMode> {};

// Reads are issued while the modem sends, a canceller cancels some of them, a short time-out
// ends others, and the application closes the port with reads still pending. Every read
// completes exactly once (the verifier stops on a second completion), and the bytes of the
// successful reads, taken in the order the reads were issued, are the modem's stream with
// nothing lost, doubled or reordered.
TEST_P(ReadRace, EveryReadCompletesOnceWhicheverComesFirst) {
  constexpr int kReads = 300;
  constexpr size_t kStream = 6000;
  StreamBed port(GetParam());
  port.SetTimeouts(0, 0, 3);

  std::vector<app::Pending> reads;
  reads.reserve(kReads);
  std::atomic<int> issued{0};
  auto sender = kernel::Kernel::Current().StartThread("sender", [&] {
    std::mt19937 random(7);
    for (size_t sent = 0; sent < kStream;) {
      size_t n = std::min<size_t>(kStream - sent, 1 + random() % 200);
      port.modem().PushReceived(StreamBytes(sent, n));
      sent += n;
      LARGE_INTEGER interval;
      interval.QuadPart = -(LONGLONG)(random() % 3) * 10000;
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
  });
  auto canceller = kernel::Kernel::Current().StartThread("canceller", [&] {
    std::mt19937 random(11);
    for (int done = 0; done < kReads / 3;) {
      int available = issued.load();
      if (available == 0) {
        LARGE_INTEGER zero{};
        KeDelayExecutionThread(KernelMode, FALSE, &zero);
        continue;
      }
      reads[random() % available].Cancel();
      done++;
      LARGE_INTEGER zero{};
      KeDelayExecutionThread(KernelMode, FALSE, &zero);
    }
  });
  std::mt19937 random(3);
  for (int i = 0; i < kReads; i++) {
    reads.push_back(port.app().ReadAsync(1 + random() % 64));
    issued.store(i + 1);
  }
  sender->Join();
  canceller->Join();
  // Every byte the modem sent reaches the driver before the port closes (a closed port
  // discards): it is in the ring or was copied into a read.
  ASSERT_TRUE(port.WaitUntil([&] {
    KIRQL irql = KfAcquireSpinLock(&port.ext()->PortLock);
    size_t accounted = port.ext()->PerfStats.ReceivedCount +
                       Ring_Count(port.ext()->RxHead, port.ext()->RxTail, RX_RING_SIZE);
    KfReleaseSpinLock(&port.ext()->PortLock, irql);
    return accounted == kStream;
  }));
  EXPECT_EQ(port.bed().Close(), STATUS_SUCCESS);
  const ULONG left = port.Held();

  std::vector<uint8_t> received;
  int succeeded = 0, cancelled = 0;
  for (const app::Pending& read : reads) {
    ASSERT_TRUE(read.Wait(kStreamBound)) << "a read never completed";
    if (read.Status() == STATUS_SUCCESS) {
      succeeded++;
      std::vector<uint8_t> data = read.Data();
      EXPECT_EQ(data.size(), read.Information());
      received.insert(received.end(), data.begin(), data.end());
    } else {
      EXPECT_EQ(read.Status(), STATUS_CANCELLED);
      EXPECT_EQ(read.Information(), 0u);
      cancelled++;
    }
  }
  EXPECT_EQ(received.size() + left, kStream);
  EXPECT_EQ(received, StreamBytes(0, received.size()));
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(cancelled, 0);
  EXPECT_TRUE(port.WaitUntil([&] { return port.Outstanding() == 1; }))
      << "a reference was lost or kept: " << port.Outstanding();
}

// The same reads against purges as well: a purger discards the ring and cancels the reads,
// the issuer cancels some itself, the time-out and data end the rest, and cleanup takes what
// is left. Each read completes once, with data and its count, or cancelled with nothing.
TEST_P(ReadRace, EveryReadCompletesOnceAgainstPurgesCancelsAndTimeOuts) {
  constexpr int kReads = 200;
  StreamBed port(GetParam());
  port.SetTimeouts(0, 0, 2);
  std::atomic<bool> stop{false};
  std::vector<app::Pending> reads;
  reads.reserve(kReads);
  std::atomic<int> issued{0};
  auto sender = kernel::Kernel::Current().StartThread("sender", [&] {
    for (size_t sent = 0; !stop.load(); sent += 16) {
      port.modem().PushReceived(StreamBytes(sent, 16));
      // Sparse enough that the read thread's 2 ms time-out fires between the bytes, at the
      // purger's period, so that time-outs and purges come due together.
      LARGE_INTEGER interval;
      interval.QuadPart = -50000;  // 5 ms
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
  });
  auto purger = kernel::Kernel::Current().StartThread("purger", [&] {
    while (!stop.load()) {
      ULONG mask = SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR;
      EXPECT_EQ(port.app().ControlIn(IOCTL_SERIAL_PURGE, mask).status, STATUS_SUCCESS);
      LARGE_INTEGER interval;
      interval.QuadPart = -20000;  // 2 ms
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
  });
  auto canceller = kernel::Kernel::Current().StartThread("canceller", [&] {
    std::mt19937 random(5);
    while (!stop.load()) {
      int available = issued.load();
      if (available != 0) reads[random() % available].Cancel();
      LARGE_INTEGER zero{};
      KeDelayExecutionThread(KernelMode, FALSE, &zero);
    }
  });
  std::mt19937 random(9);
  for (int i = 0; i < kReads; i++) {
    reads.push_back(port.app().ReadAsync(1 + random() % 32));
    issued.store(i + 1);
    // Now and then the application waits for its last read, so that reads also meet the
    // purges and the cancels while current, not only while queued.
    if (i % 8 == 7 && !reads.back().Wait(kStreamBound)) {
      ADD_FAILURE() << "read " << i << " never completed";
      break;
    }
  }
  stop.store(true);
  sender->Join();
  purger->Join();
  canceller->Join();
  EXPECT_EQ(port.bed().Close(), STATUS_SUCCESS);
  for (const app::Pending& read : reads) {
    ASSERT_TRUE(read.Wait(kStreamBound)) << "a read never completed";
    if (read.Status() == STATUS_SUCCESS) {
      EXPECT_EQ(read.Data().size(), read.Information());
    } else {
      EXPECT_EQ(read.Status(), STATUS_CANCELLED);
      EXPECT_EQ(read.Information(), 0u);
    }
  }
  EXPECT_TRUE(port.WaitUntil([&] { return port.Outstanding() == 1; }))
      << "a reference was lost or kept: " << port.Outstanding();
}

INSTANTIATE_TEST_SUITE_P(BusModes, ReadRace, testing::ValuesIn(kBusModes), testbed::BusModeName);

// ---- A read's time-out meeting another completion ---------------------------------------

// The read thread is held at the moment its wait for ReadKick times out, before it completes
// the current read, until the other party is ready; then both go at once, and which of them
// takes the read is the schedule's choice. Either way the read completes exactly once (the
// verifier stops on a second completion), with no bytes, and no reference is lost.
enum class Completer { Purge, Cleanup, Cancel };

struct MeetingCase {
  const char* name;
  Completer completer;
  friend void PrintTo(const MeetingCase& c, std::ostream* os) { *os << c.name; }
};

class ReadTimeoutMeets : public testing::TestWithParam<std::tuple<MeetingCase, BusMode>> {};

TEST_P(ReadTimeoutMeets, TheReadCompletesOnce) {
  const auto& [c, mode] = GetParam();
  StreamBed port(mode);
  kernel::Dispatcher& dispatcher = port.bed().kernel().dispatcher();
  kernel::Event timedOut(dispatcher, NotificationEvent);
  kernel::Event go(dispatcher, NotificationEvent);
  // Armed before the read exists; a time-out that finds no current read arms it again.
  std::function<void()> hold = [&] {
    if (port.CurrentRead() == nullptr) {
      dispatcher.OnNextTimeout(&port.ext()->ReadKick, hold);
      return;
    }
    timedOut.Set();
    go.Wait(kStreamBound);
  };
  dispatcher.OnNextTimeout(&port.ext()->ReadKick, hold);
  port.SetTimeouts(0, 0, 50);
  app::Pending read = port.app().ReadAsync(16);
  ASSERT_TRUE(timedOut.Wait(kStreamBound)) << "the read thread's wait never timed out";
  ASSERT_FALSE(read.Done()) << "held before the time-out completes the read";

  auto complete = [&, completer = c.completer] {
    switch (completer) {
      case Completer::Purge:
        EXPECT_EQ(port.app().ControlIn(IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_RXABORT}).status,
                  STATUS_SUCCESS);
        break;
      case Completer::Cleanup:
        EXPECT_EQ(port.bed().Close(), STATUS_SUCCESS);
        break;
      case Completer::Cancel:
        read.Cancel();
        break;
    }
  };
  if (c.completer == Completer::Cancel) {
    // The application cancels the current read at its time-out: the cancel comes first, so
    // the read ends cancelled, and the time-out released after it finds nothing to complete.
    complete();
    go.Set();
    ASSERT_TRUE(read.Wait(kStreamBound));
    EXPECT_EQ(read.Status(), STATUS_CANCELLED);
  } else {
    auto other = kernel::Kernel::Current().StartThread("completer", [&] {
      go.Wait(kStreamBound);
      complete();
    });
    go.Set();
    other->Join();
    ASSERT_TRUE(read.Wait(kStreamBound));
    EXPECT_TRUE(read.Status() == STATUS_SUCCESS || read.Status() == STATUS_CANCELLED)
        << "status 0x" << std::hex << read.Status();
  }
  EXPECT_EQ(read.Information(), 0u);
  EXPECT_TRUE(port.WaitUntil([&] { return port.Outstanding() == 1; }))
      << "a reference was lost or kept: " << port.Outstanding();
  // The gate's events live in this frame: the read thread must have left the hold (it waits
  // on ReadKick again, or the close stopped it) before they go. A loaded machine once ended
  // the test first, and the thread woke on a freed event (EVENT_NOT_INITIALIZED under ASan).
  if (c.completer != Completer::Cleanup) {
    EXPECT_TRUE(port.ReadThreadWaiting()) << "the read thread is still held";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTimeoutMeets,
    testing::Combine(testing::Values(MeetingCase{"Purge", Completer::Purge},
                                     MeetingCase{"Cleanup", Completer::Cleanup},
                                     MeetingCase{"Cancel", Completer::Cancel}),
                     testing::ValuesIn(kBusModes)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace korva::test
