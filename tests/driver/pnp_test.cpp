// Plug and Play handling: the start sequence (lower drivers first, the request completed
// before any USB work, then the configuration, the bulk-in pump and DTR dropped), the power
// capabilities, the stop and remove queries with their cancellations, and the surprise-removal
// and removal sequences, on the real bus and on the frame's small test bus. Every bed is taken
// down under the verifier, which stops on any pool, IRP, work item, thread or handle left.
#include "kernel/pnp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kernel/faults.h"
#include "port_requests.h"
#include "spine_bed.h"
#include "testbed/testbed.h"

namespace korva::test {
namespace {

using testbed::BedOptions;
using testbed::Personality;
using testbed::Stage;
using testbed::TestBed;

uint64_t BusTraffic(TestBed& bed) {
  usb::BusCounters counters = bed.bus().counters();
  return counters.completed + counters.refused;
}

LONG Outstanding(TestBed& bed) {
  return ReadNoFence(&bed.extension()->OutstandingIo);
}

// What the top of the stack had done when the START request completed; recorded by a
// completion routine the Plug and Play manager's request carries in the port's location.
struct StartWitness {
  TestBed* bed = nullptr;
  std::atomic<bool> completed{false};
  std::atomic<uint64_t> trafficAtCompletion{0};
  std::atomic<bool> startedAtCompletion{false};

  static NTSTATUS NTAPI Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<StartWitness*>(context);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    self->trafficAtCompletion = BusTraffic(*self->bed);
    self->startedAtCompletion = ReadBooleanNoFence(&self->bed->extension()->Started) != 0;
    self->completed = true;
    return STATUS_SUCCESS;
  }

  kernel::PnpSetup Setup() {
    return [this](PIRP, PIO_STACK_LOCATION stack) {
      stack->CompletionRoutine = Completed;
      stack->Context = this;
      stack->Control = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
    };
  }
};

std::string CompletionName(usb::Completion completion) {
  return completion == usb::Completion::Thread ? "OnControllerThread" : "InsideCallDriver";
}

// ---- Start ---------------------------------------------------------------------------------

class PnpStart : public testbed::BedTest, public testing::WithParamInterface<usb::Completion> {
 protected:
  TestBed& BuildAdded() {
    BedOptions options;
    options.stage = Stage::Added;
    options.bus.completion = GetParam();
    return Build(options);
  }
};

// The lower drivers succeed: the request is complete before the first USB request goes out;
// afterwards the configuration is selected, the bulk-in pump has its transfer at the bus and
// the modem has seen DTR dropped.
TEST_P(PnpStart, CompletesTheRequestBeforeConfiguring) {
  TestBed& bed = BuildAdded();
  StartWitness witness;
  witness.bed = &bed;
  EXPECT_EQ(bed.kernel().pnp().Send(bed.pdo(), IRP_MN_START_DEVICE, witness.Setup()),
            STATUS_SUCCESS);
  ASSERT_TRUE(witness.completed);
  EXPECT_TRUE(witness.startedAtCompletion);
  EXPECT_EQ(witness.trafficAtCompletion, 0u) << "USB work before the request was completed";
  EXPECT_GT(BusTraffic(bed), 0u);

  PPORT_EXTENSION ext = bed.extension();
  EXPECT_TRUE(ReadBooleanNoFence(&ext->Started));
  EXPECT_NE(ext->ConfigDescriptor, nullptr);
  EXPECT_NE(ext->DataInterface, nullptr);
  EXPECT_NE(ext->CommInterface, nullptr);
  EXPECT_NE(ext->BulkInIrp, nullptr) << "the bulk-in pump runs from start";
  // The DTR request may still be on the control pipe; once it is done only the bulk-in
  // transfer is left.
  EXPECT_TRUE(testbed::Eventually([&] { return bed.bus().PendingTransfers(bed.pdo()) == 1; }))
      << "only the bulk-in transfer";
  EXPECT_EQ(ext->NotifyIrp, nullptr) << "the notification pump waits for the open";
  ASSERT_TRUE(bed.modem().WaitControlLines(1, testbed::kBound));
  EXPECT_EQ(bed.modem().ControlLineHistory(), std::vector<uint16_t>{0}) << "DTR dropped";
  EXPECT_TRUE(testbed::Eventually([&] { return Outstanding(bed) == 1; }));
}

// The lower drivers fail, at once or after STATUS_PENDING: the request carries their failure,
// the gate stays shut and nothing is sent to a device they did not start. A second START that
// succeeds configures the port as a first one would.
TEST_P(PnpStart, AFailedStartSendsNothingAndALaterStartWorks) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "failed after pending" : "failed at once");
    TestBed& bed = BuildAdded();
    bed.bus().SetStartAnswer(bed.pdo(), {STATUS_INSUFFICIENT_RESOURCES, pending});
    StartWitness witness;
    witness.bed = &bed;
    EXPECT_EQ(bed.kernel().pnp().Send(bed.pdo(), IRP_MN_START_DEVICE, witness.Setup()),
              STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_TRUE(witness.completed);
    EXPECT_FALSE(witness.startedAtCompletion);
    EXPECT_FALSE(ReadBooleanNoFence(&bed.extension()->Started));
    EXPECT_EQ(BusTraffic(bed), 0u);
    EXPECT_EQ(bed.extension()->ConfigDescriptor, nullptr);
    EXPECT_EQ(bed.extension()->BulkInIrp, nullptr);
    EXPECT_EQ(Outstanding(bed), 1);

    bed.bus().SetStartAnswer(bed.pdo(), {STATUS_SUCCESS, pending});
    EXPECT_EQ(bed.kernel().pnp().Send(bed.pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(ReadBooleanNoFence(&bed.extension()->Started));
    EXPECT_NE(bed.extension()->BulkInIrp, nullptr);
    EXPECT_EQ(bed.Open(), STATUS_SUCCESS);
    EXPECT_EQ(bed.Close(), STATUS_SUCCESS);
    bed_.reset();  // removed and checked by the verifier before the next round
  }
}

// A STOP and a START again (a rebalance): the earlier start's pump and configuration are
// released, not lost or doubled, and the port opens and serves as before.
TEST_P(PnpStart, RestartAfterStopReconfiguresWithoutLeaking) {
  TestBed& bed = BuildAdded();
  ASSERT_EQ(bed.kernel().pnp().Send(bed.pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ(bed.kernel().pnp().Rebalance(bed.pdo()), STATUS_SUCCESS);
    EXPECT_TRUE(ReadBooleanNoFence(&bed.extension()->Started));
    EXPECT_NE(bed.extension()->BulkInIrp, nullptr);
    EXPECT_TRUE(testbed::Eventually([&] { return bed.bus().PendingTransfers(bed.pdo()) == 1; }))
        << "one bulk-in transfer, not two";
  }
  EXPECT_EQ(bed.Open(), STATUS_SUCCESS);
  EXPECT_EQ(bed.app().Control(IOCTL_SERIAL_GET_BAUD_RATE, {}, sizeof(ULONG)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(bed.Close(), STATUS_SUCCESS);
  // START, then every STOP and START again: DTR dropped each time; the open raised it, the
  // close dropped it.
  std::vector<uint16_t> history = bed.modem().ControlLineHistory();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back(), 0);
}

// A STOP that reaches an open port (sent without its query) and the START after it: the pumps
// an open port runs come back, DTR is raised again for the application, and data flows.
TEST_P(PnpStart, RestartOfAnOpenPortKeepsItRunning) {
  BedOptions options;
  options.stage = Stage::Opened;
  options.personality = Personality::Loopback;
  options.bus.completion = GetParam();
  TestBed& bed = Build(options);
  ASSERT_TRUE(bed.app().IsOpen());
  auto& pnp = bed.kernel().pnp();
  EXPECT_EQ(pnp.Send(bed.pdo(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(ReadBooleanNoFence(&bed.extension()->Started));
  EXPECT_EQ(pnp.Send(bed.pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_TRUE(ReadBooleanNoFence(&bed.extension()->Started));
  EXPECT_NE(bed.extension()->BulkInIrp, nullptr);
  EXPECT_NE(bed.extension()->NotifyIrp, nullptr) << "the open port's notification pump";
  ASSERT_TRUE(testbed::Eventually([&] {
    std::vector<uint16_t> history = bed.modem().ControlLineHistory();
    return !history.empty() && history.back() == 1;
  })) << "DTR raised again for the open port";

  EXPECT_EQ(bed.app().Write("ping").status, STATUS_SUCCESS);
  app::Result read = bed.app().Read(4);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.text(), "ping");
}

INSTANTIATE_TEST_SUITE_P(BusCompletions, PnpStart,
                         testing::Values(usb::Completion::Thread, usb::Completion::Synchronous),
                         [](const testing::TestParamInfo<usb::Completion>& info) {
                           return CompletionName(info.param);
                         });

// Every pool and IRP allocation the start makes fails in turn: the port is left unconfigured
// or half configured, and the REMOVE that follows stops nothing twice and frees nothing twice
// (the verifier stops on either, and on anything left behind).
TEST(PnpStartFaults, RemoveAfterAPartialStartLeavesNothing) {
  for (kernel::FaultKind kind : {kernel::FaultKind::Pool, kernel::FaultKind::Irp}) {
    uint64_t failedRounds = 0;
    for (uint64_t nth = 1; nth < 64; nth++) {
      SCOPED_TRACE(testing::Message()
                   << (kind == kernel::FaultKind::Pool ? "pool " : "irp ") << nth);
      BedOptions options;
      options.stage = Stage::Added;
      TestBed bed(options);
      auto& faults = bed.kernel().faults();
      faults.Arm({{kind, kind == kernel::FaultKind::Pool ? KORVA_POOL_TAG : 0u, nullptr}, nth});
      EXPECT_EQ(bed.kernel().pnp().Send(bed.pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
      const bool failed = faults.Failures() != 0;
      faults.Disarm();
      EXPECT_EQ(bed.kernel().pnp().Send(bed.pdo(), IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
      EXPECT_TRUE(bed.kernel().pnp().Removed(bed.pdo()));
      if (!failed) break;  // every allocation of the start has been failed once
      failedRounds++;
    }
    // The descriptors, the interface copies, the pump's resources, the control-line request.
    EXPECT_GE(failedRounds, kind == kernel::FaultKind::Pool ? 5u : 2u);
  }
}

// ---- Capabilities --------------------------------------------------------------------------

struct CapabilitiesWitness {
  std::atomic<bool> surpriseRemovalOk{false};
  std::atomic<bool> removable{false};
  std::atomic<int> reportedWorking{-1};
  PDEVICE_CAPABILITIES capabilities = nullptr;  // the manager's, while the request lasts

  static NTSTATUS NTAPI Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<CapabilitiesWitness*>(context);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    PDEVICE_CAPABILITIES caps = self->capabilities;
    self->surpriseRemovalOk = caps->SurpriseRemovalOK != 0;
    self->removable = caps->Removable != 0;
    self->reportedWorking = caps->DeviceState[PowerSystemWorking];
    return STATUS_SUCCESS;
  }
};

TEST(PnpCapabilities, MapSystemStatesAndReportARemovableDevice) {
  BedOptions options;
  options.port.deviceStates = {PowerDeviceUnspecified, PowerDeviceD1, PowerDeviceD2, PowerDeviceD3,
                               PowerDeviceD2,          PowerDeviceD1, PowerDeviceD2};
  TestBed bed(options);
  // Before the query every state maps to PowerDeviceUnspecified; the start sequence of the
  // Plug and Play manager has sent it already, so ask again and watch it come back.
  CapabilitiesWitness witness;
  EXPECT_EQ(bed.kernel().pnp().Send(
                bed.pdo(), IRP_MN_QUERY_CAPABILITIES,
                [&](PIRP, PIO_STACK_LOCATION stack) {
                  witness.capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
                  stack->CompletionRoutine = CapabilitiesWitness::Completed;
                  stack->Context = &witness;
                  stack->Control = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
                }),
            STATUS_SUCCESS);
  EXPECT_TRUE(witness.surpriseRemovalOk);
  EXPECT_TRUE(witness.removable);
  EXPECT_EQ(witness.reportedWorking, PowerDeviceD1) << "the bus said D1 for working";

  const DEVICE_POWER_STATE* map = bed.extension()->DeviceStateMap;
  EXPECT_EQ(map[PowerSystemUnspecified], PowerDeviceD3);
  EXPECT_EQ(map[PowerSystemWorking], PowerDeviceD0) << "whatever was reported";
  EXPECT_EQ(map[PowerSystemSleeping1], PowerDeviceD2);
  EXPECT_EQ(map[PowerSystemSleeping2], PowerDeviceD3);
  EXPECT_EQ(map[PowerSystemSleeping3], PowerDeviceD2);
  EXPECT_EQ(map[PowerSystemHibernate], PowerDeviceD3) << "not taken from the bus";
  EXPECT_EQ(map[PowerSystemShutdown], PowerDeviceD3) << "not taken from the bus";
}

TEST(PnpCapabilities, FreshRecordMapsEveryStateToUnspecified) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  for (DEVICE_POWER_STATE state : bed.ext()->DeviceStateMap) {
    EXPECT_EQ(state, PowerDeviceUnspecified);
  }
}

// ---- Stop and remove queries ---------------------------------------------------------------

void SetOpenCount(PPORT_EXTENSION ext, LONG count) {
  KIRQL irql = KfAcquireSpinLock(&ext->PortLock);
  ext->OpenCount = count;
  KfReleaseSpinLock(&ext->PortLock, irql);
}

// An open port refuses the stop query itself, so the lower drivers never see it; a closed one
// stops admitting requests and passes it on; the cancellation admits them again.
TEST(PnpQueryStop, RefusedWhileOpenAndCancelledAfter) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  auto& pnp = bed.kernel().pnp();

  SetOpenCount(bed.ext(), 1);
  EXPECT_EQ(pnp.Send(bed.pdo(), IRP_MN_QUERY_STOP_DEVICE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bed.ReachedPnp(IRP_MN_QUERY_STOP_DEVICE), 0);
  EXPECT_TRUE(ReadBooleanNoFence(&bed.ext()->Started));

  SetOpenCount(bed.ext(), 0);
  bed.Answer({IRP_MN_QUERY_STOP_DEVICE, Completion::Synchronous, STATUS_SUCCESS});
  EXPECT_EQ(pnp.Send(bed.pdo(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(bed.ReachedPnp(IRP_MN_QUERY_STOP_DEVICE), 1);
  EXPECT_FALSE(ReadBooleanNoFence(&bed.ext()->Started));
  {
    DirectRequest refused(bed.port(), IRP_MJ_DEVICE_CONTROL, 0, sizeof(ULONG),
                          IOCTL_SERIAL_GET_BAUD_RATE);
    EXPECT_EQ(refused.Send(), STATUS_UNSUCCESSFUL) << "requests wait for the stop's outcome";
  }

  EXPECT_EQ(pnp.Send(bed.pdo(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(bed.ReachedPnp(IRP_MN_CANCEL_STOP_DEVICE), 1);
  EXPECT_TRUE(ReadBooleanNoFence(&bed.ext()->Started));
  DirectRequest admitted(bed.port(), IRP_MJ_DEVICE_CONTROL, 0, sizeof(ULONG),
                         IOCTL_SERIAL_GET_BAUD_RATE);
  EXPECT_EQ(admitted.Send(), STATUS_SUCCESS);
  EXPECT_EQ(bed.Outstanding(), 1);
}

// The same through the Plug and Play manager's own query-and-cancel, with an application's
// handle on the real bus.
TEST(PnpQueryStop, AnApplicationsOpenPortCannotBeStopped) {
  BedOptions options;
  options.stage = Stage::Opened;
  TestBed bed(options);
  auto& pnp = bed.kernel().pnp();
  EXPECT_EQ(pnp.QueryStopThenCancel(bed.pdo()), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(ReadBooleanNoFence(&bed.extension()->Started));
  EXPECT_EQ(bed.app().Control(IOCTL_SERIAL_GET_BAUD_RATE, {}, sizeof(ULONG)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(bed.Close(), STATUS_SUCCESS);
  EXPECT_EQ(pnp.QueryStopThenCancel(bed.pdo()), STATUS_SUCCESS);
  EXPECT_TRUE(ReadBooleanNoFence(&bed.extension()->Started));
}

TEST(PnpStop, DropsTheGateAndGoesDown) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  bed.Answer({IRP_MN_STOP_DEVICE, Completion::Synchronous, STATUS_SUCCESS});
  EXPECT_EQ(bed.kernel().pnp().Send(bed.pdo(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(bed.ReachedPnp(IRP_MN_STOP_DEVICE), 1);
  EXPECT_FALSE(ReadBooleanNoFence(&bed.ext()->Started));
}

// An open port does not object to a remove query; a cancelled removal admits requests again.
TEST(PnpQueryRemove, PassedDownEvenWhileOpenAndCancelClearsRemoved) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  auto& pnp = bed.kernel().pnp();
  SetOpenCount(bed.ext(), 1);
  bed.Answer({IRP_MN_QUERY_REMOVE_DEVICE, Completion::Synchronous, STATUS_SUCCESS});
  EXPECT_EQ(pnp.Send(bed.pdo(), IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(bed.ReachedPnp(IRP_MN_QUERY_REMOVE_DEVICE), 1);
  SetOpenCount(bed.ext(), 0);

  WriteBooleanNoFence(&bed.ext()->Removed, TRUE);
  EXPECT_EQ(pnp.Send(bed.pdo(), IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(bed.ReachedPnp(IRP_MN_CANCEL_REMOVE_DEVICE), 1);
  EXPECT_FALSE(ReadBooleanNoFence(&bed.ext()->Removed));
  EXPECT_TRUE(ReadBooleanNoFence(&bed.ext()->Started));
}

// Requests the handler has no interest in reach the lower driver and return its answer.
TEST(PnpOther, PassedDownWithTheLowerDriversAnswer) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  for (UCHAR minor : {(UCHAR)IRP_MN_QUERY_PNP_DEVICE_STATE, (UCHAR)IRP_MN_QUERY_ID,
                      (UCHAR)IRP_MN_QUERY_DEVICE_RELATIONS}) {
    SCOPED_TRACE(int(minor));
    bed.Answer({minor, Completion::Synchronous, STATUS_DEVICE_DATA_ERROR});
    EXPECT_EQ(bed.kernel().pnp().Send(bed.pdo(), minor), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(bed.ReachedPnp(minor), 1);
  }
}

// ---- Surprise removal and removal ----------------------------------------------------------

struct RemovalCase {
  const char* name;
  usb::Completion completion;
  usb::CancelCompletion cancel;
};

class PnpSurpriseRemoval : public testbed::BedTest,
                           public testing::WithParamInterface<RemovalCase> {};

// The modem is unplugged while an application has the port open with a read and a
// wait-on-mask pending: the threads are stopped, both requests come back cancelled, the pumps
// and names are gone, and the REMOVE that follows the close finds nothing to wait for.
TEST_P(PnpSurpriseRemoval, StopsEverythingAndTheRemoveDoesNotWait) {
  BedOptions options;
  options.stage = Stage::Opened;
  options.bus.completion = GetParam().completion;
  options.bus.cancel = GetParam().cancel;
  TestBed& bed = Build(options);
  ASSERT_TRUE(bed.app().IsOpen());
  PPORT_EXTENSION ext = bed.extension();
  ASSERT_TRUE(ReadBooleanNoFence(&ext->ReadThreadRun));
  ASSERT_TRUE(ReadBooleanNoFence(&ext->WriteThreadRun));
  ASSERT_NE(ext->DosName.Buffer, nullptr);

  ULONG mask = SERIAL_EV_RING;
  ASSERT_EQ(bed.app().ControlIn(IOCTL_SERIAL_SET_WAIT_MASK, mask).status, STATUS_SUCCESS);
  app::Pending wait = bed.app().ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
  app::Pending read = bed.app().ReadAsync(16);
  EXPECT_FALSE(wait.Wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(read.Done());

  bed.Unplug();
  ASSERT_TRUE(read.Wait(testbed::kBound));
  ASSERT_TRUE(wait.Wait(testbed::kBound));
  EXPECT_EQ(read.Status(), STATUS_CANCELLED);
  EXPECT_EQ(read.Information(), 0u);
  EXPECT_EQ(wait.Status(), STATUS_CANCELLED);
  ASSERT_TRUE(bed.kernel().pnp().WaitIdle(testbed::kBound));
  EXPECT_FALSE(bed.kernel().pnp().Removed(bed.pdo())) << "REMOVE waits for the close";

  EXPECT_TRUE(ReadBooleanNoFence(&ext->Removed));
  EXPECT_FALSE(ReadBooleanNoFence(&ext->ReadThreadRun));
  EXPECT_FALSE(ReadBooleanNoFence(&ext->WriteThreadRun));
  EXPECT_NE(KeReadStateEvent(&ext->ReadThreadExited), 0);
  EXPECT_NE(KeReadStateEvent(&ext->WriteThreadExited), 0);
  EXPECT_EQ(ext->DosName.Buffer, nullptr) << "names undone";
  EXPECT_EQ(ext->DataInterface, nullptr);
  EXPECT_EQ(ext->BulkInIrp, nullptr);
  EXPECT_EQ(ext->NotifyIrp, nullptr);
  EXPECT_EQ(ext->BulkOutIrp, nullptr);
  EXPECT_EQ(bed.bus().PendingTransfers(bed.pdo()), 0u);
  // Only the device's own reference is left, so REMOVE drops it to 0 without waiting.
  EXPECT_TRUE(testbed::Eventually([&] { return Outstanding(bed) == 1; }));

  // New requests are refused; the close still goes through and lets REMOVE come.
  EXPECT_FALSE(bed.app().Read(1).ok());
  EXPECT_EQ(bed.Close(), STATUS_SUCCESS);
  ASSERT_TRUE(bed.kernel().pnp().WaitIdle(testbed::kBound));
  EXPECT_TRUE(bed.kernel().pnp().Removed(bed.pdo()));
  EXPECT_EQ(bed.port(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Buses, PnpSurpriseRemoval,
    testing::Values(
        RemovalCase{"ControllerThread", usb::Completion::Thread, usb::CancelCompletion::Thread},
        RemovalCase{"InsideCallDriver", usb::Completion::Synchronous,
                    usb::CancelCompletion::Thread},
        RemovalCase{"InsideCancel", usb::Completion::Thread, usb::CancelCompletion::InIoCancelIrp}),
    [](const testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

// A surprise removal of a port nobody opened: nothing to stop but the bulk-in pump.
TEST(PnpSurpriseRemovalClosed, StopsThePumpAndRemoveFollowsAtOnce) {
  TestBed bed;
  ASSERT_NE(bed.extension()->BulkInIrp, nullptr);
  bed.Unplug();
  ASSERT_TRUE(bed.kernel().pnp().WaitIdle(testbed::kBound));
  EXPECT_TRUE(bed.kernel().pnp().Removed(bed.pdo()));
  EXPECT_EQ(bed.port(), nullptr);
}

// A request that passed the gate and is not completed yet holds the port: REMOVE goes down,
// drops the device's own reference and waits; the device object goes only once the request
// has been completed and its dispatch routine has returned.
TEST(PnpRemove, WaitsForARequestInFlight) {
  TestBed bed;
  PDEVICE_OBJECT port = bed.port();
  ControlRequest read(port, 0, {}, 16);
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(read.irp());
  stack->MajorFunction = IRP_MJ_READ;
  stack->Parameters.Read.Length = 16;
  IoSetNextIrpStackLocation(read.irp());  // as IofCallDriver makes it the port's
  ASSERT_EQ(Drv_AcceptRequest(port, read.irp()), STATUS_SUCCESS);
  ASSERT_TRUE(testbed::Eventually([&] { return Outstanding(bed) == 3; }));

  std::atomic<bool> removed{false};
  auto remover = TestThread("pnp-remover", [&] {
    EXPECT_EQ(bed.kernel().pnp().Send(bed.pdo(), IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    removed = true;
  });
  // The own reference is gone: REMOVE waits on the request's two.
  ASSERT_TRUE(testbed::Eventually([&] { return Outstanding(bed) == 2; }));
  EXPECT_TRUE(ReadBooleanNoFence(&bed.extension()->Removed));
  EXPECT_FALSE(removed);
  EXPECT_EQ(bed.pdo()->AttachedDevice, port) << "deleted under a request";

  read.irp()->IoStatus.Information = 0;
  Drv_CompleteRequest(port, read.irp(), STATUS_SUCCESS);
  EXPECT_FALSE(removed) << "the dispatch routine's reference is still held";
  Drv_IoDecrement(port);
  remover->Join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(read.Status(), STATUS_SUCCESS);
  EXPECT_EQ(bed.port(), nullptr);
}

// A device that was added and never started is removed with nothing to stop or free but its
// names and work item.
TEST(PnpRemove, OfADeviceThatNeverStarted) {
  BedOptions options;
  options.stage = Stage::Added;
  TestBed bed(options);
  ASSERT_NE(bed.port(), nullptr);
  EXPECT_NE(bed.extension()->DosName.Buffer, nullptr);
  EXPECT_EQ(bed.kernel().pnp().Send(bed.pdo(), IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(bed.port(), nullptr);
  EXPECT_FALSE(bed.kernel().objects().LinkTarget(u"\\DosDevices\\COM5").has_value());
}

// An orderly removal of a started, closed port: names, pump and configuration go with it.
TEST(PnpRemove, OrderlyRemovalOfAStartedPort) {
  TestBed bed;
  EXPECT_EQ(bed.kernel().pnp().QueryRemoveAndRemove(bed.pdo()), STATUS_SUCCESS);
  EXPECT_TRUE(bed.kernel().pnp().Removed(bed.pdo()));
  EXPECT_EQ(bed.port(), nullptr);
  EXPECT_EQ(bed.bus().PendingTransfers(bed.pdo()), 0u);
}

}  // namespace
}  // namespace korva::test
