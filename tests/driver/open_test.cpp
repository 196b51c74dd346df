// Open, close and cleanup through the application side: the first open and what it starts,
// the refused second open, new threads for every open, the order in which cleanup cancels
// what is pending, what close leaves behind, and opens that meet a failed thread creation or
// a failed allocation anywhere on their way. Under each of the bus's completion modes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/faults.h"
#include "kernel/iomgr.h"
#include "kernel/kernel.h"
#include "kernel/pool.h"
#include "kernel/thread.h"
#include "modem/descriptors.h"
#include "serial/serial.h"
#include "testbed/testbed.h"
#include "usb/bus.h"

namespace korva::test {
namespace {

using testbed::BusMode;
using testbed::kBusModes;

bool SameHandFlow(const SERIAL_HANDFLOW& a, const SERIAL_HANDFLOW& b) {
  return a.ControlHandShake == b.ControlHandShake && a.FlowReplace == b.FlowReplace &&
         a.XonLimit == b.XonLimit && a.XoffLimit == b.XoffLimit;
}
const SERIAL_HANDFLOW kOpenHandFlow = {9, 0x80, 10, 10};

// The two worker threads of one open, held beyond their handles.
struct Threads {
  std::shared_ptr<kernel::ModelThread> read;
  std::shared_ptr<kernel::ModelThread> write;
  bool Running() const { return read && write && !read->Exited() && !write->Exited(); }
  bool Exited() const {
    return read && write && read->WaitExited(testbed::kBound) && write->WaitExited(testbed::kBound);
  }
};

class OpenTest : public testing::TestWithParam<BusMode> {
 protected:
  testbed::TestBed& Build(testbed::Stage stage) {
    testbed::BedOptions options;
    options.stage = stage;
    options.bus.completion = GetParam().completion;
    options.bus.cancel = GetParam().cancel;
    bed_ = std::make_unique<testbed::TestBed>(options);
    EXPECT_NE(bed_->port(), nullptr);
    EXPECT_TRUE(Settled()) << "what the start (and open) sent was answered";
    return *bed_;
  }
  void TearDown() override {
    if (bed_) bed_->modem().Release(modem::kBulkOutEndpoint);
    bed_.reset();
  }

  PPORT_EXTENSION ext() const { return bed_->extension(); }
  LONG Outstanding() const { return ReadNoFence(&ext()->OutstandingIo); }
  bool Settled() {
    return testbed::Eventually([this] { return Outstanding() == 1; });
  }
  LONG OpenCount() {
    KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
    LONG count = ext()->OpenCount;
    KfReleaseSpinLock(&ext()->PortLock, irql);
    return count;
  }
  Threads CurrentThreads() const {
    return {kernel::ThreadOf(ext()->ReadThreadHandle), kernel::ThreadOf(ext()->WriteThreadHandle)};
  }
  // Neither thread runs and nothing of them is left to wait for or close.
  void ExpectNoThreads() {
    EXPECT_FALSE(ReadBooleanNoFence(&ext()->ReadThreadRun));
    EXPECT_FALSE(ReadBooleanNoFence(&ext()->WriteThreadRun));
    EXPECT_EQ(KeReadStateEvent(&ext()->ReadThreadExited), 1);
    EXPECT_EQ(KeReadStateEvent(&ext()->WriteThreadExited), 1);
    EXPECT_EQ(ext()->ReadThreadHandle, nullptr);
    EXPECT_EQ(ext()->WriteThreadHandle, nullptr);
  }
  std::vector<uint16_t> Lines() const { return bed_->modem().ControlLineHistory(); }
  // A queue's linked requests, counted under PortLock.
  size_t Linked(PLIST_ENTRY queue) {
    size_t n = 0;
    KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
    for (PLIST_ENTRY e = queue->Flink; e != queue; e = e->Flink) ++n;
    KfReleaseSpinLock(&ext()->PortLock, irql);
    return n;
  }
  bool IsCurrent(PIRP* slot) {
    KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
    bool current = *slot != nullptr;
    KfReleaseSpinLock(&ext()->PortLock, irql);
    return current;
  }

  std::unique_ptr<testbed::TestBed> bed_;
};

INSTANTIATE_TEST_SUITE_P(BusModes, OpenTest, testing::ValuesIn(kBusModes),
                         [](const auto& info) { return std::string(info.param.name); });

// The first open starts everything an open port needs; a second one is refused without
// disturbing it, yet raises DTR again and resets the handshake settings.
TEST_P(OpenTest, FirstOpenStartsThePortASecondIsRefused) {
  Build(testbed::Stage::Started);
  const size_t linesBefore = Lines().size();
  ASSERT_EQ(bed_->Open(), STATUS_SUCCESS);
  ASSERT_TRUE(Settled());

  EXPECT_EQ(OpenCount(), 1);
  EXPECT_EQ(ReadULongNoFence(&ext()->ModemStatus), 0x30u);
  EXPECT_TRUE(ReadBooleanNoFence(&ext()->ReadThreadRun));
  EXPECT_TRUE(ReadBooleanNoFence(&ext()->WriteThreadRun));
  Threads first = CurrentThreads();
  EXPECT_TRUE(first.Running());
  ASSERT_EQ(Lines().size(), linesBefore + 1) << "exactly one SET_CONTROL_LINE_STATE";
  EXPECT_EQ(Lines().back(), 1) << "DTR on";
  EXPECT_TRUE(SameHandFlow(ext()->HandFlow, kOpenHandFlow));

  // The opener changes its settings; a second opener is refused.
  ext()->HandFlow = {1, 0x40, 100, 200};
  app::Port second = app::Port::Open("COM5");
  EXPECT_EQ(second.OpenStatus(), STATUS_ACCESS_DENIED);
  EXPECT_FALSE(second.IsOpen());
  ASSERT_TRUE(Settled());

  EXPECT_EQ(OpenCount(), 1);
  EXPECT_EQ(ReadULongNoFence(&ext()->ModemStatus), 0x30u);
  Threads after = CurrentThreads();
  EXPECT_EQ(after.read, first.read) << "no new threads";
  EXPECT_EQ(after.write, first.write);
  EXPECT_TRUE(after.Running());
  ASSERT_EQ(Lines().size(), linesBefore + 2);
  EXPECT_EQ(Lines().back(), 1) << "DTR raised once more";
  EXPECT_TRUE(SameHandFlow(ext()->HandFlow, kOpenHandFlow)) << "handshake settings reset";

  // The first opener's port still carries data.
  app::Result written = bed_->app().Write("ping");
  EXPECT_EQ(written.status, STATUS_SUCCESS);
  EXPECT_TRUE(bed_->scripted().WaitSent(4, testbed::kBound));
}

// Every open after a close has threads of its own; close drops DTR, clears its bit, stops the
// threads and leaves the port with only its own reference once the request has completed.
TEST_P(OpenTest, CloseStopsWhatOpenStartedAndTheNextOpenStartsAnew) {
  Build(testbed::Stage::Opened);
  Threads first = CurrentThreads();
  ASSERT_TRUE(first.Running());
  KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
  ext()->ModemStatus |= SERIAL_DTR_STATE;  // as IOCTL_SERIAL_SET_DTR leaves it
  KfReleaseSpinLock(&ext()->PortLock, irql);

  ASSERT_EQ(bed_->Close(), STATUS_SUCCESS);
  EXPECT_TRUE(first.Exited());
  ExpectNoThreads();
  EXPECT_EQ(OpenCount(), 0);
  EXPECT_EQ(ReadULongNoFence(&ext()->ModemStatus) & SERIAL_DTR_STATE, 0u);
  EXPECT_TRUE(Settled()) << "the DTR drop completed and holds nothing";
  EXPECT_EQ(Lines().back(), 0) << "DTR dropped";

  ASSERT_EQ(bed_->Open(), STATUS_SUCCESS);
  Threads second = CurrentThreads();
  EXPECT_TRUE(second.Running());
  EXPECT_NE(second.read, first.read);
  EXPECT_NE(second.write, first.write);
  EXPECT_EQ(OpenCount(), 1);
  EXPECT_TRUE(Settled());
  EXPECT_EQ(Lines().back(), 1);
}

// The modem raises DCD: a SERIAL_STATE notification through the open port's notification pump
// completes the application's wait on SERIAL_EV_RLSD with that event, and the line shows in
// GET_MODEMSTATUS.
TEST_P(OpenTest, TheModemsCarrierCompletesAWaitOnRlsd) {
  Build(testbed::Stage::Opened);
  const ULONG mask = SERIAL_EV_RLSD;
  ASSERT_EQ(bed_->app().ControlIn(IOCTL_SERIAL_SET_WAIT_MASK, mask).status, STATUS_SUCCESS);
  app::Pending wait = bed_->app().ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
  ASSERT_EQ(wait.DispatchResult(), STATUS_PENDING);

  bed_->scripted().PushSerialState(0x0001);  // bRxCarrier
  ASSERT_TRUE(wait.Wait(testbed::kBound));
  EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
  ASSERT_EQ(wait.Data().size(), sizeof(ULONG));
  ULONG events = 0;
  std::memcpy(&events, wait.Data().data(), sizeof(events));
  EXPECT_EQ(events, 0x0020u);
  ULONG lines = 0;
  ASSERT_EQ(bed_->app().ControlOut(IOCTL_SERIAL_GET_MODEMSTATUS, &lines), STATUS_SUCCESS);
  EXPECT_EQ(lines & SERIAL_DCD_STATE, (ULONG)SERIAL_DCD_STATE);
}

// A close completes its request before it stops the notification pump, so a reopen can come
// while that stop is still cancelling: the reopened port must hear the modem's lines all the
// same, every time.
TEST_P(OpenTest, AReopenDuringThePreviousCloseStillHearsTheModemsLines) {
  Build(testbed::Stage::Opened);
  auto carrier = [this] { return (ReadULongNoFence(&ext()->ModemStatus) & SERIAL_DCD_STATE) != 0; };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_EQ(bed_->Close(), STATUS_SUCCESS);
    ASSERT_EQ(bed_->Open(), STATUS_SUCCESS);
    bed_->scripted().PushSerialState(0x0001);  // bRxCarrier: DCD on
    ASSERT_TRUE(testbed::Eventually(carrier)) << "the reopened port hears no notifications";
    bed_->scripted().PushSerialState(0x0000);
    ASSERT_TRUE(testbed::Eventually([&] { return !carrier(); }));
  }
}

// Cleanup cancels the reads newest first, then the current read, then the write, then the
// wait; all of them before the close goes out.
TEST_P(OpenTest, CleanupCancelsEveryPendingRequestInOrder) {
  Build(testbed::Stage::Opened);
  kernel::IoManager& io = bed_->kernel().io();
  kernel::FileHandle& file = bed_->app().file();
  std::atomic<int> next{0};
  struct Tracked {
    std::shared_ptr<kernel::IoRequest> request;
    std::shared_ptr<std::atomic<int>> order = std::make_shared<std::atomic<int>>(-1);
  };
  auto track = [&](std::shared_ptr<kernel::IoRequest> request) {
    Tracked t{std::move(request)};
    auto order = t.order;
    t.request->NotifyOnCompletion([order, &next] { order->store(next.fetch_add(1)); });
    return t;
  };

  Tracked read1 = track(io.Read(file, 16));
  ASSERT_TRUE(testbed::Eventually([&] { return IsCurrent(&ext()->CurrentReadIrp); }));
  Tracked read2 = track(io.Read(file, 16));
  Tracked read3 = track(io.Read(file, 16));
  ASSERT_TRUE(testbed::Eventually([&] { return Linked(&ext()->ReadQueue) == 2; }));

  // The modem takes nothing, so the first write's bytes stay in the ring and the next one
  // waits in the queue.
  bed_->modem().Hold(modem::kBulkOutEndpoint);
  ASSERT_EQ(bed_->app().Write(std::string(200, 'w')).status, STATUS_SUCCESS);
  Tracked write = track(io.Write(file, std::vector<uint8_t>(10, 'x')));
  ASSERT_TRUE(testbed::Eventually([&] { return Linked(&ext()->WriteQueue) == 1; }));

  ULONG mask = SERIAL_EV_RXCHAR;
  ASSERT_EQ(bed_->app().ControlIn(IOCTL_SERIAL_SET_WAIT_MASK, mask).status, STATUS_SUCCESS);
  Tracked wait = track(io.DeviceControl(file, IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG)));
  ASSERT_TRUE(testbed::Eventually([&] { return IsCurrent(&ext()->CurrentWaitIrp); }));
  ASSERT_EQ(next.load(), 0) << "nothing completed before the cleanup";

  ASSERT_EQ(bed_->Close(), STATUS_SUCCESS);
  const Tracked* expected[] = {&read3, &read2, &read1, &write, &wait};
  const char* names[] = {"newest queued read", "older queued read", "current read", "queued write",
                         "current wait"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(expected[i]->request->Done());
    EXPECT_EQ(expected[i]->request->Status(), STATUS_CANCELLED);
    EXPECT_EQ(expected[i]->order->load(), i);
  }
  bed_->modem().Release(modem::kBulkOutEndpoint);
  EXPECT_TRUE(Settled());
}

// A removed port refuses the open at once.
TEST_P(OpenTest, OpenOfARemovedPortIsRefused) {
  Build(testbed::Stage::Started);
  const size_t linesBefore = Lines().size();
  WriteBooleanNoFence(&ext()->Removed, TRUE);
  EXPECT_EQ(bed_->Open(), STATUS_DEVICE_REMOVED);
  WriteBooleanNoFence(&ext()->Removed, FALSE);
  EXPECT_EQ(OpenCount(), 0);
  ExpectNoThreads();
  EXPECT_EQ(Lines().size(), linesBefore);
  EXPECT_EQ(Outstanding(), 1);
}

// No thread for the open: the open fails with the creation's status, leaves no thread, flag,
// handle or pump behind and raises no DTR; the next open works.
TEST_P(OpenTest, FailedThreadCreationFailsTheOpenCleanly) {
  for (uint64_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth == 1 ? "read thread" : "write thread");
    Build(testbed::Stage::Started);
    const size_t linesBefore = Lines().size();
    kernel::FaultPlan plan;
    plan.target.kind = kernel::FaultKind::Thread;
    plan.nth = nth;
    bed_->kernel().faults().Arm(plan);
    EXPECT_EQ(bed_->Open(), STATUS_INSUFFICIENT_RESOURCES);
    bed_->kernel().faults().Disarm();
    EXPECT_EQ(bed_->kernel().faults().Failures(), 1u);

    EXPECT_EQ(OpenCount(), 0);
    ExpectNoThreads();
    EXPECT_EQ(ext()->NotifyIrp, nullptr) << "the notification pump stopped again";
    EXPECT_TRUE(Settled());
    EXPECT_EQ(Lines().size(), linesBefore) << "DTR stays dropped";

    ASSERT_EQ(bed_->Open(), STATUS_SUCCESS);
    EXPECT_TRUE(CurrentThreads().Running());
    EXPECT_EQ(bed_->Close(), STATUS_SUCCESS);
    bed_.reset();
  }
}

// The notification pump cannot get its IRP at the open: the open succeeds all the same, and the
// write thread's tick starts the pump once the IRP can be had, so the open port hears the modem
// without a reopen.
TEST_P(OpenTest, ANotificationPumpWithoutItsIrpAtTheOpenStartsAtTheNextTick) {
  Build(testbed::Stage::Started);
  kernel::FaultPlan plan;
  plan.target.kind = kernel::FaultKind::Irp;
  plan.nth = 1;  // the open's first IRP is the notification pump's
  bed_->kernel().faults().Arm(plan);
  ASSERT_EQ(bed_->Open(), STATUS_SUCCESS);
  bed_->kernel().faults().Disarm();
  EXPECT_EQ(bed_->kernel().faults().Failures(), 1u);
  bed_->scripted().PushSerialState(0x0001);  // bRxCarrier: DCD on
  EXPECT_TRUE(testbed::Eventually([&] {
    return (ReadULongNoFence(&ext()->ModemStatus) & SERIAL_DCD_STATE) != 0;
  })) << "the open port never heard the modem";
}

// Every pool and IRP allocation of the driver between the open and the end of the close fails
// in turn (the notification pump's, the control-line requests'): the open still succeeds,
// nothing hangs and nothing leaks; the verifier checks the rest at the removal.
TEST_P(OpenTest, AnyFailedAllocationOfOpenAndCloseLeavesNothing) {
  for (kernel::FaultKind kind : {kernel::FaultKind::Pool, kernel::FaultKind::Irp}) {
    kernel::FaultPlan counting;
    counting.target.kind = kind;
    counting.target.tag = kind == kernel::FaultKind::Pool ? KORVA_POOL_TAG : 0;
    // A first run with nothing failed counts the allocations.
    Build(testbed::Stage::Started);
    bed_->kernel().faults().Arm(counting);
    ASSERT_EQ(bed_->Open(), STATUS_SUCCESS);
    ASSERT_EQ(bed_->Close(), STATUS_SUCCESS);
    ASSERT_TRUE(Settled());
    const uint64_t calls = bed_->kernel().faults().Count();
    bed_->kernel().faults().Disarm();
    bed_.reset();
    ASSERT_GT(calls, 0u);

    for (uint64_t nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE(std::string(kind == kernel::FaultKind::Pool ? "pool" : "IRP") + " allocation " +
                   std::to_string(nth));
      Build(testbed::Stage::Started);
      const uint64_t poolBefore = bed_->kernel().pool().Stats(KORVA_POOL_TAG).liveBlocks;
      kernel::FaultPlan plan = counting;
      plan.nth = nth;
      bed_->kernel().faults().Arm(plan);
      EXPECT_EQ(bed_->Open(), STATUS_SUCCESS);
      EXPECT_TRUE(CurrentThreads().Running());
      EXPECT_EQ(bed_->Close(), STATUS_SUCCESS);
      bed_->kernel().faults().Disarm();
      EXPECT_TRUE(Settled());
      EXPECT_EQ(OpenCount(), 0);
      ExpectNoThreads();
      EXPECT_EQ(bed_->kernel().pool().Stats(KORVA_POOL_TAG).liveBlocks, poolBefore);
      bed_.reset();
    }
  }
}

}  // namespace
}  // namespace korva::test
