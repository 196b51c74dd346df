// The transmit path: writes of every size class against the 5119 bytes the ring takes (status,
// Information, TransmittedCount and what the modem received), a second write started by the
// write thread's tick or at once by a third write once the ring is empty, a queued write
// cancelled while the rest keep their order, and every write completed exactly once, under
// each of the bus's completion modes.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "direct_request.h"
#include "stream_bed.h"

namespace korva::test {
namespace {

constexpr uint8_t kOut = modem::kBulkOutEndpoint;

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// ---- Sizes ------------------------------------------------------------------------------

struct SizeCase {
  const char* name;
  ULONG length;
  NTSTATUS status;
  ULONG taken;
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class WriteSize : public testing::TestWithParam<std::tuple<SizeCase, BusMode>> {};

TEST_P(WriteSize, CompletesOnceItsBytesAreInTheRingAndTheModemGetsThem) {
  const auto& [c, mode] = GetParam();
  StreamBed port(mode);
  const ULONG transmittedBefore = port.Stats().TransmittedCount;

  // Completed by its own call, or by the write thread's tick if that moved it first.
  app::Pending write = port.app().WriteAsync(StreamBytes(0, c.length));
  ASSERT_TRUE(write.Wait(kStreamBound));
  EXPECT_EQ(write.Status(), c.status);
  EXPECT_EQ(write.Information(), c.taken);
  EXPECT_EQ(port.Stats().TransmittedCount - transmittedBefore, c.taken);

  // A marker behind it shows that nothing beyond the bytes taken went out.
  app::Pending marker = port.app().WriteAsync(std::vector<uint8_t>{0xEE});
  ASSERT_TRUE(marker.Wait(kStreamBound));
  EXPECT_EQ(marker.Status(), STATUS_SUCCESS);
  ASSERT_TRUE(port.modem().WaitSent(c.taken + 1, kStreamBound));
  EXPECT_EQ(port.modem().Sent(), Concat({StreamBytes(0, c.taken), {0xEE}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteSize,
    testing::Combine(testing::Values(SizeCase{"Empty", 0, STATUS_SUCCESS, 0},
                                     SizeCase{"Hundred", 100, STATUS_SUCCESS, 100},
                                     SizeCase{"WhatTheRingHolds", 5119, STATUS_SUCCESS, 5119},
                                     SizeCase{"TheRingsSize", 5120, STATUS_UNSUCCESSFUL, 5119},
                                     SizeCase{"Longer", 6000, STATUS_UNSUCCESSFUL, 5119}),
                     testing::ValuesIn(kBusModes)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// ---- Writes behind writes ---------------------------------------------------------------

class WriteTest : public testing::Test {
 protected:
  // The write thread's stop, as close performs it; the port then has no tick.
  void StopWriteThread() {
    PPORT_EXTENSION ext = port.ext();
    WriteBooleanNoFence(&ext->WriteThreadRun, FALSE);
    KeSetEvent(&ext->WriteKick, IO_NO_INCREMENT, FALSE);
    ASSERT_EQ(KeWaitForSingleObject(&ext->WriteThreadExited, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
  }
  // True once the transmit ring is empty and the bulk-out pump has released itself.
  bool TransmitIdle() {
    return port.WaitUntil([&] {
      KIRQL irql = KfAcquireSpinLock(&port.ext()->PortLock);
      bool idle = port.ext()->BulkOutIrp == nullptr &&
                  Ring_Count(port.ext()->TxHead, port.ext()->TxTail, TX_RING_SIZE) == 0;
      KfReleaseSpinLock(&port.ext()->PortLock, irql);
      return idle;
    });
  }

  StreamBed port;
};

// The second write waits while the ring holds the first; once the pump has emptied it, the
// write thread's next tick (every 10 ms) starts it, with no further request needed.
TEST_F(WriteTest, TheSecondWriteStartsAtTheTickAfterTheRingEmpties) {
  port.modem().Hold(kOut);
  app::Pending first = port.app().WriteAsync(StreamBytes(0, 3000));
  ASSERT_TRUE(first.Wait(kStreamBound));
  app::Pending second = port.app().WriteAsync(StreamBytes(3000, 100));
  EXPECT_FALSE(second.Wait(50ms)) << "started onto a ring that was not empty";
  EXPECT_EQ(port.QueuedWrites(), 1u);

  port.modem().Release(kOut);
  ASSERT_TRUE(port.modem().WaitSent(3000, kStreamBound));
  const ULONGLONG sent = KeQueryInterruptTime();
  ASSERT_TRUE(second.Wait(kStreamBound));
  EXPECT_LT(Since(sent), 10ms + 2s);
  EXPECT_EQ(second.Status(), STATUS_SUCCESS);
  EXPECT_EQ(second.Information(), 100u);
  ASSERT_TRUE(port.modem().WaitSent(3100, kStreamBound));
  EXPECT_EQ(port.modem().Sent(), StreamBytes(0, 3100));
}

// Without the tick (the write thread stopped), the second write stays queued after the ring
// has emptied until a third write arrives: that one's call moves the second, oldest first, and
// itself waits behind it. The cleanup of the close cancels it.
TEST_F(WriteTest, AThirdWriteStartsTheSecondAtOnceOnceTheRingIsEmpty) {
  StopWriteThread();
  port.modem().Hold(kOut);
  app::Pending first = port.app().WriteAsync(StreamBytes(0, 1000));
  ASSERT_TRUE(first.Done());
  app::Pending second = port.app().WriteAsync(StreamBytes(1000, 200));
  port.modem().Release(kOut);
  ASSERT_TRUE(port.modem().WaitSent(1000, kStreamBound));
  ASSERT_TRUE(TransmitIdle());
  EXPECT_FALSE(second.Wait(50ms)) << "nothing but a request or the tick starts a write";

  app::Pending third = port.app().WriteAsync(StreamBytes(1200, 300));
  EXPECT_TRUE(second.Done()) << "the third write's call did not start the second";
  EXPECT_EQ(second.Status(), STATUS_SUCCESS);
  EXPECT_FALSE(third.Done());
  ASSERT_TRUE(port.modem().WaitSent(1200, kStreamBound));

  EXPECT_EQ(port.bed().Close(), STATUS_SUCCESS);
  ASSERT_TRUE(third.Wait(kStreamBound));
  EXPECT_EQ(third.Status(), STATUS_CANCELLED);
  EXPECT_EQ(third.Information(), 0u);
  EXPECT_EQ(port.modem().Sent(), StreamBytes(0, 1200));
}

TEST_F(WriteTest, CancellingAQueuedWriteLeavesTheOthersInOrder) {
  port.modem().Hold(kOut);
  app::Pending a = port.app().WriteAsync(StreamBytes(0, 500));
  ASSERT_TRUE(a.Wait(kStreamBound));
  app::Pending b = port.app().WriteAsync(StreamBytes(500, 500));
  app::Pending c = port.app().WriteAsync(StreamBytes(1000, 500));
  app::Pending d = port.app().WriteAsync(StreamBytes(1500, 500));
  EXPECT_EQ(port.QueuedWrites(), 3u);

  c.Cancel();
  ASSERT_TRUE(c.Wait(kStreamBound));
  EXPECT_EQ(c.Status(), STATUS_CANCELLED);
  EXPECT_EQ(c.Information(), 0u);
  EXPECT_EQ(port.QueuedWrites(), 2u);

  port.modem().Release(kOut);
  ASSERT_TRUE(d.Wait(kStreamBound));
  EXPECT_TRUE(b.Done()) << "d went before b";
  EXPECT_EQ(b.Status(), STATUS_SUCCESS);
  EXPECT_EQ(d.Status(), STATUS_SUCCESS);
  ASSERT_TRUE(port.modem().WaitSent(1500, kStreamBound));
  EXPECT_EQ(port.modem().Sent(),
            Concat({StreamBytes(0, 500), StreamBytes(500, 500), StreamBytes(1500, 500)}));
}

// ---- Exactly one completion per write ---------------------------------------------------

class WriteRace : public testing::TestWithParam<BusMode> {};

// Writes are issued back to back while a canceller cancels some of them, the modem takes
// nothing at first and then everything, and the application closes the port with writes still
// queued. Every write completes exactly once, and the modem
// receives exactly the bytes of the successful writes, in the order they were issued.
TEST_P(WriteRace, EveryWriteCompletesOnceAndTheModemGetsTheSuccessfulOnesInOrder) {
  constexpr int kWrites = 120;
  StreamBed port(GetParam());
  // Held at first, so that writes queue up behind the first whatever the bus's speed.
  port.modem().Hold(kOut);
  std::vector<app::Pending> writes;
  writes.reserve(kWrites);
  std::atomic<int> issued{0};
  auto canceller = kernel::Kernel::Current().StartThread("canceller", [&] {
    std::mt19937 random(5);
    for (int done = 0; done < kWrites / 3;) {
      LARGE_INTEGER zero{};
      KeDelayExecutionThread(KernelMode, FALSE, &zero);
      int available = issued.load();
      if (available == 0) continue;
      writes[random() % available].Cancel();
      done++;
    }
  });
  std::mt19937 random(9);
  size_t offset = 0;
  std::vector<std::pair<size_t, size_t>> spans;
  for (int i = 0; i < kWrites; i++) {
    size_t n = 1 + random() % 300;
    writes.push_back(port.app().WriteAsync(StreamBytes(offset, n)));
    spans.emplace_back(offset, n);
    offset += n;
    issued.store(i + 1);
    if (i == kWrites / 2) port.modem().Release(kOut);
  }
  canceller->Join();
  EXPECT_EQ(port.bed().Close(), STATUS_SUCCESS);

  std::vector<uint8_t> expected;
  int cancelled = 0;
  for (int i = 0; i < kWrites; i++) {
    ASSERT_TRUE(writes[i].Wait(kStreamBound)) << "a write never completed";
    if (writes[i].Status() == STATUS_SUCCESS) {
      EXPECT_EQ(writes[i].Information(), spans[i].second);
      std::vector<uint8_t> part = StreamBytes(spans[i].first, spans[i].second);
      expected.insert(expected.end(), part.begin(), part.end());
    } else {
      EXPECT_EQ(writes[i].Status(), STATUS_CANCELLED);
      EXPECT_EQ(writes[i].Information(), 0u);
      cancelled++;
    }
  }
  // The pump finishes the ring after the close.
  ASSERT_TRUE(port.modem().WaitSent(expected.size(), kStreamBound));
  EXPECT_EQ(port.modem().Sent(), expected);
  EXPECT_GT(cancelled, 0);
  EXPECT_TRUE(port.WaitUntil([&] { return port.Outstanding() == 1; }))
      << "a reference was lost or kept: " << port.Outstanding();
}

INSTANTIATE_TEST_SUITE_P(BusModes, WriteRace, testing::ValuesIn(kBusModes), testbed::BusModeName);

// ---- Requests their issuer cancelled before they reached the driver ----------------------

// The Cancel flag is set when IRP_MJ_READ or IRP_MJ_WRITE arrives and no cancel routine was
// there for IoCancelIrp to call: only the driver can complete the request. It completes it at
// once, exactly once, cancelled with no bytes; a write leaves nothing in the transmit ring and
// nothing reaches the modem; the references come back, so the removal at the end finishes.
struct IssuerCancelledCase {
  const char* name;
  UCHAR major;
  friend void PrintTo(const IssuerCancelledCase& c, std::ostream* os) { *os << c.name; }
};

class IssuerCancelled : public testing::TestWithParam<std::tuple<IssuerCancelledCase, BusMode>> {};

TEST_P(IssuerCancelled, CompletesOnceCancelledAndLeavesNothingBehind) {
  const auto& [c, mode] = GetParam();
  StreamBed port(mode);
  ASSERT_TRUE(port.WaitUntil([&] { return port.Outstanding() == 1; }));
  {
    DirectRequest request(port.port(), c.major, 0, 100);
    EXPECT_FALSE(request.Cancel()) << "no cancel routine to call yet";
    EXPECT_EQ(request.Send(), STATUS_CANCELLED);
    EXPECT_TRUE(request.Done()) << "completed before the dispatch routine returned";
    EXPECT_EQ(request.Completions(), 1);
    EXPECT_EQ(request.Status(), STATUS_CANCELLED);
    EXPECT_EQ(request.Information(), 0u);
    EXPECT_EQ(port.TxHeld(), 0u) << "a cancelled write put bytes in the transmit ring";
    EXPECT_EQ(port.QueuedReads() + port.QueuedWrites(), 0u);
    EXPECT_EQ(port.CurrentRead(), nullptr);
    EXPECT_EQ(port.Outstanding(), 1) << "a reference was lost or kept";

    // The port goes on: what an application writes next is all that reaches the modem, and
    // the cancelled request has still completed only once.
    app::Pending marker = port.app().WriteAsync(std::vector<uint8_t>{0xEE});
    ASSERT_TRUE(marker.Wait(kStreamBound));
    EXPECT_EQ(marker.Status(), STATUS_SUCCESS);
    ASSERT_TRUE(port.modem().WaitSent(1, kStreamBound));
    EXPECT_EQ(port.modem().Sent(), std::vector<uint8_t>{0xEE});
    EXPECT_EQ(request.Completions(), 1);
  }
  EXPECT_TRUE(port.WaitUntil([&] { return port.Outstanding() == 1; }))
      << "a reference was lost or kept: " << port.Outstanding();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IssuerCancelled,
    testing::Combine(testing::Values(IssuerCancelledCase{"Read", IRP_MJ_READ},
                                     IssuerCancelledCase{"Write", IRP_MJ_WRITE}),
                     testing::ValuesIn(kBusModes)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace korva::test
