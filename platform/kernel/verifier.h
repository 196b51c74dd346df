// The verifier's core: the stop rules of the kernel core, the lock-order graph, and the leak
// checks run when a driver's last device object goes and when the kernel is destroyed. Every
// check reports through VerifierStop (kernel.h), which prints the rule and aborts the run.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kernel/ntapi.h"

namespace korva::kernel {

class Kernel;
struct ThreadRecord;

// Rule names printed after "*** VERIFIER STOP: ". The I/O side uses its own IRP_* names.
namespace rule {
// A routine called above the IRQL it allows (waits, thread creation, paged pool, ...).
inline constexpr char kIrqlTooHigh[] = "IRQL_TOO_HIGH";
// KfRaiseIrql to a lower level.
inline constexpr char kIrqlRaiseToLower[] = "IRQL_RAISE_TO_LOWER";
// KfLowerIrql (or a spin-lock release) to a higher level.
inline constexpr char kIrqlLowerToHigher[] = "IRQL_LOWER_TO_HIGHER";
// A thread or work item routine returned at raised IRQL or holding a spin lock.
inline constexpr char kIrqlNotRestored[] = "IRQL_NOT_RESTORED";
// PAGED_CODE() above APC_LEVEL.
inline constexpr char kPagedCodeAtRaisedIrql[] = "PAGED_CODE_AT_RAISED_IRQL";
inline constexpr char kSpinLockDoubleAcquire[] = "SPINLOCK_DOUBLE_ACQUIRE";
inline constexpr char kSpinLockNotOwner[] = "SPINLOCK_NOT_OWNER";
// IRQL lowered below DISPATCH_LEVEL while a spin lock is still held.
inline constexpr char kSpinLockHeldBelowDispatch[] = "SPINLOCK_HELD_BELOW_DISPATCH";
// KORVA_ASSERT_LOCK_HELD on a lock the caller does not hold.
inline constexpr char kSpinLockNotHeld[] = "SPINLOCK_NOT_HELD";
// A contended spin lock whose word names no thread: never initialised, or overwritten.
inline constexpr char kSpinLockNotInitialized[] = "SPINLOCK_NOT_INITIALIZED";
// A spin lock waited for far longer than any hold should last.
inline constexpr char kSpinLockTimeout[] = "SPINLOCK_TIMEOUT";
inline constexpr char kLockOrderInversion[] = "LOCK_ORDER_INVERSION";
inline constexpr char kPoolDoubleFree[] = "POOL_DOUBLE_FREE";
inline constexpr char kPoolUnknownFree[] = "POOL_UNKNOWN_FREE";
// ExFreePoolWithTag with a non-zero tag that is not the block's.
inline constexpr char kPoolTagMismatch[] = "POOL_TAG_MISMATCH";
inline constexpr char kPoolLeak[] = "POOL_LEAK";
inline constexpr char kThreadHandleLeak[] = "THREAD_HANDLE_LEAK";
// A thread object referenced with ObReferenceObjectByHandle and never dereferenced.
inline constexpr char kThreadReferenceLeak[] = "THREAD_REFERENCE_LEAK";
// PsCreateSystemThread outside the system process without OBJ_KERNEL_HANDLE: the handle
// would land in the application's handle table.
inline constexpr char kThreadHandleNotKernel[] = "THREAD_HANDLE_NOT_KERNEL";
// KeSetEvent with Wait TRUE not followed at once by a wait, or called above APC_LEVEL.
inline constexpr char kSetEventWaitMisuse[] = "SETEVENT_WAIT_MISUSE";
// PsTerminateSystemThread from a thread that is not a system thread.
inline constexpr char kThreadNotSystem[] = "THREAD_NOT_SYSTEM";
// A driver's wait without a time-out, outside a system thread, past KernelOptions::waitBound:
// a stop waiting for a thread that was never woken, or for work that never ends.
inline constexpr char kWaitNotFinished[] = "WAIT_NOT_FINISHED";
// A set-power or query-power request held behind the active one of its device and type past
// KernelOptions::powerGateBound: the active request's driver never called PoStartNextPowerIrp.
inline constexpr char kPowerIrpHeldAtGate[] = "POWER_IRP_HELD_AT_GATE";
// A model thread still running when the kernel is destroyed.
inline constexpr char kThreadRunningAtShutdown[] = "THREAD_RUNNING_AT_SHUTDOWN";
// ZwClose of a handle that is not open (never was, or already closed).
inline constexpr char kHandleInvalid[] = "HANDLE_INVALID";
inline constexpr char kWorkItemDoubleQueue[] = "WORKITEM_DOUBLE_QUEUE";
inline constexpr char kWorkItemFreedBusy[] = "WORKITEM_FREED_BUSY";
// IoQueueWorkItem or IoFreeWorkItem on an item that was freed (or never allocated).
inline constexpr char kWorkItemUseAfterFree[] = "WORKITEM_USE_AFTER_FREE";
// Work items of a driver still allocated when its last device object goes.
inline constexpr char kWorkItemLeak[] = "WORKITEM_LEAK";
inline constexpr char kEventNotInitialized[] = "EVENT_NOT_INITIALIZED";
inline constexpr char kEventReinitializedWithWaiters[] = "EVENT_REINITIALIZED_WITH_WAITERS";
// The memory of an event was freed while threads were waiting on it.
inline constexpr char kEventFreedWithWaiters[] = "EVENT_FREED_WITH_WAITERS";
// Kernel::Current() with no kernel, or a second kernel while one exists.
inline constexpr char kNoKernel[] = "NO_KERNEL";
inline constexpr char kKernelExists[] = "KERNEL_ALREADY_EXISTS";
}  // namespace rule

// The assertions of ddk.h (KORVA_ASSERT_IRQL_AT_MOST, KORVA_ASSERT_LOCK_HELD), also used by
// the kernel's own routines.
void AssertIrqlAtMost(KIRQL level, const char* routine);
void AssertSpinLockHeld(PKSPIN_LOCK lock, const char* routine);

class Verifier {
 public:
  explicit Verifier(Kernel& kernel);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  bool enabled() const { return enabled_; }

  // Leak checks at the end of a driver's life: pool blocks of KernelOptions::driverTag still
  // allocated, thread handles never closed, work items of the driver never freed. The I/O
  // manager calls it when a driver's last device object is deleted; the kernel calls it again
  // (with NULL) when it is destroyed.
  void CheckDriverLeaks(PDRIVER_OBJECT driver);

  // Gives a lock a readable name for stop messages ("cancel spin lock", "PortLock").
  void NameLock(const void* lock, std::string name);
  std::string DescribeLock(const void* lock) const;

  // Lock-order graph. Called by KfAcquireSpinLock before it takes `lock` while the thread
  // already holds others: records held->lock for each and stops on a reversed order.
  // site is the return address of the acquiring call, shown in the stop message.
  void OnNestedAcquire(const ThreadRecord& thread, PKSPIN_LOCK lock, const void* site);
  // Forgets the locks (and their order edges and names) inside freed memory.
  void ForgetRange(uintptr_t base, size_t size);
  // Number of recorded order edges (tests).
  size_t LockOrderEdges() const;

 private:
  bool Reaches(uintptr_t from, uintptr_t to) const;

  Kernel& kernel_;
  const bool enabled_;
  mutable std::mutex mutex_;
  // held -> acquired -> where that order was first seen.
  std::unordered_map<uintptr_t, std::unordered_map<uintptr_t, const void*>> edges_;
  std::unordered_map<uintptr_t, std::string> names_;
  size_t edgeCount_ = 0;
};

}  // namespace korva::kernel
