// Synchronous USB requests and the pipe reset: the one-second limit with its cancellation,
// the shortage of IRPs and pool, the reset's messages and statuses, and the reset work item
// (its IRQL test, its reference, a run after the configuration went, and never a second
// queueing before the first run started).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/debug.h"
#include "kernel/faults.h"
#include "kernel/kernel.h"
#include "kernel/pnp.h"
#include "kernel/workitem.h"
#include "modem/scripted.h"
#include "testbed/testbed.h"
#include "usb/bus.h"
#include "usb/usb.h"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

// Bound for waits on behaviour that should happen at once; generous for sanitizer runs.
constexpr std::chrono::seconds kGenerous{20};

// Fails the first allocation of the given kind (pool: of the driver's tag) from now on.
kernel::FaultPlan FirstOf(kernel::FaultKind kind) {
  kernel::FaultPlan plan;
  plan.target.kind = kind;
  plan.target.tag = kind == kernel::FaultKind::Pool ? KORVA_POOL_TAG : 0;
  plan.nth = 1;
  return plan;
}

// Between the port and the bus: a device object that passes requests on, or answers them
// itself as a test asks. The port's LowerDevice points at it only while a test needs it.
class Interposer {
 public:
  enum class Mode {
    PassOn,              // to the bus, untouched
    Complete,            // completed at once with `status`
    HoldCancelSucceeds,  // pending until cancelled; the cancellation completes it with success
  };

  Interposer(kernel::Kernel& kernel, PDEVICE_OBJECT below) : kernel_(kernel), below_(below) {
    driver_ = kernel_.pnp().LoadPlatformDriver(u"KorvaTestInterposer", Entry);
    EXPECT_EQ(IoCreateDevice(driver_, sizeof(Interposer*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &device_),
              STATUS_SUCCESS);
    *static_cast<Interposer**>(device_->DeviceExtension) = this;
    device_->StackSize = (CCHAR)(below_->StackSize + 1);
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  ~Interposer() {
    IoDeleteDevice(device_);
    kernel_.pnp().UnloadDriver(driver_);
  }

  PDEVICE_OBJECT device() const { return device_; }
  void Answer(Mode mode, NTSTATUS status = STATUS_SUCCESS) {
    mode_ = mode;
    status_ = status;
  }
  int Seen() const { return seen_; }

 private:
  static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction) entry = Dispatch;
    return STATUS_SUCCESS;
  }

  static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Interposer* self = *static_cast<Interposer**>(device->DeviceExtension);
    self->seen_++;
    switch (self->mode_) {
      case Mode::PassOn:
        IoSkipCurrentIrpStackLocation(irp);
        return IofCallDriver(self->below_, irp);
      case Mode::Complete: {
        NTSTATUS status = self->status_;
        irp->IoStatus.Status = status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
      }
      case Mode::HoldCancelSucceeds:
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelWithSuccess);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
          irp->IoStatus.Status = STATUS_SUCCESS;
          IofCompleteRequest(irp, IO_NO_INCREMENT);
        }
        return STATUS_PENDING;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
  }

  static VOID NTAPI CancelWithSuccess(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
  }

  kernel::Kernel& kernel_;
  PDEVICE_OBJECT below_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  // Written by the test thread between requests, read by the dispatch on the same thread.
  Mode mode_ = Mode::PassOn;
  NTSTATUS status_ = STATUS_SUCCESS;
  int seen_ = 0;
};

// The kernel, the bus with a scripted modem, and the driver's port on it, started and
// configured.
class SyncTest : public testing::Test {
 protected:
  void SetUp() override { Build({}); }

  void Build(usb::BusOptions options) {
    bus_ = std::make_unique<usb::UsbBus>(kernel_, options);
    modem_ = std::make_shared<modem::ScriptedModem>();
    pdo_ = bus_->Plug(modem_);
    driver_ = kernel_.pnp().LoadDriver(u"korva", DriverEntry);
    ASSERT_EQ(kernel_.pnp().AddAndStart(pdo_, driver_), STATUS_SUCCESS);
    port_ = pdo_->AttachedDevice;
    ASSERT_NE(port_, nullptr);
    // The start drops DTR with a request that is sent and forgotten; it holds a reference
    // until the bus has answered it.
    ASSERT_TRUE(testbed::Eventually([&] { return Outstanding() == 1; }));
    ASSERT_EQ(Usb_Configure(port_), STATUS_SUCCESS);
    kernel_.debug().Clear();
  }

  void TearDown() override {
    if (port_ != nullptr) {
      EXPECT_TRUE(kernel_.work().WaitIdle(kGenerous));
      EXPECT_TRUE(testbed::Eventually([&] { return Outstanding() == 1; }));
      Usb_Unconfigure(port_);
      kernel_.pnp().QueryRemoveAndRemove(pdo_);
      kernel_.pnp().UnloadDriver(driver_);
    }
    bus_.reset();
  }

  PPORT_EXTENSION ext() const { return Port_Extension(port_); }
  LONG Outstanding() const { return ReadNoFence(&ext()->OutstandingIo); }
  size_t ControlRequests() const { return modem_->ControlRequests().size(); }

  std::vector<std::string> Messages() const {
    std::vector<std::string> lines = kernel_.debug().Lines();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& line) {
                                 return line.find("[KORVA]") == std::string::npos &&
                                        line.find("WorkIem_") == std::string::npos;
                               }),
                lines.end());
    return lines;
  }

  // The first pipe of the data interface, as the reset work item resets it.
  USBD_PIPE_INFORMATION BulkInPipe() const { return ext()->DataInterface->Pipes[0]; }

  // Sends the device-descriptor request through the interposer; returns the request's status.
  NTSTATUS ReadDeviceDescriptorThrough(Interposer& interposer) {
    PDEVICE_OBJECT bus = ext()->LowerDevice;
    ext()->LowerDevice = interposer.device();
    PUSB_DEVICE_DESCRIPTOR before = ext()->DeviceDescriptor;
    ext()->DeviceDescriptor = nullptr;
    NTSTATUS status = Usb_GetDeviceDescriptor(port_);
    if (ext()->DeviceDescriptor != nullptr) ExFreePoolWithTag(ext()->DeviceDescriptor, 0);
    ext()->DeviceDescriptor = before;
    ext()->LowerDevice = bus;
    return status;
  }

  mutable kernel::Kernel kernel_;
  std::unique_ptr<usb::UsbBus> bus_;
  std::shared_ptr<modem::ScriptedModem> modem_;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT port_ = nullptr;
};

double SecondsSince(ULONGLONG start) {
  return (KeQueryInterruptTime() - start) / 1e7;
}

// ---- The one-second limit -----------------------------------------------------------------

struct TimeoutCase {
  const char* name;
  usb::CancelCompletion cancel;
  bool cancelSucceeds;  // the cancelled request finally reports success
};
void PrintTo(const TimeoutCase& c, std::ostream* os) {
  *os << c.name;
}

class Timeout : public SyncTest, public testing::WithParamInterface<TimeoutCase> {
 protected:
  void SetUp() override {
    usb::BusOptions options;
    options.cancel = GetParam().cancel;
    Build(options);
  }
};

TEST_P(Timeout, AnUnansweredRequestEndsInIoTimeoutAfterAboutOneSecond) {
  const TimeoutCase& c = GetParam();
  Interposer interposer(kernel_, ext()->LowerDevice);
  interposer.Answer(c.cancelSucceeds ? Interposer::Mode::HoldCancelSucceeds
                                     : Interposer::Mode::PassOn);
  if (!c.cancelSucceeds) modem_->Hold(modem::kControlRequests);

  ULONGLONG start = KeQueryInterruptTime();
  NTSTATUS status = ReadDeviceDescriptorThrough(interposer);
  double elapsed = SecondsSince(start);
  modem_->Release(modem::kControlRequests);

  EXPECT_EQ(status, STATUS_IO_TIMEOUT);
  // About one second: never early; the upper end is generous for loaded sanitizer runs.
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LE(elapsed, 10.0);
  // The IRP came back before the call returned: nothing is left at the bus, no reference held.
  EXPECT_EQ(bus_->PendingTransfers(pdo_), 0u);
  EXPECT_EQ(Outstanding(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cancellation, Timeout,
    testing::Values(TimeoutCase{"BusCancelsOnItsThread", usb::CancelCompletion::Thread, false},
                    TimeoutCase{"BusCancelsInIoCancelIrp", usb::CancelCompletion::InIoCancelIrp,
                                false},
                    TimeoutCase{"CancelledRequestSucceeds", usb::CancelCompletion::Thread, true}),
    [](const testing::TestParamInfo<TimeoutCase>& info) { return info.param.name; });

// ---- Answers within the limit -------------------------------------------------------------

struct AnswerCase {
  const char* name;
  usb::Completion completion;
};
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class Answered : public SyncTest, public testing::WithParamInterface<AnswerCase> {
 protected:
  void SetUp() override {
    usb::BusOptions options;
    options.completion = GetParam().completion;
    Build(options);
  }
};

TEST_P(Answered, TheRequestCarriesTheDevicesAnswer) {
  Usb_Unconfigure(port_);
  NTSTATUS status = Usb_GetDeviceDescriptor(port_);

  EXPECT_EQ(status, STATUS_SUCCESS);
  ASSERT_NE(ext()->DeviceDescriptor, nullptr);
  USB_DEVICE_DESCRIPTOR expected = modem_->DeviceDescriptor();
  EXPECT_EQ(memcmp(ext()->DeviceDescriptor, &expected, sizeof(expected)), 0);
  // A stopped pump's completion routine drops its reference just after it signalled idle.
  EXPECT_TRUE(testbed::Eventually([&] { return Outstanding() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    CompletionModes, Answered,
    testing::Values(AnswerCase{"OnTheCompletionThread", usb::Completion::Thread},
                    AnswerCase{"InsideIofCallDriver", usb::Completion::Synchronous}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(SyncTest, WithoutAnIrpNothingIsSentAndTheReferenceIsDropped) {
  size_t before = ControlRequests();
  kernel_.faults().Arm(FirstOf(kernel::FaultKind::Irp));
  PUSB_DEVICE_DESCRIPTOR kept = ext()->DeviceDescriptor;
  ext()->DeviceDescriptor = nullptr;
  NTSTATUS status = Usb_GetDeviceDescriptor(port_);
  kernel_.faults().Disarm();
  EXPECT_EQ(ext()->DeviceDescriptor, nullptr);
  ext()->DeviceDescriptor = kept;

  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ControlRequests(), before);
  EXPECT_EQ(Outstanding(), 1);
}

// ---- The pipe reset -----------------------------------------------------------------------

constexpr char kStart[] = "[KORVA] Usb_ResetPipe - start";
constexpr char kSuccess[] = "[KORVA] Usb_ResetPipe - success";
constexpr char kFail[] = "[KORVA] Usb_ResetPipe - fail";

struct ResetCase {
  const char* name;
  enum class Fault { None, NoBlock, BogusHandle, BusAnswers } fault;
  NTSTATUS busAnswer;  // BusAnswers: the status the request completes with
  NTSTATUS expected;
  std::vector<std::string> messages;
};
void PrintTo(const ResetCase& c, std::ostream* os) {
  *os << c.name;
}

class Reset : public SyncTest, public testing::WithParamInterface<ResetCase> {};

TEST_P(Reset, ReportsTheOutcomeByMessageAndStatus) {
  const ResetCase& c = GetParam();
  modem_->StallEndpoint(modem::kBulkInEndpoint);
  USBD_PIPE_INFORMATION pipe = BulkInPipe();
  Interposer interposer(kernel_, ext()->LowerDevice);
  if (c.fault == ResetCase::Fault::NoBlock) {
    kernel_.faults().Arm(FirstOf(kernel::FaultKind::Pool));
  } else if (c.fault == ResetCase::Fault::BogusHandle) {
    pipe.PipeHandle = (USBD_PIPE_HANDLE)&pipe;
  } else if (c.fault == ResetCase::Fault::BusAnswers) {
    interposer.Answer(Interposer::Mode::Complete, c.busAnswer);
  }

  ext()->LowerDevice = interposer.device();
  NTSTATUS status = Usb_ResetPipe(port_, &pipe);
  ext()->LowerDevice = pdo_;
  kernel_.faults().Disarm();

  EXPECT_EQ(status, c.expected);
  EXPECT_EQ(Messages(), c.messages);
  // Only a reset that reached the device clears the halt.
  EXPECT_EQ(modem_->Stalled(modem::kBulkInEndpoint), c.fault != ResetCase::Fault::None);
  EXPECT_EQ(interposer.Seen(), c.fault == ResetCase::Fault::NoBlock ? 0 : 1);
  EXPECT_EQ(Outstanding(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Reset,
    testing::Values(
        ResetCase{"ClearsAStall", ResetCase::Fault::None, 0, STATUS_SUCCESS, {kStart, kSuccess}},
        ResetCase{"NoRequestBlock",
                  ResetCase::Fault::NoBlock,
                  0,
                  STATUS_INSUFFICIENT_RESOURCES,
                  {kStart, kFail}},
        ResetCase{"RefusedByTheBus",
                  ResetCase::Fault::BogusHandle,
                  0,
                  usb::NtStatusForUsbd(USBD_STATUS_INVALID_PIPE_HANDLE),
                  {kStart, kFail}},
        ResetCase{"FailedByTheBus",
                  ResetCase::Fault::BusAnswers,
                  STATUS_UNSUCCESSFUL,
                  STATUS_UNSUCCESSFUL,
                  {kStart, kFail}},
        ResetCase{"OtherSuccessCode",
                  ResetCase::Fault::BusAnswers,
                  STATUS_ALERTED,
                  STATUS_SUCCESS,
                  {kStart, kSuccess}}),
    [](const testing::TestParamInfo<ResetCase>& info) { return info.param.name; });

// ---- The reset work item ------------------------------------------------------------------

TEST_F(SyncTest, QueuedResetClearsTheStallAndDropsItsReference) {
  modem_->StallEndpoint(modem::kBulkInEndpoint);
  KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
  BOOLEAN queued = Usb_QueueReset(port_, USB_RESET_BULK_IN);
  KfReleaseSpinLock(&ext()->PortLock, irql);
  ASSERT_TRUE(queued);

  ASSERT_TRUE(kernel_.work().WaitIdle(kGenerous));
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"WorkIem_ResetUSBPort IRQL = 0", kStart, kSuccess}));
  EXPECT_FALSE(modem_->Stalled(modem::kBulkInEndpoint));
  EXPECT_EQ(Outstanding(), 1);
}

TEST_F(SyncTest, ResetAfterTheConfigurationWentOnlyDropsItsReference) {
  Usb_Unconfigure(port_);
  KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
  BOOLEAN queued = Usb_QueueReset(port_, USB_RESET_BULK_IN);
  KfReleaseSpinLock(&ext()->PortLock, irql);
  ASSERT_TRUE(queued);

  ASSERT_TRUE(kernel_.work().WaitIdle(kGenerous));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"WorkIem_ResetUSBPort IRQL = 0"}));
  EXPECT_EQ(Outstanding(), 1);
}

TEST_F(SyncTest, RoutineAbovePassiveLevelOnlyDropsItsReference) {
  modem_->StallEndpoint(modem::kBulkInEndpoint);
  Drv_IoIncrement(port_);
  KIRQL irql = KfRaiseIrql(DISPATCH_LEVEL);
  WorkIem_ResetUSBPort(port_, nullptr);
  KfLowerIrql(irql);

  EXPECT_EQ(Messages(), (std::vector<std::string>{"WorkIem_ResetUSBPort IRQL = 2"}));
  EXPECT_TRUE(modem_->Stalled(modem::kBulkInEndpoint));
  EXPECT_EQ(Outstanding(), 1);
}

// The verifier stops the run if an item is queued while it is still queued; every queueing
// that was accepted runs once and holds its reference until then.
TEST_F(SyncTest, ResetIsNeverQueuedTwiceBeforeItsRunStarts) {
  int accepted = 0;
  for (int i = 0; i < 200; i++) {
    KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
    accepted += Usb_QueueReset(port_, USB_RESET_BULK_IN) ? 1 : 0;
    KfReleaseSpinLock(&ext()->PortLock, irql);
  }
  ASSERT_TRUE(kernel_.work().WaitIdle(kGenerous));
  EXPECT_GE(accepted, 1);
  std::vector<std::string> messages = Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "WorkIem_ResetUSBPort IRQL = 0"),
            accepted);
  EXPECT_EQ(Outstanding(), 1);
}

TEST_F(SyncTest, PortWithoutWorkItemQueuesNothing) {
  PIO_WORKITEM item = ext()->ResetWorkItem;
  ext()->ResetWorkItem = nullptr;
  KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
  BOOLEAN queued = Usb_QueueReset(port_, USB_RESET_BULK_IN);
  KfReleaseSpinLock(&ext()->PortLock, irql);
  ext()->ResetWorkItem = item;

  EXPECT_FALSE(queued);
  EXPECT_EQ(Outstanding(), 1);
}

}  // namespace
}  // namespace korva::test
