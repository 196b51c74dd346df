// One death test per rule of the kernel core's verifier: each misuse stops the run with the
// rule's name in the stop message.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "kernel/dispatcher.h"
#include "kernel/kernel.h"
#include "kernel/pool.h"
#include "kernel/thread.h"
#include "kernel/verifier.h"
#include "kernel/workitem.h"

namespace korva::kernel {
namespace {

using namespace std::chrono_literals;

constexpr ULONG kDriverTag = 0x206B6444;  // "Ddk "

std::string StopOf(const char* rule) {
  return std::string("VERIFIER STOP: ") + rule + ":";
}

bool WaitUntil(const std::function<bool()>& condition) {
  LARGE_INTEGER tick{.QuadPart = -10000};  // 1 ms
  for (int i = 0; i < 10000 && !condition(); ++i) KeDelayExecutionThread(KernelMode, FALSE, &tick);
  return condition();
}

// The misuse runs in a fresh kernel inside the death test's child.
void InKernel(const std::function<void(Kernel&)>& misuse) {
  Kernel kernel{KernelOptions{.debugToStderr = false}};
  misuse(kernel);
}

struct StopCase {
  const char* name;
  const char* rule;
  std::function<void(Kernel&)> misuse;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class VerifierCore : public testing::TestWithParam<StopCase> {};

TEST_P(VerifierCore, MisuseStopsTheRun) {
  // Both rely on threads racing freely: one the test makes itself and joins, and a holder
  // that spins without calling the kernel.
  const std::string_view name = GetParam().name;
  if ((name == "AdoptedThreadEndsHoldingALock" || name == "ReleasedByNonOwner") &&
      DefaultSchedule() != "free") {
    GTEST_SKIP() << "needs free-running threads";
  }
  EXPECT_DEATH(InKernel(GetParam().misuse), StopOf(GetParam().rule));
}

// ---- IRQL -------------------------------------------------------------------------------------

KEVENT* NewEvent() {
  static KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  return &event;
}

VOID NTAPI NothingThread(PVOID) {}

void Pageable() {
  PAGED_CODE();
}

VOID NTAPI ReturnsRaised(PVOID) {
  KfRaiseIrql(DISPATCH_LEVEL);
}

INSTANTIATE_TEST_SUITE_P(
    Irql, VerifierCore,
    testing::Values(StopCase{"WaitForeverAtDispatch", rule::kIrqlTooHigh,
                             [](Kernel&) {
                               KEVENT* event = NewEvent();
                               KfRaiseIrql(DISPATCH_LEVEL);
                               KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
                             }},
                    StopCase{"TimedWaitAtDispatch", rule::kIrqlTooHigh,
                             [](Kernel&) {
                               KEVENT* event = NewEvent();
                               KfRaiseIrql(DISPATCH_LEVEL);
                               LARGE_INTEGER timeout{.QuadPart = -10000};
                               KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout);
                             }},
                    StopCase{"ThreadCreatedAtApc", rule::kIrqlTooHigh,
                             [](Kernel&) {
                               KfRaiseIrql(APC_LEVEL);
                               HANDLE handle;
                               PsCreateSystemThread(&handle, THREAD_ALL_ACCESS,
                                                    KernelHandleAttributes(), nullptr, nullptr,
                                                    NothingThread, nullptr);
                             }},
                    StopCase{"PagedPoolAtDispatch", rule::kIrqlTooHigh,
                             [](Kernel&) {
                               KfRaiseIrql(DISPATCH_LEVEL);
                               ExAllocatePoolWithTag(PagedPool, 16, kDriverTag);
                             }},
                    StopCase{"SetEventAboveDispatch", rule::kIrqlTooHigh,
                             [](Kernel&) {
                               KEVENT* event = NewEvent();
                               KfRaiseIrql(HIGH_LEVEL);
                               KeSetEvent(event, IO_NO_INCREMENT, FALSE);
                             }},
                    StopCase{"AssertIrqlAtMost", rule::kIrqlTooHigh,
                             [](Kernel&) {
                               KfRaiseIrql(DISPATCH_LEVEL);
                               AssertIrqlAtMost(PASSIVE_LEVEL, "Port_Create");
                             }},
                    StopCase{"PagedCodeAtDispatch", rule::kPagedCodeAtRaisedIrql,
                             [](Kernel&) {
                               KfRaiseIrql(DISPATCH_LEVEL);
                               Pageable();
                             }},
                    StopCase{"RaiseToLower", rule::kIrqlRaiseToLower,
                             [](Kernel&) {
                               KfRaiseIrql(DISPATCH_LEVEL);
                               KfRaiseIrql(APC_LEVEL);
                             }},
                    StopCase{"LowerToHigher", rule::kIrqlLowerToHigher,
                             [](Kernel&) { KfLowerIrql(DISPATCH_LEVEL); }},
                    StopCase{"SystemThreadEndsRaised", rule::kIrqlNotRestored,
                             [](Kernel&) {
                               HANDLE handle;
                               PsCreateSystemThread(&handle, THREAD_ALL_ACCESS,
                                                    KernelHandleAttributes(), nullptr, nullptr,
                                                    ReturnsRaised, nullptr);
                               ThreadOf(handle)->WaitExited(std::nullopt);
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Spin locks -------------------------------------------------------------------------------

KSPIN_LOCK* NewLock() {
  static KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  return &lock;
}

INSTANTIATE_TEST_SUITE_P(
    SpinLock, VerifierCore,
    testing::Values(StopCase{"AcquiredTwice", rule::kSpinLockDoubleAcquire,
                             [](Kernel&) {
                               KSPIN_LOCK* lock = NewLock();
                               KfAcquireSpinLock(lock);
                               KfAcquireSpinLock(lock);
                             }},
                    StopCase{"ReleasedByNonOwner", rule::kSpinLockNotOwner,
                             [](Kernel& kernel) {
                               KSPIN_LOCK* lock = NewLock();
                               std::atomic<bool> held{false};
                               std::atomic<bool> done{false};
                               auto holder = kernel.StartThread("holder", [&] {
                                 KIRQL old = KfAcquireSpinLock(lock);
                                 held = true;
                                 while (!done) {
                                 }
                                 KfReleaseSpinLock(lock, old);
                               });
                               while (!held) {
                               }
                               KfReleaseSpinLock(lock, PASSIVE_LEVEL);
                             }},
                    StopCase{"ReleasedWhenFree", rule::kSpinLockNotOwner,
                             [](Kernel&) { KfReleaseSpinLock(NewLock(), PASSIVE_LEVEL); }},
                    StopCase{"LoweredBelowDispatchWhileHeld", rule::kSpinLockHeldBelowDispatch,
                             [](Kernel&) {
                               static KSPIN_LOCK first;
                               static KSPIN_LOCK second;
                               KeInitializeSpinLock(&first);
                               KeInitializeSpinLock(&second);
                               KIRQL old = KfAcquireSpinLock(&first);
                               KfAcquireSpinLock(&second);
                               KfReleaseSpinLock(&first, old);  // out of order: second still held
                             }},
                    StopCase{"AssertLockHeld", rule::kSpinLockNotHeld,
                             [](Kernel&) { AssertSpinLockHeld(NewLock(), "Ring_Write"); }},
                    StopCase{"NeverInitialised", rule::kSpinLockNotInitialized,
                             [](Kernel&) {
                               // Fresh pool is filled with a pattern, never zero.
                               auto* lock = static_cast<PKSPIN_LOCK>(ExAllocatePoolWithTag(
                                   NonPagedPool, sizeof(KSPIN_LOCK), kDriverTag));
                               KfAcquireSpinLock(lock);
                             }},
                    StopCase{"AdoptedThreadEndsHoldingALock", rule::kIrqlNotRestored,
                             [](Kernel&) {
                               KSPIN_LOCK* lock = NewLock();
                               std::thread([lock] { KfAcquireSpinLock(lock); }).join();
                             }},
                    StopCase{"OrderInversion", rule::kLockOrderInversion,
                             [](Kernel& kernel) {
                               static KSPIN_LOCK port;
                               static KSPIN_LOCK cancel;
                               KeInitializeSpinLock(&port);
                               KeInitializeSpinLock(&cancel);
                               kernel.verifier().NameLock(&cancel, "cancel spin lock");
                               KIRQL old = KfAcquireSpinLock(&port);
                               KfAcquireSpinLock(&cancel);
                               KfReleaseSpinLock(&cancel, DISPATCH_LEVEL);
                               KfReleaseSpinLock(&port, old);
                               old = KfAcquireSpinLock(&cancel);
                               KfAcquireSpinLock(&port);
                             }},
                    StopCase{"CancelSpinLockInversion", rule::kLockOrderInversion,
                             [](Kernel&) {
                               // The driver's order: its own lock first, the cancel spin lock
                               // inside it.
                               static KSPIN_LOCK portLock;
                               KeInitializeSpinLock(&portLock);
                               KIRQL old = KfAcquireSpinLock(&portLock);
                               KIRQL cancelIrql;
                               IoAcquireCancelSpinLock(&cancelIrql);
                               IoReleaseCancelSpinLock(cancelIrql);
                               KfReleaseSpinLock(&portLock, old);
                               // A cancel routine that takes its lock before releasing the cancel
                               // spin lock.
                               IoAcquireCancelSpinLock(&cancelIrql);
                               KfAcquireSpinLock(&portLock);
                             }},
                    StopCase{"OrderInversionThroughAThirdLock", rule::kLockOrderInversion,
                             [](Kernel&) {
                               static KSPIN_LOCK a;
                               static KSPIN_LOCK b;
                               static KSPIN_LOCK c;
                               for (auto* lock : {&a, &b, &c}) KeInitializeSpinLock(lock);
                               auto pair = [](KSPIN_LOCK* first, KSPIN_LOCK* second) {
                                 KIRQL old = KfAcquireSpinLock(first);
                                 KfAcquireSpinLock(second);
                                 KfReleaseSpinLock(second, DISPATCH_LEVEL);
                                 KfReleaseSpinLock(first, old);
                               };
                               pair(&a, &b);
                               pair(&b, &c);
                               pair(&c, &a);
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Pool, handles, threads -------------------------------------------------------------------

VOID NTAPI ParkedThread(PVOID Context) {
  KeWaitForSingleObject(Context, Executive, KernelMode, FALSE, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Pool, VerifierCore,
    testing::Values(StopCase{"DoubleFree", rule::kPoolDoubleFree,
                             [](Kernel&) {
                               PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag);
                               ExFreePoolWithTag(block, 0);
                               ExFreePoolWithTag(block, 0);
                             }},
                    StopCase{"UnknownFree", rule::kPoolUnknownFree,
                             [](Kernel&) {
                               auto* block = static_cast<char*>(
                                   ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag));
                               ExFreePool(block + 4);
                             }},
                    StopCase{"TagMismatch", rule::kPoolTagMismatch,
                             [](Kernel&) {
                               PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag);
                               ExFreePoolWithTag(block, 0x656E6F4E);
                             }},
                    StopCase{"PagedFreeAtDispatch", rule::kIrqlTooHigh,
                             [](Kernel&) {
                               PVOID block = ExAllocatePoolWithTag(PagedPool, 8, kDriverTag);
                               KfRaiseIrql(DISPATCH_LEVEL);
                               ExFreePool(block);
                             }},
                    StopCase{"DriverTagLeak", rule::kPoolLeak,
                             [](Kernel& kernel) {
                               DRIVER_OBJECT driver{};
                               ExAllocatePoolWithTag(NonPagedPool, 24, kDriverTag);
                               kernel.verifier().CheckDriverLeaks(&driver);
                             }},
                    StopCase{"DriverTagLeakAtShutdown", rule::kPoolLeak,
                             [](Kernel&) { ExAllocatePoolWithTag(NonPagedPool, 24, kDriverTag); }},
                    StopCase{"ThreadHandleNeverClosed", rule::kThreadHandleLeak,
                             [](Kernel&) {
                               HANDLE handle;
                               PsCreateSystemThread(&handle, THREAD_ALL_ACCESS,
                                                    KernelHandleAttributes(), nullptr, nullptr,
                                                    NothingThread, nullptr);
                             }},
                    StopCase{"HandleClosedTwice", rule::kHandleInvalid,
                             [](Kernel&) {
                               HANDLE handle;
                               PsCreateSystemThread(&handle, THREAD_ALL_ACCESS,
                                                    KernelHandleAttributes(), nullptr, nullptr,
                                                    NothingThread, nullptr);
                               ZwClose(handle);
                               ZwClose(handle);
                             }},
                    StopCase{"TerminateFromNonSystemThread", rule::kThreadNotSystem,
                             [](Kernel&) { PsTerminateSystemThread(STATUS_SUCCESS); }},
                    StopCase{"SecondKernel", rule::kKernelExists, [](Kernel&) { Kernel second; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The two bounded waits of the kernel, with their bounds shortened so that the stops come
// quickly: a spin lock whose holder never lets go, and a thread still running when the kernel
// goes away.
KEVENT g_never;
std::atomic<bool> g_holding{false};
KSPIN_LOCK g_heldForever;

VOID NTAPI WaitsForever(PVOID) {
  KeWaitForSingleObject(&g_never, Executive, KernelMode, FALSE, NULL);
}

VOID NTAPI HoldsForever(PVOID) {
  KfAcquireSpinLock(&g_heldForever);
  g_holding.store(true);
  for (;;) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
}

void ContendForever() {
  KernelOptions options{.debugToStderr = false, .spinLockBound = 200ms};
  Kernel kernel{options};
  KeInitializeSpinLock(&g_heldForever);
  HANDLE thread = nullptr;
  PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, KernelHandleAttributes(), nullptr, nullptr,
                       HoldsForever, nullptr);
  WaitUntil([] { return g_holding.load(); });
  KfAcquireSpinLock(&g_heldForever);
}

void LeaveAThreadRunning() {
  KernelOptions options{.debugToStderr = false, .shutdownBound = 200ms};
  Kernel kernel{options};
  KeInitializeEvent(&g_never, NotificationEvent, FALSE);
  HANDLE thread = nullptr;
  PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, KernelHandleAttributes(), nullptr, nullptr,
                       WaitsForever, nullptr);
  ZwClose(thread);
}

TEST(VerifierCoreBounds, ASpinLockHeldForeverStopsTheContender) {
  if (DefaultSchedule() != "free") GTEST_SKIP() << "a contended lock blocks in this mode";
  EXPECT_DEATH(ContendForever(), StopOf(rule::kSpinLockTimeout));
}

TEST(VerifierCoreBounds, AThreadStillRunningAtShutdownStops) {
  EXPECT_DEATH(LeaveAThreadRunning(), StopOf(rule::kThreadRunningAtShutdown));
}

// A worker as a driver writes one: it sleeps on its kick and ends once a kick finds its run
// flag clear. The stop below clears the flag and forgets the kick, then waits for the end
// either on the thread object or on the worker's own exited event; both must stop the run
// within seconds, naming the worker, instead of hanging it.
struct Worker {
  KEVENT kick;
  KEVENT exited;
  std::atomic<bool> run{true};
};
Worker g_worker;

VOID NTAPI WorkerMain(PVOID) {
  do {
    KeWaitForSingleObject(&g_worker.kick, Executive, KernelMode, FALSE, NULL);
  } while (g_worker.run.load());
  KeSetEvent(&g_worker.exited, IO_NO_INCREMENT, FALSE);
}

enum class StopWaitsOn { ThreadObject, ExitedEvent };

void StopWithoutTheKick(StopWaitsOn on) {
  KernelOptions options{.debugToStderr = false, .waitBound = 300ms};
  Kernel kernel{options};
  KeInitializeEvent(&g_worker.kick, SynchronizationEvent, FALSE);
  KeInitializeEvent(&g_worker.exited, NotificationEvent, FALSE);
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, KernelHandleAttributes(), nullptr,
                                 nullptr, WorkerMain, nullptr),
            STATUS_SUCCESS);
  g_worker.run.store(false);  // and no KeSetEvent(&g_worker.kick, ...)
  if (on == StopWaitsOn::ThreadObject) {
    PVOID thread = nullptr;
    ASSERT_EQ(
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
        STATUS_SUCCESS);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
  } else {
    KeWaitForSingleObject(&g_worker.exited, Executive, KernelMode, FALSE, NULL);
  }
}

TEST(VerifierCoreBounds, AStopWaitingForAThreadNeverWokenStopsNamingTheThread) {
  const struct {
    const char* name;
    StopWaitsOn on;
    const char* names;  // how the stop names the worker
  } cases[] = {
      {"on the thread object", StopWaitsOn::ThreadObject,
       "still waits on the thread object of system thread \"#[0-9]+, start routine 0x"},
      {"on its exited event", StopWaitsOn::ExitedEvent,
       "system threads still running: \"#[0-9]+, start routine 0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_DEATH(StopWithoutTheKick(c.on),
                 StopOf(rule::kWaitNotFinished) + " KeWaitForSingleObject.* by .*" + c.names);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the stop comes within seconds";
  }
}

TEST(VerifierCoreNoKernel, KernelRoutineWithoutAKernelStops) {
  EXPECT_DEATH(KeGetCurrentIrql(), StopOf(rule::kNoKernel));
}

// ---- Events -----------------------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Event, VerifierCore,
    testing::Values(StopCase{"SetNeverInitialised", rule::kEventNotInitialized,
                             [](Kernel&) {
                               KEVENT event{};
                               KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
                             }},
                    StopCase{"WaitOnFreedEvent", rule::kEventNotInitialized,
                             [](Kernel&) {
                               auto* event = static_cast<KEVENT*>(
                                   ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), kDriverTag));
                               KeInitializeEvent(event, NotificationEvent, TRUE);
                               ExFreePool(event);
                               auto* again = static_cast<KEVENT*>(
                                   ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), kDriverTag));
                               LARGE_INTEGER poll{};
                               // Same address or not, the new block's event was never initialised.
                               KeWaitForSingleObject(again, Executive, KernelMode, FALSE, &poll);
                             }},
                    StopCase{"ReinitialisedWithWaiters", rule::kEventReinitializedWithWaiters,
                             [](Kernel& kernel) {
                               static KEVENT event;
                               KeInitializeEvent(&event, NotificationEvent, FALSE);
                               HANDLE handle;
                               PsCreateSystemThread(&handle, THREAD_ALL_ACCESS,
                                                    KernelHandleAttributes(), nullptr, nullptr,
                                                    ParkedThread, &event);
                               WaitUntil([&] { return kernel.dispatcher().Waiters(&event) == 1; });
                               KeInitializeEvent(&event, NotificationEvent, FALSE);
                             }},
                    StopCase{"FreedWithWaiters", rule::kEventFreedWithWaiters,
                             [](Kernel& kernel) {
                               auto* event = static_cast<KEVENT*>(
                                   ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), kDriverTag));
                               KeInitializeEvent(event, NotificationEvent, FALSE);
                               HANDLE handle;
                               PsCreateSystemThread(&handle, THREAD_ALL_ACCESS,
                                                    KernelHandleAttributes(), nullptr, nullptr,
                                                    ParkedThread, event);
                               WaitUntil([&] { return kernel.dispatcher().Waiters(event) == 1; });
                               ExFreePool(event);
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Work items -------------------------------------------------------------------------------

struct Gate {
  KEVENT open;
  KEVENT started;
};

VOID NTAPI GatedRoutine(PDEVICE_OBJECT, PVOID Context) {
  auto* gate = static_cast<Gate*>(Context);
  KeSetEvent(&gate->started, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&gate->open, Executive, KernelMode, FALSE, nullptr);
}

VOID NTAPI EmptyRoutine(PDEVICE_OBJECT, PVOID) {}

VOID NTAPI RaisingRoutine(PDEVICE_OBJECT, PVOID) {
  KfRaiseIrql(DISPATCH_LEVEL);
}

// Occupies every worker until the gate opens, so that a queued item stays queued.
void OccupyWorkers(PDEVICE_OBJECT device) {
  static Gate gate;
  KeInitializeEvent(&gate.open, NotificationEvent, FALSE);
  KeInitializeEvent(&gate.started, SynchronizationEvent, FALSE);
  for (int i = 0; i < 8; ++i) {
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    IoQueueWorkItem(item, GatedRoutine, DelayedWorkQueue, &gate);
  }
  KeWaitForSingleObject(&gate.started, Executive, KernelMode, FALSE, nullptr);
}

// A device object of the I/O manager's, as work items need one.
PDEVICE_OBJECT NewDevice() {
  PDEVICE_OBJECT device = nullptr;
  IoCreateDevice(nullptr, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  return device;
}

INSTANTIATE_TEST_SUITE_P(
    WorkItem, VerifierCore,
    testing::Values(StopCase{"QueuedTwice", rule::kWorkItemDoubleQueue,
                             [](Kernel&) {
                               PDEVICE_OBJECT device = NewDevice();
                               OccupyWorkers(device);
                               PIO_WORKITEM item = IoAllocateWorkItem(device);
                               IoQueueWorkItem(item, EmptyRoutine, DelayedWorkQueue, nullptr);
                               IoQueueWorkItem(item, EmptyRoutine, DelayedWorkQueue, nullptr);
                             }},
                    StopCase{"FreedWhileQueued", rule::kWorkItemFreedBusy,
                             [](Kernel&) {
                               PDEVICE_OBJECT device = NewDevice();
                               OccupyWorkers(device);
                               PIO_WORKITEM item = IoAllocateWorkItem(device);
                               IoQueueWorkItem(item, EmptyRoutine, DelayedWorkQueue, nullptr);
                               IoFreeWorkItem(item);
                             }},
                    StopCase{"QueuedAfterFree", rule::kWorkItemUseAfterFree,
                             [](Kernel&) {
                               PIO_WORKITEM item = IoAllocateWorkItem(NewDevice());
                               IoFreeWorkItem(item);
                               IoQueueWorkItem(item, EmptyRoutine, DelayedWorkQueue, nullptr);
                             }},
                    StopCase{"NeverFreed", rule::kWorkItemLeak,
                             [](Kernel& kernel) {
                               PDEVICE_OBJECT device = NewDevice();
                               IoAllocateWorkItem(device);
                               kernel.verifier().CheckDriverLeaks(device->DriverObject);
                             }},
                    StopCase{"NeverFreedAtShutdown", rule::kWorkItemLeak,
                             [](Kernel&) { IoAllocateWorkItem(NewDevice()); }},
                    StopCase{"RoutineReturnsRaised", rule::kIrqlNotRestored,
                             [](Kernel& kernel) {
                               PIO_WORKITEM item = IoAllocateWorkItem(NewDevice());
                               IoQueueWorkItem(item, RaisingRoutine, DelayedWorkQueue, nullptr);
                               kernel.work().WaitIdle(10s);
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Thread objects, kernel handles, KeSetEvent with Wait TRUE ---------------------------------

// Ends still at the DISPATCH_LEVEL KeSetEvent with Wait TRUE left it at, without the wait.
VOID NTAPI SetsEventWithWaitAndEnds(PVOID) {
  KeSetEvent(NewEvent(), IO_NO_INCREMENT, TRUE);
}

INSTANTIATE_TEST_SUITE_P(
    ThreadObject, VerifierCore,
    testing::Values(
        StopCase{"ReferenceNeverReleased", rule::kThreadReferenceLeak,
                 [](Kernel&) {
                   HANDLE handle;
                   PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, KernelHandleAttributes(),
                                        nullptr, nullptr, NothingThread, nullptr);
                   PVOID thread;
                   ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode,
                                             &thread, nullptr);
                   ZwClose(handle);
                   KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
                 }},
        StopCase{"ReferencedAtDispatch", rule::kIrqlTooHigh,
                 [](Kernel&) {
                   HANDLE handle;
                   PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, KernelHandleAttributes(),
                                        nullptr, nullptr, NothingThread, nullptr);
                   PVOID thread;
                   KfRaiseIrql(DISPATCH_LEVEL);
                   ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode,
                                             &thread, nullptr);
                 }},
        // The test's own thread stands for an application's, outside the system process.
        StopCase{"CreatedWithoutAttributesOutsideSystemProcess", rule::kThreadHandleNotKernel,
                 [](Kernel&) {
                   HANDLE handle;
                   PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                        NothingThread, nullptr);
                 }},
        StopCase{"CreatedWithoutKernelHandleOutsideSystemProcess", rule::kThreadHandleNotKernel,
                 [](Kernel&) {
                   OBJECT_ATTRIBUTES attributes;
                   InitializeObjectAttributes(&attributes, nullptr, 0, nullptr, nullptr);
                   HANDLE handle;
                   PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                        NothingThread, nullptr);
                 }},
        StopCase{"SetEventWaitAtDispatch", rule::kSetEventWaitMisuse,
                 [](Kernel&) {
                   KEVENT* event = NewEvent();
                   KfRaiseIrql(DISPATCH_LEVEL);
                   KeSetEvent(event, IO_NO_INCREMENT, TRUE);
                 }},
        StopCase{"SetEventWaitThenLowered", rule::kSetEventWaitMisuse,
                 [](Kernel&) {
                   KEVENT* event = NewEvent();
                   KeSetEvent(event, IO_NO_INCREMENT, TRUE);
                   KfLowerIrql(PASSIVE_LEVEL);
                 }},
        StopCase{"SetEventWaitThenDelay", rule::kIrqlTooHigh,
                 [](Kernel&) {
                   KEVENT* event = NewEvent();
                   KeSetEvent(event, IO_NO_INCREMENT, TRUE);
                   LARGE_INTEGER tick{.QuadPart = -10000};
                   KeDelayExecutionThread(KernelMode, FALSE, &tick);
                 }},
        StopCase{"SetEventWaitThenThreadEnds", rule::kIrqlNotRestored, [](Kernel&) {
                   HANDLE handle;
                   PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, KernelHandleAttributes(),
                                        nullptr, nullptr, SetsEventWithWaitAndEnds, nullptr);
                   ThreadOf(handle)->WaitExited(std::nullopt);
                 }}));

}  // namespace
}  // namespace korva::kernel
