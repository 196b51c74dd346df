// System threads, their handles, and work items on the worker queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "kernel/dispatcher.h"
#include "kernel/faults.h"
#include "kernel/handles.h"
#include "kernel/kernel.h"
#include "kernel/pool.h"
#include "kernel/thread.h"
#include "kernel/workitem.h"

namespace korva::kernel {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;

class CoreThread : public testing::Test {
 protected:
  Kernel kernel_{KernelOptions{.debugToStderr = false}};
};

// ---- System threads ---------------------------------------------------------------------------

struct EndingCase {
  const char* name;
  bool terminate;       // PsTerminateSystemThread, or return from the start routine
  NTSTATUS status;      // passed to PsTerminateSystemThread
  NTSTATUS exitStatus;  // what the thread ends with
  friend void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }
};

struct ThreadContext {
  const EndingCase* how;
  KIRQL irql = HIGH_LEVEL;
  ThreadKind kind = ThreadKind::Foreign;
  bool afterTerminate = false;
};

VOID NTAPI EndingThread(PVOID Context) {
  auto* context = static_cast<ThreadContext*>(Context);
  context->irql = KeGetCurrentIrql();
  context->kind = CurrentThread().kind;
  if (context->how->terminate) {
    PsTerminateSystemThread(context->how->status);
    context->afterTerminate = true;  // never runs
  }
}

class CoreThreadEnding : public CoreThread, public testing::WithParamInterface<EndingCase> {};

TEST_P(CoreThreadEnding, ThreadEndsAndItsHandleCloses) {
  ThreadContext context{&GetParam()};
  HANDLE handle = nullptr;
  CLIENT_ID client{};
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, KernelHandleAttributes(), nullptr,
                                 &client, EndingThread, &context),
            STATUS_SUCCESS);
  EXPECT_NE(client.UniqueThread, nullptr);
  EXPECT_EQ(kernel_.handles().Count(HandleKind::Thread), 1u);
  auto thread = ThreadOf(handle);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(thread->WaitExited(kBound));
  EXPECT_EQ(thread->ExitStatus(), GetParam().exitStatus);
  EXPECT_EQ(context.irql, PASSIVE_LEVEL);
  EXPECT_EQ(context.kind, ThreadKind::System);
  EXPECT_FALSE(context.afterTerminate);

  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(kernel_.handles().Count(HandleKind::Thread), 0u);
  EXPECT_EQ(ThreadOf(handle), nullptr);
  EXPECT_EQ(kernel_.dispatcher().threads().Running(ThreadKind::System), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, CoreThreadEnding,
    testing::Values(EndingCase{"TerminateSuccess", true, STATUS_SUCCESS, STATUS_SUCCESS},
                    EndingCase{"TerminateCancelled", true, STATUS_CANCELLED, STATUS_CANCELLED},
                    EndingCase{"Return", false, STATUS_SUCCESS, STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// The driver's pattern: clear a run flag, kick the thread, wait for its exited event; the
// handle may be closed before or after the thread ends.
struct Worker {
  KEVENT kick;
  KEVENT exited;
  BOOLEAN run;
  int ticks;
};

VOID NTAPI KickedThread(PVOID Context) {
  auto* worker = static_cast<Worker*>(Context);
  while (ReadBooleanNoFence(&worker->run)) {
    KeWaitForSingleObject(&worker->kick, Executive, KernelMode, FALSE, nullptr);
    ++worker->ticks;
  }
  KeSetEvent(&worker->exited, IO_NO_INCREMENT, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(CoreThread, ThreadStoppedByRunFlagAndKick) {
  for (bool closeFirst : {true, false}) {
    Worker worker{};
    KeInitializeEvent(&worker.kick, SynchronizationEvent, FALSE);
    KeInitializeEvent(&worker.exited, NotificationEvent, FALSE);
    WriteBooleanNoFence(&worker.run, TRUE);
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, KernelHandleAttributes(), nullptr,
                                   nullptr, KickedThread, &worker),
              STATUS_SUCCESS);
    if (closeFirst) {
      EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
    WriteBooleanNoFence(&worker.run, FALSE);
    KeSetEvent(&worker.kick, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER bound{.QuadPart = -100000000LL};  // 10 s
    ASSERT_EQ(KeWaitForSingleObject(&worker.exited, Executive, KernelMode, FALSE, &bound),
              STATUS_SUCCESS);
    if (!closeFirst) {
      EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
    EXPECT_LE(worker.ticks, 1);
  }
  EXPECT_EQ(kernel_.handles().Count(HandleKind::Thread), 0u);
}

TEST_F(CoreThread, InjectedThreadCreationFailure) {
  kernel_.faults().Arm(FaultPlan{.target = {.kind = FaultKind::Thread}, .nth = 1});
  HANDLE handle = nullptr;
  ThreadContext context{nullptr};
  EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, KernelHandleAttributes(), nullptr,
                                 nullptr, EndingThread, &context),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(kernel_.handles().Count(HandleKind::Thread), 0u);
  EXPECT_EQ(kernel_.faults().Failures(), 1u);
}

// ---- Thread objects: a driver waits for its own thread to end ------------------------------

VOID NTAPI ReturnsAtOnce(PVOID) {}

// Runs until kicked, so the test can look at the thread object while it still runs.
VOID NTAPI RunsUntilKicked(PVOID Context) {
  KeWaitForSingleObject(static_cast<PKEVENT>(Context), Executive, KernelMode, FALSE, nullptr);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(CoreThread, ReferencedThreadObjectIsSignalledWhenTheThreadEnds) {
  KEVENT kick;
  KeInitializeEvent(&kick, NotificationEvent, FALSE);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, KernelHandleAttributes(), nullptr,
                                 nullptr, RunsUntilKicked, &kick),
            STATUS_SUCCESS);
  PVOID object = nullptr;
  OBJECT_HANDLE_INFORMATION information{};
  ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object,
                                      &information),
            STATUS_SUCCESS);
  EXPECT_EQ(information.GrantedAccess, static_cast<ACCESS_MASK>(THREAD_ALL_ACCESS));
  EXPECT_EQ(information.HandleAttributes, 0u);
  // The reference, not the handle, keeps the object: the driver closes the handle at once.
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  auto thread = static_cast<PKTHREAD>(object);
  LARGE_INTEGER poll{.QuadPart = 0};
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
  KeSetEvent(&kick, IO_NO_INCREMENT, FALSE);
  LARGE_INTEGER bound{.QuadPart = -100000000LL};  // 10 s
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &bound), STATUS_SUCCESS);
  // Stays signalled: a second wait returns at once.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
  EXPECT_EQ(kernel_.dispatcher().threads().DescribeReferences().size(), 1u);
  ObDereferenceObject(thread);
  EXPECT_TRUE(kernel_.dispatcher().threads().DescribeReferences().empty());
}

TEST_F(CoreThread, EachReferenceIsReleasedOnItsOwn) {
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, KernelHandleAttributes(), nullptr,
                                 nullptr, ReturnsAtOnce, nullptr),
            STATUS_SUCCESS);
  PVOID first = nullptr;
  PVOID second = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, KernelMode, &first, nullptr),
            STATUS_SUCCESS);
  ASSERT_EQ(
      ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &second, nullptr),
      STATUS_SUCCESS);
  EXPECT_EQ(first, second);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  ObDereferenceObject(first);
  // The second reference still holds the object, and waits on it still work.
  ASSERT_EQ(kernel_.dispatcher().threads().DescribeReferences().size(), 1u);
  EXPECT_EQ(KeWaitForSingleObject(second, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(second);
  EXPECT_TRUE(kernel_.dispatcher().threads().DescribeReferences().empty());
}

struct RefusedReference {
  const char* name;
  bool staleHandle;      // a handle closed before the call
  KPROCESSOR_MODE mode;  // the access mode asked for
  bool otherType;        // an object type that is not PsThreadType
  NTSTATUS status;
  friend void PrintTo(const RefusedReference& c, std::ostream* os) { *os << c.name; }
};

class CoreThreadRefusedReference : public CoreThread,
                                   public testing::WithParamInterface<RefusedReference> {};

TEST_P(CoreThreadRefusedReference, NoObjectAndNoReference) {
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, KernelHandleAttributes(), nullptr,
                                 nullptr, ReturnsAtOnce, nullptr),
            STATUS_SUCCESS);
  auto thread = ThreadOf(handle);
  ASSERT_NE(thread, nullptr);
  if (GetParam().staleHandle) {
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  }
  // Any non-null type other than the thread type.
  POBJECT_TYPE other = reinterpret_cast<POBJECT_TYPE>(&handle);
  PVOID object = &handle;
  EXPECT_EQ(
      ObReferenceObjectByHandle(handle, SYNCHRONIZE, GetParam().otherType ? other : *PsThreadType,
                                GetParam().mode, &object, nullptr),
      GetParam().status);
  EXPECT_EQ(object, nullptr);
  EXPECT_TRUE(kernel_.dispatcher().threads().DescribeReferences().empty());
  if (!GetParam().staleHandle) {
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  }
  EXPECT_TRUE(thread->WaitExited(kBound));
}

INSTANTIATE_TEST_SUITE_P(Refusals, CoreThreadRefusedReference,
                         testing::Values(RefusedReference{"ClosedHandle", true, KernelMode, false,
                                                          STATUS_INVALID_HANDLE},
                                         RefusedReference{"KernelHandleFromUserMode", false,
                                                          UserMode, false, STATUS_INVALID_HANDLE},
                                         RefusedReference{"OtherObjectType", false, KernelMode,
                                                          true, STATUS_OBJECT_TYPE_MISMATCH}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- KeSetEvent with Wait TRUE -----------------------------------------------------------------

// Waits for the kick and answers on the done event.
struct Answer {
  KEVENT kick;
  KEVENT done;
};

VOID NTAPI Answers(PVOID Context) {
  auto* answer = static_cast<Answer*>(Context);
  KeWaitForSingleObject(&answer->kick, Executive, KernelMode, FALSE, nullptr);
  KeSetEvent(&answer->done, IO_NO_INCREMENT, FALSE);
}

class CoreSetEventWait : public CoreThread, public testing::WithParamInterface<KIRQL> {};

// The caller stays at DISPATCH_LEVEL between KeSetEvent and its wait, and the wait returns it
// to the IRQL it called KeSetEvent at.
TEST_P(CoreSetEventWait, ReturnsRaisedUntilTheWait) {
  Answer answer;
  KeInitializeEvent(&answer.kick, SynchronizationEvent, FALSE);
  KeInitializeEvent(&answer.done, NotificationEvent, FALSE);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, KernelHandleAttributes(), nullptr,
                                 nullptr, Answers, &answer),
            STATUS_SUCCESS);
  const KIRQL start = GetParam();
  if (start > PASSIVE_LEVEL) KfRaiseIrql(start);
  KeSetEvent(&answer.kick, IO_NO_INCREMENT, TRUE);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  LARGE_INTEGER bound{.QuadPart = -100000000LL};  // 10 s
  EXPECT_EQ(KeWaitForSingleObject(&answer.done, Executive, KernelMode, FALSE, &bound),
            STATUS_SUCCESS);
  EXPECT_EQ(KeGetCurrentIrql(), start);
  if (start > PASSIVE_LEVEL) KfLowerIrql(PASSIVE_LEVEL);
  // A later KeSetEvent without Wait leaves the IRQL alone.
  KeSetEvent(&answer.done, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  auto thread = ThreadOf(handle);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(thread->WaitExited(kBound));
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(FromLevel, CoreSetEventWait,
                         testing::Values(KIRQL{PASSIVE_LEVEL}, KIRQL{APC_LEVEL}),
                         [](const auto& info) {
                           return std::string(info.param == PASSIVE_LEVEL ? "Passive" : "Apc");
                         });

// ---- Work items -------------------------------------------------------------------------------

struct WorkContext {
  KEVENT done;
  KEVENT gate;  // the routine waits for it when `hold`
  bool hold = false;
  PDEVICE_OBJECT device = nullptr;
  KIRQL irql = HIGH_LEVEL;
  ThreadKind kind = ThreadKind::Foreign;
  std::atomic<int> runs{0};
  PIO_WORKITEM freeItem = nullptr;  // freed by the routine itself
};

VOID NTAPI RecordingRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context) {
  auto* context = static_cast<WorkContext*>(Context);
  context->device = DeviceObject;
  context->irql = KeGetCurrentIrql();
  context->kind = CurrentThread().kind;
  if (context->hold) KeWaitForSingleObject(&context->gate, Executive, KernelMode, FALSE, nullptr);
  ++context->runs;
  if (context->freeItem != nullptr) IoFreeWorkItem(context->freeItem);
  KeSetEvent(&context->done, IO_NO_INCREMENT, FALSE);
}

class CoreWorkItem : public CoreThread {
 protected:
  void SetUp() override {
    KeInitializeEvent(&context_.done, SynchronizationEvent, FALSE);
    KeInitializeEvent(&context_.gate, NotificationEvent, FALSE);
    ASSERT_EQ(IoCreateDevice(nullptr, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    if (device_ != nullptr) IoDeleteDevice(device_);
  }
  bool WaitDone() {
    LARGE_INTEGER bound{.QuadPart = -100000000LL};
    return KeWaitForSingleObject(&context_.done, Executive, KernelMode, FALSE, &bound) ==
           STATUS_SUCCESS;
  }
  PDEVICE_OBJECT device_ = nullptr;
  WorkContext context_;
};

TEST_F(CoreWorkItem, RoutineRunsAtPassiveOnAWorkerWhereverItWasQueued) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  PIO_WORKITEM item = IoAllocateWorkItem(device_);
  ASSERT_NE(item, nullptr);
  for (bool fromDispatch : {false, true}) {
    context_.irql = HIGH_LEVEL;
    KIRQL old = PASSIVE_LEVEL;
    if (fromDispatch) KeAcquireSpinLock(&lock, &old);
    IoQueueWorkItem(item, RecordingRoutine, DelayedWorkQueue, &context_);
    if (fromDispatch) KeReleaseSpinLock(&lock, old);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(context_.irql, PASSIVE_LEVEL);
    EXPECT_EQ(context_.kind, ThreadKind::Worker);
    EXPECT_EQ(context_.device, device_);
    // Once its routine has started the item may be queued again.
    ASSERT_TRUE(kernel_.work().WaitIdle(kBound));
  }
  EXPECT_EQ(context_.runs, 2);
  IoFreeWorkItem(item);
  EXPECT_EQ(kernel_.work().Allocated(), 0u);
}

// As published: the system dequeues an item before its routine runs, so it may be freed from
// then on, and the device object stays available until the routine has returned, even when it
// is deleted meanwhile.
TEST_F(CoreWorkItem, ARunningItemMayBeFreedAndKeepsItsDeviceObject) {
  PIO_WORKITEM item = IoAllocateWorkItem(device_);
  context_.hold = true;
  IoQueueWorkItem(item, RecordingRoutine, DelayedWorkQueue, &context_);
  EXPECT_FALSE(kernel_.work().WaitIdle(10ms)) << "the routine is held";
  EXPECT_FALSE(kernel_.work().Busy(device_)) << "running, not queued";
  EXPECT_GT(ReadNoFence(&device_->ReferenceCount), 0) << "the running item's reference";
  IoFreeWorkItem(item);
  IoDeleteDevice(device_);  // freed only when the routine's reference goes
  PDEVICE_OBJECT deleted = device_;
  device_ = nullptr;
  KeSetEvent(&context_.gate, IO_NO_INCREMENT, FALSE);
  ASSERT_TRUE(WaitDone());
  ASSERT_TRUE(kernel_.work().WaitIdle(kBound));
  EXPECT_EQ(context_.device, deleted);
  EXPECT_EQ(kernel_.work().Allocated(), 0u);
}

// The routine of an item queued on a device object that was deleted meanwhile: the object is
// still whole when it runs.
struct LateContext {
  KEVENT done;
  CSHORT type = 0;
  PDEVICE_OBJECT device = nullptr;
  PIO_WORKITEM item = nullptr;  // freed by the routine
};

VOID NTAPI LateRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context) {
  auto* context = static_cast<LateContext*>(Context);
  context->device = DeviceObject;
  context->type = DeviceObject->Type;
  IoFreeWorkItem(context->item);
  KeSetEvent(&context->done, IO_NO_INCREMENT, FALSE);
}

VOID NTAPI GatedRoutine(PDEVICE_OBJECT, PVOID Context) {
  KeWaitForSingleObject(static_cast<PKEVENT>(Context), Executive, KernelMode, FALSE, nullptr);
}

// IoDeleteDevice while an item of the device is still queued is allowed: the reference
// IoQueueWorkItem took keeps the device object until the routine has returned, and the object
// goes with that reference.
TEST_F(CoreWorkItem, DeviceDeletedWithAQueuedItemStaysUntilTheRoutineHasRun) {
  // Routines that wait for the gate hold every worker, so the item queued after them waits.
  PDEVICE_OBJECT holderDevice = nullptr;
  ASSERT_EQ(IoCreateDevice(nullptr, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &holderDevice),
            STATUS_SUCCESS);
  std::vector<PIO_WORKITEM> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(IoAllocateWorkItem(holderDevice));
    IoQueueWorkItem(holders.back(), GatedRoutine, DelayedWorkQueue, &context_.gate);
  }
  LateContext late;
  KeInitializeEvent(&late.done, NotificationEvent, FALSE);
  late.item = IoAllocateWorkItem(device_);
  IoQueueWorkItem(late.item, LateRoutine, DelayedWorkQueue, &late);
  ASSERT_TRUE(kernel_.work().Busy(device_)) << "queued behind the held workers";

  PDEVICE_OBJECT deleted = device_;
  device_ = nullptr;
  IoDeleteDevice(deleted);
  EXPECT_TRUE(kernel_.pool().BlockContaining(deleted).has_value()) << "kept by the queued item";

  KeSetEvent(&context_.gate, IO_NO_INCREMENT, FALSE);
  LARGE_INTEGER bound{.QuadPart = -100000000LL};
  ASSERT_EQ(KeWaitForSingleObject(&late.done, Executive, KernelMode, FALSE, &bound),
            STATUS_SUCCESS);
  ASSERT_TRUE(kernel_.work().WaitIdle(kBound));
  EXPECT_EQ(late.device, deleted);
  EXPECT_EQ(late.type, 3) << "a device object (IO_TYPE_DEVICE) when the routine ran";
  auto block = kernel_.pool().BlockContaining(deleted);
  EXPECT_FALSE(block.has_value() && block->address == deleted) << "freed with the last reference";
  for (PIO_WORKITEM holder : holders) IoFreeWorkItem(holder);
  IoDeleteDevice(holderDevice);
  EXPECT_EQ(kernel_.work().Allocated(), 0u);
}

TEST_F(CoreWorkItem, RoutineMayFreeItsOwnItem) {
  PIO_WORKITEM item = IoAllocateWorkItem(device_);
  context_.freeItem = item;
  IoQueueWorkItem(item, RecordingRoutine, DelayedWorkQueue, &context_);
  ASSERT_TRUE(WaitDone());
  ASSERT_TRUE(kernel_.work().WaitIdle(kBound));
  EXPECT_EQ(kernel_.work().Allocated(), 0u);
}

TEST_F(CoreWorkItem, InjectedAllocationFailure) {
  kernel_.faults().Arm(FaultPlan{.target = {.kind = FaultKind::WorkItem}, .nth = 2});
  PIO_WORKITEM first = IoAllocateWorkItem(device_);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(IoAllocateWorkItem(device_), nullptr);
  PIO_WORKITEM third = IoAllocateWorkItem(device_);
  EXPECT_NE(third, nullptr);
  IoFreeWorkItem(first);
  IoFreeWorkItem(third);
}

}  // namespace
}  // namespace korva::kernel

namespace korva::kernel {
namespace {

// A program that serves clients for long makes threads without end (each session's): the
// record of an adopted thread goes when the thread ends, and one still running keeps its own.
TEST(CoreAdoptedThreads, EachRecordGoesWithItsThread) {
  KernelOptions options;
  options.debugToStderr = false;
  options.schedule = "free";  // plain std::threads, joined outside the kernel
  Kernel kernel(options);
  ThreadTable& table = kernel.dispatcher().threads();
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // the test's own thread is adopted
  const size_t before = table.Running(ThreadKind::Foreign);
  for (int i = 0; i < 100; ++i) {
    std::thread([] { EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL); }).join();
  }
  EXPECT_EQ(table.Running(ThreadKind::Foreign), before);

  std::promise<void> adopted;
  std::promise<void> end;
  std::thread running([&] {
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    adopted.set_value();
    end.get_future().wait();
  });
  EXPECT_EQ(adopted.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(table.Running(ThreadKind::Foreign), before + 1);
  end.set_value();
  running.join();
  EXPECT_EQ(table.Running(ThreadKind::Foreign), before);
}

// Each kernel starts every thread afresh: state a thread had in an earlier kernel (its IRQL,
// held locks) must not leak into the next one, even at the same address.
TEST(CoreKernelLifetime, ThreadsStartAfreshInEachKernel) {
  EXPECT_FALSE(Kernel::Exists());
  for (int round = 0; round < 3; ++round) {
    auto kernel = std::make_unique<Kernel>(KernelOptions{.debugToStderr = false});
    EXPECT_TRUE(Kernel::Exists());
    EXPECT_EQ(&Kernel::Current(), kernel.get());
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(SpinLocksHeld(), 0u);
    EXPECT_EQ(CurrentThread().kind, ThreadKind::Foreign);
    KfRaiseIrql(APC_LEVEL);  // left raised on purpose: the next kernel must not see it
    kernel.reset();
    EXPECT_FALSE(Kernel::Exists());
  }
}

}  // namespace
}  // namespace korva::kernel
