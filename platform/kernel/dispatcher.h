// The dispatcher: the one place where model threads block, wake and read the time. Events
// (KEVENT) are plain storage in driver memory; their signal state and waiters live here,
// keyed by the event's address, registered by KeInitializeEvent and forgotten when the memory
// holding them is freed (ForgetRange).
//
// The seam for the deterministic mode: nothing else in the kernel model blocks on a mutex or
// condition variable across an operation that can wait, nor reads a std::chrono clock; every
// model thread is registered (ThreadTable) and waits only in Wait/Delay/Spin below. So each
// kernel runs in one of two modes, chosen by KernelOptions::schedule: free-running (real
// threads, a mutex and a condition variable per thread, deadlines on the steady clock), or
// deterministic, where the Scheduler (scheduler.h) runs a single model thread at a time and,
// when all are blocked, advances a virtual clock to the earliest deadline.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/ntapi.h"

namespace korva::kernel {

class Kernel;
class Scheduler;
class ThreadTable;
struct ThreadRecord;

class Dispatcher {
 public:
  explicit Dispatcher(Kernel& kernel);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  Kernel& kernel() { return kernel_; }
  // Distinguishes this kernel from earlier ones at the same address (thread adoption).
  uint64_t generation() const { return generation_; }
  ThreadTable& threads() { return *threads_; }
  // The deterministic scheduler, or nullptr when the kernel runs free.
  Scheduler* scheduler() const { return scheduler_.get(); }
  // Ends the thread table (joins what has exited, drops adopted records). The kernel calls it
  // during its destruction, while the other core subsystems still exist.
  void Shutdown();

  // ---- The clock --------------------------------------------------------------------------
  // Time since the kernel started.
  std::chrono::nanoseconds Now() const;
  // KeQueryInterruptTime: 100 ns units since the kernel started.
  ULONGLONG InterruptTime() const;
  // KeQuerySystemTime: 100 ns units since 1 January 1601 (UTC).
  LONGLONG SystemTime() const;
  // A wait's time-out in the published form (negative: relative; positive: absolute system
  // time; 0: poll), as a duration from now (never negative).
  std::chrono::nanoseconds FromTimeout(LONGLONG timeout) const;

  // ---- Events -------------------------------------------------------------------------------
  // routine names the caller in stop messages.
  void InitializeEvent(const void* event, EVENT_TYPE type, bool signalled, const char* routine);
  // Returns the previous state. A synchronization event releases exactly one waiter (and
  // stays not signalled) or, with none, becomes signalled; a notification event releases all.
  LONG SetEvent(const void* event, const char* routine);
  LONG ResetEvent(const void* event, const char* routine);
  LONG ReadEvent(const void* event, const char* routine);
  // Waits for the event; nullopt waits for ever. STATUS_SUCCESS or STATUS_TIMEOUT.
  NTSTATUS Wait(const void* event, std::optional<std::chrono::nanoseconds> timeout,
                const char* routine);
  bool IsEvent(const void* event) const;
  size_t Waiters(const void* event) const;
  // One line per event that threads wait on: which threads, on what. For hang diagnostics
  // (print it when a bounded wait of a test fails).
  std::string DescribeBlocked() const;
  // A test's gate at a time-out: the next time a driver's KeWaitForSingleObject on `event`
  // times out, the waiting thread runs `hook` (at the wait's IRQL, holding what the waiter
  // holds) before the wait returns STATUS_TIMEOUT, so that a test can hold the thread exactly
  // between its time-out and what it does next. Once only.
  void OnNextTimeout(const void* event, std::function<void()> hook);
  // KeWaitForSingleObject's side: the hook set for `event`, taken, or an empty one.
  std::function<void()> TakeTimeoutHook(const void* event);

  // Forgets every registration inside [base, base + size): events and spin locks of the
  // lock-order graph. Pool frees call it; so does whoever frees other memory that may hold
  // kernel objects (device objects). A freed event with waiters is a verifier stop.
  void ForgetRange(const void* base, size_t size);

  // ---- Other ways to give up the processor -------------------------------------------------
  // KeDelayExecutionThread.
  void Delay(std::chrono::nanoseconds interval);
  // Between two attempts to take a contended spin lock.
  void Spin();

 private:
  struct Waiter;
  struct EventState;
  struct Shard;
  Shard& ShardOf(uintptr_t address) const;
  EventState& Find(Shard& shard, uintptr_t address, const char* routine) const;

  Kernel& kernel_;
  const uint64_t generation_;
  std::unique_ptr<Scheduler> scheduler_;  // declared before threads_: it outlives them
  const std::chrono::steady_clock::time_point start_;
  const LONGLONG bootSystemTime_;
  static constexpr size_t kShards = 16;
  std::unique_ptr<std::array<Shard, kShards>> shards_;
  std::atomic<size_t> eventCount_{0};
  std::unique_ptr<ThreadTable> threads_;
  std::mutex hooksMutex_;  // guards timeoutHooks_
  std::map<const void*, std::function<void()>> timeoutHooks_;
  std::atomic<size_t> hookCount_{0};  // timeoutHooks_.size(), read without the mutex
};

// A kernel-owned event for the platform's own use: KEVENT storage registered with the
// dispatcher for the object's lifetime.
class Event {
 public:
  Event(Dispatcher& dispatcher, EVENT_TYPE type, bool signalled = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // True when signalled within the bound (nullopt: for ever).
  bool Wait(std::optional<std::chrono::nanoseconds> bound = std::nullopt);
  PKEVENT get() { return &event_; }

 private:
  Dispatcher& dispatcher_;
  KEVENT event_{};
};

}  // namespace korva::kernel
