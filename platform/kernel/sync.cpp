// IRQL, spin locks, events, waits and time: the published routines over the dispatcher and
// the calling thread's record.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "kernel/dispatcher.h"
#include "kernel/kernel.h"
#include "kernel/scheduler.h"
#include "kernel/thread.h"
#include "kernel/verifier.h"

using namespace korva::kernel;

namespace {

bool Verifying() {
  return Kernel::Current().verifier().enabled();
}

void CheckIrqlAtMost(KIRQL level, const char* routine) {
  KIRQL irql = CurrentThread().irql;
  if (irql > level && Verifying()) {
    VerifierStop(rule::kIrqlTooHigh, "%s called at IRQL %d; it must run at IRQL %d or below",
                 routine, irql, level);
  }
}

// The owner value of a held KSPIN_LOCK: the holder's record.
ULONG_PTR OwnerValue(const ThreadRecord& thread) {
  return reinterpret_cast<ULONG_PTR>(&thread);
}

void LowerTo(ThreadRecord& thread, KIRQL irql, const char* routine) {
  if (!Verifying()) {
    thread.irql = irql;
    return;
  }
  if (irql > thread.irql) {
    VerifierStop(rule::kIrqlLowerToHigher, "%s: IRQL %d is above the current IRQL %d", routine,
                 irql, thread.irql);
  }
  if (irql < DISPATCH_LEVEL && thread.waitFollows) {
    VerifierStop(rule::kSetEventWaitMisuse,
                 "%s: IRQL lowered to %d after KeSetEvent with Wait TRUE; only the wait that "
                 "must follow it may lower the IRQL",
                 routine, irql);
  }
  if (irql < DISPATCH_LEVEL && !thread.locks.empty()) {
    VerifierStop(rule::kSpinLockHeldBelowDispatch,
                 "%s: IRQL lowered to %d while %s \"%s\" still holds %s", routine, irql,
                 ToString(thread.kind), thread.name.c_str(),
                 Kernel::Current().verifier().DescribeLock(thread.locks.back()).c_str());
  }
  thread.irql = irql;
}

// How long a contended spin lock may be waited for before the run stops: holds are short, so
// this only trips on a lock that is never released.
constexpr unsigned kSpinsPerCheck = 256;

// The slow path of KfAcquireSpinLock: spins through the dispatcher until the lock is free, and
// now and then checks that the holder is a thread at all and that the wait is not endless.
void Contend(Kernel& kernel, ThreadRecord& thread, PKSPIN_LOCK lock) {
  Dispatcher& dispatcher = kernel.dispatcher();
  const bool verifying = kernel.verifier().enabled();
  if (Scheduler* scheduler = dispatcher.scheduler()) {
    // Deterministic: the contender blocks until a release, so a lock that is never released
    // shows as a deadlock naming its holder.
    for (;;) {
      ULONG_PTR expected = __atomic_load_n(lock, __ATOMIC_RELAXED);
      if (expected == 0 && __atomic_compare_exchange_n(lock, &expected, OwnerValue(thread), false,
                                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        return;
      }
      if (expected != 0 && verifying &&
          !dispatcher.threads().NameOf(reinterpret_cast<const void*>(expected))) {
        VerifierStop(rule::kSpinLockNotInitialized,
                     "KfAcquireSpinLock: %s holds 0x%zx, which is no thread (KeInitializeSpinLock "
                     "missing, or the memory was overwritten)",
                     kernel.verifier().DescribeLock(lock).c_str(), static_cast<size_t>(expected));
      }
      if (expected != 0) scheduler->BlockOnLock(thread, lock);
    }
  }
  std::chrono::nanoseconds start{0};
  for (unsigned spins = 1;; ++spins) {
    dispatcher.Spin();
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, OwnerValue(thread), false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      return;
    }
    if (!verifying || spins % kSpinsPerCheck != 0) continue;
    auto owner = dispatcher.threads().NameOf(reinterpret_cast<const void*>(expected));
    // The holder may have released and gone between the two reads; only a word that stays
    // the same and names nobody is a broken lock.
    if (!owner && __atomic_load_n(lock, __ATOMIC_RELAXED) == expected) {
      VerifierStop(rule::kSpinLockNotInitialized,
                   "KfAcquireSpinLock: %s holds 0x%zx, which is no thread (KeInitializeSpinLock "
                   "missing, or the memory was overwritten)",
                   kernel.verifier().DescribeLock(lock).c_str(), static_cast<size_t>(expected));
    }
    if (start.count() == 0) start = dispatcher.Now();
    const std::chrono::nanoseconds bound = kernel.options().spinLockBound;
    if (dispatcher.Now() - start > bound) {
      VerifierStop(rule::kSpinLockTimeout,
                   "KfAcquireSpinLock: %s \"%s\" waited %lld ms for %s held by \"%s\"",
                   ToString(thread.kind), thread.name.c_str(),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()),
                   kernel.verifier().DescribeLock(lock).c_str(), owner ? owner->c_str() : "?");
    }
  }
}

}  // namespace

// ---- IRQL -----------------------------------------------------------------------------------

KIRQL NTAPI KeGetCurrentIrql(VOID) {
  return CurrentThread().irql;
}

KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql) {
  ThreadRecord& thread = CurrentThread();
  if (NewIrql < thread.irql && Verifying()) {
    VerifierStop(rule::kIrqlRaiseToLower, "KfRaiseIrql: IRQL %d is below the current IRQL %d",
                 NewIrql, thread.irql);
  }
  KIRQL old = thread.irql;
  thread.irql = NewIrql;
  return old;
}

VOID FASTCALL KfLowerIrql(KIRQL NewIrql) {
  LowerTo(CurrentThread(), NewIrql, "KfLowerIrql");
}

// ---- Spin locks -----------------------------------------------------------------------------

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

__attribute__((noinline)) KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock) {
  SchedulePoint();
  ThreadRecord& thread = CurrentThread();
  ULONG_PTR self = OwnerValue(thread);
  Kernel& kernel = Kernel::Current();
  if (kernel.verifier().enabled()) {
    if (thread.irql > DISPATCH_LEVEL) {
      VerifierStop(rule::kIrqlTooHigh, "KfAcquireSpinLock(%s) called at IRQL %d",
                   kernel.verifier().DescribeLock(SpinLock).c_str(), thread.irql);
    }
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == self) {
      VerifierStop(rule::kSpinLockDoubleAcquire, "KfAcquireSpinLock: %s \"%s\" already holds %s",
                   ToString(thread.kind), thread.name.c_str(),
                   kernel.verifier().DescribeLock(SpinLock).c_str());
    }
    if (!thread.locks.empty()) {
      kernel.verifier().OnNestedAcquire(thread, SpinLock, __builtin_return_address(0));
    }
  }
  KIRQL old = thread.irql;
  thread.irql = std::max<KIRQL>(thread.irql, DISPATCH_LEVEL);
  ULONG_PTR expected = 0;
  if (!__atomic_compare_exchange_n(SpinLock, &expected, self, false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED)) {
    Contend(kernel, thread, SpinLock);
  }
  thread.locks.push_back(SpinLock);
  return old;
}

VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  ThreadRecord& thread = CurrentThread();
  auto held = std::find(thread.locks.rbegin(), thread.locks.rend(), SpinLock);
  if (held == thread.locks.rend() ||
      __atomic_load_n(SpinLock, __ATOMIC_RELAXED) != OwnerValue(thread)) {
    VerifierStop(rule::kSpinLockNotOwner, "KfReleaseSpinLock: %s \"%s\" does not hold %s",
                 ToString(thread.kind), thread.name.c_str(),
                 Kernel::Current().verifier().DescribeLock(SpinLock).c_str());
  }
  thread.locks.erase(std::next(held).base());
  __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
  LowerTo(thread, NewIrql, "KfReleaseSpinLock");
  if (Scheduler* scheduler = Scheduler::Active()) [[unlikely]] {
    scheduler->LockReleased(SpinLock);
    scheduler->Point();
  }
}

// ---- Events and waits -----------------------------------------------------------------------

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  Kernel::Current().dispatcher().InitializeEvent(Event, Type, State != FALSE, "KeInitializeEvent");
}

LONG NTAPI KeSetEvent(PRKEVENT Event, LONG Increment, BOOLEAN Wait) {
  UNREFERENCED_PARAMETER(Increment);
  ThreadRecord& thread = CurrentThread();
  if (Wait) {
    // With Wait TRUE the routine returns holding the dispatcher lock, at DISPATCH_LEVEL, and
    // the caller's next call must be the wait that releases it; so the caller must be able to
    // wait: at APC_LEVEL or below.
    if (thread.irql > APC_LEVEL && Verifying()) {
      VerifierStop(rule::kSetEventWaitMisuse,
                   "KeSetEvent(%p, Wait TRUE) called at IRQL %d; with Wait TRUE it must run at "
                   "APC_LEVEL or below",
                   static_cast<const void*>(Event), thread.irql);
    }
  } else {
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
  }
  LONG previous = Kernel::Current().dispatcher().SetEvent(Event, "KeSetEvent");
  if (Wait) {
    // Returns at DISPATCH_LEVEL: anything but a wait from here trips the IRQL checks of the
    // routine called (a blocking call, a thread's end), and KeWaitForSingleObject lowers it.
    thread.irqlBeforeSet = thread.irql;
    thread.irql = DISPATCH_LEVEL;
    thread.waitFollows = true;
  }
  // A waiter it released may run first.
  SchedulePoint();
  return previous;
}

LONG NTAPI KeResetEvent(PRKEVENT Event) {
  CheckIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
  return Kernel::Current().dispatcher().ResetEvent(Event, "KeResetEvent");
}

VOID NTAPI KeClearEvent(PRKEVENT Event) {
  Kernel::Current().dispatcher().ResetEvent(Event, "KeClearEvent");
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
  return Kernel::Current().dispatcher().ReadEvent(Event, "KeReadStateEvent");
}

namespace {

[[noreturn]] void StopWaitNotFinished(korva::kernel::Kernel& kernel,
                                      const korva::kernel::ThreadRecord& thread, PVOID object,
                                      std::chrono::nanoseconds bound) {
  using namespace korva::kernel;
  ThreadTable& threads = kernel.dispatcher().threads();
  std::string target = "object";
  if (std::optional<std::string> name = threads.NameOfObject(object)) {
    target = "the thread object of system thread \"" + *name + "\"";
  }
  std::string running;
  for (const std::string& name : threads.RunningNames(ThreadKind::System)) {
    running += (running.empty() ? "\"" : ", \"") + name + "\"";
  }
  if (running.empty()) running = "none";
  VerifierStop(
      rule::kWaitNotFinished,
      "KeWaitForSingleObject(%p) without a time-out by %s \"%s\" still waits on %s "
      "after %lld ms; system threads still running: %s; waiting on events:\n%s",
      object, ToString(thread.kind), thread.name.c_str(), target.c_str(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()),
      running.c_str(), kernel.dispatcher().DescribeBlocked().c_str());
}

}  // namespace

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                     KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout) {
  UNREFERENCED_PARAMETER(WaitReason);
  UNREFERENCED_PARAMETER(WaitMode);
  UNREFERENCED_PARAMETER(Alertable);
  Kernel& kernel = Kernel::Current();
  ThreadRecord& thread = CurrentThread();
  if (thread.waitFollows) {
    // The wait that follows KeSetEvent(..., TRUE): it gives up the dispatcher lock and
    // returns the thread to the IRQL it called KeSetEvent at.
    thread.waitFollows = false;
    thread.irql = thread.irqlBeforeSet;
  }
  KIRQL irql = thread.irql;
  if (kernel.verifier().enabled()) {
    bool blocking = Timeout == nullptr || Timeout->QuadPart != 0;
    if (irql > DISPATCH_LEVEL || (blocking && irql >= DISPATCH_LEVEL)) {
      VerifierStop(rule::kIrqlTooHigh,
                   "KeWaitForSingleObject(%p) with %s at IRQL %d; a wait that can block must "
                   "run below DISPATCH_LEVEL",
                   Object, Timeout == nullptr ? "no time-out" : "a non-zero time-out", irql);
    }
  }
  SchedulePoint();
  Dispatcher& dispatcher = kernel.dispatcher();
  std::optional<std::chrono::nanoseconds> timeout;
  if (Timeout != nullptr) timeout = dispatcher.FromTimeout(Timeout->QuadPart);
  // (The platform's own threads, the host controller's above all, wait for work for as long
  // as none comes: an idle bus is no hang.)
  if (!timeout && thread.kind != ThreadKind::System && thread.kind != ThreadKind::Platform &&
      kernel.verifier().enabled()) {
    // Outside its own threads a driver waits without a time-out only for work of its own that
    // ends promptly (a stop, a removal, a request it sent): a wait past the bound would hang
    // the run, so it stops naming what still runs instead.
    const std::chrono::nanoseconds bound = kernel.options().waitBound;
    const NTSTATUS status = dispatcher.Wait(Object, bound, "KeWaitForSingleObject");
    if (status != STATUS_TIMEOUT) return status;
    StopWaitNotFinished(kernel, thread, Object, bound);
  }
  const NTSTATUS status = dispatcher.Wait(Object, timeout, "KeWaitForSingleObject");
  if (status == STATUS_TIMEOUT) {
    if (std::function<void()> hook = dispatcher.TakeTimeoutHook(Object)) hook();
  }
  return status;
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                      PLARGE_INTEGER Interval) {
  UNREFERENCED_PARAMETER(WaitMode);
  UNREFERENCED_PARAMETER(Alertable);
  CheckIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
  Dispatcher& dispatcher = Kernel::Current().dispatcher();
  dispatcher.Delay(dispatcher.FromTimeout(Interval->QuadPart));
  return STATUS_SUCCESS;
}

// ---- Time -----------------------------------------------------------------------------------

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  CurrentTime->QuadPart = Kernel::Current().dispatcher().SystemTime();
}

ULONGLONG NTAPI KeQueryInterruptTime(VOID) {
  return Kernel::Current().dispatcher().InterruptTime();
}
