// Thread records, the current-thread binding, and the threads the kernel starts.
#include "kernel/thread.h"

#include <algorithm>
#include <cstdio>

#include "kernel/dispatcher.h"
#include "kernel/faults.h"
#include "kernel/handles.h"
#include "kernel/kernel.h"
#include "kernel/verifier.h"

namespace korva::kernel {

namespace {
// The record of this OS thread, valid while `generation` is the current kernel's.
struct Binding {
  uint64_t generation = 0;
  ThreadRecord* record = nullptr;
  // An adopted thread has no trampoline to check how it ends; its binding does, at exit.
  ~Binding() {
    // The record is only valid while its kernel is the current one.
    if (record == nullptr || !Kernel::Exists()) return;
    Dispatcher& dispatcher = Kernel::Current().dispatcher();
    if (dispatcher.generation() != generation) return;
    if (record->kind != ThreadKind::Foreign) return;
    if (record->irql != PASSIVE_LEVEL || !record->locks.empty()) {
      VerifierStop(rule::kIrqlNotRestored, "%s \"%s\" ended at IRQL %d holding %zu spin lock(s)",
                   ToString(record->kind), record->name.c_str(), record->irql,
                   record->locks.size());
    }
    // Its turn passes on for good.
    if (Scheduler* scheduler = dispatcher.scheduler()) scheduler->Exit(*record);
    // A program that runs for long makes threads without end (a session's, a client's):
    // each record goes with its thread, so that the table holds only the living.
    ThreadRecord* ended = record;
    record = nullptr;
    dispatcher.threads().Release(*ended);
  }
};
thread_local Binding t_binding;

void Bind(Dispatcher& dispatcher, ThreadRecord& record) {
  t_binding.generation = dispatcher.generation();
  t_binding.record = &record;
}
}  // namespace

const char* ToString(ThreadKind kind) {
  switch (kind) {
    case ThreadKind::System:
      return "system thread";
    case ThreadKind::Worker:
      return "worker thread";
    case ThreadKind::Platform:
      return "platform thread";
    case ThreadKind::Foreign:
      return "adopted thread";
  }
  return "thread";
}

ThreadRecord::ThreadRecord(std::string name, ThreadKind kind) : name(std::move(name)), kind(kind) {
  locks.reserve(8);
}

ThreadRecord& CurrentThread() {
  Dispatcher& dispatcher = Kernel::Current().dispatcher();
  if (t_binding.generation == dispatcher.generation()) return *t_binding.record;
  ThreadRecord& record = dispatcher.threads().Adopt();
  Bind(dispatcher, record);
  return record;
}

ThreadRecord* CurrentThreadIfAny() {
  return Kernel::Exists() ? &CurrentThread() : nullptr;
}

// ---- ModelThread --------------------------------------------------------------------------

ModelThread::ModelThread(Dispatcher& dispatcher, std::string name, ThreadKind kind)
    : dispatcher_(dispatcher),
      record_(std::move(name), kind),
      exitEvent_(std::make_unique<Event>(dispatcher, NotificationEvent)) {}

ModelThread::~ModelThread() {
  // The owner waited for the exit event; this only reaps the finished OS thread.
  JoinOs();
}

bool ModelThread::WaitExited(std::optional<std::chrono::nanoseconds> bound) {
  return exitEvent_->Wait(bound);
}

PVOID ModelThread::Object() {
  return exitEvent_->get();
}

void ModelThread::JoinOs() {
  std::lock_guard lock(joinMutex_);
  if (os_.joinable() && os_.get_id() != std::this_thread::get_id()) os_.join();
}

void ModelThread::Run(std::function<void()> body) {
  Bind(dispatcher_, record_);
  Scheduler* scheduler = dispatcher_.scheduler();
  if (scheduler != nullptr) scheduler->AwaitFirstTurn(record_);
  NTSTATUS status = STATUS_SUCCESS;
  try {
    body();
  } catch (const ThreadTermination& termination) {
    status = termination.status;
  }
  if (record_.irql != PASSIVE_LEVEL || !record_.locks.empty()) {
    VerifierStop(rule::kIrqlNotRestored, "%s \"%s\" ended at IRQL %d holding %zu spin lock(s)",
                 ToString(record_.kind), record_.name.c_str(), record_.irql, record_.locks.size());
  }
  exitStatus_.store(status, std::memory_order_release);
  exited_.store(true, std::memory_order_release);
  // Last touch of the kernel: whoever waits may destroy everything once this returns (in
  // deterministic mode, once the turn has passed on).
  exitEvent_->Set();
  if (scheduler != nullptr) scheduler->Exit(record_);
}

// ---- ThreadTable --------------------------------------------------------------------------

ThreadTable::ThreadTable(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

ThreadTable::~ThreadTable() {
  std::vector<std::shared_ptr<ModelThread>> started;
  {
    std::lock_guard lock(mutex_);
    started.swap(started_);
  }
  for (auto& thread : started) thread->JoinOs();
}

std::shared_ptr<ModelThread> ThreadTable::Start(std::string name, ThreadKind kind,
                                                std::function<void()> body) {
  Reap();
  auto thread = std::make_shared<ModelThread>(dispatcher_, std::move(name), kind);
  {
    std::lock_guard lock(mutex_);
    started_.push_back(thread);
  }
  // The OS thread holds a plain pointer: the table keeps the object alive until it has been
  // joined.
  ModelThread* raw = thread.get();
  // Registered before it exists as an OS thread: its arrival is part of the schedule.
  Scheduler* scheduler = dispatcher_.scheduler();
  if (scheduler != nullptr) scheduler->Register(raw->record_);
  {
    std::lock_guard lock(raw->joinMutex_);
    raw->os_ = std::thread([raw, body = std::move(body)]() mutable { raw->Run(std::move(body)); });
  }
  // No scheduling point here: platform code starts threads inside its own critical sections.
  // PsCreateSystemThread takes one on entry.
  return thread;
}

ThreadRecord& ThreadTable::Adopt() {
  ThreadRecord* adopted;
  {
    std::lock_guard lock(mutex_);
    auto record =
        std::make_unique<ThreadRecord>("#" + std::to_string(++adoptions_), ThreadKind::Foreign);
    adopted = record.get();
    adopted_.push_back(std::move(record));
  }
  // From here on it runs only when handed the turn.
  if (Scheduler* scheduler = dispatcher_.scheduler()) scheduler->Adopt(*adopted);
  return *adopted;
}

void ThreadTable::Release(ThreadRecord& record) {
  std::unique_ptr<ThreadRecord> released;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(adopted_.begin(), adopted_.end(),
                           [&](const auto& adopted) { return adopted.get() == &record; });
    if (it == adopted_.end()) return;
    released = std::move(*it);
    adopted_.erase(it);
  }
}

void ThreadTable::Reap() {
  std::vector<std::shared_ptr<ModelThread>> finished;
  {
    std::lock_guard lock(mutex_);
    auto split = std::stable_partition(started_.begin(), started_.end(),
                                       [](const auto& thread) { return !thread->Exited(); });
    finished.assign(std::make_move_iterator(split), std::make_move_iterator(started_.end()));
    started_.erase(split, started_.end());
  }
  for (auto& thread : finished) thread->JoinOs();
}

std::vector<std::string> ThreadTable::WaitAllExited(std::chrono::nanoseconds bound) {
  std::vector<std::shared_ptr<ModelThread>> started;
  {
    std::lock_guard lock(mutex_);
    started = started_;
  }
  auto deadline = dispatcher_.Now() + bound;
  std::vector<std::string> running;
  for (auto& thread : started) {
    auto left = std::max(deadline - dispatcher_.Now(), std::chrono::nanoseconds(0));
    if (!thread->WaitExited(left)) running.push_back(thread->record().name);
  }
  if (running.empty()) Reap();
  return running;
}

std::optional<std::string> ThreadTable::NameOf(const void* record) const {
  std::lock_guard lock(mutex_);
  for (auto& thread : started_) {
    if (&thread->record() == record) return thread->record().name;
  }
  for (auto& adopted : adopted_) {
    if (adopted.get() == record) return adopted->name;
  }
  return std::nullopt;
}

PVOID ThreadTable::Reference(std::shared_ptr<ModelThread> thread) {
  PVOID object = thread->Object();
  std::lock_guard lock(mutex_);
  Referenced& referenced = references_[object];
  referenced.thread = std::move(thread);
  ++referenced.count;
  return object;
}

bool ThreadTable::Dereference(PVOID object) {
  // The last reference may hold the last pointer to an ended thread: released outside the
  // lock (its destructor joins the OS thread).
  std::shared_ptr<ModelThread> released;
  {
    std::lock_guard lock(mutex_);
    auto it = references_.find(object);
    if (it == references_.end()) return false;
    if (--it->second.count == 0) {
      released = std::move(it->second.thread);
      references_.erase(it);
    }
  }
  return true;
}

std::vector<std::string> ThreadTable::DescribeReferences() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (auto& [object, referenced] : references_) {
    char line[200];
    snprintf(line, sizeof line, "thread object %p of \"%s\" (%s), %zu reference(s)", object,
             referenced.thread->record().name.c_str(),
             referenced.thread->Exited() ? "ended" : "running", referenced.count);
    lines.push_back(line);
  }
  return lines;
}

size_t ThreadTable::Running(ThreadKind kind) const {
  std::lock_guard lock(mutex_);
  if (kind == ThreadKind::Foreign) return adopted_.size();
  return std::count_if(started_.begin(), started_.end(), [kind](const auto& thread) {
    return thread->record().kind == kind && !thread->Exited();
  });
}

std::vector<std::string> ThreadTable::RunningNames(ThreadKind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  if (kind == ThreadKind::Foreign) {
    for (const auto& adopted : adopted_) names.push_back(adopted->name);
    return names;
  }
  for (const auto& thread : started_) {
    if (thread->record().kind == kind && !thread->Exited()) names.push_back(thread->record().name);
  }
  return names;
}

std::optional<std::string> ThreadTable::NameOfObject(const void* object) const {
  std::lock_guard lock(mutex_);
  auto it = references_.find(object);
  if (it == references_.end()) return std::nullopt;
  return it->second.thread->record().name;
}

}  // namespace korva::kernel

// ---- System threads of drivers --------------------------------------------------------------

namespace korva::kernel {
namespace {
// What a thread handle refers to.
class ThreadObject final : public HandleObject {
 public:
  ThreadObject(std::shared_ptr<ModelThread> thread, ACCESS_MASK granted)
      : thread_(std::move(thread)), granted_(granted) {}
  HandleKind Kind() const override { return HandleKind::Thread; }
  std::string Describe() const override {
    char text[160];
    snprintf(text, sizeof text, "system thread \"%s\" (%s)", thread_->record().name.c_str(),
             thread_->Exited() ? "ended" : "running");
    return text;
  }
  const std::shared_ptr<ModelThread>& thread() const { return thread_; }
  ACCESS_MASK granted() const { return granted_; }

 private:
  std::shared_ptr<ModelThread> thread_;
  const ACCESS_MASK granted_;
};

std::atomic<uint64_t> g_threadIds{0};
}  // namespace
}  // namespace korva::kernel

// The one object type the model's handles are referenced by.
struct _OBJECT_TYPE {
  const char* name;
};
namespace {
_OBJECT_TYPE g_threadType{"Thread"};
POBJECT_TYPE g_threadTypeObject = &g_threadType;
}  // namespace
POBJECT_TYPE* PsThreadType = &g_threadTypeObject;

namespace korva::kernel {

POBJECT_ATTRIBUTES KernelHandleAttributes() {
  // Only ever read.
  static OBJECT_ATTRIBUTES attributes = [] {
    OBJECT_ATTRIBUTES value;
    InitializeObjectAttributes(&value, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return value;
  }();
  return &attributes;
}

std::shared_ptr<ModelThread> ThreadOf(HANDLE handle) {
  auto object = Kernel::Current().handles().LookupAs<ThreadObject>(handle);
  return object ? object->thread() : nullptr;
}
}  // namespace korva::kernel

__attribute__((noinline)) NTSTATUS NTAPI PsCreateSystemThread(
    PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
    HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
  using namespace korva::kernel;
  UNREFERENCED_PARAMETER(ProcessHandle);
  SchedulePoint();
  Kernel& kernel = Kernel::Current();
  ThreadRecord& caller = CurrentThread();
  KIRQL irql = caller.irql;
  if (kernel.verifier().enabled() && irql != PASSIVE_LEVEL) {
    VerifierStop(rule::kIrqlTooHigh,
                 "PsCreateSystemThread(start routine %p) called at IRQL %d; it runs at "
                 "PASSIVE_LEVEL",
                 reinterpret_cast<const void*>(StartRoutine), irql);
  }
  // System, worker and platform threads run in the system process; any other thread (an
  // application's, whose request the driver is serving) does not, and there the handle must
  // be a kernel handle or it lands in the application's table. Stricter than the published
  // rule in one point: no ObjectAttributes at all counts as not asking for a kernel handle.
  const bool kernelHandle =
      ObjectAttributes != nullptr && (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0;
  if (kernel.verifier().enabled() && caller.kind == ThreadKind::Foreign && !kernelHandle) {
    VerifierStop(rule::kThreadHandleNotKernel,
                 "PsCreateSystemThread(start routine %p) called by %s \"%s\", outside the "
                 "system process, without OBJ_KERNEL_HANDLE in ObjectAttributes",
                 reinterpret_cast<const void*>(StartRoutine), ToString(caller.kind),
                 caller.name.c_str());
  }
  if (kernel.faults().ShouldFail(FaultKind::Thread, 0, __builtin_return_address(0))) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  uint64_t id = ++g_threadIds;
  char name[64];
  snprintf(name, sizeof name, "#%llu, start routine %p", static_cast<unsigned long long>(id),
           reinterpret_cast<const void*>(StartRoutine));
  auto thread = kernel.dispatcher().threads().Start(
      name, ThreadKind::System, [StartRoutine, StartContext] { StartRoutine(StartContext); });
  *ThreadHandle = kernel.handles().Insert(std::make_shared<ThreadObject>(thread, DesiredAccess));
  if (ClientId != nullptr) {
    ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);  // the System process
    ClientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id * 4));
  }
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
  using namespace korva::kernel;
  ThreadRecord& thread = CurrentThread();
  if (thread.kind != ThreadKind::System) {
    VerifierStop(rule::kThreadNotSystem, "PsTerminateSystemThread called by %s \"%s\"",
                 ToString(thread.kind), thread.name.c_str());
  }
  if (thread.irql != PASSIVE_LEVEL && Kernel::Current().verifier().enabled()) {
    VerifierStop(rule::kIrqlTooHigh,
                 "PsTerminateSystemThread called at IRQL %d by \"%s\"; it runs at PASSIVE_LEVEL",
                 thread.irql, thread.name.c_str());
  }
  throw ThreadTermination{ExitStatus};
}

NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                         POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                         PVOID* Object,
                                         POBJECT_HANDLE_INFORMATION HandleInformation) {
  using namespace korva::kernel;
  Kernel& kernel = Kernel::Current();
  KIRQL irql = CurrentIrql();
  if (kernel.verifier().enabled() && irql != PASSIVE_LEVEL) {
    VerifierStop(rule::kIrqlTooHigh,
                 "ObReferenceObjectByHandle(%p) called at IRQL %d; it runs at PASSIVE_LEVEL",
                 Handle, irql);
  }
  *Object = nullptr;
  auto handle = kernel.handles().Lookup(Handle);
  if (!handle) return STATUS_INVALID_HANDLE;
  // Every handle of the model is a kernel handle, which a UserMode reference may not use.
  if (AccessMode != KernelMode) return STATUS_INVALID_HANDLE;
  auto thread = std::dynamic_pointer_cast<ThreadObject>(handle);
  // Only thread objects are referenced by handle here; a key handle is no thread, and with no
  // type given it is refused the same way rather than handed out as something it is not.
  if (!thread || (ObjectType != nullptr && ObjectType != *PsThreadType)) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  // KernelMode references are not access-checked (as published); the granted access is
  // reported all the same.
  UNREFERENCED_PARAMETER(DesiredAccess);
  if (HandleInformation != nullptr) {
    // The handle's own attributes (inherit, protect from close): none for these.
    HandleInformation->HandleAttributes = 0;
    HandleInformation->GrantedAccess = thread->granted();
  }
  *Object = kernel.dispatcher().threads().Reference(thread->thread());
  return STATUS_SUCCESS;
}
