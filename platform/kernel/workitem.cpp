// Work items on the system worker queue.
#include "kernel/workitem.h"

#include <algorithm>

#include "kernel/dispatcher.h"
#include "kernel/faults.h"
#include "kernel/kernel.h"
#include "kernel/pool.h"
#include "kernel/scheduler.h"
#include "kernel/thread.h"
#include "kernel/verifier.h"

// The item's memory is only a unique address: its state lives in WorkQueues.
struct _IO_WORKITEM {
  PDEVICE_OBJECT DeviceObject;
};

namespace korva::kernel {

namespace {
// Windows serves the delayed queue with several threads; two are enough for items to run
// concurrently with each other.
constexpr size_t kWorkers = 2;
constexpr ULONG kWorkItemTag = 0x6B726F57;  // "Work"
}  // namespace

WorkQueues::WorkQueues(Kernel& kernel)
    : kernel_(kernel),
      work_(std::make_unique<Event>(kernel.dispatcher(), SynchronizationEvent)),
      idle_(std::make_unique<Event>(kernel.dispatcher(), NotificationEvent, true)) {
  for (size_t i = 0; i < kWorkers; ++i) {
    workers_.push_back(kernel.dispatcher().threads().Start(
        "#" + std::to_string(i), ThreadKind::Worker, [this] { WorkerMain(); }));
  }
}

WorkQueues::~WorkQueues() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_->Set();
  for (auto& worker : workers_) {
    // A routine that never returns would otherwise hang the kernel's destruction.
    const std::chrono::nanoseconds bound = kernel_.options().shutdownBound;
    if (!worker->WaitExited(bound)) {
      VerifierStop(rule::kThreadRunningAtShutdown,
                   "~WorkQueues: worker thread \"%s\" still runs a work item routine after %lld ms",
                   worker->record().name.c_str(),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()));
    }
    worker->JoinOs();
  }
  // Items never freed are the driver's leak (reported by the verifier); their memory is
  // returned with the pool.
}

bool WorkQueues::IdleLocked() const {
  return queue_.empty() && running_.empty();
}

void WorkQueues::WorkerMain() {
  ThreadRecord& self = CurrentThread();
  for (;;) {
    PIO_WORKITEM item = nullptr;
    Item job;
    bool stop = false;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        item = queue_.front();
        queue_.pop_front();
        Item& state = items_.at(item);
        state.queued = false;
        state.runner = &self;
        job = state;
        running_.push_back(Running{item, state.device, &self});
      } else {
        stop = stopping_;
      }
    }
    if (stop) {
      // Pass the stop on to the next worker.
      work_->Set();
      return;
    }
    if (item == nullptr) {
      work_->Wait();
      continue;
    }
    job.routine(job.device, job.context);
    if (self.irql != PASSIVE_LEVEL || !self.locks.empty()) {
      VerifierStop(rule::kIrqlNotRestored,
                   "work item %p (routine %p) returned at IRQL %d holding %zu spin lock(s)",
                   static_cast<void*>(item), reinterpret_cast<void*>(job.routine), self.irql,
                   self.locks.size());
    }
    // The reference IoQueueWorkItem took: the device object stayed available until now. It
    // goes before the item counts as finished, so that once the queues are idle no finished
    // item still holds its device object.
    if (job.device != nullptr) ObDereferenceObject(job.device);
    {
      std::lock_guard lock(mutex_);
      auto it = items_.find(item);
      // The routine may have freed its own item (allowed) or queued it again.
      if (it != items_.end() && it->second.runner == &self) it->second.runner = nullptr;
      running_.erase(std::find_if(running_.begin(), running_.end(), [&](const Running& r) {
        return r.item == item && r.worker == &self;
      }));
      // The idle event changes only under the lock, so it always agrees with the queue.
      if (IdleLocked()) idle_->Set();
    }
  }
}

PIO_WORKITEM WorkQueues::Allocate(PDEVICE_OBJECT device, const void* site) {
  if (kernel_.faults().ShouldFail(FaultKind::WorkItem, 0, site)) return nullptr;
  auto* item =
      static_cast<PIO_WORKITEM>(SystemAllocate(NonPagedPool, sizeof(_IO_WORKITEM), kWorkItemTag));
  item->DeviceObject = device;
  std::lock_guard lock(mutex_);
  Item& state = items_[item];
  state.device = device;
  state.driver = device != nullptr ? device->DriverObject : nullptr;
  state.site = site;
  return item;
}

void WorkQueues::Queue(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE type,
                       PVOID context) {
  UNREFERENCED_PARAMETER(type);
  {
    std::lock_guard lock(mutex_);
    auto it = items_.find(item);
    if (it == items_.end()) {
      VerifierStop(rule::kWorkItemUseAfterFree,
                   "IoQueueWorkItem: work item %p was freed (or never allocated)",
                   static_cast<void*>(item));
    }
    Item& state = it->second;
    if (state.queued && kernel_.verifier().enabled()) {
      VerifierStop(rule::kWorkItemDoubleQueue,
                   "IoQueueWorkItem: work item %p (device %p) queued again before its routine "
                   "%p started",
                   static_cast<void*>(item), static_cast<void*>(state.device),
                   reinterpret_cast<void*>(state.routine));
    }
    state.queued = true;
    // As published, the device object stays available until the routine has returned, even
    // if it is deleted meanwhile.
    if (state.device != nullptr) {
      __atomic_add_fetch(&state.device->ReferenceCount, 1, __ATOMIC_ACQ_REL);
    }
    state.routine = routine;
    state.context = context;
    queue_.push_back(item);
    idle_->Reset();
  }
  work_->Set();
}

void WorkQueues::Free(PIO_WORKITEM item) {
  {
    std::lock_guard lock(mutex_);
    auto it = items_.find(item);
    if (it == items_.end()) {
      VerifierStop(rule::kWorkItemUseAfterFree,
                   "IoFreeWorkItem: work item %p was already freed (or never allocated)",
                   static_cast<void*>(item));
    }
    const Item& state = it->second;
    // Only a queued item may not be freed: the system dequeues an item before its routine
    // runs and the worker does not touch the item once it has called the routine, so the
    // routine itself, or anyone else, may free it from then on.
    if (state.queued && kernel_.verifier().enabled()) {
      VerifierStop(rule::kWorkItemFreedBusy,
                   "IoFreeWorkItem: work item %p (device %p) freed while queued",
                   static_cast<void*>(item), static_cast<void*>(state.device));
    }
    items_.erase(it);
  }
  SystemFree(item);
}

bool WorkQueues::Busy(PDEVICE_OBJECT device) const {
  std::lock_guard lock(mutex_);
  // A routine already running holds its own reference on the device object.
  for (PIO_WORKITEM item : queue_) {
    if (items_.at(item).device == device) return true;
  }
  return false;
}

size_t WorkQueues::Allocated(PDRIVER_OBJECT driver) const {
  std::lock_guard lock(mutex_);
  if (driver == nullptr) return items_.size();
  return std::count_if(items_.begin(), items_.end(),
                       [driver](const auto& entry) { return entry.second.driver == driver; });
}

bool WorkQueues::WaitIdle(std::chrono::nanoseconds bound) {
  Dispatcher& dispatcher = kernel_.dispatcher();
  auto deadline = dispatcher.Now() + bound;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (IdleLocked()) return true;
    }
    auto left = deadline - dispatcher.Now();
    if (left.count() <= 0 || !idle_->Wait(left)) {
      std::lock_guard lock(mutex_);
      return IdleLocked();
    }
  }
}

std::unique_ptr<WorkQueues> MakeWorkQueues(Kernel& kernel) {
  return std::make_unique<WorkQueues>(kernel);
}

}  // namespace korva::kernel

using namespace korva::kernel;

__attribute__((noinline)) PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  SchedulePoint();
  AssertIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
  return Kernel::Current().work().Allocate(DeviceObject, __builtin_return_address(0));
}

VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                           WORK_QUEUE_TYPE QueueType, PVOID Context) {
  SchedulePoint();
  AssertIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
  Kernel::Current().work().Queue(IoWorkItem, WorkerRoutine, QueueType, Context);
}

VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  AssertIrqlAtMost(DISPATCH_LEVEL, "IoFreeWorkItem");
  Kernel::Current().work().Free(IoWorkItem);
}
