// The notification pump on the real bus, under each bus completion mode: notifications
// decoded into the modem status, the table of transfer errors (a reset of the interrupt pipe
// and a restart while open, however often; release only for the statuses that mean the device
// or the request is gone), the stop, starts that must not make a transfer, and allocation
// failures.
#include <gtest/gtest.h>

#include <vector>

#include "pump_bed.h"

namespace korva::test {
namespace {

using NotifyTest = PumpTest;

bool Listening(PumpBed& b) {
  return b.Locked([](PPORT_EXTENSION p) { return p->NotifyIrp != nullptr && p->NotifyPump.Out; });
}
ULONG ModemStatus(PumpBed& b) {
  return b.Locked([](PPORT_EXTENSION p) { return p->ModemStatus; });
}
void OpenWithLines(PumpBed& b) {
  b.Locked([](PPORT_EXTENSION p) {
    p->OpenCount = 1;
    p->ModemStatus = SERIAL_CTS_STATE | SERIAL_DSR_STATE;
    return 0;
  });
}
kernel::FaultPlan Nth(kernel::FaultKind kind, uint64_t nth) {
  kernel::FaultPlan plan;
  plan.target.kind = kind;
  plan.target.tag = kind == kernel::FaultKind::Pool ? KORVA_POOL_TAG : 0;
  plan.nth = nth;
  return plan;
}

TEST_P(NotifyTest, NotificationsReachTheModemStatus) {
  PumpBed& b = bed();
  OpenWithLines(b);
  ASSERT_EQ(Notify_Start(b.port()), STATUS_SUCCESS);
  b.modem().PushSerialState(modem::kStateRxCarrier | modem::kStateTxCarrier);
  EXPECT_TRUE(PumpBed::Until([&] { return (ModemStatus(b) & SERIAL_DCD_STATE) != 0; }));
  b.modem().PushSerialState(modem::kStateTxCarrier);
  EXPECT_TRUE(PumpBed::Until([&] { return (ModemStatus(b) & SERIAL_DCD_STATE) == 0; }));
  EXPECT_TRUE(PumpBed::Until([&] { return Listening(b); }));
  for (ULONG length : b.tap().Transfers(b.NotifyPipe())) EXPECT_EQ(length, 16u);
}

TEST_P(NotifyTest, StartWhileListeningMakesNoSecondTransfer) {
  PumpBed& b = bed();
  OpenWithLines(b);
  ASSERT_EQ(Notify_Start(b.port()), STATUS_SUCCESS);
  ASSERT_TRUE(PumpBed::Until([&] { return Listening(b); }));
  EXPECT_EQ(Notify_Start(b.port()), STATUS_SUCCESS);
  EXPECT_EQ(b.tap().Transfers(b.NotifyPipe()).size(), 1u);
}

// Every failure halts the interrupt pipe: while open the pump resets it and starts again,
// however many times in a row, and then still hears the modem.
TEST_P(NotifyTest, TwentyFiveFailuresInARowAllRecoverWhileOpen) {
  PumpBed& b = bed();
  OpenWithLines(b);
  b.modem().FailNext(modem::kNotifyEndpoint, 25, USBD_STATUS_CRC);
  // Inside IofCallDriver the first failure comes before the start returns, and it says so.
  NTSTATUS started = Notify_Start(b.port());
  EXPECT_TRUE(started == STATUS_SUCCESS || started == STATUS_DEVICE_NOT_CONNECTED) << started;
  ASSERT_TRUE(PumpBed::Until([&] { return b.tap().Resets(b.NotifyPipe()) == 25; }));
  ASSERT_TRUE(b.Settled());
  ASSERT_TRUE(PumpBed::Until([&] { return Listening(b); }));
  EXPECT_EQ(b.HaltClears(modem::kNotifyEndpoint), 25u);
  b.modem().PushSerialState(modem::kStateRxCarrier | modem::kStateTxCarrier);
  EXPECT_TRUE(PumpBed::Until([&] { return (ModemStatus(b) & SERIAL_DCD_STATE) != 0; }));
  EXPECT_EQ(b.tap().Resets(b.NotifyPipe()), 25u);
  EXPECT_TRUE(PumpBed::Until([&] { return b.Outstanding() == 1; }));
}

struct NotifyErrorCase {
  const char* name;
  NTSTATUS status;
  bool open;
  bool restarts;  // reset and listening again; else stopped
};
void PrintTo(const NotifyErrorCase& c, std::ostream* os) {
  *os << c.name;
}
class NotifyErrors : public testing::TestWithParam<std::tuple<testbed::BusMode, NotifyErrorCase>> {
};

TEST_P(NotifyErrors, FollowTheTable) {
  const NotifyErrorCase& c = std::get<1>(GetParam());
  PumpBed b(std::get<0>(GetParam()));
  OpenWithLines(b);
  ASSERT_EQ(Notify_Start(b.port()), STATUS_SUCCESS);
  ASSERT_TRUE(PumpBed::Until([&] { return Listening(b); }));
  b.SetOpen(c.open);
  b.modem().FailNext(modem::kNotifyEndpoint, 1, USBD_STATUS_CRC, c.status);
  b.modem().PushSerialState(modem::kStateTxCarrier);
  if (c.restarts) {
    ASSERT_TRUE(PumpBed::Until([&] { return b.tap().Resets(b.NotifyPipe()) == 1; }));
    ASSERT_TRUE(b.Settled());
    EXPECT_TRUE(PumpBed::Until([&] { return Listening(b); }));
  } else {
    ASSERT_TRUE(PumpBed::Until([&] { return !b.NotifyHolds(); }));
    ASSERT_TRUE(b.Settled());
    EXPECT_FALSE(b.NotifyHolds());
    EXPECT_TRUE(b.Idle(b.ext()->NotifyIdle));
    EXPECT_EQ(b.tap().Resets(b.NotifyPipe()), 0u);
    // Stopped until the next open starts it.
    EXPECT_EQ(b.tap().Transfers(b.NotifyPipe()).size(), 1u);
  }
  EXPECT_TRUE(PumpBed::Until([&] { return b.Outstanding() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, NotifyErrors,
    testing::Combine(
        testing::ValuesIn(testbed::kBusModes),
        testing::Values(
            NotifyErrorCase{"UnsuccessfulOpen", STATUS_UNSUCCESSFUL, true, true},
            NotifyErrorCase{"DataErrorOpen", STATUS_DEVICE_DATA_ERROR, true, true},
            NotifyErrorCase{"InvalidParameterOpen", STATUS_INVALID_PARAMETER, true, false},
            NotifyErrorCase{"NotConnectedOpen", STATUS_DEVICE_NOT_CONNECTED, true, false},
            NotifyErrorCase{"CancelledOpen", STATUS_CANCELLED, true, false},
            NotifyErrorCase{"UnsuccessfulClosed", STATUS_UNSUCCESSFUL, false, false})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A restart that the bus refuses inside IofCallDriver is dealt with by its own completion
// alone: the refusal queues another reset, and the run that follows is never freed by it.
TEST_P(NotifyTest, RefusedRestartsDoNotFreeANewerRun) {
  PumpBed& b = bed();
  OpenWithLines(b);
  b.tap().Refuse(b.NotifyPipe(), 3, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Notify_Start(b.port()), STATUS_DEVICE_NOT_CONNECTED);
  ASSERT_TRUE(PumpBed::Until([&] { return b.tap().Resets(b.NotifyPipe()) == 3; }));
  ASSERT_TRUE(b.Settled());
  ASSERT_TRUE(PumpBed::Until([&] { return Listening(b); }));
  b.modem().PushSerialState(modem::kStateRxCarrier);
  EXPECT_TRUE(PumpBed::Until([&] { return (ModemStatus(b) & SERIAL_DCD_STATE) != 0; }));
}

TEST_P(NotifyTest, StopCancelsTheTransferAndReturnsOnceReleased) {
  PumpBed& b = bed();
  OpenWithLines(b);
  ASSERT_EQ(Notify_Start(b.port()), STATUS_SUCCESS);
  ASSERT_TRUE(PumpBed::Until([&] { return Listening(b); }));
  b.SetOpen(false);  // a close stops the pump after OpenCount went to 0
  ASSERT_EQ(Notify_Stop(b.port()), STATUS_SUCCESS);
  EXPECT_FALSE(b.NotifyHolds());
  EXPECT_TRUE(b.Idle(b.ext()->NotifyIdle));
  ASSERT_TRUE(b.Settled());
  EXPECT_EQ(b.tap().Resets(b.NotifyPipe()), 0u);
}

TEST_P(NotifyTest, StartWithoutTheCommunicationsPipeFailsWithoutATransfer) {
  PumpBed& b = bed();
  OpenWithLines(b);
  PUSBD_INTERFACE_INFORMATION comm = b.ext()->CommInterface;
  ULONG pipes = comm->NumberOfPipes;
  b.Locked([&](PPORT_EXTENSION p) { return p->CommInterface->NumberOfPipes = 0; });
  EXPECT_EQ(Notify_Start(b.port()), STATUS_INVALID_DEVICE_STATE);
  b.Locked([&](PPORT_EXTENSION p) { return p->CommInterface = nullptr; });
  EXPECT_EQ(Notify_Start(b.port()), STATUS_INVALID_DEVICE_STATE);
  b.Locked([&](PPORT_EXTENSION p) {
    p->CommInterface = comm;
    return comm->NumberOfPipes = pipes;
  });
  EXPECT_FALSE(b.NotifyHolds());
  EXPECT_TRUE(b.tap().Transfers(b.NotifyPipe()).empty());
  WriteBooleanNoFence(&b.ext()->Removed, TRUE);
  EXPECT_EQ(Notify_Start(b.port()), STATUS_INSUFFICIENT_RESOURCES);
  WriteBooleanNoFence(&b.ext()->Removed, FALSE);
}

TEST_P(NotifyTest, AllocationFailureOfEachResourceLeavesNothing) {
  PumpBed& b = bed();
  OpenWithLines(b);
  for (const kernel::FaultPlan& plan :
       {Nth(kernel::FaultKind::Pool, 1), Nth(kernel::FaultKind::Irp, 1),
        Nth(kernel::FaultKind::Pool, 2), Nth(kernel::FaultKind::Pool, 3)}) {
    b.kernel().faults().Arm(plan);
    EXPECT_EQ(Notify_Start(b.port()), STATUS_INSUFFICIENT_RESOURCES);
    b.kernel().faults().Disarm();
    EXPECT_FALSE(b.NotifyHolds());
    EXPECT_TRUE(b.Idle(b.ext()->NotifyIdle));
  }
  EXPECT_TRUE(b.tap().Transfers(b.NotifyPipe()).empty());
}

// A restart from the reset work item that finds no IRP: the pump stays stopped, nothing
// leaks, and the next start listens again.
TEST_P(NotifyTest, RestartWithoutAnIrpStopsCleanly) {
  PumpBed& b = bed();
  OpenWithLines(b);
  ASSERT_EQ(Notify_Start(b.port()), STATUS_SUCCESS);
  ASSERT_TRUE(PumpBed::Until([&] { return Listening(b); }));
  b.kernel().faults().Arm(Nth(kernel::FaultKind::Irp, 2));  // 1: the reset's own request
  b.modem().FailNext(modem::kNotifyEndpoint, 1, USBD_STATUS_CRC);
  b.modem().PushSerialState(modem::kStateTxCarrier);
  ASSERT_TRUE(PumpBed::Until([&] { return b.tap().Resets(b.NotifyPipe()) == 1; }));
  ASSERT_TRUE(b.Settled());
  b.kernel().faults().Disarm();
  EXPECT_FALSE(b.NotifyHolds());
  EXPECT_TRUE(b.Idle(b.ext()->NotifyIdle));
  ASSERT_EQ(Notify_Start(b.port()), STATUS_SUCCESS);
  EXPECT_TRUE(PumpBed::Until([&] { return Listening(b); }));
}

// A start that finds no IRP is left for the write thread's tick (Pump_Restart), which listens
// once the IRP can be had; a stop in between (a close, a sleep, a removal) takes the retry back
// with it, so a stopped pump stays stopped.
TEST_P(NotifyTest, AShortageIsRetriedByTheTickUnlessAStopCameFirst) {
  PumpBed& b = bed();
  OpenWithLines(b);
  b.kernel().faults().Arm(Nth(kernel::FaultKind::Irp, 1));
  EXPECT_EQ(Notify_Start(b.port()), STATUS_INSUFFICIENT_RESOURCES);
  b.kernel().faults().Disarm();
  EXPECT_EQ(Notify_Stop(b.port()), STATUS_SUCCESS);
  Pump_Restart(b.port());
  EXPECT_FALSE(b.NotifyHolds());
  EXPECT_TRUE(b.tap().Transfers(b.NotifyPipe()).empty());

  b.kernel().faults().Arm(Nth(kernel::FaultKind::Irp, 1));
  EXPECT_EQ(Notify_Start(b.port()), STATUS_INSUFFICIENT_RESOURCES);
  b.kernel().faults().Disarm();
  Pump_Restart(b.port());
  EXPECT_TRUE(PumpBed::Until([&] { return Listening(b); }));
}

INSTANTIATE_TEST_SUITE_P(Modes, NotifyTest, testing::ValuesIn(testbed::kBusModes),
                         testbed::BusModeName);

}  // namespace
}  // namespace korva::test
