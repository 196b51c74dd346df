// Cancellation: the I/O manager's cancel spin lock and IoCancelIrp. The cancel routine is
// called with the cancel spin lock held and CancelIrql set, and must release the lock itself.
#include "kernel/iocore.h"
#include "kernel/scheduler.h"
#include "kernel/verifier.h"

using namespace korva::kernel;

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
  *Irql = KfAcquireSpinLock(&Core().cancelLock);
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
  KfReleaseSpinLock(&Core().cancelLock, Irql);
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
  SchedulePoint();
  if (CurrentIrql() > DISPATCH_LEVEL && Kernel::Current().verifier().enabled()) {
    VerifierStop(rule::kIrqlTooHigh, "IoCancelIrp: called at IRQL %d (IRP %p)", CurrentIrql(),
                 static_cast<void*>(Irp));
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  __atomic_store_n(&Irp->Cancel, static_cast<BOOLEAN>(TRUE), __ATOMIC_RELEASE);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // Whoever set a cancel routine holds the IRP in a stack location, so it is safe to read.
  PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                              ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                              : nullptr;
  Irp->CancelIrql = irql;
  // Counted while the cancel routine runs: a completion inside it must not free the IRP.
  IoCore& core = Core();
  {
    std::lock_guard lock(core.mutex);
    auto it = core.irps.find(Irp);
    if (it != core.irps.end()) it->second.cancelling++;
  }
  routine(device, Irp);
  std::function<void()> hook;
  {
    std::lock_guard lock(core.mutex);
    auto it = core.cancelHooks.find(Irp);
    if (it != core.cancelHooks.end()) {
      hook = std::move(it->second);
      core.cancelHooks.erase(it);
    }
  }
  if (hook) hook();
  {
    std::lock_guard lock(core.mutex);
    auto it = core.irps.find(Irp);
    if (it != core.irps.end()) it->second.cancelling--;
  }
  return TRUE;
}
