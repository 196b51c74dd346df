// The pending-request queue and its cancellation protocol, driven through the wait-on-mask
// queue (the same mechanism serves reads and writes): cancelling queued and current requests,
// a cancellation racing the dequeue step, a request cancelled before it is queued, and
// cancelling a whole queue, alone and against its issuers' cancellations.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "port_requests.h"

namespace korva::test {
namespace {

class QueueTest : public PortTest {
 protected:
  void SetUp() override { UseMask(SERIAL_EV_RLSD); }

  // A carrier change, as the notification pump reports it: completes the current wait.
  void CarrierToggles() {
    carrier_ = !carrier_;
    bed.Notify(SerialState(carrier_ ? 0x0003 : 0x0002));
  }

  void ExpectCancelledOnce(const ControlRequest& request) {
    EXPECT_EQ(request.Completions(), 1);
    EXPECT_EQ(request.Status(), STATUS_CANCELLED);
    EXPECT_EQ(request.Information(), 0u);
    EXPECT_EQ(request.SpinLocksHeldAtCompletion(), 0u);
  }

 private:
  bool carrier_ = false;
};

TEST_F(QueueTest, CancellingAQueuedRequestLeavesTheOthersInOrder) {
  bed.AsIfOpened();
  const LONG base = bed.Outstanding();
  ControlRequest& w0 = PendingWait();
  ControlRequest& w1 = PendingWait();
  ControlRequest& w2 = PendingWait();
  ControlRequest& w3 = PendingWait();
  EXPECT_EQ(bed.Outstanding(), base + 4);

  w2.Cancel();
  ASSERT_TRUE(w2.Wait(kGenerous));
  ExpectCancelledOnce(w2);
  EXPECT_EQ(bed.Outstanding(), base + 3);
  EXPECT_EQ(bed.Queued(&bed.ext()->WaitQueue), (std::vector<PIRP>{w1.irp(), w3.irp()}));

  // The rest are served oldest first, one per event.
  for (ControlRequest* next : {&w0, &w1, &w3}) {
    CarrierToggles();
    ASSERT_TRUE(next->Wait(kGenerous));
    EXPECT_EQ(next->Status(), STATUS_SUCCESS);
  }
  EXPECT_LT(w2.Order(), w0.Order());
  EXPECT_LT(w0.Order(), w1.Order());
  EXPECT_LT(w1.Order(), w3.Order());
  EXPECT_EQ(bed.Outstanding(), base);
}

// A current request may wait without bound, so its issuer can cancel it too; the event that
// comes afterwards completes nothing twice.
TEST_F(QueueTest, CancellingTheCurrentRequestCompletesItOnce) {
  bed.AsIfOpened();
  const LONG base = bed.Outstanding();
  ControlRequest& current = PendingWait();
  current.Cancel();
  ASSERT_TRUE(current.Wait(kGenerous));
  ExpectCancelledOnce(current);
  EXPECT_EQ(bed.CurrentWait(), nullptr);
  EXPECT_EQ(bed.Outstanding(), base);

  CarrierToggles();
  EXPECT_EQ(current.Completions(), 1);
}

// The issuer cancels the request before it reaches the driver: IoCancelIrp finds no cancel
// routine to call, so only the driver can complete it.
TEST_F(QueueTest, ARequestCancelledBeforeItIsQueuedCompletesOnceAtOnce) {
  ControlRequest& current = PendingWait();
  const LONG base = bed.Outstanding();
  ControlRequest& late = WaitOnMask();
  late.Cancel();
  EXPECT_EQ(late.Call(), STATUS_CANCELLED);
  ExpectCancelledOnce(late);
  EXPECT_TRUE(bed.Queued(&bed.ext()->WaitQueue).empty());
  EXPECT_EQ(bed.CurrentWait(), current.irp());
  EXPECT_EQ(bed.Outstanding(), base);
}

// The cancel routine is running (it has given up the cancel spin lock and waits for PortLock)
// while the dequeue step takes the request off the list: the dequeuer marks it and lets it go,
// and the cancel routine completes it without unlinking it a second time, even though the
// list has changed meanwhile (the next request was taken by a later dequeue).
TEST_F(QueueTest, ACancelCaughtByTheDequeueStepCompletesOnceThroughItsCancelRoutine) {
  ControlRequest& superseded = PendingWait();
  ControlRequest& first = PendingWait();
  ControlRequest& second = PendingWait();
  UseMask(0);  // empties the current slot and leaves both queued
  ASSERT_TRUE(superseded.Done());
  PPORT_EXTENSION ext = bed.ext();

  KIRQL irql = KfAcquireSpinLock(&ext->PortLock);
  auto canceller = TestThread("canceller", [&] { first.Cancel(); });
  // Wait, inside PortLock as a dequeuer would be, until the cancellation has begun.
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  bool begun = false;
  while (!begun && std::chrono::steady_clock::now() < deadline) {
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    begun = first.irp()->Cancel && first.irp()->CancelRoutine == nullptr;
    IoReleaseCancelSpinLock(cancelIrql);  // also where another thread may run
  }
  PIRP taken = nullptr, next = nullptr;
  if (begun) {
    Queue_MoveUp(ext, &ext->WaitQueue, &ext->CurrentWaitIrp);
    taken = ext->CurrentWaitIrp;
    Queue_MoveUp(ext, &ext->WaitQueue, &ext->CurrentWaitIrp);
    next = ext->CurrentWaitIrp;
  }
  KfReleaseSpinLock(&ext->PortLock, irql);
  canceller->Join();
  ASSERT_TRUE(begun) << "IoCancelIrp never began";

  EXPECT_EQ(taken, nullptr) << "a cancelled request must not be served";
  EXPECT_EQ(next, second.irp()) << "one request per dequeue";
  ASSERT_TRUE(first.Wait(kGenerous));
  ExpectCancelledOnce(first);
  EXPECT_TRUE(bed.Queued(&ext->WaitQueue).empty()) << "the list was unlinked twice";
  EXPECT_EQ(bed.CurrentWait(), second.irp());
  EXPECT_FALSE(second.Done());
}

// Free-running: the issuer's cancel and the serving side's dequeue (a new wait mask hands the
// first queued wait over) run at the same time, over and over. Whichever wins, each request
// completes exactly once and the queue and its slot stay consistent.
TEST_F(QueueTest, ACancelRacingTheDequeueStepEndsInExactlyOneCompletion) {
  constexpr int kRounds = 300;
  PPORT_EXTENSION ext = bed.ext();
  int cancelledInQueue = 0, madeCurrent = 0;
  for (int round = 0; round < kRounds; round++) {
    const LONG base = bed.Outstanding();
    ControlRequest current(bed.port(), IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
    ControlRequest queued(bed.port(), IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
    ControlRequest newMask(bed.port(), IOCTL_SERIAL_SET_WAIT_MASK,
                           ControlRequest::Word(SERIAL_EV_RLSD), 0);
    ASSERT_EQ(current.Send(), STATUS_PENDING);
    ASSERT_EQ(queued.Send(), STATUS_PENDING);

    StartGate gate;
    auto canceller = TestThread("canceller", [&] {
      gate.Wait();
      queued.Cancel();
    });
    auto server = TestThread("server", [&] {
      gate.Wait();
      newMask.Send();
    });
    gate.Open();
    canceller->Join();
    server->Join();

    ASSERT_TRUE(current.Wait(kGenerous));
    EXPECT_EQ(current.Status(), STATUS_SUCCESS);
    EXPECT_EQ(current.Word0(), 0u);
    ASSERT_TRUE(newMask.Wait(kGenerous));
    if (queued.Done()) {
      cancelledInQueue++;
      ExpectCancelledOnce(queued);
      EXPECT_EQ(bed.CurrentWait(), nullptr);
    } else {
      madeCurrent++;
      EXPECT_EQ(bed.CurrentWait(), queued.irp());
      Queue_CancelAll(bed.port(), &ext->WaitQueue, &ext->CurrentWaitIrp);
      ASSERT_TRUE(queued.Wait(kGenerous));
      EXPECT_EQ(queued.Completions(), 1);
      EXPECT_EQ(queued.Status(), STATUS_CANCELLED);
    }
    EXPECT_TRUE(IsListEmpty(&ext->WaitQueue));
    EXPECT_EQ(bed.Outstanding(), base);
    if (HasFailure()) break;
  }
  RecordProperty("cancelled_in_queue", cancelledInQueue);
  RecordProperty("made_current", madeCurrent);
  EXPECT_EQ(cancelledInQueue + madeCurrent, kRounds);
}

TEST_F(QueueTest, CancelAllCompletesQueuedNewestFirstThenTheCurrent) {
  const LONG base = bed.Outstanding();
  ControlRequest& d = PendingWait();
  ControlRequest& a = PendingWait();
  ControlRequest& b = PendingWait();
  ControlRequest& c = PendingWait();
  ASSERT_EQ(bed.Outstanding(), base + 4);

  PPORT_EXTENSION ext = bed.ext();
  Queue_CancelAll(bed.port(), &ext->WaitQueue, &ext->CurrentWaitIrp);

  const ControlRequest* expected[] = {&c, &b, &a, &d};
  for (int i = 0; i < 4; i++) {
    const ControlRequest& r = *expected[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.Completions(), 1);
    EXPECT_EQ(r.Status(), STATUS_CANCELLED);
    EXPECT_EQ(r.Order(), log.next.load() - 4 + i);
    // Each completion has dropped exactly its own reference.
    EXPECT_EQ(r.OutstandingAtCompletion(), base + 3 - i);
    EXPECT_EQ(r.SpinLocksHeldAtCompletion(), 0u);
    EXPECT_EQ(r.Information(), 0u);
  }
  EXPECT_TRUE(IsListEmpty(&ext->WaitQueue));
  EXPECT_EQ(ext->CurrentWaitIrp, nullptr);
  EXPECT_EQ(bed.Outstanding(), base);
}

TEST_F(QueueTest, CancelAllOnAnEmptyQueueCompletesNothingAndLeavesItUsable) {
  PPORT_EXTENSION ext = bed.ext();
  const LONG base = bed.Outstanding();
  const int completionsBefore = log.next.load();
  Queue_CancelAll(bed.port(), &ext->WaitQueue, &ext->CurrentWaitIrp);
  EXPECT_EQ(log.next.load(), completionsBefore);
  EXPECT_EQ(bed.Outstanding(), base);

  bed.AsIfOpened();
  ControlRequest& current = PendingWait();
  ControlRequest& queued = PendingWait();
  EXPECT_EQ(bed.Queued(&ext->WaitQueue), (std::vector<PIRP>{queued.irp()}));
  CarrierToggles();
  ASSERT_TRUE(current.Wait(kGenerous));
  EXPECT_EQ(current.Status(), STATUS_SUCCESS);
}

TEST_F(QueueTest, CancelAllLeavesTheCurrentWriteToItsWriter) {
  PPORT_EXTENSION ext = bed.ext();
  PIRP write = IoAllocateIrp(bed.port()->StackSize, FALSE);
  KIRQL irql = KfAcquireSpinLock(&ext->PortLock);
  ext->CurrentWriteIrp = write;
  KfReleaseSpinLock(&ext->PortLock, irql);

  Queue_CancelAll(bed.port(), &ext->WriteQueue, &ext->CurrentWriteIrp);

  irql = KfAcquireSpinLock(&ext->PortLock);
  EXPECT_EQ(ext->CurrentWriteIrp, write);
  ext->CurrentWriteIrp = nullptr;
  KfReleaseSpinLock(&ext->PortLock, irql);
  IoFreeIrp(write);
}

// Free-running: cleanup cancels the whole queue while the issuers cancel their own requests
// in a random order. Every request completes exactly once, with STATUS_CANCELLED.
TEST_F(QueueTest, CancelAllRacingIssuersCancelsEachRequestOnce) {
  constexpr int kRounds = 100;
  constexpr int kQueued = 6;
  PPORT_EXTENSION ext = bed.ext();
  std::mt19937 random(7);
  for (int round = 0; round < kRounds; round++) {
    const LONG base = bed.Outstanding();
    std::vector<std::unique_ptr<ControlRequest>> waits;
    for (int i = 0; i < kQueued + 1; i++) {
      waits.push_back(std::make_unique<ControlRequest>(bed.port(), IOCTL_SERIAL_WAIT_ON_MASK,
                                                       std::vector<uint8_t>{}, sizeof(ULONG)));
      ASSERT_EQ(waits.back()->Send(), STATUS_PENDING);
    }
    std::vector<ControlRequest*> cancelOrder;
    for (int i = 1; i <= kQueued; i++) cancelOrder.push_back(waits[i].get());
    std::shuffle(cancelOrder.begin(), cancelOrder.end(), random);

    StartGate gate;
    auto issuer = TestThread("issuer", [&] {
      gate.Wait();
      for (ControlRequest* r : cancelOrder) r->Cancel();
    });
    auto cleanup = TestThread("cleanup", [&] {
      gate.Wait();
      Queue_CancelAll(bed.port(), &ext->WaitQueue, &ext->CurrentWaitIrp);
    });
    gate.Open();
    issuer->Join();
    cleanup->Join();

    for (auto& w : waits) {
      ASSERT_TRUE(w->Wait(kGenerous));
      EXPECT_EQ(w->Completions(), 1);
      EXPECT_EQ(w->Status(), STATUS_CANCELLED);
    }
    EXPECT_TRUE(IsListEmpty(&ext->WaitQueue));
    EXPECT_EQ(bed.Outstanding(), base);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace korva::test
