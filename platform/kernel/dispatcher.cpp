// The dispatcher: event state sharded by address. Free-running, waits block on a condition
// variable per thread with deadlines on the steady clock; deterministic, they block in the
// scheduler, which owns the virtual clock.
#include "kernel/dispatcher.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <thread>

#include "kernel/kernel.h"
#include "kernel/pool.h"
#include "kernel/scheduler.h"
#include "kernel/thread.h"
#include "kernel/verifier.h"

namespace korva::kernel {

namespace {
using Clock = std::chrono::steady_clock;
// 100 ns units between 1 January 1601 and 1 January 1970.
constexpr LONGLONG kEpochDelta = 116444736000000000LL;
std::atomic<uint64_t> g_generations{0};
// The boot time of a deterministic run: fixed, so that system times replay too
// (1 January 2025, 00:00 UTC).
constexpr LONGLONG kDeterministicBoot = 133801632000000000LL;

std::unique_ptr<Scheduler> MakeScheduler(Dispatcher& dispatcher, const std::string& chosen) {
  const std::string text = chosen.empty() ? DefaultSchedule() : chosen;
  auto config = ScheduleConfig::Parse(text);
  if (!config) {
    VerifierStop(rule::kScheduleInvalid,
                 "\"%s\" names no schedule (free, pct:seed=N:depth=N, random:seed=N)",
                 text.c_str());
  }
  if (config->strategy == ScheduleConfig::Strategy::Free) return nullptr;
  return std::make_unique<Scheduler>(dispatcher, *config);
}
}  // namespace

struct Dispatcher::Waiter {
  ThreadRecord* thread;
  bool satisfied = false;
};

struct Dispatcher::EventState {
  EVENT_TYPE type = NotificationEvent;
  LONG state = 0;
  std::deque<Waiter*> waiters;
};

// Events are sharded by page so that a freed block touches few shards.
struct Dispatcher::Shard {
  std::mutex mutex;
  std::map<uintptr_t, EventState> events;
};

Dispatcher::Dispatcher(Kernel& kernel)
    : kernel_(kernel),
      generation_(++g_generations),
      scheduler_(MakeScheduler(*this, kernel.options().schedule)),
      start_(Clock::now()),
      bootSystemTime_(scheduler_ != nullptr
                          ? kDeterministicBoot
                          : kEpochDelta + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                                  .count() /
                                              100),
      shards_(std::make_unique<std::array<Shard, kShards>>()),
      threads_(std::make_unique<ThreadTable>(*this)) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::Shutdown() {
  threads_.reset();
}

std::chrono::nanoseconds Dispatcher::Now() const {
  if (scheduler_ != nullptr) return scheduler_->Now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
}

ULONGLONG Dispatcher::InterruptTime() const {
  return static_cast<ULONGLONG>(Now().count() / 100);
}

LONGLONG Dispatcher::SystemTime() const {
  return bootSystemTime_ + static_cast<LONGLONG>(InterruptTime());
}

std::chrono::nanoseconds Dispatcher::FromTimeout(LONGLONG timeout) const {
  if (timeout < 0) {
    // Relative; -LLONG_MIN would overflow, and is "for ever" in practice anyway.
    LONGLONG units = timeout == INT64_MIN ? INT64_MAX : -timeout;
    if (units > INT64_MAX / 100) return std::chrono::nanoseconds(INT64_MAX);
    return std::chrono::nanoseconds(units * 100);
  }
  if (timeout == 0) return std::chrono::nanoseconds(0);
  LONGLONG delta = timeout - SystemTime();
  if (delta <= 0) return std::chrono::nanoseconds(0);
  if (delta > INT64_MAX / 100) return std::chrono::nanoseconds(INT64_MAX);
  return std::chrono::nanoseconds(delta * 100);
}

Dispatcher::Shard& Dispatcher::ShardOf(uintptr_t address) const {
  return (*shards_)[(address >> 12) % kShards];
}

Dispatcher::EventState& Dispatcher::Find(Shard& shard, uintptr_t address,
                                         const char* routine) const {
  auto it = shard.events.find(address);
  if (it == shard.events.end()) {
    VerifierStop(rule::kEventNotInitialized,
                 "%s: event %s was never initialised with KeInitializeEvent, or the memory "
                 "holding it was freed",
                 routine, kernel_.pool().Describe(reinterpret_cast<const void*>(address)).c_str());
  }
  return it->second;
}

void Dispatcher::InitializeEvent(const void* event, EVENT_TYPE type, bool signalled,
                                 const char* routine) {
  auto address = reinterpret_cast<uintptr_t>(event);
  Shard& shard = ShardOf(address);
  std::lock_guard lock(shard.mutex);
  auto [it, inserted] = shard.events.try_emplace(address);
  if (!inserted && !it->second.waiters.empty()) {
    VerifierStop(rule::kEventReinitializedWithWaiters,
                 "%s: event %s re-initialised while %zu thread(s) wait on it (first: %s)", routine,
                 kernel_.pool().Describe(event).c_str(), it->second.waiters.size(),
                 it->second.waiters.front()->thread->name.c_str());
  }
  it->second.type = type;
  it->second.state = signalled ? 1 : 0;
  if (inserted) eventCount_.fetch_add(1, std::memory_order_relaxed);
}

LONG Dispatcher::SetEvent(const void* event, const char* routine) {
  // A thread's first kernel call may be this one: it must hold the turn first.
  if (scheduler_ != nullptr) CurrentThread();
  auto address = reinterpret_cast<uintptr_t>(event);
  Shard& shard = ShardOf(address);
  std::lock_guard lock(shard.mutex);
  EventState& state = Find(shard, address, routine);
  LONG previous = state.state;
  // Waiters are woken under the shard lock: a woken waiter may return, and its thread end,
  // as soon as the lock is released.
  auto release = [this](Waiter* waiter) {
    waiter->satisfied = true;
    if (scheduler_ != nullptr) {
      scheduler_->Wake(*waiter->thread);
    } else {
      waiter->thread->wake.notify_one();
    }
  };
  if (state.type == NotificationEvent) {
    state.state = 1;
    for (Waiter* waiter : state.waiters) release(waiter);
    state.waiters.clear();
  } else if (!state.waiters.empty()) {
    Waiter* waiter = state.waiters.front();
    state.waiters.pop_front();
    release(waiter);
  } else {
    state.state = 1;
  }
  return previous;
}

LONG Dispatcher::ResetEvent(const void* event, const char* routine) {
  auto address = reinterpret_cast<uintptr_t>(event);
  Shard& shard = ShardOf(address);
  std::lock_guard lock(shard.mutex);
  EventState& state = Find(shard, address, routine);
  LONG previous = state.state;
  state.state = 0;
  return previous;
}

LONG Dispatcher::ReadEvent(const void* event, const char* routine) {
  auto address = reinterpret_cast<uintptr_t>(event);
  Shard& shard = ShardOf(address);
  std::lock_guard lock(shard.mutex);
  return Find(shard, address, routine).state;
}

NTSTATUS Dispatcher::Wait(const void* event, std::optional<std::chrono::nanoseconds> timeout,
                          const char* routine) {
  ThreadRecord& self = CurrentThread();
  auto address = reinterpret_cast<uintptr_t>(event);
  Shard& shard = ShardOf(address);
  std::unique_lock lock(shard.mutex);
  EventState& state = Find(shard, address, routine);
  if (state.state != 0) {
    if (state.type == SynchronizationEvent) state.state = 0;
    return STATUS_SUCCESS;
  }
  if (timeout && timeout->count() <= 0) {
    // A poll that fails gives way, so that a polling loop lets the others run.
    if (scheduler_ != nullptr) {
      lock.unlock();
      scheduler_->Yield();
    }
    return STATUS_TIMEOUT;
  }

  Waiter waiter{&self};
  state.waiters.push_back(&waiter);
  if (scheduler_ != nullptr) {
    // Only the turn holder runs, so nothing can set the event before the block.
    lock.unlock();
    scheduler_->Block(self, BlockReason{event, "event", routine}, timeout);
    lock.lock();
    // Satisfied even when the time-out came first: a set that took this waiter counts.
    if (waiter.satisfied) return STATUS_SUCCESS;
    auto& waiters = state.waiters;
    waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
    return STATUS_TIMEOUT;
  }
  if (!timeout) {
    self.wake.wait(lock, [&] { return waiter.satisfied; });
    return STATUS_SUCCESS;
  }
  // Clamp far deadlines so that the time point does not overflow.
  auto bound = std::min<std::chrono::nanoseconds>(*timeout, std::chrono::hours(24 * 365));
  auto deadline = Clock::now() + bound;
  if (self.wake.wait_until(lock, deadline, [&] { return waiter.satisfied; })) {
    return STATUS_SUCCESS;
  }
  // The entry (a std::map node) stays put while it has waiters: ForgetRange and
  // re-initialisation stop rather than drop it.
  auto& waiters = state.waiters;
  waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
  return STATUS_TIMEOUT;
}

void Dispatcher::OnNextTimeout(const void* event, std::function<void()> hook) {
  std::lock_guard lock(hooksMutex_);
  timeoutHooks_[event] = std::move(hook);
  hookCount_.store(timeoutHooks_.size());
}

std::function<void()> Dispatcher::TakeTimeoutHook(const void* event) {
  if (hookCount_.load() == 0) return {};
  std::lock_guard lock(hooksMutex_);
  auto it = timeoutHooks_.find(event);
  if (it == timeoutHooks_.end()) return {};
  std::function<void()> hook = std::move(it->second);
  timeoutHooks_.erase(it);
  hookCount_.store(timeoutHooks_.size());
  return hook;
}

bool Dispatcher::IsEvent(const void* event) const {
  auto address = reinterpret_cast<uintptr_t>(event);
  Shard& shard = ShardOf(address);
  std::lock_guard lock(shard.mutex);
  return shard.events.count(address) != 0;
}

size_t Dispatcher::Waiters(const void* event) const {
  auto address = reinterpret_cast<uintptr_t>(event);
  Shard& shard = ShardOf(address);
  std::lock_guard lock(shard.mutex);
  auto it = shard.events.find(address);
  return it == shard.events.end() ? 0 : it->second.waiters.size();
}

std::string Dispatcher::DescribeBlocked() const {
  std::string text;
  for (Shard& shard : *shards_) {
    std::lock_guard lock(shard.mutex);
    for (auto& [address, state] : shard.events) {
      if (state.waiters.empty()) continue;
      char line[96];
      snprintf(line, sizeof line, "%s event 0x%zx:",
               state.type == NotificationEvent ? "notification" : "synchronization",
               static_cast<size_t>(address));
      text += line;
      for (Waiter* waiter : state.waiters) text += " \"" + waiter->thread->name + "\"";
      text += "\n";
    }
  }
  return text;
}

void Dispatcher::ForgetRange(const void* base, size_t size) {
  if (size == 0) return;
  auto begin = reinterpret_cast<uintptr_t>(base);
  uintptr_t end = begin + size;
  if (eventCount_.load(std::memory_order_relaxed) != 0) {
    uintptr_t firstPage = begin >> 12;
    uintptr_t lastPage = (end - 1) >> 12;
    size_t shards = std::min<uintptr_t>(lastPage - firstPage + 1, kShards);
    for (size_t i = 0; i < shards; ++i) {
      Shard& shard = ShardOf((firstPage + i) << 12);
      std::lock_guard lock(shard.mutex);
      auto it = shard.events.lower_bound(begin);
      while (it != shard.events.end() && it->first < end) {
        if (!it->second.waiters.empty()) {
          VerifierStop(rule::kEventFreedWithWaiters,
                       "the memory of event 0x%zx (block 0x%zx, %zu bytes) was freed while %zu "
                       "thread(s) wait on it (first: %s)",
                       static_cast<size_t>(it->first), static_cast<size_t>(begin), size,
                       it->second.waiters.size(), it->second.waiters.front()->thread->name.c_str());
        }
        it = shard.events.erase(it);
        eventCount_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }
  kernel_.verifier().ForgetRange(begin, size);
}

void Dispatcher::Delay(std::chrono::nanoseconds interval) {
  if (scheduler_ != nullptr) {
    if (interval.count() <= 0) {
      scheduler_->Yield();
    } else {
      scheduler_->Block(CurrentThread(), BlockReason{nullptr, "delay", "KeDelayExecutionThread"},
                        interval);
    }
    return;
  }
  if (interval.count() <= 0) {
    std::this_thread::yield();
    return;
  }
  // Waits on a private event that nobody sets: the same path as every other timed wait.
  KEVENT never{};
  InitializeEvent(&never, NotificationEvent, false, "KeDelayExecutionThread");
  Wait(&never, interval, "KeDelayExecutionThread");
  ForgetRange(&never, sizeof never);
}

void Dispatcher::Spin() {
  if (scheduler_ != nullptr) {
    scheduler_->Yield();
    return;
  }
  std::this_thread::yield();
}

// ---- Event --------------------------------------------------------------------------------

Event::Event(Dispatcher& dispatcher, EVENT_TYPE type, bool signalled) : dispatcher_(dispatcher) {
  dispatcher_.InitializeEvent(&event_, type, signalled, "Event");
}

Event::~Event() {
  dispatcher_.ForgetRange(&event_, sizeof event_);
}

void Event::Set() {
  dispatcher_.SetEvent(&event_, "Event::Set");
}
void Event::Reset() {
  dispatcher_.ResetEvent(&event_, "Event::Reset");
}
bool Event::IsSet() const {
  return dispatcher_.ReadEvent(&event_, "Event::IsSet") != 0;
}
bool Event::Wait(std::optional<std::chrono::nanoseconds> bound) {
  return dispatcher_.Wait(&event_, bound, "Event::Wait") == STATUS_SUCCESS;
}

std::unique_ptr<Dispatcher> MakeDispatcher(Kernel& kernel) {
  return std::make_unique<Dispatcher>(kernel);
}

}  // namespace korva::kernel
