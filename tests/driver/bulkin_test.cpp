// The bulk-in receive pump on the real bus, under each bus completion mode: flow control at
// the edges of its window, the resume, data discarded while closed, the reset after a stall
// and the table of transfer errors, the stop of a pending and of a paused pump, refused
// submissions, the start racing itself, and allocation failures.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "port_requests.h"
#include "pump_bed.h"

namespace korva::test {
namespace {

using BulkInTest = PumpTest;

// The pump is paused: resources held, no transfer out.
bool Paused(PumpBed& b) {
  return b.Locked([](PPORT_EXTENSION p) {
    return p->BulkInIrp != nullptr && !p->BulkInActive && !p->BulkInPump.Out;
  });
}
// The pump has a transfer out.
bool Pending(PumpBed& b) {
  return b.Locked([](PPORT_EXTENSION p) {
    return p->BulkInIrp != nullptr && p->BulkInActive && p->BulkInPump.Out;
  });
}

TEST_P(BulkInTest, DataReachesTheRingInOrderWhileOpen) {
  PumpBed& b = bed();
  b.SetOpen(true);
  ASSERT_EQ(BulkIn_Start(b.port()), STATUS_SUCCESS);
  std::vector<UCHAR> data = Pattern(4000);
  b.modem().PushReceived(data);
  ASSERT_TRUE(PumpBed::Until([&] { return b.RxCount() == data.size(); }));
  EXPECT_EQ(b.RxBytes(), data);
  ASSERT_TRUE(PumpBed::Until([&] { return Pending(b); }));
  // One 64-byte transfer at a time, one IRP for the whole run.
  for (ULONG length : b.tap().Transfers(b.BulkInPipe())) EXPECT_EQ(length, 64u);
}

TEST_P(BulkInTest, ClosedPortDiscardsDataWithThePumpRunning) {
  PumpBed& b = bed();
  ASSERT_EQ(BulkIn_Start(b.port()), STATUS_SUCCESS);
  b.modem().PushReceived(Pattern(200));
  ASSERT_TRUE(b.modem().WaitDrained(testbed::kBound));
  // 64 + 64 + 64 + 8, and the next transfer pending.
  ASSERT_TRUE(PumpBed::Until([&] { return b.tap().Transfers(b.BulkInPipe()).size() == 5; }));
  EXPECT_TRUE(PumpBed::Until([&] { return Pending(b); }));
  EXPECT_EQ(b.RxCount(), 0u);
}

// ---- Flow control: pause after a transfer that leaves 9216 bytes or more -----------------

struct WindowCase {
  const char* name;
  ULONG held;      // bytes in the ring before the transfer
  ULONG received;  // bytes the transfer brings
  bool pauses;
};
void PrintTo(const WindowCase& c, std::ostream* os) {
  *os << c.name;
}
class FlowWindow : public testing::TestWithParam<std::tuple<testbed::BusMode, WindowCase>> {};

TEST_P(FlowWindow, PausesAt9216AndResubmitsAt9215) {
  const WindowCase& c = std::get<1>(GetParam());
  PumpBed b(std::get<0>(GetParam()));
  b.SetOpen(true);
  b.HoldInRx(c.held);
  ASSERT_EQ(BulkIn_Start(b.port()), STATUS_SUCCESS);
  if (c.received == 0) {
    b.modem().PushZeroLengthPacket();
  } else {
    b.modem().PushReceived(Pattern(c.received));
  }
  ASSERT_TRUE(PumpBed::Until([&] { return b.RxCount() == c.held + c.received; }));
  if (c.pauses) {
    ASSERT_TRUE(PumpBed::Until([&] { return Paused(b); }));
    EXPECT_FALSE(b.Idle(b.ext()->BulkInIdle));
    EXPECT_EQ(b.tap().Transfers(b.BulkInPipe()).size(), 1u);
  } else {
    ASSERT_TRUE(PumpBed::Until([&] { return b.tap().Transfers(b.BulkInPipe()).size() == 2; }));
    EXPECT_TRUE(PumpBed::Until([&] { return Pending(b); }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, FlowWindow,
    testing::Combine(testing::ValuesIn(testbed::kBusModes),
                     testing::Values(WindowCase{"Leaves9215", 9151, 64, false},
                                     WindowCase{"Leaves9216", 9152, 64, true},
                                     WindowCase{"Leaves9279", 9215, 64, true},
                                     WindowCase{"ZeroBytesAt9215", 9215, 0, false})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// ---- The resume: only a pump that holds its resources, only below 1024 bytes --------------

struct ResumeCase {
  const char* name;
  ULONG held;
  bool resumes;
};
void PrintTo(const ResumeCase& c, std::ostream* os) {
  *os << c.name;
}
class Resume : public testing::TestWithParam<std::tuple<testbed::BusMode, ResumeCase>> {};

TEST_P(Resume, ResumesBelow1024Only) {
  const ResumeCase& c = std::get<1>(GetParam());
  PumpBed b(std::get<0>(GetParam()));
  b.SetOpen(true);
  b.HoldInRx(9152);
  ASSERT_EQ(BulkIn_Start(b.port()), STATUS_SUCCESS);
  b.modem().PushReceived(Pattern(64));
  ASSERT_TRUE(PumpBed::Until([&] { return Paused(b); }));

  // The reader drained the ring; the pump stays paused until a request resumes it.
  b.HoldInRx(c.held);
  EXPECT_TRUE(Paused(b));
  BulkIn_Resume(b.port());
  if (c.resumes) {
    EXPECT_TRUE(PumpBed::Until([&] { return Pending(b); }));
    EXPECT_EQ(b.tap().Transfers(b.BulkInPipe()).size(), 2u);
    std::vector<UCHAR> more = Pattern(100, 3);
    b.modem().PushReceived(more);
    EXPECT_TRUE(PumpBed::Until([&] { return b.RxCount() == c.held + more.size(); }));
  } else {
    EXPECT_TRUE(Paused(b));
    EXPECT_EQ(b.tap().Transfers(b.BulkInPipe()).size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Held, Resume,
                         testing::Combine(testing::ValuesIn(testbed::kBusModes),
                                          testing::Values(ResumeCase{"At500", 500, true},
                                                          ResumeCase{"At1023", 1023, true},
                                                          ResumeCase{"At1024", 1024, false})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// A pump that holds nothing has BulkInActive FALSE too (a failed start, a stopped pause): the
// resume must not submit on resources it does not have.
TEST_P(BulkInTest, ResumeOfAPumpThatHoldsNothingSendsNothing) {
  PumpBed& b = bed();
  b.SetOpen(true);
  b.HoldInRx(9152);
  ASSERT_EQ(BulkIn_Start(b.port()), STATUS_SUCCESS);
  b.modem().PushReceived(Pattern(64));
  ASSERT_TRUE(PumpBed::Until([&] { return Paused(b); }));
  ASSERT_EQ(BulkIn_Stop(b.port()), STATUS_SUCCESS);
  b.HoldInRx(0);
  BulkIn_Resume(b.port());
  EXPECT_FALSE(b.BulkInHolds());
  EXPECT_EQ(b.tap().Transfers(b.BulkInPipe()).size(), 1u);

  b.kernel().faults().Arm({{kernel::FaultKind::Irp, 0, nullptr}, 1});
  EXPECT_EQ(BulkIn_Start(b.port()), STATUS_INSUFFICIENT_RESOURCES);
  b.kernel().faults().Disarm();
  BulkIn_Resume(b.port());
  EXPECT_FALSE(b.BulkInHolds());
  EXPECT_EQ(b.tap().Transfers(b.BulkInPipe()).size(), 1u);
}

// ---- Stop --------------------------------------------------------------------------------

TEST_P(BulkInTest, StopCancelsAPendingTransferAndReturnsOnceReleased) {
  PumpBed& b = bed();
  b.SetOpen(true);
  ASSERT_EQ(BulkIn_Start(b.port()), STATUS_SUCCESS);
  ASSERT_TRUE(PumpBed::Until([&] { return Pending(b); }));
  uint64_t cancelled = b.bed().bus().counters().cancelled;
  ASSERT_EQ(BulkIn_Stop(b.port()), STATUS_SUCCESS);
  EXPECT_FALSE(b.BulkInHolds());
  EXPECT_TRUE(b.Idle(b.ext()->BulkInIdle));
  EXPECT_EQ(b.bed().bus().counters().cancelled, cancelled + 1);
  // Released by the cancel: no reset, whether open or not.
  EXPECT_TRUE(b.Settled());
  EXPECT_EQ(b.tap().Resets(b.BulkInPipe()), 0u);
  EXPECT_FALSE(b.BulkInHolds());
}

TEST_P(BulkInTest, StopReleasesAPausedPumpItself) {
  PumpBed& b = bed();
  b.SetOpen(true);
  b.HoldInRx(9152);
  ASSERT_EQ(BulkIn_Start(b.port()), STATUS_SUCCESS);
  b.modem().PushReceived(Pattern(64));
  ASSERT_TRUE(PumpBed::Until([&] { return Paused(b); }));
  uint64_t cancelled = b.bed().bus().counters().cancelled;
  ASSERT_EQ(BulkIn_Stop(b.port()), STATUS_SUCCESS);
  EXPECT_FALSE(b.BulkInHolds());
  EXPECT_TRUE(b.Idle(b.ext()->BulkInIdle));
  EXPECT_EQ(b.bed().bus().counters().cancelled, cancelled);
  // The next start makes a new run.
  b.HoldInRx(0);
  ASSERT_EQ(BulkIn_Start(b.port()), STATUS_SUCCESS);
  EXPECT_TRUE(PumpBed::Until([&] { return Pending(b); }));
}

TEST_P(BulkInTest, StartWhilePendingOrPausedMakesNoSecondTransfer) {
  PumpBed& b = bed();
  b.SetOpen(true);
  ASSERT_EQ(BulkIn_Start(b.port()), STATUS_SUCCESS);
  ASSERT_TRUE(PumpBed::Until([&] { return Pending(b); }));
  PIRP irp = b.ext()->BulkInIrp;
  EXPECT_EQ(BulkIn_Start(b.port()), STATUS_SUCCESS);
  EXPECT_EQ(b.ext()->BulkInIrp, irp);
  EXPECT_EQ(b.tap().Transfers(b.BulkInPipe()).size(), 1u);

  b.HoldInRx(9152);
  b.modem().PushReceived(Pattern(64));
  ASSERT_TRUE(PumpBed::Until([&] { return Paused(b); }));
  EXPECT_EQ(BulkIn_Start(b.port()), STATUS_SUCCESS);
  EXPECT_TRUE(Paused(b));
  // The pending transfer brought the bytes that paused it; nothing more was sent.
  EXPECT_EQ(b.tap().Transfers(b.BulkInPipe()).size(), 1u);
}

// ---- Transfer errors ----------------------------------------------------------------------

TEST_P(BulkInTest, StallWhileOpenResetsThePipeAndRestarts) {
  PumpBed& b = bed();
  b.SetOpen(true);
  ASSERT_EQ(BulkIn_Start(b.port()), STATUS_SUCCESS);
  b.modem().StallEndpoint(modem::kBulkInEndpoint);
  b.modem().PushReceived(Pattern(10));
  ASSERT_TRUE(PumpBed::Until([&] { return b.HaltClears(modem::kBulkInEndpoint) == 1; }));
  ASSERT_TRUE(b.Settled());
  EXPECT_EQ(b.tap().Resets(b.BulkInPipe()), 1u);
  EXPECT_FALSE(b.modem().Stalled(modem::kBulkInEndpoint));
  // Started again: the bytes held back by the stall arrive.
  std::vector<UCHAR> data = Pattern(10);
  EXPECT_TRUE(PumpBed::Until([&] { return b.RxCount() == data.size(); }));
  EXPECT_EQ(b.RxBytes(), data);
  EXPECT_TRUE(PumpBed::Until([&] { return Pending(b); }));
  EXPECT_TRUE(PumpBed::Until([&] { return b.Outstanding() == 1; }));
}

struct ErrorCase {
  const char* name;
  NTSTATUS status;  // the completion status of the failed transfer
  bool open;
  bool resets;  // released, pipe reset, pump started again; else released only
};
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}
class BulkInErrors : public testing::TestWithParam<std::tuple<testbed::BusMode, ErrorCase>> {};

TEST_P(BulkInErrors, FollowTheTable) {
  const ErrorCase& c = std::get<1>(GetParam());
  PumpBed b(std::get<0>(GetParam()));
  b.SetOpen(c.open);
  ASSERT_EQ(BulkIn_Start(b.port()), STATUS_SUCCESS);
  ASSERT_TRUE(PumpBed::Until([&] { return Pending(b); }));
  b.modem().FailNext(modem::kBulkInEndpoint, 1, USBD_STATUS_CRC, c.status);
  b.modem().PushReceived(Pattern(5));
  if (c.resets) {
    ASSERT_TRUE(PumpBed::Until([&] { return b.tap().Resets(b.BulkInPipe()) == 1; }));
    ASSERT_TRUE(b.Settled());
    EXPECT_TRUE(PumpBed::Until([&] { return b.RxCount() == 5; }));
    EXPECT_TRUE(PumpBed::Until([&] { return Pending(b); }));
  } else {
    ASSERT_TRUE(PumpBed::Until([&] { return !b.BulkInHolds(); }));
    ASSERT_TRUE(b.Settled());
    EXPECT_EQ(b.tap().Resets(b.BulkInPipe()), 0u);
    EXPECT_FALSE(b.BulkInHolds());
    EXPECT_TRUE(b.Idle(b.ext()->BulkInIdle));
  }
  EXPECT_TRUE(PumpBed::Until([&] { return b.Outstanding() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, BulkInErrors,
    testing::Combine(
        testing::ValuesIn(testbed::kBusModes),
        testing::Values(ErrorCase{"UnsuccessfulOpen", STATUS_UNSUCCESSFUL, true, true},
                        ErrorCase{"DataErrorOpen", STATUS_DEVICE_DATA_ERROR, true, true},
                        ErrorCase{"NotConnectedOpen", STATUS_DEVICE_NOT_CONNECTED, true, false},
                        ErrorCase{"CancelledOpen", STATUS_CANCELLED, true, false},
                        ErrorCase{"PoweredOffOpen", STATUS_DEVICE_POWERED_OFF, true, false},
                        ErrorCase{"UnsuccessfulClosed", STATUS_UNSUCCESSFUL, false, false},
                        ErrorCase{"DataErrorClosed", STATUS_DEVICE_DATA_ERROR, false, false})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A refusal completes the IRP inside IofCallDriver, on the starting thread: the start reports
// it, and while open the completion has already queued the reset that starts the pump again.
TEST_P(BulkInTest, RefusedStartWhileOpenRecoversThroughTheReset) {
  PumpBed& b = bed();
  b.SetOpen(true);
  b.tap().Refuse(b.BulkInPipe(), 1, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(BulkIn_Start(b.port()), STATUS_DEVICE_NOT_CONNECTED);
  ASSERT_TRUE(b.Settled());
  EXPECT_EQ(b.tap().Resets(b.BulkInPipe()), 1u);
  EXPECT_TRUE(PumpBed::Until([&] { return Pending(b); }));
  b.modem().PushReceived(Pattern(3));
  EXPECT_TRUE(PumpBed::Until([&] { return b.RxCount() == 3; }));
}

TEST_P(BulkInTest, RefusedStartWhileClosedLeavesThePumpReleased) {
  PumpBed& b = bed();
  b.tap().Refuse(b.BulkInPipe(), 1, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(BulkIn_Start(b.port()), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(b.BulkInHolds());
  EXPECT_TRUE(b.Idle(b.ext()->BulkInIdle));
  ASSERT_TRUE(b.Settled());
  EXPECT_EQ(b.tap().Resets(b.BulkInPipe()), 0u);
}

// ---- Starts that must not make a transfer --------------------------------------------------

TEST_P(BulkInTest, StartWithoutADataPipeFailsWithoutATransfer) {
  PumpBed& b = bed();
  PUSBD_INTERFACE_INFORMATION data = b.ext()->DataInterface;
  ULONG pipes = data->NumberOfPipes;
  b.Locked([&](PPORT_EXTENSION p) { return p->DataInterface->NumberOfPipes = 0; });
  EXPECT_EQ(BulkIn_Start(b.port()), STATUS_INVALID_DEVICE_STATE);
  b.Locked([&](PPORT_EXTENSION p) { return p->DataInterface = nullptr; });
  EXPECT_EQ(BulkIn_Start(b.port()), STATUS_INVALID_DEVICE_STATE);
  b.Locked([&](PPORT_EXTENSION p) {
    p->DataInterface = data;
    return data->NumberOfPipes = pipes;
  });
  EXPECT_FALSE(b.BulkInHolds());
  EXPECT_TRUE(b.tap().Transfers(b.BulkInPipe()).empty());
}

TEST_P(BulkInTest, StartAfterRemovalBeganIsRefused) {
  PumpBed& b = bed();
  WriteBooleanNoFence(&b.ext()->Removed, TRUE);
  EXPECT_EQ(BulkIn_Start(b.port()), STATUS_DEVICE_REMOVED);
  WriteBooleanNoFence(&b.ext()->Removed, FALSE);
  EXPECT_FALSE(b.BulkInHolds());
}

// Each of the four allocations failing in turn: nothing held, Idle signalled, no transfer;
// the verifier's leak check at removal confirms nothing is left.
TEST_P(BulkInTest, AllocationFailureOfEachResourceLeavesNothing) {
  PumpBed& b = bed();
  struct Fault {
    kernel::FaultKind kind;
    uint64_t nth;
  };
  for (Fault f : {Fault{kernel::FaultKind::Pool, 1}, Fault{kernel::FaultKind::Irp, 1},
                  Fault{kernel::FaultKind::Pool, 2}, Fault{kernel::FaultKind::Pool, 3}}) {
    kernel::FaultPlan plan;
    plan.target.kind = f.kind;
    plan.target.tag = f.kind == kernel::FaultKind::Pool ? KORVA_POOL_TAG : 0;
    plan.nth = f.nth;
    b.kernel().faults().Arm(plan);
    EXPECT_EQ(BulkIn_Start(b.port()), STATUS_INSUFFICIENT_RESOURCES);
    b.kernel().faults().Disarm();
    EXPECT_FALSE(b.BulkInHolds());
    EXPECT_TRUE(b.Idle(b.ext()->BulkInIdle));
  }
  EXPECT_TRUE(b.tap().Transfers(b.BulkInPipe()).empty());
  EXPECT_EQ(BulkIn_Stop(b.port()), STATUS_SUCCESS);
}

// The start at IRP_MN_START_DEVICE (no lock held by its caller) and an open's start race:
// one run, one transfer.
TEST_P(BulkInTest, RacingStartsMakeOnePump) {
  PumpBed& b = bed();
  for (int round = 0; round < 20; round++) {
    StartGate gate;
    std::atomic<int> ready{0};
    auto starter = [&] {
      ready++;
      gate.Wait();
      EXPECT_EQ(BulkIn_Start(b.port()), STATUS_SUCCESS);
    };
    auto one = TestThread("start-a", starter);
    auto two = TestThread("start-b", starter);
    ASSERT_TRUE(PumpBed::Until([&] { return ready.load() == 2; }));
    gate.Open();
    one->Join();
    two->Join();
    ASSERT_TRUE(PumpBed::Until([&] { return Pending(b); }));
    EXPECT_EQ(b.tap().Transfers(b.BulkInPipe()).size(), (size_t)round + 1);
    ASSERT_EQ(BulkIn_Stop(b.port()), STATUS_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BulkInTest, testing::ValuesIn(testbed::kBusModes),
                         testbed::BusModeName);

}  // namespace
}  // namespace korva::test
