// IRPs: allocation with stack locations, IofCallDriver down the stack, IofCompleteRequest back
// up it with completion routines, and the verifier's IRP rules. The kernel keeps an IrpRecord
// per IRP and a DispatchFrame per running dispatch call, so that the rules can be checked
// without touching an IRP after another thread may have completed and freed it.
#include <algorithm>

#include "kernel/faults.h"
#include "kernel/iocore.h"
#include "kernel/pool.h"
#include "kernel/scheduler.h"
#include "kernel/verifier.h"

namespace korva::kernel {
namespace {

// Creates IRPs, sends them down a device stack and completes them back up, while checking the
// driver rules on the way. Sending steps the IRP one stack location down, and completion steps it
// up again, running the completion routine found in each location until one keeps the IRP or its
// owner is told. An IrpRecord, kept in the core under its mutex, says who holds the IRP and which
// device is counted at each location. A DispatchFrame lives on the stack of each IofCallDriver and
// collects the pending marks that are compared with the returned status. The records and frames
// are kept up with the verifier off too; only the stops depend on it.
bool Verifying() {
  return Kernel::Current().verifier().enabled();
}

// The stack locations lie directly behind the IRP header in the same block, so irp + 1 is location
// 1. IoSizeOfIrp must leave room for them.
PIO_STACK_LOCATION FirstLocation(PIRP irp) {
  return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
}

// The top two bits of an NTSTATUS are its severity: 0xC0000001 gives 3 and is an error, while the
// warning 0x80000005 gives 2 and is not. NT_SUCCESS is false for both, so the two tests can't be
// swapped.
bool IsError(NTSTATUS status) {
  return (static_cast<ULONG>(status) >> 30) == 3;
}

// The caller must pass the packet size that fits stackSize, as the whole packet is zeroed before
// the fields are set.
void InitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize, UCHAR allocationFlags) {
  std::memset(irp, 0, packetSize);
  irp->Type = kIoTypeIrp;
  irp->Size = packetSize;
  irp->StackCount = stackSize;
  // A new IRP stands one above its top location. With stackSize 3, CurrentLocation is 4 and the
  // pointer set below stands just past the third location; the first send moves both down, to
  // location 3. The number and the pointer must move together.
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  irp->AllocationFlags = allocationFlags;
  InitializeListHead(&irp->ThreadListEntry);
  irp->Tail.Overlay.CurrentStackLocation = FirstLocation(irp) + stackSize;
}

// Under the core mutex: the record back in its owner's hands, counting nowhere.
void ResetRecordLocked(IoCore& core, IrpRecord& record, CCHAR stackSize) {
  // The counts go first, because the assign below wipes the device pointers that tell which device
  // each location is counted at. Location n is entry n - 1 of counted.
  for (int location = 1; location <= static_cast<int>(record.counted.size()); ++location) {
    core.UncountLocked(record, location);
  }
  record.counted.assign(std::max<int>(stackSize, 0), nullptr);
  // Only the position of the IRP is reset. owner, allocated and informationLimit keep their values
  // across a reuse.
  record.state = IrpRecord::State::Owned;
  record.sentAt = 0;
}

// Only stored in the IRP: IoFreeIrp decides by IrpRecord::allocated and not by this flag.
constexpr UCHAR kAllocatedByKernel = 0x01;

// Shared by driver and kernel allocations. A null owner means a driver's IRP, which a completion
// routine has to take back before it passes its top location; otherwise owner is told at the end
// of IofCompleteRequest.
PIRP AllocateIrp(CCHAR stackSize, IrpOwner* owner) {
  const USHORT size = IoSizeOfIrp(stackSize);
  auto irp = static_cast<PIRP>(SystemAllocate(NonPagedPool, size, kKernelTag));
  InitializeIrp(irp, size, stackSize, kAllocatedByKernel);
  IoCore& core = Core();
  std::lock_guard lock(core.mutex);
  IrpRecord& record = core.irps[irp];
  // IoInitializeIrp can leave an entry for memory that was never allocated here, so the address
  // may already be a key. A fresh record keeps old state from reaching the new IRP.
  record = IrpRecord{};
  record.allocated = true;
  record.owner = owner;
  record.counted.assign(std::max<int>(stackSize, 0), nullptr);
  return irp;
}

}  // namespace

// Lets other parts of the platform send IRPs and be told of their completion through IrpOwner.
// Fault injection is not asked here, unlike in IoAllocateIrp.
PIRP AllocateOwnedIrp(CCHAR stackSize, IrpOwner* owner) {
  return AllocateIrp(stackSize, owner);
}

namespace {
// Wakes the kernel's own waiting sender.
class Waiter final : public IrpOwner {
 public:
  // A notification event stays set, so a request that completes before the sender reaches Wait
  // does not leave it waiting.
  explicit Waiter(Kernel& kernel) : done_(kernel.dispatcher(), NotificationEvent) {}
  void IrpCompleted(PIRP irp) override {
    UNREFERENCED_PARAMETER(irp);
    done_.Set();
  }
  void Wait() { done_.Wait(); }

 private:
  Event done_;
};
}  // namespace

// Compares each device with its direct neighbour below, from the top down, and stops at the first
// pair that differs. Equal neighbours all the way mean an equal stack, so no pair further apart
// needs a look. A stack of one device has nothing to compare.
void CheckPowerPagable(PDEVICE_OBJECT top) {
  if (!Verifying()) return;
  for (PDEVICE_OBJECT device = top, below = LowerDeviceOf(top); below != nullptr;
       device = below, below = LowerDeviceOf(below)) {
    if ((device->Flags & DO_POWER_PAGABLE) != (below->Flags & DO_POWER_PAGABLE)) {
      VerifierStop(rule::kPowerPagableMismatch,
                   "power request: device %p (DO_POWER_PAGABLE %s) is attached above device %p "
                   "(DO_POWER_PAGABLE %s): every device object of a stack must carry the same "
                   "setting",
                   static_cast<void*>(device), (device->Flags & DO_POWER_PAGABLE) ? "set" : "clear",
                   static_cast<void*>(below), (below->Flags & DO_POWER_PAGABLE) ? "set" : "clear");
    }
  }
}

// Sends a request to the top of the device's stack and blocks until it has completed. The status
// returned by the send is ignored: whether the drivers finish at once or pend, the waiter is woken
// by the completion, and the result is read from the IRP.
KernelRequestResult SendKernelRequest(PDEVICE_OBJECT device, UCHAR major,
                                      const std::function<void(PIRP, PIO_STACK_LOCATION)>& setup,
                                      JobThread* sendOn) {
  // The reference keeps the top device alive until the request is back and is dropped at the end.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  Waiter waiter(Kernel::Current());
  PIRP irp = AllocateIrp(top->StackSize, &waiter);
  // This status stands if a driver completes the request without setting one.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  // Set before setup runs, so setup sees the major function. The choice between PoCallDriver and
  // IofCallDriver goes by the major argument, not by what setup leaves in the location.
  stack->MajorFunction = major;
  if (setup) setup(irp, stack);
  // Power requests go down as the power manager sends them, and find the stack consistent.
  auto send = [major](PDEVICE_OBJECT target, PIRP request) {
    if (major == IRP_MJ_POWER) {
      CheckPowerPagable(target);
      PoCallDriver(target, request);
    } else {
      IofCallDriver(target, request);
    }
  };
  if (sendOn != nullptr && !sendOn->OnThread()) {
    sendOn->Run([top, irp, send] { send(top, irp); });
  } else {
    send(top, irp);
  }
  waiter.Wait();
  // The result is copied out before the IRP is freed. The IRP can still be read here because an
  // owned IRP is left to its owner once IrpCompleted has been called.
  const KernelRequestResult result{irp->IoStatus.Status, irp->IoStatus.Information};
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  return result;
}

// Records the size of the caller's buffer for the check at the end of IofCompleteRequest. With a
// limit of 512, Information 512 passes and 513 stops the run, unless the status is an error. Only
// IRPs with an owner get that far.
void SetInformationLimit(PIRP irp, ULONG limit) {
  IoCore& core = Core();
  std::lock_guard lock(core.mutex);
  core.irps[irp].informationLimit = limit;
}

}  // namespace korva::kernel

using namespace korva::kernel;

USHORT NTAPI IoSizeOfIrp(CCHAR StackSize) {
  // A negative StackSize counts as zero and gives the size of the bare header.
  return static_cast<USHORT>(sizeof(IRP) + std::max<int>(StackSize, 0) * sizeof(IO_STACK_LOCATION));
}

// The driver's way to allocate. A null result comes only from fault injection, keyed by the
// calling site, so drivers must handle it.
PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  UNREFERENCED_PARAMETER(ChargeQuota);
  SchedulePoint();
  const void* site = __builtin_return_address(0);
  if (Kernel::Current().faults().ShouldFail(FaultKind::Irp, 0, site)) return nullptr;
  return AllocateIrp(StackSize, nullptr);
}

// Prepares memory the caller provides. allocated is not set here, so IoFreeIrp does not take an
// IRP known only through this call for one of its own.
VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  InitializeIrp(Irp, PacketSize, StackSize, 0);
  IoCore& core = Core();
  std::lock_guard lock(core.mutex);
  IrpRecord& record = core.irps[Irp];
  ResetRecordLocked(core, record, StackSize);
}

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  if (Verifying()) {
    IoCore& core = Core();
    std::lock_guard lock(core.mutex);
    auto it = core.irps.find(Irp);
    // InLower lasts from the owner's send until completion has passed the location it was sent to.
    // Clearing the IRP in that time would wipe the locations the lower drivers are using.
    if (it != core.irps.end() && it->second.state == IrpRecord::State::InLower) {
      VerifierStop(rule::kIrpReusedInLowerDriver,
                   "IoReuseIrp: IRP %p is still in the driver below (sent with IofCallDriver, "
                   "not yet completed back to its owner)",
                   static_cast<void*>(Irp));
    }
  }
  // The size, stack count and flags are read as arguments before the IRP is zeroed, and so survive
  // it. The status has to be written afterwards for the same reason.
  InitializeIrp(Irp, Irp->Size, Irp->StackCount, Irp->AllocationFlags);
  Irp->IoStatus.Status = Iostatus;
  IoCore& core = Core();
  std::lock_guard lock(core.mutex);
  auto it = core.irps.find(Irp);
  if (it != core.irps.end()) ResetRecordLocked(core, it->second, Irp->StackCount);
}

// Checks the record, removes it, and only then gives the block back. With the verifier off, an IRP
// without an allocated record is ignored.
VOID NTAPI IoFreeIrp(PIRP Irp) {
  IoCore& core = Core();
  {
    std::lock_guard lock(core.mutex);
    auto it = core.irps.find(Irp);
    if (it == core.irps.end() || !it->second.allocated) {
      if (!Verifying()) return;
      VerifierStop(rule::kIrpUnknownFree,
                   "IoFreeIrp: IRP %p was not allocated with IoAllocateIrp or is already freed",
                   static_cast<void*>(Irp));
    }
    if (it->second.cancelling > 0 && Verifying()) {
      VerifierStop(rule::kIrpFreedInCancel,
                   "IoFreeIrp: IRP %p is freed inside an IoCancelIrp of it that has not returned",
                   static_cast<void*>(Irp));
    }
    if (it->second.state == IrpRecord::State::InLower && Verifying()) {
      VerifierStop(rule::kIrpFreedInLowerDriver,
                   "IoFreeIrp: IRP %p is still in the driver below (sent with IofCallDriver, "
                   "not yet completed back to its owner)",
                   static_cast<void*>(Irp));
    }
    // Takes the IRP off the counts of the devices it is still counted at; erasing the record alone
    // would leave those counts too high.
    ResetRecordLocked(core, it->second, 0);
    // The record must be gone before SystemFree. Once the block is free, another thread may be
    // given the same address, and a later erase would remove the new IRP's record.
    core.irps.erase(it);
    core.cancelHooks.erase(Irp);  // a gate for an IRP that was never cancelled
  }
  SystemFree(Irp);
}

VOID NTAPI IoMarkIrpPending(PIRP Irp) {
  // The IRP's creator has no stack location of its own: the mark would land past the IRP.
  if (Irp->CurrentLocation > Irp->StackCount && Verifying()) {
    VerifierStop(rule::kIrpMarkPendingWithoutLocation,
                 "IoMarkIrpPending: IRP %p has no current stack location (CurrentLocation %d, "
                 "StackCount %d): only a driver the IRP was sent to may mark it pending",
                 static_cast<void*>(Irp), Irp->CurrentLocation, Irp->StackCount);
  }
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
  // This bit is what IofCompleteRequest later turns into PendingReturned. The search below only
  // serves the check of the dispatch routine's return value.
  location->Control |= SL_PENDING_RETURNED;
  IoCore& core = Core();
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(core.mutex);
  DispatchFrame* match = nullptr;
  // Searches from the newest frame. A driver that skipped its location shares it with the driver
  // below, so two frames can match, and the newest one on this thread is the one now running. If
  // another thread makes the mark, the newest matching frame of any thread is taken. With no
  // match, the dispatch call has already returned and only the control bit is set.
  for (auto it = core.frames.rbegin(); it != core.frames.rend(); ++it) {
    DispatchFrame* frame = *it;
    if (frame->irp != Irp || frame->location != location) continue;
    if (frame->thread == self) {
      match = frame;
      break;
    }
    if (match == nullptr) match = frame;
  }
  if (match != nullptr) match->marked = true;
}

namespace {
// Set while PoCallDriver passes a power request on: IofCallDriver refuses power requests
// otherwise, as XP's power manager must see each one go down.
thread_local int poCallDriverDepth = 0;
}  // namespace

// Moves the IRP to the next location, runs the target's dispatch routine on the calling thread and
// checks how it returned. The checks before the step work on the IRP; those after the dispatch use
// only the frame and local copies.
NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  SchedulePoint();
  // The location test comes first, since with CurrentLocation 1 there is no next location to read.
  if (poCallDriverDepth == 0 && Irp->CurrentLocation > 1 &&
      IoGetNextIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER && Verifying()) {
    VerifierStop(rule::kPowerIrpWithoutPoCallDriver,
                 "IofCallDriver: IRP %p is a power request (minor 0x%02x) for device %p: power "
                 "requests are passed on with PoCallDriver",
                 static_cast<void*>(Irp), IoGetNextIrpStackLocation(Irp)->MinorFunction,
                 static_cast<void*>(DeviceObject));
  }
  poCallDriverDepth = 0;  // a request sent from inside the dispatch routine is checked again
  if (CurrentIrql() > DISPATCH_LEVEL && Verifying()) {
    VerifierStop(rule::kIrqlTooHigh, "IofCallDriver: called at IRQL %d (IRP %p, device %p)",
                 CurrentIrql(), static_cast<void*>(Irp), static_cast<void*>(DeviceObject));
  }
  if (Irp->CurrentLocation <= 1 && Verifying()) {
    VerifierStop(rule::kIrpStackOverflow,
                 "IofCallDriver: IRP %p has no stack location left for device %p (StackCount "
                 "%d, device StackSize %d)",
                 static_cast<void*>(Irp), static_cast<void*>(DeviceObject), Irp->StackCount,
                 DeviceObject->StackSize);
  }
  // Taken before the step down. An owner sending a fresh IRP with two locations has sentFrom 3 and
  // the target runs at location 2; completion knows the IRP is back with its owner when it
  // finishes location 2, as 2 + 1 is 3.
  const int sentFrom = Irp->CurrentLocation;
  IoSetNextIrpStackLocation(Irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  stack->DeviceObject = DeviceObject;

  IoCore& core = Core();
  DispatchFrame frame;
  frame.irp = Irp;
  frame.location = stack;
  frame.device = DeviceObject;
  frame.thread = std::this_thread::get_id();
  DispatchFrame* parent = nullptr;
  {
    std::lock_guard lock(core.mutex);
    DeviceState& device = core.DeviceLocked(DeviceObject, "IofCallDriver");
    auto it = core.irps.find(Irp);
    if (it != core.irps.end()) {
      IrpRecord& record = it->second;
      // Only the owner's send sets sentAt. Drivers further down that pass the IRP on find it
      // InLower and leave the mark alone.
      if (record.state == IrpRecord::State::Owned) {
        record.state = IrpRecord::State::InLower;
        record.sentAt = sentFrom;
      }
      const int location = Irp->CurrentLocation;
      // Each location counts for one device at a time. If device A at location 2 skips its
      // location and sends to B, B also runs at location 2, so A's count is taken back and B's
      // goes up. A repeated send to the same device at the same location is not counted twice.
      if (location >= 1 && location <= static_cast<int>(record.counted.size()) &&
          record.counted[location - 1] != DeviceObject) {
        core.UncountLocked(record, location);
        record.counted[location - 1] = DeviceObject;
        ++device.irpsAt;
      }
    }
    // The parent is the dispatch call on this thread that is passing the same IRP on. It must be
    // looked up before this call's own frame is pushed, or the search would find that one.
    for (auto f = core.frames.rbegin(); f != core.frames.rend(); ++f) {
      if ((*f)->irp == Irp && (*f)->thread == frame.thread) {
        parent = *f;
        break;
      }
    }
    // The list holds the address of a local variable, so the frame has to be taken off again
    // before this function returns.
    core.frames.push_back(&frame);
  }

  // Kept in a local because the messages after the dispatch need it when the stack location may no
  // longer exist.
  const UCHAR major = stack->MajorFunction;
  // A major function beyond the table, a device without a driver object and an empty table entry
  // all end in DefaultDispatch.
  PDRIVER_DISPATCH dispatch = major <= IRP_MJ_MAXIMUM_FUNCTION && DeviceObject->DriverObject
                                  ? DeviceObject->DriverObject->MajorFunction[major]
                                  : DefaultDispatch;
  if (dispatch == nullptr) dispatch = DefaultDispatch;
  const KIRQL entryIrql = CurrentIrql();
  const NTSTATUS status = dispatch(DeviceObject, Irp);
  const KIRQL exitIrql = CurrentIrql();
  // From here on the IRP may be completed and freed by another thread: only the frame is used.

  {
    std::lock_guard lock(core.mutex);
    // Other threads may have pushed frames since, so this one need not be last. A reverse
    // iterator's base is the element after it: in A, B, C with B found, base gives C, and base of
    // the next step gives B, which is erased.
    auto it = std::find(core.frames.rbegin(), core.frames.rend(), &frame);
    core.frames.erase(std::next(it).base());
    // A driver may return the STATUS_PENDING of the driver below without marking its own location;
    // this note on the parent's frame allows that.
    if (status == STATUS_PENDING && parent != nullptr) parent->lowerPending = true;
  }
  // With the frame off the list no other thread can reach it, so its marks are read without the
  // mutex.
  if (Verifying()) {
    if (exitIrql != entryIrql) {
      VerifierStop(rule::kIrqlChangedByDispatch,
                   "IofCallDriver: the dispatch routine %p (major 0x%02x) of device %p entered at "
                   "IRQL %d returned at IRQL %d (IRP %p)",
                   reinterpret_cast<void*>(dispatch), major, static_cast<void*>(DeviceObject),
                   entryIrql, exitIrql, static_cast<void*>(Irp));
    }
    if (status == STATUS_PENDING && !frame.marked && !frame.lowerPending) {
      VerifierStop(rule::kIrpPendingNotMarked,
                   "IofCallDriver: the dispatch routine %p (major 0x%02x) of device %p returned "
                   "STATUS_PENDING for IRP %p without IoMarkIrpPending",
                   reinterpret_cast<void*>(dispatch), major, static_cast<void*>(DeviceObject),
                   static_cast<void*>(Irp));
    }
    if (status != STATUS_PENDING && frame.marked) {
      VerifierStop(rule::kIrpPendingNotMarked,
                   "IofCallDriver: the dispatch routine %p (major 0x%02x) of device %p marked IRP "
                   "%p pending but returned 0x%08x",
                   reinterpret_cast<void*>(dispatch), major, static_cast<void*>(DeviceObject),
                   static_cast<void*>(Irp), static_cast<unsigned>(status));
    }
  }
  return status;
}

// Opens the way for one power request. IofCallDriver tests the value and sets it back to 0 before
// the dispatch routine runs, so it covers this call and none made inside it.
NTSTATUS korva::kernel::CallPowerDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  const int outer = poCallDriverDepth;
  poCallDriverDepth = 1;
  const NTSTATUS status = IofCallDriver(DeviceObject, Irp);
  poCallDriverDepth = outer;
  return status;
}

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // XP serialises set-power and query-power requests per device object: one of system type
  // and one of device type at a time. A request behind the active one is held until the
  // driver calls PoStartNextPowerIrp for that one; for the caller it is pending below, so the
  // held location is marked as a lower driver returning STATUS_PENDING would have marked it.
  if (Irp->CurrentLocation > 1 && !korva::kernel::PowerRequestMayEnter(DeviceObject, Irp)) {
    IoCore& core = Core();
    std::lock_guard lock(core.mutex);
    const std::thread::id self = std::this_thread::get_id();
    // From here the IRP's address is only compared, not followed, since a held request may be
    // released on another thread. The frame belongs to this thread's running dispatch call and is
    // still there.
    for (auto f = core.frames.rbegin(); f != core.frames.rend(); ++f) {
      if ((*f)->irp == Irp && (*f)->thread == self) {
        (*f)->lowerPending = true;
        break;
      }
    }
    return STATUS_PENDING;
  }
  return korva::kernel::CallPowerDriver(DeviceObject, Irp);
}

// Walks up from the current location. If a completion routine keeps the IRP, the walk ends, and a
// later call goes on from the location reached by then.
VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  UNREFERENCED_PARAMETER(PriorityBoost);
  SchedulePoint();
  IoCore& core = Core();
  const bool verifying = Verifying();
  {
    std::lock_guard lock(core.mutex);
    auto it = core.irps.find(Irp);
    // An IRP without a record counts as completed. It may already be freed, so the test and the
    // message below avoid reading it in that case.
    const bool final = it == core.irps.end() || it->second.state == IrpRecord::State::Final;
    if (verifying && (final || Irp->CurrentLocation > Irp->StackCount)) {
      VerifierStop(
          rule::kIrpDoubleComplete,
          "IofCompleteRequest: IRP %p is already completed (status 0x%08x)",
          static_cast<void*>(Irp),
          final && it == core.irps.end() ? 0u : static_cast<unsigned>(Irp->IoStatus.Status));
    }
  }
  if (verifying) {
    if (CurrentIrql() > DISPATCH_LEVEL) {
      VerifierStop(rule::kIrqlTooHigh, "IofCompleteRequest: called at IRQL %d (IRP %p)",
                   CurrentIrql(), static_cast<void*>(Irp));
    }
    if (SpinLocksHeld() != 0) {
      VerifierStop(rule::kIrpCompleteWithSpinLockHeld,
                   "IofCompleteRequest: IRP %p completed while the thread holds %zu spin lock(s)",
                   static_cast<void*>(Irp), SpinLocksHeld());
    }
    // Driver Verifier takes -1 for an uninitialised status as it does STATUS_PENDING.
    if (Irp->IoStatus.Status == STATUS_PENDING || Irp->IoStatus.Status == NTSTATUS(-1)) {
      VerifierStop(rule::kIrpCompletePendingStatus,
                   "IofCompleteRequest: IRP %p completed with status 0x%08x",
                   static_cast<void*>(Irp), static_cast<unsigned>(Irp->IoStatus.Status));
    }
    // Read atomically, because another thread may be exchanging the cancel routine at this moment.
    if (__atomic_load_n(reinterpret_cast<PVOID*>(&Irp->CancelRoutine), __ATOMIC_ACQUIRE) !=
        nullptr) {
      VerifierStop(
          rule::kIrpCompleteWithCancelRoutine,
          "IofCompleteRequest: IRP %p completed with cancel routine %p still set",
          static_cast<void*>(Irp),
          __atomic_load_n(reinterpret_cast<PVOID*>(&Irp->CancelRoutine), __ATOMIC_ACQUIRE));
    }
  }

  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    const PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    const PVOID context = stack->Context;
    const UCHAR control = stack->Control;
    // Copied first and cleared before the routine runs, because the routine may send the IRP down
    // again or free it. A later pass over this location must not find the old routine or an old
    // pending mark.
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    stack->Control = 0;
    {
      std::lock_guard lock(core.mutex);
      auto it = core.irps.find(Irp);
      if (it != core.irps.end()) {
        core.UncountLocked(it->second, Irp->CurrentLocation);
        // CurrentLocation still names the location just finished. The owner must have the IRP back
        // before its completion routine runs, as that routine may free or reuse it.
        if (Irp->CurrentLocation + 1 == it->second.sentAt) {
          it->second.state = IrpRecord::State::Owned;
        }
      }
    }
    // The step up comes before the routine is called, so that IoMarkIrpPending inside it marks the
    // location of the driver that set the routine and not the one just finished.
    IoSkipCurrentIrpStackLocation(Irp);
    const bool inStack = Irp->CurrentLocation <= Irp->StackCount;
    // A routine is stored in the location below the driver that set it, so its device is found one
    // location up. With two locations, the routine in location 1 gets the device of location 2,
    // and the one in location 2 gets null, its setter having no location.
    PDEVICE_OBJECT upper = inStack ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;

    // Read anew for each location, since a completion routine may have changed the status for the
    // drivers above.
    const NTSTATUS status = Irp->IoStatus.Status;
    bool invoke = false;
    if (routine != nullptr) {
      invoke = NT_SUCCESS(status) ? (control & SL_INVOKE_ON_SUCCESS) != 0
                                  : (control & SL_INVOKE_ON_ERROR) != 0;
      // Cancellation is a further reason to call the routine, asked only when the success or error
      // flag did not already select it.
      if (!invoke && (control & SL_INVOKE_ON_CANCEL)) {
        invoke = __atomic_load_n(&Irp->Cancel, __ATOMIC_ACQUIRE) != 0;
      }
    }
    if (invoke) {
      // After this answer the IRP belongs to the routine's driver and may already be freed, so
      // nothing may touch it on the way out.
      if (routine(upper, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
      // A routine that lets the completion go on must carry the pending mark up itself
      // (IoMarkIrpPending when PendingReturned), or the caller above may wait for ever.
      if (Irp->PendingReturned && inStack &&
          (IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED) == 0 && Verifying()) {
        VerifierStop(rule::kCompletionPendingNotMarked,
                     "IofCompleteRequest: completion routine %p of device %p returned for IRP %p "
                     "with PendingReturned set and without IoMarkIrpPending",
                     reinterpret_cast<void*>(routine), static_cast<void*>(upper),
                     static_cast<void*>(Irp));
      }
    } else if (Irp->PendingReturned && inStack) {
      // Without a completion routine the kernel carries the pending mark up itself.
      IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
    }
  }

  // Past the top location: the IRP goes back to whoever built it.
  IrpOwner* owner = nullptr;
  std::optional<ULONG> limit;
  {
    std::lock_guard lock(core.mutex);
    auto it = core.irps.find(Irp);
    if (it != core.irps.end()) {
      owner = it->second.owner;
      limit = it->second.informationLimit;
      // Set before the owner is told, because the owner may free the IRP at once. Another
      // completion in the meantime finds Final and is reported as a double one.
      if (owner != nullptr) it->second.state = IrpRecord::State::Final;
    }
  }
  if (owner == nullptr) {
    if (verifying) {
      VerifierStop(rule::kIrpNoOwner,
                   "IofCompleteRequest: IRP %p was completed past its top stack location, but no "
                   "completion routine took it back (return STATUS_MORE_PROCESSING_REQUIRED "
                   "from the owner's completion routine)",
                   static_cast<void*>(Irp));
    }
    return;
  }
  // Warnings are checked too, since they can return data; only error statuses are exempt.
  if (verifying && limit && !IsError(Irp->IoStatus.Status) && Irp->IoStatus.Information > *limit) {
    VerifierStop(rule::kIrpInformationTooLarge,
                 "IofCompleteRequest: IRP %p completed with Information %lu, larger than the "
                 "caller's buffer of %lu bytes",
                 static_cast<void*>(Irp), static_cast<unsigned long>(Irp->IoStatus.Information),
                 static_cast<unsigned long>(*limit));
  }
  // The last step, made without the mutex: the owner may free the IRP from here on, and IoFreeIrp
  // takes that mutex itself.
  owner->IrpCompleted(Irp);
}
