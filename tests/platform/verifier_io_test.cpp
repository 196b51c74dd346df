// The verifier's IRP and I/O rules: each misuse stops the run naming its rule.
#include <chrono>
#include <functional>

#include "app/port.h"
#include "io_test_driver.h"

namespace korva::iotest {
namespace {

// Runs misuses of the driver interface one at a time in the child process of a death test, and
// passes when that process dies with "VERIFIER STOP: " and the expected rule on stderr. Most cases
// are rows of one table: the parameterised test hands the fixture to the row's callable, which
// builds devices and then drives them with an application read or an IRP of its own. Two smaller
// fixtures shorten a time bound instead, to test stops that come from waiting too long. Raised
// IRQLs, held locks and freed objects stay in the child, so one case leaves nothing behind for the
// next.
class VerifierIoTest;

// One row of the table. The fixture takes this type as its parameter while `misuse` takes the
// fixture, which is why the fixture is declared ahead of both.
struct DeathCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  // Used as part of a regular expression, so a row may add message text after the rule's name, as
  // PowerPagableMismatch does.
  const char* rule;
  std::function<void(VerifierIoTest&)> misuse;
};

// The using-declarations make these IoTest members public here: the table's lambdas are not
// members of the class and work through a plain reference to it.
class VerifierIoTest : public IoTest, public ::testing::WithParamInterface<DeathCase> {
 public:
  using IoTest::Above;
  using IoTest::Create;
  using IoTest::devices;
  using IoTest::driver;
  using IoTest::kernel;

  // A device whose handler misbehaves, and an application read sent to it.
  void ReadFrom(TestDevice::Handler handler, ULONG length = 4) {
    TestDevice& device = Create();
    // The handler is captured by value because the device keeps this lambda after ReadFrom has
    // returned.
    device.handler = [handler](TestDevice& self, PIRP irp) {
      // Requests other than the read succeed, so opening the port does not set off the misuse.
      if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) {
        return Complete(irp, STATUS_SUCCESS);
      }
      return handler(self, irp);
    };
    // Port and read go into members so that both outlive this call; DeleteWithIrpInFlight goes on
    // to delete the device while the read is still held.
    port = app::Port::OpenDevice(device.device);
    pending.push_back(port.ReadAsync(length));
  }

  // An IRP of the test's own, with `owner` as its completion routine, sent to a device that
  // holds it and completes it from its cancel routine (inside IoCancelIrp).
  PIRP SendCancellable(PIO_COMPLETION_ROUTINE owner) {
    TestDevice& lower = Create();
    lower.handler = [](TestDevice& self, PIRP irp) {
      // The mark must go with the STATUS_PENDING returned below; one without the other is a stop
      // of its own, IRP_PENDING_NOT_MARKED.
      IoMarkIrpPending(irp);
      IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) {
        // A cancel routine is entered with the cancel spin lock held and must release it, at the
        // IRQL saved in the IRP. Releasing before completing keeps the owner's completion routine
        // from running under the lock.
        IoReleaseCancelSpinLock(cancelled->CancelIrql);
        // IoCancelIrp clears the cancel routine before calling it, so this completion does not
        // break the rule that CompleteWithCancelRoutine tests.
        Complete(cancelled, STATUS_CANCELLED);
      });
      self.held = irp;
      return STATUS_PENDING;
    };
    PIRP irp = IoAllocateIrp(lower.device->StackSize, FALSE);
    // The creator has no stack location of its own; it fills the next one, which becomes the lower
    // driver's current location in IoCallDriver.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    // The three TRUEs ask for the routine on success, error and cancel. The last matters here,
    // since the IRP ends as STATUS_CANCELLED.
    IoSetCompletionRoutine(irp, owner, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(lower.device, irp);
    // The IRP is still held by the lower driver at this point. The caller gets it back when
    // `owner` returns STATUS_MORE_PROCESSING_REQUIRED.
    return irp;
  }

  // Declared before `pending`, so the pending reads are destroyed before the port they were issued
  // on.
  app::Port port;
  std::vector<app::Pending> pending;
};

// Serves only as a non-null cancel routine to leave set on an IRP; its case does not cancel the
// read.
VOID NTAPI NeverCalled(PDEVICE_OBJECT, PIRP) {}

// A null timeout means no limit: the worker stays here until the event passed as context is
// signalled.
VOID NTAPI WaitForever(PDEVICE_OBJECT, PVOID context) {
  KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr);
}

TEST_P(VerifierIoTest, MisuseStopsTheRun) {
  // For the first row the pattern is "VERIFIER STOP: IRP_DOUBLE_COMPLETE". It may match anywhere
  // in stderr, so text after the rule is checked only if the row spells it out. A misuse that
  // returns without a stop fails the test.
  EXPECT_DEATH(GetParam().misuse(*this), std::string("VERIFIER STOP: ") + GetParam().rule);
}

// The row's name ends the full test name, as in
// Io/VerifierIoTest.MisuseStopsTheRun/DoubleComplete, which can be used to filter for a single
// case.
INSTANTIATE_TEST_SUITE_P(
    Io, VerifierIoTest,
    ::testing::Values(
        DeathCase{"DoubleComplete", "IRP_DOUBLE_COMPLETE",
                  [](VerifierIoTest& t) {
                    t.ReadFrom([](TestDevice&, PIRP irp) {
                      Complete(irp, STATUS_SUCCESS);
                      // The first completion gave the IRP away, so the handler no longer owns what
                      // it completes here.
                      return Complete(irp, STATUS_SUCCESS);
                    });
                  }},
        DeathCase{"CompleteWithCancelRoutine", "IRP_COMPLETE_WITH_CANCEL_ROUTINE",
                  [](VerifierIoTest& t) {
                    t.ReadFrom([](TestDevice&, PIRP irp) {
                      // A driver must clear its cancel routine before completing; one left set
                      // could be called for an IRP that is already finished.
                      IoSetCancelRoutine(irp, NeverCalled);
                      return Complete(irp, STATUS_SUCCESS);
                    });
                  }},
        DeathCase{"CompletePendingStatus", "IRP_COMPLETE_PENDING_STATUS",
                  [](VerifierIoTest& t) {
                    // STATUS_PENDING says that the request is not finished, so it cannot be a
                    // final status.
                    t.ReadFrom([](TestDevice&, PIRP irp) { return Complete(irp, STATUS_PENDING); });
                  }},
        DeathCase{"CompleteMinusOneStatus", "IRP_COMPLETE_PENDING_STATUS",
                  [](VerifierIoTest& t) {
                    // NTSTATUS(-1) is 0xFFFFFFFF, a second value refused as a final status under
                    // the same rule.
                    t.ReadFrom([](TestDevice&, PIRP irp) { return Complete(irp, NTSTATUS(-1)); });
                  }},
        DeathCase{"CompleteAboveDispatch", "IRQL_TOO_HIGH",
                  [](VerifierIoTest& t) {
                    t.ReadFrom([](TestDevice&, PIRP irp) {
                      KIRQL old;
                      // DISPATCH_LEVEL is the highest IRQL at which an IRP may be completed. The
                      // IRQL is not lowered again, as the stop is expected in the completion.
                      KeRaiseIrql(HIGH_LEVEL, &old);
                      return Complete(irp, STATUS_SUCCESS);
                    });
                  }},
        DeathCase{"ReusedInLowerDriver", "IRP_REUSED_IN_LOWER_DRIVER",
                  [](VerifierIoTest& t) {
                    TestDevice& lower = t.Create();
                    // Hold leaves the read pending in the lower driver, so the IRP is not the
                    // creator's to reuse when IoReuseIrp is called.
                    lower.handler = Hold;
                    PIRP irp = IoAllocateIrp(lower.device->StackSize, FALSE);
                    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
                    IoCallDriver(lower.device, irp);
                    IoReuseIrp(irp, STATUS_SUCCESS);
                  }},
        DeathCase{"CompleteWithSpinLockHeld", "IRP_COMPLETE_WITH_SPINLOCK_HELD",
                  [](VerifierIoTest& t) {
                    t.ReadFrom([](TestDevice&, PIRP irp) {
                      static KSPIN_LOCK lock = 0;
                      KIRQL irql;
                      KeAcquireSpinLock(&lock, &irql);
                      // The lock raises the IRQL to DISPATCH_LEVEL, where completing is still
                      // allowed, so the held lock alone breaks a rule. Completion runs other
                      // drivers' routines, which could come back for the same lock and deadlock.
                      Complete(irp, STATUS_SUCCESS);
                      KeReleaseSpinLock(&lock, irql);
                      return STATUS_SUCCESS;
                    });
                  }},
        DeathCase{"PendingNotMarked", "IRP_PENDING_NOT_MARKED",
                  [](VerifierIoTest& t) {
                    t.ReadFrom([](TestDevice& self, PIRP irp) {
                      self.held = irp;
                      // The status promises a later completion, but IoMarkIrpPending was not
                      // called to record that in the stack location.
                      return STATUS_PENDING;
                    });
                  }},
        DeathCase{"MarkedButNotPending", "IRP_PENDING_NOT_MARKED",
                  [](VerifierIoTest& t) {
                    t.ReadFrom([](TestDevice&, PIRP irp) {
                      IoMarkIrpPending(irp);
                      // The reverse of the case above: once marked pending, the handler has to
                      // return STATUS_PENDING even if it completes the IRP at once, but this
                      // returns the completion's status.
                      return Complete(irp, STATUS_SUCCESS);
                    });
                  }},
        DeathCase{"InformationTooLarge", "IRP_INFORMATION_TOO_LARGE",
                  [](VerifierIoTest& t) {
                    // The read asks for 4 bytes and the completion reports 5, one more than the
                    // caller's buffer holds.
                    t.ReadFrom(
                        [](TestDevice&, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 5); }, 4);
                  }},
        DeathCase{"ControlInformationWithoutOutputBuffer", "IRP_INFORMATION_TOO_LARGE",
                  [](VerifierIoTest& t) {
                    TestDevice& device = t.Create();
                    device.handler = [](TestDevice&, PIRP irp) {
                      // Only the control request claims output. Its caller passes no output
                      // buffer, so the 4 bytes reported exceed a length of zero, while the open
                      // completes with 0 and passes.
                      const bool control =
                          IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL;
                      return Complete(irp, STATUS_SUCCESS, control ? sizeof(ULONG) : 0);
                    };
                    t.port = app::Port::OpenDevice(device.device);
                    t.pending.push_back(t.port.ControlAsync(
                        CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)));
                  }},
        DeathCase{"DispatchReturnsAtRaisedIrql", "IRQL_CHANGED_BY_DISPATCH",
                  [](VerifierIoTest& t) {
                    t.ReadFrom([](TestDevice&, PIRP irp) {
                      KIRQL old;
                      // DISPATCH_LEVEL is low enough for the completion itself, so the run gets
                      // past it and stops because the handler returns at a higher IRQL than it was
                      // called at.
                      KeRaiseIrql(DISPATCH_LEVEL, &old);
                      return Complete(irp, STATUS_SUCCESS);
                    });
                  }},
        DeathCase{"IrpFreedTwice", "IRP_UNKNOWN_FREE",
                  [](VerifierIoTest&) {
                    PIRP irp = IoAllocateIrp(1, FALSE);
                    IoFreeIrp(irp);
                    IoFreeIrp(irp);
                  }},
        DeathCase{"CallerBuiltIrpFreed", "IRP_UNKNOWN_FREE",
                  [](VerifierIoTest&) {
                    // Room for an IRP and one stack location, the size that IoSizeOfIrp(1) gives,
                    // aligned because the bytes are used as an IRP.
                    alignas(
                        IRP) static unsigned char memory[sizeof(IRP) + sizeof(IO_STACK_LOCATION)];
                    auto irp = reinterpret_cast<PIRP>(memory);
                    IoInitializeIrp(irp, IoSizeOfIrp(1), 1);
                    // IoInitializeIrp only prepares memory that the caller supplies. IoFreeIrp is
                    // for IRPs that came from IoAllocateIrp.
                    IoFreeIrp(irp);
                  }},
        DeathCase{"DeviceDeletedTwice", "DEVICE_UNKNOWN",
                  [](VerifierIoTest& t) {
                    PDEVICE_OBJECT device = t.Create().device;
                    IoDeleteDevice(device);
                    IoDeleteDevice(device);
                  }},
        DeathCase{"CallDriverOnDeletedDevice", "DEVICE_UNKNOWN",
                  [](VerifierIoTest& t) {
                    PDEVICE_OBJECT device = t.Create().device;
                    // Read before the delete, because the device object must not be touched
                    // afterwards. Only the pointer is used again, as the argument of the failing
                    // call.
                    const CCHAR stackSize = device->StackSize;
                    IoDeleteDevice(device);
                    PIRP irp = IoAllocateIrp(stackSize, FALSE);
                    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
                    IoCallDriver(device, irp);
                  }},
        DeathCase{"DereferenceWithoutReference", "DEVICE_UNKNOWN",
                  [](VerifierIoTest& t) { ObDereferenceObject(t.Create().device); }},
        DeathCase{"FreedInLowerDriver", "IRP_FREED_IN_LOWER_DRIVER",
                  [](VerifierIoTest& t) {
                    TestDevice& lower = t.Create();
                    lower.handler = Hold;
                    PIRP irp = IoAllocateIrp(lower.device->StackSize, FALSE);
                    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
                    IoCallDriver(lower.device, irp);
                    // Same setup as ReusedInLowerDriver, with a free in place of the reuse: the
                    // lower driver still holds the pointer.
                    IoFreeIrp(irp);
                  }},
        // The lower driver completes the IRP from its cancel routine, inside IoCancelIrp, and
        // the owner's completion routine frees it there: a second canceller holding the same
        // IRP would touch freed memory.
        DeathCase{"FreedInsideItsCancel", "IRP_FREED_IN_CANCEL",
                  [](VerifierIoTest& t) {
                    PIRP irp = t.SendCancellable([](PDEVICE_OBJECT, PIRP done, PVOID) -> NTSTATUS {
                      IoFreeIrp(done);
                      // Stops completion processing, so that the I/O manager does not touch the
                      // IRP after the free. Outside a cancellation this is the usual way for an
                      // owner to free its IRP.
                      return STATUS_MORE_PROCESSING_REQUIRED;
                    });
                    IoCancelIrp(irp);
                  }},
        // A test's gate held inside the same cancellation, once the cancel routine has
        // completed the IRP to an owner that keeps it: a free from there (another thread's,
        // in a driver) is still inside the IoCancelIrp.
        DeathCase{"FreedAtTheGateInsideItsCancel", "IRP_FREED_IN_CANCEL",
                  [](VerifierIoTest& t) {
                    PIRP irp = t.SendCancellable([](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS {
                      return STATUS_MORE_PROCESSING_REQUIRED;
                    });
                    // Registered before IoCancelIrp, since the gate is reached inside that call.
                    // The completion routine above has kept the IRP, so this free is the only one.
                    Kernel::Current().io().OnCancelReturn(irp, [irp] { IoFreeIrp(irp); });
                    IoCancelIrp(irp);
                  }},
        DeathCase{"DeleteWithIrpInFlight", "IRPS_LEFT_ON_DELETE",
                  [](VerifierIoTest& t) {
                    t.ReadFrom(Hold);
                    // ReadFrom does not return its device; it is the last one created, hence the
                    // back of the list.
                    TestDevice& device = *t.devices.back();
                    IoDeleteDevice(device.device);
                  }},
        // Deleting the device of a queued item is allowed (CoreWorkItem shows it); freeing
        // the queued item is not.
        DeathCase{"QueuedWorkItemFreed", "WORKITEM_FREED_BUSY",
                  [](VerifierIoTest& t) {
                    TestDevice& device = t.Create();
                    // Static, so the event outlives this lambda while workers are still waiting on
                    // it.
                    static KEVENT never;
                    KeInitializeEvent(&never, NotificationEvent, FALSE);
                    // More items than workers: routines that never return hold every
                    // worker, so the last item stays queued.
                    PIO_WORKITEM item = nullptr;
                    for (int i = 0; i < 8; ++i) {
                      // Each round overwrites `item`, so after the loop it points to the eighth
                      // item, the last one queued.
                      item = IoAllocateWorkItem(device.device);
                      IoQueueWorkItem(item, WaitForever, DelayedWorkQueue, &never);
                    }
                    IoDeleteDevice(device.device);
                    IoFreeWorkItem(item);
                  }},
        DeathCase{"MarkPendingWithoutLocation", "IRP_MARK_PENDING_WITHOUT_LOCATION",
                  [](VerifierIoTest&) {
                    // Allocating two locations is not enough: none is current until IoCallDriver
                    // moves the IRP to one.
                    PIRP irp = IoAllocateIrp(2, FALSE);
                    IoMarkIrpPending(irp);  // the creator's level: no location of its own
                  }},
        DeathCase{"CompletionRoutineDropsThePendingMark", "COMPLETION_PENDING_NOT_MARKED",
                  [](VerifierIoTest& t) {
                    TestDevice& lower = t.Create();
                    lower.handler = [](TestDevice& self, PIRP irp) { return Hold(self, irp); };
                    TestDevice& upper = t.Above(lower);
                    upper.handler = [](TestDevice& self, PIRP irp) {
                      // The lower device holds whatever reaches it, so the open has to be
                      // completed here. That also makes the read the IRP found in lower.held.
                      if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) {
                        return Complete(irp, STATUS_SUCCESS);
                      }
                      // The completion routine is stored in the next location, so the current one
                      // is copied there; skipping would make both drivers share one.
                      IoCopyCurrentIrpStackLocationToNext(irp);
                      IoSetCompletionRoutine(
                          irp, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }, nullptr,
                          TRUE, TRUE, TRUE);
                      // This passes the lower driver's STATUS_PENDING up, which obliges the
                      // completion routine to call IoMarkIrpPending when PendingReturned is set.
                      // The routine above just returns STATUS_SUCCESS.
                      return IoCallDriver(self.lower, irp);
                    };
                    t.port = app::Port::OpenDevice(upper.device);
                    t.pending.push_back(t.port.ReadAsync(4));
                    // The completion routine runs only now, as the held read completes, so the
                    // dropped mark comes to light here and not while the read is sent.
                    Complete(lower.held, STATUS_SUCCESS);
                  }},
        DeathCase{"PowerIrpThroughIofCallDriver", "POWER_IRP_WITHOUT_POCALLDRIVER",
                  [](VerifierIoTest& t) {
                    TestDevice& lower = t.Create();
                    TestDevice& upper = t.Above(lower);
                    upper.handler = [](TestDevice& self, PIRP irp) {
                      // Releases the next power request first, as a power handler should, which
                      // leaves the IoCallDriver below as the only broken rule.
                      PoStartNextPowerIrp(irp);
                      IoSkipCurrentIrpStackLocation(irp);
                      return IoCallDriver(self.lower, irp);
                    };
                    // The request enters at the top of the device's stack, so naming the lower
                    // device still runs the upper handler.
                    t.kernel.power().SetDevicePower(lower.device, PowerDeviceD3);
                  }},
        DeathCase{"PowerPagableMismatch", "POWER_PAGABLE_MISMATCH: .* is attached above",
                  [](VerifierIoTest& t) {
                    // The flag has to agree along the stack: it promises power requests at
                    // PASSIVE_LEVEL, and a driver above without it may pass them down at
                    // DISPATCH_LEVEL.
                    TestDevice& lower = t.Create(nullptr, 0, DO_BUFFERED_IO | DO_POWER_PAGABLE);
                    t.Above(lower);  // leaves DO_POWER_PAGABLE clear
                    t.kernel.power().SetDevicePower(lower.device, PowerDeviceD0);
                  }},
        DeathCase{"PowerStateReportedAtDispatch", "POWER_STATE_AT_RAISED_IRQL",
                  [](VerifierIoTest& t) {
                    TestDevice& device = t.Create();
                    POWER_STATE d0;
                    d0.DeviceState = PowerDeviceD0;
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                    PoSetPowerState(device.device, DevicePowerState, d0);  // D0 is allowed here
                    POWER_STATE d3;
                    d3.DeviceState = PowerDeviceD3;
                    // Reporting a state other than D0 needs an IRQL below DISPATCH_LEVEL, so this
                    // second report is the one that stops.
                    PoSetPowerState(device.device, DevicePowerState, d3);
                  }},
        DeathCase{"RegistryAbovePassive", "IRQL_TOO_HIGH",
                  [](VerifierIoTest&) {
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                    const char16_t data[] = u"COM5";
                    // REG_SZ data counts its terminator: u"COM5" is five 16-bit units, so
                    // sizeof(data) is 10 bytes.
                    RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"x", REG_SZ,
                                          const_cast<char16_t*>(data), sizeof(data));
                  }},
        DeathCase{"SymbolicLinkAbovePassive", "IRQL_TOO_HIGH",
                  [](VerifierIoTest&) {
                    UNICODE_STRING link;
                    RtlInitUnicodeString(&link, u"\\DosDevices\\COM9");
                    KIRQL old;
                    // APC_LEVEL is the first level above PASSIVE_LEVEL, so this is the smallest
                    // step that breaks the rule.
                    KeRaiseIrql(APC_LEVEL, &old);
                    IoCreateSymbolicLink(&link, &link);
                  }},
        DeathCase{"DeleteDeviceAtDispatch", "IRQL_TOO_HIGH",
                  [](VerifierIoTest& t) {
                    PDEVICE_OBJECT device = t.Create().device;
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                    IoDeleteDevice(device);
                  }},
        DeathCase{"DetachAbovePassive", "IRQL_TOO_HIGH",
                  [](VerifierIoTest& t) {
                    TestDevice& top = t.Above(t.Create());
                    KIRQL old;
                    KeRaiseIrql(APC_LEVEL, &old);
                    // IoDetachDevice takes the device that was attached to, not the one being
                    // detached, hence top.lower.
                    IoDetachDevice(top.lower);
                  }},
        DeathCase{"CallDriverAboveDispatch", "IRQL_TOO_HIGH",
                  [](VerifierIoTest& t) {
                    TestDevice& device = t.Create();
                    PIRP irp = IoAllocateIrp(device.device->StackSize, FALSE);
                    KIRQL old;
                    // Raised only after the IRP is allocated and filled in, so IoCallDriver is the
                    // one call made above DISPATCH_LEVEL.
                    KeRaiseIrql(HIGH_LEVEL, &old);
                    IoCallDriver(device.device, irp);
                  }},
        DeathCase{"StackOverflow", "IRP_STACK_OVERFLOW",
                  [](VerifierIoTest& t) {
                    TestDevice& bottom = t.Create();
                    TestDevice& top = t.Above(bottom);
                    top.handler = [](TestDevice& self, PIRP irp) {
                      // Forwards without skipping the current location, so each IoCallDriver uses
                      // one up. The call to the top device takes the IRP's only location and this
                      // one finds none left.
                      return IoCallDriver(self.lower, irp);
                    };
                    PIRP irp = IoAllocateIrp(1, FALSE);  // one short of the stack's two
                    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
                    IoCallDriver(top.device, irp);
                  }},
        DeathCase{"CompletedToNoOwner", "IRP_NO_OWNER",
                  [](VerifierIoTest& t) {
                    TestDevice& device = t.Create();
                    PIRP irp = IoAllocateIrp(device.device->StackSize, FALSE);
                    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
                    // An IRP from IoAllocateIrp needs a completion routine that returns
                    // STATUS_MORE_PROCESSING_REQUIRED; without one, completion runs past the last
                    // location with nobody to take the IRP.
                    IoCallDriver(device.device, irp);  // no completion routine takes it back
                  }},
        DeathCase{"FileClosedTwice", "FILE_CLOSED_TWICE",
                  [](VerifierIoTest& t) {
                    TestDevice& device = t.Create();
                    // The shared pointer keeps the handle object alive across both calls, so the
                    // second Close is given a closed file and not a destroyed one.
                    std::shared_ptr<FileHandle> file;
                    t.kernel.io().OpenDevice(device.device, &file);
                    t.kernel.io().Close(*file);
                    t.kernel.io().Close(*file);
                  }},
        DeathCase{"UnloadWithDevices", "DRIVER_UNLOAD_WITH_DEVICES",
                  [](VerifierIoTest& t) {
                    // The device is still there when the driver is unloaded; a driver has to
                    // delete its devices first.
                    t.Create();
                    t.kernel.pnp().UnloadDriver(t.driver);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A driver whose CLEANUP leaves a read pending: the application's close waits a bound for the
// CLOSE, then stops naming the number of requests still held.
class CloseBoundTest : public IoTest {
 protected:
  // Static because the constructor calls it to build the base class's argument, before any member
  // of this object exists.
  static KernelOptions ShortBound() {
    KernelOptions options;
    options.closeBound = std::chrono::milliseconds(100);
    return options;
  }
  CloseBoundTest() : IoTest(ShortBound()) {}
};

// The device, port and read are all created inside the death statement, so they exist only in the
// child process. The "1 request" in the pattern is the single read issued there.
TEST_F(CloseBoundTest, ARequestHeldAfterCleanupStopsTheClose) {
  EXPECT_DEATH(
      {
        TestDevice& device = Create();
        device.handler = [](TestDevice& self, PIRP irp) {
          // Only the read is held. Cleanup is completed with success like the other requests,
          // without finishing the read, and that leaves it in the driver.
          if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ) {
            return Hold(self, irp);
          }
          return Complete(irp, STATUS_SUCCESS);
        };
        app::Port port = app::Port::OpenDevice(device.device);
        app::Pending read = port.ReadAsync(4);
        port.Close();
      },
      "VERIFIER STOP: REQUESTS_HELD_AFTER_CLEANUP: .*1 request\\(s\\) still in the driver");
}

// A power handler that forgets PoStartNextPowerIrp: the next request of the same type at
// that device is held behind it for ever. The run stops within seconds of the bound, naming
// the device, its driver, the held request and the one that never released the gate.
class VerifierPowerGate : public IoTest {
 protected:
  // The bound is repeated in the expected message as "for 300 ms", so the two must be changed
  // together.
  VerifierPowerGate()
      : IoTest(KernelOptions{.debugToStderr = false,
                             .powerGateBound = std::chrono::milliseconds(300)}) {}
};

// The D3 request passes through both devices, but the upper one does not release its gate, so the
// D0 request sent next waits there. The message gives the enum values: state 1 is PowerDeviceD0,
// the held request, and 4 is PowerDeviceD3, the one it waits behind. The dots around "Driver"
// match the backslashes of the driver's name.
TEST_F(VerifierPowerGate, AHandlerThatForgetsPoStartNextPowerIrpStopsNamingDeviceAndRequest) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_DEATH(
      {
        TestDevice& lower = Create();
        lower.handler = [](TestDevice&, PIRP irp) {
          // The lower device does release its gate, so the upper device is the only place where
          // the second request can be held.
          PoStartNextPowerIrp(irp);
          return Complete(irp, STATUS_SUCCESS);
        };
        TestDevice& upper = Above(lower);
        upper.handler = [](TestDevice& self, PIRP irp) {
          IoSkipCurrentIrpStackLocation(irp);  // no PoStartNextPowerIrp
          // PoCallDriver is the right call for a power IRP, so POWER_IRP_WITHOUT_POCALLDRIVER does
          // not stop the run first.
          return PoCallDriver(self.lower, irp);
        };
        kernel.power().SetDevicePower(lower.device, PowerDeviceD3);
        kernel.power().SetDevicePower(lower.device, PowerDeviceD0);
      },
      "VERIFIER STOP: POWER_IRP_HELD_AT_GATE: IRP 0x[0-9a-f]+ \\(IRP_MN_SET_POWER, "
      "DevicePowerState 1\\) held at device 0x[0-9a-f]+ \\(.Driver.iotest\\) for 300 ms behind "
      "IRP 0x[0-9a-f]+ \\(IRP_MN_SET_POWER, DevicePowerState 4\\)");
  // Measured in the parent process, so it includes starting the child and setting up its devices;
  // 15 seconds leaves ample room over the 300 ms bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
      << "the stop comes within seconds";
}

}  // namespace
}  // namespace korva::iotest
