// The deterministic scheduler: baton passing over the model's OS threads, the PCT and
// random-walk strategies, the virtual clock, and the deadlock and livelock stops.
#include "kernel/scheduler.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "kernel/dispatcher.h"
#include "kernel/kernel.h"
#include "kernel/pool.h"
#include "kernel/thread.h"
#include "kernel/verifier.h"

namespace korva::kernel {

namespace {

using State = SchedulerSlot::State;

// A stall of the turn this long (real time, no scheduling step at all) means its holder is
// blocked outside the kernel; the run would otherwise hang until the test's time-out.
constexpr std::chrono::seconds kStallBound{60};

constexpr uint64_t kFnvPrime = 1099511628211ULL;

std::mutex g_defaultMutex;
std::string g_default;  // g_defaultMutex

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::optional<uint64_t> Number(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::atomic<Scheduler*> Scheduler::active_{nullptr};

// ---- Schedule strings -------------------------------------------------------------------------

std::optional<ScheduleConfig> ScheduleConfig::Parse(std::string_view text) {
  ScheduleConfig config;
  auto field = [&text]() {
    size_t colon = text.find(':');
    std::string_view head = text.substr(0, colon);
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    return head;
  };
  std::string_view kind = field();
  if (kind == "free") {
    config.strategy = Strategy::Free;
  } else if (kind == "pct") {
    config.strategy = Strategy::Pct;
  } else if (kind == "random") {
    config.strategy = Strategy::Random;
  } else {
    return std::nullopt;
  }
  while (!text.empty()) {
    std::string_view item = field();
    size_t equals = item.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view key = item.substr(0, equals);
    auto value = Number(item.substr(equals + 1));
    if (!value) return std::nullopt;
    if (key == "seed") {
      config.seed = *value;
    } else if (key == "depth" && config.strategy == Strategy::Pct && *value >= 1) {
      config.depth = static_cast<unsigned>(std::min<uint64_t>(*value, 1000));
    } else if (key == "steps" && config.strategy == Strategy::Pct && *value >= 1) {
      config.steps = *value;
    } else if (key == "livelock" && *value >= 1) {
      config.livelock = *value;
    } else {
      return std::nullopt;
    }
  }
  if (config.strategy == Strategy::Free && config.seed != 0) return std::nullopt;
  return config;
}

std::string ScheduleConfig::ToString() const {
  const ScheduleConfig defaults;
  std::string text;
  auto add = [&text](const char* key, uint64_t value) {
    text += ":" + std::string(key) + "=" + std::to_string(value);
  };
  switch (strategy) {
    case Strategy::Free:
      return "free";
    case Strategy::Pct:
      text = "pct";
      add("seed", seed);
      add("depth", depth);
      if (steps != defaults.steps) add("steps", steps);
      break;
    case Strategy::Random:
      text = "random";
      add("seed", seed);
      break;
  }
  if (livelock != defaults.livelock) add("livelock", livelock);
  return text;
}

std::string DefaultSchedule() {
  {
    std::lock_guard lock(g_defaultMutex);
    if (!g_default.empty()) return g_default;
  }
  const char* variable = getenv("KORVA_SCHEDULE");
  return variable != nullptr && *variable != '\0' ? variable : "free";
}

void SetDefaultSchedule(std::string schedule) {
  std::lock_guard lock(g_defaultMutex);
  g_default = std::move(schedule);
}

// ---- The scheduler ----------------------------------------------------------------------------

Scheduler::Scheduler(Dispatcher& dispatcher, const ScheduleConfig& config)
    : dispatcher_(dispatcher), config_(config), name_(config.ToString()), rng_(config.seed) {
  if (config_.strategy == ScheduleConfig::Strategy::Pct) {
    for (unsigned i = 1; i < config_.depth; ++i) {
      changePoints_.push_back(1 + NextRandomLocked() % config_.steps);
    }
    std::sort(changePoints_.begin(), changePoints_.end());
  }
  active_.store(this, std::memory_order_release);
}

Scheduler::~Scheduler() {
  Scheduler* self = this;
  active_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

uint64_t Scheduler::NextRandomLocked() {
  return SplitMix(rng_);
}

int64_t Scheduler::FreshPriorityLocked() {
  // Above every change-point priority (those count down from zero); distinct in practice, and
  // ties go to the earlier thread.
  return static_cast<int64_t>(NextRandomLocked() >> 2) + 1;
}

void Scheduler::RegisterLocked(ThreadRecord& thread) {
  SchedulerSlot& slot = thread.sched;
  slot.state = State::Runnable;
  slot.serial = ++serials_;
  slot.priority = FreshPriorityLocked();
  threads_.push_back(&thread);
  ProgressLocked();
}

void Scheduler::Register(ThreadRecord& thread) {
  std::lock_guard lock(mutex_);
  RegisterLocked(thread);
}

void Scheduler::AwaitFirstTurn(ThreadRecord& thread) {
  std::unique_lock lock(mutex_);
  AwaitTurnLocked(lock, thread);
}

void Scheduler::Adopt(ThreadRecord& thread) {
  std::unique_lock lock(mutex_);
  RegisterLocked(thread);
  if (current_ == nullptr) {
    current_ = &thread;
    return;
  }
  AwaitTurnLocked(lock, thread);
}

void Scheduler::Exit(ThreadRecord& thread) {
  std::unique_lock lock(mutex_);
  if (thread.sched.state == State::Unregistered) return;
  thread.sched.state = State::Exited;
  threads_.erase(std::find(threads_.begin(), threads_.end(), &thread));
  ProgressLocked();
  if (current_ != &thread) return;
  if (threads_.empty()) {
    current_ = nullptr;
    return;
  }
  HandOverLocked(lock, nullptr, false);
}

void Scheduler::AwaitTurnLocked(std::unique_lock<std::mutex>& lock, ThreadRecord& self) {
  while (current_ != &self) {
    const uint64_t step = step_;
    const ThreadRecord* holder = current_;
    if (self.sched.turn.wait_for(lock, kStallBound) == std::cv_status::timeout &&
        current_ == holder && step_ == step && current_ != &self) {
      char headline[256];
      snprintf(headline, sizeof headline,
               "the turn holder \"%s\" took no scheduling step for %lld s: it is blocked "
               "outside the kernel (std::thread::join, a platform mutex)",
               holder != nullptr ? holder->name.c_str() : "(none)",
               static_cast<long long>(kStallBound.count()));
      StopLocked(rule::kScheduleStalled, headline);
    }
  }
}

void Scheduler::StepLocked(ThreadRecord* self) {
  ++step_;
  if (++idleSteps_ > config_.livelock) {
    char headline[160];
    snprintf(headline, sizeof headline,
             "%llu scheduling steps with no thread blocking, waking, starting or ending and "
             "the clock standing still",
             static_cast<unsigned long long>(config_.livelock));
    StopLocked(rule::kLivelock, headline);
  }
  // PCT: at the i-th change point the running thread drops below every thread so far.
  if (self != nullptr && nextChange_ < changePoints_.size() &&
      step_ >= changePoints_[nextChange_]) {
    ++nextChange_;
    self->sched.priority = --lowest_;
  }
}

ThreadRecord* Scheduler::PickLocked(ThreadRecord* self, bool yielding) {
  std::vector<ThreadRecord*> runnable;
  for (ThreadRecord* thread : threads_) {
    if (thread->sched.state == State::Runnable && !(yielding && thread == self)) {
      runnable.push_back(thread);
    }
  }
  if (runnable.empty()) {
    if (yielding && self != nullptr && self->sched.state == State::Runnable) return self;
    return nullptr;
  }
  if (config_.strategy == ScheduleConfig::Strategy::Random) {
    return runnable[NextRandomLocked() % runnable.size()];
  }
  // Ties go to the earlier thread (threads_ is in registration order).
  return *std::max_element(runnable.begin(), runnable.end(),
                           [](auto* a, auto* b) { return a->sched.priority < b->sched.priority; });
}

bool Scheduler::AdvanceClockLocked() {
  std::optional<std::chrono::nanoseconds> earliest;
  for (ThreadRecord* thread : threads_) {
    const SchedulerSlot& slot = thread->sched;
    if (slot.state == State::Blocked && slot.deadline && (!earliest || *slot.deadline < *earliest))
      earliest = slot.deadline;
  }
  if (!earliest) return false;
  now_.store(std::max(earliest->count(), now_.load(std::memory_order_relaxed)),
             std::memory_order_release);
  for (ThreadRecord* thread : threads_) {
    SchedulerSlot& slot = thread->sched;
    if (slot.state == State::Blocked && slot.deadline && *slot.deadline <= *earliest) {
      slot.state = State::Runnable;
      slot.timedOut = true;
      slot.deadline.reset();
    }
  }
  hash_ = (hash_ ^ static_cast<uint64_t>(earliest->count())) * kFnvPrime;
  ProgressLocked();
  return true;
}

void Scheduler::HandOverLocked(std::unique_lock<std::mutex>& lock, ThreadRecord* self,
                               bool yielding) {
  ThreadRecord* next = PickLocked(self, yielding);
  if (next == nullptr) {
    if (!AdvanceClockLocked()) {
      StopLocked(rule::kDeadlock, "every model thread is blocked and none waits with a time-out");
    }
    next = PickLocked(self, false);
  }
  hash_ = (hash_ ^ next->sched.serial) * kFnvPrime;
  current_ = next;
  if (next != self) next->sched.turn.notify_one();
  if (self != nullptr) AwaitTurnLocked(lock, *self);
}

void Scheduler::Point() {
  ThreadRecord& self = CurrentThread();
  std::unique_lock lock(mutex_);
  if (current_ != &self) {
    StopLocked(rule::kScheduleBroken, "a thread reached a scheduling point without the turn");
  }
  StepLocked(&self);
  HandOverLocked(lock, &self, false);
}

void Scheduler::Yield() {
  ThreadRecord& self = CurrentThread();
  std::unique_lock lock(mutex_);
  StepLocked(&self);
  // PCT gives way by dropping the yielding thread to the bottom, so that a spinning thread
  // cannot starve the one it waits for.
  if (config_.strategy == ScheduleConfig::Strategy::Pct) self.sched.priority = --lowest_;
  HandOverLocked(lock, &self, true);
}

bool Scheduler::Block(ThreadRecord& self, const BlockReason& reason,
                      std::optional<std::chrono::nanoseconds> timeout) {
  std::unique_lock lock(mutex_);
  SchedulerSlot& slot = self.sched;
  slot.state = State::Blocked;
  slot.reason = reason;
  slot.timedOut = false;
  slot.onSpinLock = false;
  slot.deadline.reset();
  if (timeout) {
    const int64_t now = now_.load(std::memory_order_relaxed);
    slot.deadline = std::chrono::nanoseconds(
        timeout->count() > INT64_MAX - now ? INT64_MAX : now + timeout->count());
  }
  ++step_;
  ProgressLocked();
  HandOverLocked(lock, &self, false);
  return !slot.timedOut;
}

void Scheduler::Wake(ThreadRecord& thread) {
  std::lock_guard lock(mutex_);
  SchedulerSlot& slot = thread.sched;
  if (slot.state != State::Blocked) return;
  slot.state = State::Runnable;
  slot.timedOut = false;
  slot.deadline.reset();
  ProgressLocked();
}

void Scheduler::BlockOnLock(ThreadRecord& self, PKSPIN_LOCK lock) {
  std::unique_lock guard(mutex_);
  SchedulerSlot& slot = self.sched;
  slot.state = State::Blocked;
  slot.reason = BlockReason{lock, "spin lock", "KfAcquireSpinLock"};
  slot.timedOut = false;
  slot.onSpinLock = true;
  slot.deadline.reset();
  ++step_;
  ProgressLocked();
  HandOverLocked(guard, &self, false);
}

void Scheduler::LockReleased(PKSPIN_LOCK lock) {
  std::lock_guard guard(mutex_);
  for (ThreadRecord* thread : threads_) {
    SchedulerSlot& slot = thread->sched;
    if (slot.state == State::Blocked && slot.onSpinLock && slot.reason.object == lock) {
      slot.state = State::Runnable;
      slot.onSpinLock = false;
      ProgressLocked();
    }
  }
}

uint64_t Scheduler::TraceHash() const {
  std::lock_guard lock(mutex_);
  return hash_;
}

uint64_t Scheduler::Steps() const {
  std::lock_guard lock(mutex_);
  return step_;
}

void Scheduler::StopLocked(const char* rule, const char* headline) {
  Kernel& kernel = dispatcher_.kernel();
  std::string text;
  char line[512];
  snprintf(line, sizeof line, "%s at step %llu, virtual time %.6f s; threads:", headline,
           static_cast<unsigned long long>(step_),
           static_cast<double>(now_.load(std::memory_order_relaxed)) / 1e9);
  text += line;
  for (ThreadRecord* thread : threads_) {
    const SchedulerSlot& slot = thread->sched;
    const char* state = slot.state == State::Runnable ? "runnable" : "blocked";
    snprintf(line, sizeof line, "\n  %s \"%s\": %s", ToString(thread->kind), thread->name.c_str(),
             state);
    text += line;
    if (slot.state == State::Blocked) {
      std::string object = slot.reason.object == nullptr ? std::string()
                           : slot.onSpinLock ? kernel.verifier().DescribeLock(slot.reason.object)
                                             : kernel.pool().Describe(slot.reason.object);
      snprintf(line, sizeof line, " in %s on %s %s", slot.reason.routine, slot.reason.what,
               object.c_str());
      text += line;
      if (slot.deadline) {
        snprintf(line, sizeof line, " until %.6f s",
                 static_cast<double>(slot.deadline->count()) / 1e9);
        text += line;
      }
    }
    snprintf(line, sizeof line, ", IRQL %d", thread->irql);
    text += line;
    for (PKSPIN_LOCK held : thread->locks) {
      text += ", holds " + kernel.verifier().DescribeLock(held);
    }
    if (thread == current_) text += " (last to run)";
  }
  VerifierStop(rule, "%s", text.c_str());
}

void InterlockedSchedulePoint() {
  SchedulePoint();
}

}  // namespace korva::kernel
