// The driver's frame: device creation, the request gate and its reference counting, the
// forwarding helpers, and the start and removal that the gate depends on.
#include <string>
#include <utility>
#include <vector>

#include "spine_bed.h"
#include "testbed/testbed.h"

namespace korva::test {
namespace {

// ---- Device creation -------------------------------------------------------------------------

TEST(SpineAddDevice, MakesAnAttachedSerialPortWithAFreshRecord) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  PDEVICE_OBJECT port = bed.port();
  ASSERT_NE(port, nullptr);

  EXPECT_EQ(port->DeviceType, (DEVICE_TYPE)FILE_DEVICE_SERIAL_PORT);
  EXPECT_NE(port->Flags & DO_BUFFERED_IO, 0u);
  EXPECT_EQ(port->Flags & DO_DEVICE_INITIALIZING, 0u) << "cleared before AddDevice returns";
  EXPECT_EQ(port->Flags & DO_POWER_PAGABLE, bed.pdo()->Flags & DO_POWER_PAGABLE)
      << "one power-pageable setting for the whole stack";
  EXPECT_EQ(port->Flags & DO_EXCLUSIVE, 0u) << "exclusivity is the open count's";
  const std::u16string name = bed.kernel().objects().NameOf(port);
  EXPECT_EQ(name.rfind(u"\\Device\\", 0), 0u) << "a generated name";
  EXPECT_EQ(port->StackSize, bed.pdo()->StackSize + 1);

  PPORT_EXTENSION ext = bed.ext();
  EXPECT_EQ(ext->PhysicalDeviceObject, bed.pdo());
  EXPECT_EQ(ext->LowerDevice, bed.pdo());
  EXPECT_EQ(bed.Outstanding(), 1) << "the device's own reference";
  EXPECT_FALSE(ReadBooleanNoFence(&ext->Started));
  EXPECT_FALSE(ReadBooleanNoFence(&ext->Removed));
  EXPECT_EQ(ext->OpenCount, 0);
  EXPECT_EQ(ext->DosName.Buffer, nullptr) << "no names are made yet";
  EXPECT_NE(ext->ResetWorkItem, nullptr);

  for (PLIST_ENTRY queue : {&ext->ReadQueue, &ext->WriteQueue, &ext->WaitQueue}) {
    EXPECT_TRUE(IsListEmpty(queue));
  }
  EXPECT_EQ(ext->CurrentReadIrp, nullptr);
  EXPECT_EQ(ext->CurrentWriteIrp, nullptr);
  EXPECT_EQ(ext->CurrentWaitIrp, nullptr);

  // No thread has run, so stopping the threads must not wait; nothing kicks them yet, and
  // removal has nothing to wait for.
  EXPECT_NE(KeReadStateEvent(&ext->ReadThreadExited), 0);
  EXPECT_NE(KeReadStateEvent(&ext->WriteThreadExited), 0);
  EXPECT_EQ(KeReadStateEvent(&ext->ReadKick), 0);
  EXPECT_EQ(KeReadStateEvent(&ext->WriteKick), 0);
  EXPECT_EQ(KeReadStateEvent(&ext->RemoveEvent), 0);

  // Before IRP_MN_QUERY_CAPABILITIES no system state maps to a device state.
  for (int s = PowerSystemUnspecified; s < PowerSystemMaximum; ++s) {
    EXPECT_EQ(ext->DeviceStateMap[s], PowerDeviceUnspecified) << "system state " << s;
  }
  const SERIALPERF_STATS zero{};
  EXPECT_EQ(memcmp(&ext->PerfStats, &zero, sizeof zero), 0);
}

TEST(SpineAddDevice, FailsAndLeavesNothingWhenTheLowerDeviceIsGoing) {
  SpineBed bed;
  // A physical device object that is being deleted accepts no attachment; our reference keeps
  // it in existence meanwhile.
  PDEVICE_OBJECT held = IoGetAttachedDeviceReference(bed.pdo());
  ASSERT_EQ(held, bed.pdo());
  bed.DeletePdo();

  EXPECT_EQ(Drv_AddDevice(bed.driver(), bed.pdo()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bed.driver()->DeviceObject, nullptr) << "the new device object was deleted";
  EXPECT_EQ(bed.pdo()->AttachedDevice, nullptr);
  ObDereferenceObject(held);
}

// The I/O manager's failure to create the device object is AddDevice's answer, and nothing is
// attached above the physical device object.
TEST(SpineAddDevice, ReturnsTheFailureToCreateTheDeviceObject) {
  SpineBed bed;
  bed.kernel().faults().Arm({.target = {.kind = kernel::FaultKind::DeviceObject}, .nth = 1});
  EXPECT_EQ(Drv_AddDevice(bed.driver(), bed.pdo()), STATUS_INSUFFICIENT_RESOURCES);
  bed.kernel().faults().Disarm();
  EXPECT_EQ(bed.driver()->DeviceObject, nullptr);
  EXPECT_EQ(bed.pdo()->AttachedDevice, nullptr);
}

// A port whose pipe-reset work item could not be allocated is created and works; its removal
// must not free a work item that does not exist.
TEST(SpineAddDevice, WorksWithoutItsWorkItem) {
  SpineBed bed;
  bed.kernel().faults().Arm({.target = {.kind = kernel::FaultKind::WorkItem}, .nth = 1});
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  bed.kernel().faults().Disarm();
  EXPECT_EQ(bed.ext()->ResetWorkItem, nullptr);

  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  DirectRequest control(bed.port(), IRP_MJ_DEVICE_CONTROL, 0, sizeof(ULONG),
                        IOCTL_SERIAL_GET_BAUD_RATE);
  EXPECT_EQ(control.Send(), STATUS_SUCCESS);
  EXPECT_EQ(bed.Remove(), STATUS_SUCCESS);
  EXPECT_EQ(bed.pdo()->AttachedDevice, nullptr);
}

// ---- The request gate --------------------------------------------------------------------------

struct GatedRequest {
  const char* name;
  UCHAR major;
  ULONG code;
  // Reads and writes clear Information before they reach the gate.
  bool clearsInformation;
  // Open, read and write look at Removed before the gate and answer STATUS_DEVICE_REMOVED;
  // a control request meets the gate first.
  NTSTATUS onceRemoved;
};

const GatedRequest kGatedRequests[] = {
    {"open", IRP_MJ_CREATE, 0, false, STATUS_DEVICE_REMOVED},
    {"read", IRP_MJ_READ, 0, true, STATUS_DEVICE_REMOVED},
    {"write", IRP_MJ_WRITE, 0, true, STATUS_DEVICE_REMOVED},
    {"device control", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_BAUD_RATE, false,
     STATUS_UNSUCCESSFUL},
};

TEST(SpineGate, RefusesEveryWorkingRequestBeforeStart) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  for (const GatedRequest& r : kGatedRequests) {
    SCOPED_TRACE(r.name);
    DirectRequest request(bed.port(), r.major, 0, sizeof(ULONG), r.code);
    EXPECT_EQ(request.Send(), STATUS_UNSUCCESSFUL);
    ASSERT_TRUE(request.Done()) << "completed by the gate";
    EXPECT_EQ(request.Status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(request.Information(), r.clearsInformation ? 0 : DirectRequest::kUntouched);
    EXPECT_EQ(bed.Outstanding(), 1) << "the refused request's reference was released";
  }
}

TEST(SpineGate, RefusesEveryWorkingRequestOnceRemovalHasBegun) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  // What the removal paths set first; the gate must look at it as well as at Started.
  WriteBooleanNoFence(&bed.ext()->Removed, TRUE);
  for (const GatedRequest& r : kGatedRequests) {
    SCOPED_TRACE(r.name);
    DirectRequest request(bed.port(), r.major, 0, sizeof(ULONG), r.code);
    EXPECT_EQ(request.Send(), r.onceRemoved);
    ASSERT_TRUE(request.Done());
    EXPECT_EQ(request.Status(), r.onceRemoved);
    EXPECT_EQ(bed.Outstanding(), 1);
  }
  WriteBooleanNoFence(&bed.ext()->Removed, FALSE);
}

TEST(SpineGate, AdmittedRequestsReleaseBothReferences) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  // Requests that complete in their dispatch routine; a read or write that stays queued holds
  // its second reference until it completes (the read and write tests show that).
  for (auto [major, code] : {std::pair<UCHAR, ULONG>{IRP_MJ_CREATE, 0},
                             {IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_BAUD_RATE}}) {
    SCOPED_TRACE(testing::Message() << "major function " << int(major));
    DirectRequest request(bed.port(), major, 0, sizeof(ULONG), code);
    EXPECT_EQ(request.Send(), STATUS_SUCCESS);
    ASSERT_TRUE(request.Done());
    EXPECT_EQ(request.Status(), STATUS_SUCCESS);
    // The open's DTR request is sent and forgotten: it holds a reference until the bus answers.
    EXPECT_TRUE(testbed::Eventually([&] { return bed.Outstanding() == 1; }));
  }
}

// The major functions the port does not serve keep the I/O manager's refusal, started or not.
TEST(SpineGate, UnservedMajorFunctionsAreInvalidRequests) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  for (UCHAR major : {IRP_MJ_FLUSH_BUFFERS, IRP_MJ_QUERY_INFORMATION, IRP_MJ_SET_INFORMATION,
                      IRP_MJ_INTERNAL_DEVICE_CONTROL}) {
    SCOPED_TRACE(testing::Message() << "major function " << int(major));
    // The start's own USB requests went down as internal device controls before this one.
    const int before = bed.Reached(major);
    DirectRequest request(bed.port(), major);
    EXPECT_EQ(request.Send(), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(request.Status(), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(bed.Reached(major), before) << "not passed down";
    EXPECT_EQ(bed.Outstanding(), 1);
  }
}

// ---- Start -----------------------------------------------------------------------------------

struct StartCase {
  Completion completion;
  NTSTATUS lowerStatus;
};

class SpineStart : public testing::TestWithParam<StartCase> {};

// The lower drivers' answer decides the start, whether it came at once or after
// STATUS_PENDING; only a real start opens the gate.
TEST_P(SpineStart, ReportsTheLowerDriversAnswer) {
  const StartCase& c = GetParam();
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  EXPECT_EQ(bed.Start(c.completion, c.lowerStatus), c.lowerStatus);
  EXPECT_EQ(bed.ReachedPnp(IRP_MN_START_DEVICE), 1);
  const bool started = c.lowerStatus == STATUS_SUCCESS;
  EXPECT_EQ(ReadBooleanNoFence(&bed.ext()->Started), started);

  DirectRequest open(bed.port(), IRP_MJ_CREATE);
  EXPECT_EQ(open.Send(), started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bed.Outstanding(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    LowerAnswers, SpineStart,
    testing::Values(StartCase{Completion::Synchronous, STATUS_SUCCESS},
                    StartCase{Completion::Synchronous, STATUS_INSUFFICIENT_RESOURCES},
                    StartCase{Completion::Pending, STATUS_SUCCESS},
                    StartCase{Completion::Pending, STATUS_DEVICE_NOT_CONNECTED}),
    [](const testing::TestParamInfo<StartCase>& info) {
      return std::string(ToString(info.param.completion)) +
             (info.param.lowerStatus == STATUS_SUCCESS ? "Success" : "Failure");
    });

// ---- Forwarding ------------------------------------------------------------------------------

class SpineForwardAndWait : public testing::TestWithParam<Completion> {};

// The wait happens exactly when the lower driver pended the request: after a synchronous
// completion the event the completion routine set is still signalled (nothing waited on it);
// after a pending one the wait has consumed it. Either way the status is the IRP's.
TEST_P(SpineForwardAndWait, WaitsOnlyForAPendingRequest) {
  const Completion completion = GetParam();
  SpineBed bed;
  const LowerAnswer answer{IRP_MN_QUERY_PNP_DEVICE_STATE, completion, STATUS_DEVICE_DATA_ERROR};
  bed.Answer(answer);
  std::unique_ptr<kernel::PlatformThread> completer;
  if (completion == Completion::Pending) completer = bed.StartCompleter();

  PIRP irp = IoAllocateIrp(bed.pdo()->StackSize, FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_PNP_DEVICE_STATE;
  KEVENT done;
  KeInitializeEvent(&done, SynchronizationEvent, FALSE);

  EXPECT_EQ(Drv_ForwardAndWait(bed.pdo(), irp, &done), STATUS_DEVICE_DATA_ERROR);
  if (completer) completer->Join();
  EXPECT_EQ(KeReadStateEvent(&done) != 0, completion == Completion::Synchronous);
  EXPECT_EQ(bed.ReachedPnp(IRP_MN_QUERY_PNP_DEVICE_STATE), 1);
  IoFreeIrp(irp);
}

INSTANTIATE_TEST_SUITE_P(Completions, SpineForwardAndWait,
                         testing::Values(Completion::Synchronous, Completion::Pending),
                         [](const testing::TestParamInfo<Completion>& info) {
                           return std::string(ToString(info.param));
                         });

// Requests the frame has no interest in reach the lower device and return its answer.
TEST(SpinePassDown, SystemControlAndOtherPlugAndPlayRequestsGoDown) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  bed.Answer({IRP_MN_QUERY_DEVICE_RELATIONS, Completion::Synchronous, STATUS_NOT_IMPLEMENTED});
  EXPECT_EQ(bed.kernel().pnp().Send(bed.pdo(), IRP_MN_QUERY_DEVICE_RELATIONS),
            STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(bed.ReachedPnp(IRP_MN_QUERY_DEVICE_RELATIONS), 1);

  DirectRequest wmi(bed.port(), IRP_MJ_SYSTEM_CONTROL);
  EXPECT_EQ(wmi.Send(), STATUS_SUCCESS);
  EXPECT_EQ(bed.Reached(IRP_MJ_SYSTEM_CONTROL), 1);
  EXPECT_EQ(bed.Outstanding(), 1) << "no reference is taken";
}

// ---- Power -----------------------------------------------------------------------------------

TEST(SpinePower, PassesDownUntilRemovalBegins) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  EXPECT_EQ(bed.kernel().power().QueryPower(bed.pdo(), DevicePowerState, d3), STATUS_SUCCESS);
  EXPECT_EQ(bed.Reached(IRP_MJ_POWER), 1);

  // What the removal paths set first.
  WriteBooleanNoFence(&bed.ext()->Removed, TRUE);
  EXPECT_EQ(bed.kernel().power().QueryPower(bed.pdo(), DevicePowerState, d3),
            STATUS_DEVICE_REMOVED);
  EXPECT_EQ(bed.Reached(IRP_MJ_POWER), 1) << "never reaches the lower device";
  WriteBooleanNoFence(&bed.ext()->Removed, FALSE);
}

// ---- Removal ---------------------------------------------------------------------------------

TEST(SpineRemove, DetachesAndDeletesThePortAtOnceWhenIdle) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  const std::u16string name = bed.kernel().objects().NameOf(bed.port());
  EXPECT_EQ(bed.Remove(), STATUS_SUCCESS);
  EXPECT_EQ(bed.ReachedPnp(IRP_MN_REMOVE_DEVICE), 1) << "passed down";
  EXPECT_EQ(bed.pdo()->AttachedDevice, nullptr);
  EXPECT_EQ(bed.kernel().objects().FindDevice(name), nullptr);
  EXPECT_EQ(bed.driver()->DeviceObject, nullptr);
}

// Removal waits for the last reference: the port outlives the REMOVE's trip down until the
// holder lets go.
TEST(SpineRemove, WaitsForTheLastOutstandingReference) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  PDEVICE_OBJECT port = bed.port();
  const std::u16string name = bed.kernel().objects().NameOf(port);
  Drv_IoIncrement(port);  // as a queued request would hold it

  bed.Answer({IRP_MN_REMOVE_DEVICE, Completion::Synchronous, STATUS_SUCCESS});
  kernel::Event removed(bed.kernel().dispatcher(), NotificationEvent);
  std::atomic<NTSTATUS> removeStatus{STATUS_PENDING};
  auto remover = bed.kernel().StartThread("spine-remover", [&] {
    removeStatus = bed.Remove();
    removed.Set();
  });
  ASSERT_TRUE(bed.WaitArrival());  // the REMOVE has been down to the lower device

  EXPECT_FALSE(removed.IsSet());
  EXPECT_NE(bed.kernel().objects().FindDevice(name), nullptr) << "deleted under a reference";
  Drv_IoDecrement(port);
  EXPECT_TRUE(removed.Wait(kSpineBound));
  remover->Join();
  EXPECT_EQ(removeStatus.load(), STATUS_SUCCESS);
  EXPECT_EQ(bed.kernel().objects().FindDevice(name), nullptr);
}

}  // namespace
}  // namespace korva::test
