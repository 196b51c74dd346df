// Model threads: every OS thread that calls into the kernel has a ThreadRecord holding its
// IRQL, the spin locks it holds, its name and kind. Threads the kernel starts (system threads
// of a driver, worker threads, platform threads) get theirs at start; any other thread (a
// test's main thread, a thread a test made itself) is adopted at PASSIVE_LEVEL on first use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ntapi.h"
#include "kernel/scheduler.h"

namespace korva::kernel {

class Dispatcher;
class Event;

enum class ThreadKind { System, Worker, Platform, Foreign };
const char* ToString(ThreadKind kind);

struct ThreadRecord {
  ThreadRecord(std::string name, ThreadKind kind);
  ThreadRecord(const ThreadRecord&) = delete;
  ThreadRecord& operator=(const ThreadRecord&) = delete;

  const std::string name;
  const ThreadKind kind;
  // Touched only by the thread itself.
  KIRQL irql = PASSIVE_LEVEL;
  std::vector<PKSPIN_LOCK> locks;  // held, in acquisition order
  // Set by KeSetEvent with Wait TRUE: the thread returned at DISPATCH_LEVEL and its next
  // KeWaitForSingleObject lowers it back to this IRQL.
  bool waitFollows = false;
  KIRQL irqlBeforeSet = PASSIVE_LEVEL;
  // The dispatcher wakes this thread's waits through it (always under the lock of the
  // object waited on; a thread waits on one object at a time).
  std::condition_variable wake;
  // Deterministic mode only.
  SchedulerSlot sched;
};

// The record of the calling thread in the current kernel (adopted when it has none).
ThreadRecord& CurrentThread();
// The same, or nullptr when there is no kernel.
ThreadRecord* CurrentThreadIfAny();

// Thrown by PsTerminateSystemThread and caught by the system-thread trampoline: ends the
// thread without returning into the driver's code.
struct ThreadTermination {
  NTSTATUS status;
};

// An OS thread started by the kernel, with its record and an exit event.
class ModelThread {
 public:
  ModelThread(Dispatcher& dispatcher, std::string name, ThreadKind kind);
  ~ModelThread();
  ModelThread(const ModelThread&) = delete;
  ModelThread& operator=(const ModelThread&) = delete;

  ThreadRecord& record() { return record_; }
  bool Exited() const { return exited_.load(std::memory_order_acquire); }
  NTSTATUS ExitStatus() const { return exitStatus_.load(std::memory_order_acquire); }
  // Waits through the dispatcher until the body has finished, up to bound (forever when
  // nullopt). True when it has.
  bool WaitExited(std::optional<std::chrono::nanoseconds> bound);
  // The thread object ObReferenceObjectByHandle hands out: the thread's exit event (a
  // notification event, set once the body has finished), so a wait on it goes through the
  // dispatcher like any other.
  PVOID Object();
  // Joins the OS thread of an exited model thread (idempotent).
  void JoinOs();

 private:
  friend class ThreadTable;
  void Run(std::function<void()> body);

  Dispatcher& dispatcher_;
  ThreadRecord record_;
  std::unique_ptr<Event> exitEvent_;
  std::atomic<bool> exited_{false};
  std::atomic<NTSTATUS> exitStatus_{STATUS_SUCCESS};
  std::mutex joinMutex_;  // serialises JoinOs; held only across the join of a finished thread
  std::thread os_;
};

// The system thread behind a handle from PsCreateSystemThread (nullptr when the handle is not
// an open thread handle): tests and tools wait for its end and read its exit status.
std::shared_ptr<ModelThread> ThreadOf(HANDLE handle);

// Object attributes that ask for a kernel handle (OBJ_KERNEL_HANDLE): what platform code and
// tests pass to PsCreateSystemThread from a thread outside the system process.
POBJECT_ATTRIBUTES KernelHandleAttributes();

// All model threads of one kernel. Owned by the dispatcher.
class ThreadTable {
 public:
  explicit ThreadTable(Dispatcher& dispatcher);
  ~ThreadTable();

  // Starts body on a new OS thread with its own record.
  std::shared_ptr<ModelThread> Start(std::string name, ThreadKind kind, std::function<void()> body);
  // The record of a thread the kernel did not start (kept until that thread ends, or the
  // kernel goes).
  ThreadRecord& Adopt();
  // Drops the record of an adopted thread that is ending (from the thread itself, once it
  // holds no lock and waits on nothing).
  void Release(ThreadRecord& record);
  // Joins and forgets every exited thread.
  void Reap();
  // Waits for every started thread to exit (kernel shutdown); the names of those still
  // running when the bound expires.
  std::vector<std::string> WaitAllExited(std::chrono::nanoseconds bound);
  // Threads started and not yet reaped, by kind; for ThreadKind::Foreign, the adopted threads
  // that have not ended.
  size_t Running(ThreadKind kind) const;
  // The names of the threads of that kind still running.
  std::vector<std::string> RunningNames(ThreadKind kind) const;
  // The name of the thread whose thread object this is (ObReferenceObjectByHandle), or nullopt.
  std::optional<std::string> NameOfObject(const void* object) const;
  // The name of a live record of this table, or nullopt when `record` is not one (a spin-lock
  // word that holds no owner, for instance).
  std::optional<std::string> NameOf(const void* record) const;

  // Object references of thread objects (ObReferenceObjectByHandle / ObDereferenceObject).
  // Reference returns the object and counts one reference; Dereference drops one and is false
  // when `object` is no thread object of this table.
  PVOID Reference(std::shared_ptr<ModelThread> thread);
  bool Dereference(PVOID object);
  // One line per thread object still referenced (leak reports).
  std::vector<std::string> DescribeReferences() const;

 private:
  Dispatcher& dispatcher_;
  mutable std::mutex mutex_;  // guards the two lists and adoptions_; never held across a wait
  std::vector<std::shared_ptr<ModelThread>> started_;
  std::vector<std::unique_ptr<ThreadRecord>> adopted_;  // of the adopted threads still running
  size_t adoptions_ = 0;  // adopted so far: each gets a name of its own ("#1", "#2", ...)
  // Referenced thread objects: what keeps them alive, and how many references.
  struct Referenced {
    std::shared_ptr<ModelThread> thread;
    size_t count = 0;
  };
  std::map<const void*, Referenced> references_;
};

}  // namespace korva::kernel
