// Deterministic schedules: a schedule string replays its run decision for decision, other seeds
// explore other interleavings, faults planted in a scenario (a lost update, a lock-order
// inversion) are found within a bounded number of seeds and their schedule replays them, and
// a run that cannot go on stops with a report of every thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/dispatcher.h"
#include "kernel/kernel.h"
#include "kernel/scheduler.h"
#include "kernel/thread.h"
#include "kernel/verifier.h"
#include "testbed/schedules.h"

namespace korva::kernel {
namespace {

using testbed::FindFailingSchedule;
using testbed::ForEachSchedule;
using testbed::RunInChild;
using testbed::ScopedSchedule;

KernelOptions Quiet(bool verifier = true) {
  return KernelOptions{.verifier = verifier, .debugToStderr = false};
}

uint64_t TraceHashOf(Kernel& kernel) {
  Scheduler* scheduler = kernel.dispatcher().scheduler();
  EXPECT_NE(scheduler, nullptr) << "the kernel runs free";
  return scheduler != nullptr ? scheduler->TraceHash() : 0;
}

// ---- Schedule strings ---------------------------------------------------------------------------

struct ParseCase {
  const char* text;
  const char* printed;  // nullptr: not a schedule
};

TEST(SchedString, SchedulesPrintAsTheyParseAndNonsenseIsRefused) {
  const ParseCase cases[] = {
      {"free", "free"},
      {"pct:seed=1234:depth=3", "pct:seed=1234:depth=3"},
      {"pct:seed=5", "pct:seed=5:depth=3"},
      {"pct:depth=5:seed=7:steps=40", "pct:seed=7:depth=5:steps=40"},
      {"random:seed=99", "random:seed=99"},
      {"random:seed=9:livelock=100", "random:seed=9:livelock=100"},
      {"fifo:seed=1", nullptr},
      {"pct:seed=x", nullptr},
      {"pct:seed", nullptr},
      {"pct:seed=-1", nullptr},
      {"pct:depth=0", nullptr},
      {"random:depth=3", nullptr},
      {"free:seed=3", nullptr},
      {"", nullptr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = ScheduleConfig::Parse(c.text);
    ASSERT_EQ(config.has_value(), c.printed != nullptr);
    if (!config) continue;
    EXPECT_EQ(config->ToString(), c.printed);
    auto again = ScheduleConfig::Parse(config->ToString());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->ToString(), c.printed);
  }
}

TEST(SchedStringDeathTest, AKernelWithAnInvalidScheduleStops) {
  EXPECT_DEATH(Kernel(KernelOptions{.debugToStderr = false, .schedule = "pct:seed=oops"}),
               "VERIFIER STOP: SCHEDULE_INVALID: \"pct:seed=oops\"");
}

// ---- Replay
// ---------------------------------------------------------------------------------------

// Three threads sharing a spin lock and an event, beside the kernel's own worker threads.
uint64_t MixedRun() {
  Kernel kernel{Quiet()};
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KEVENT ping;
  KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
  long counter = 0;
  std::vector<std::unique_ptr<PlatformThread>> threads;
  for (int t = 0; t < 3; ++t) {
    threads.push_back(kernel.StartThread("bumper", [&] {
      for (int i = 0; i < 5; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        ++counter;
        KeReleaseSpinLock(&lock, old);
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
      }
    }));
  }
  for (auto& thread : threads) thread->Join();
  EXPECT_EQ(counter, 15);
  return TraceHashOf(kernel);
}

class SchedReplay : public testing::TestWithParam<const char*> {};

TEST_P(SchedReplay, SameSeedSameDecisionsOtherSeedsOtherInterleavings) {
  constexpr int kSeeds = 8;
  std::set<uint64_t> distinct;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    ScopedSchedule schedule(testbed::ScheduleOf(GetParam(), seed, "livelock=100000"));
    const uint64_t first = MixedRun();
    const uint64_t second = MixedRun();
    printf("%s seed %d: trace %016llx, replay %016llx\n", GetParam(), seed,
           static_cast<unsigned long long>(first), static_cast<unsigned long long>(second));
    EXPECT_EQ(first, second) << "seed " << seed << " did not replay";
    distinct.insert(first);
  }
  EXPECT_GE(distinct.size(), size_t{kSeeds / 2}) << "the seeds explore too few interleavings";
}

INSTANTIATE_TEST_SUITE_P(Strategies, SchedReplay, testing::Values("pct", "random"),
                         [](const auto& info) { return std::string(info.param); });

// ---- A planted lost update --------------------------------------------------------------------

struct Tally {
  long count;
  uint64_t trace;
};
constexpr long kBumps = 2;  // per thread

// Two threads bump a count with a read-modify-write that a KeSetEvent splits; `locked` puts
// the spin lock around it that the faulty version lacks.
Tally BumpRun(bool locked) {
  Kernel kernel{Quiet()};
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KEVENT progress;
  KeInitializeEvent(&progress, NotificationEvent, FALSE);
  // Atomic only so that a free-running run would not be a data race; the update is not.
  std::atomic<long> count{0};
  auto bump = [&] {
    for (long i = 0; i < kBumps; ++i) {
      KIRQL old = PASSIVE_LEVEL;
      if (locked) KeAcquireSpinLock(&lock, &old);
      const long seen = count.load(std::memory_order_relaxed);
      KeSetEvent(&progress, IO_NO_INCREMENT, FALSE);
      count.store(seen + 1, std::memory_order_relaxed);
      if (locked) KeReleaseSpinLock(&lock, old);
    }
  };
  auto first = kernel.StartThread("first", bump);
  auto second = kernel.StartThread("second", bump);
  first->Join();
  second->Join();
  return {count.load(), TraceHashOf(kernel)};
}

struct SearchCase {
  const char* strategy;
  const char* extra;  // PCT: change points over a horizon near the run's length
};

class SchedLostUpdate : public testing::TestWithParam<SearchCase> {};

TEST_P(SchedLostUpdate, IsFoundWithinBoundedSeedsAndItsScheduleReplaysIt) {
  constexpr int kSeeds = 100;
  const SearchCase& c = GetParam();
  auto failing = FindFailingSchedule([] { return BumpRun(false).count == 2 * kBumps; }, c.strategy,
                                     kSeeds, c.extra);
  ASSERT_TRUE(failing.has_value()) << "no lost update in " << kSeeds << " seeds of " << c.strategy;
  printf("lost update under %s\n", failing->c_str());
  ScopedSchedule replay(*failing);
  const Tally found = BumpRun(false);
  const Tally again = BumpRun(false);
  EXPECT_LT(found.count, 2 * kBumps);
  EXPECT_EQ(again.count, found.count);
  EXPECT_EQ(again.trace, found.trace);
}

TEST_P(SchedLostUpdate, TheLockRemovesItUnderEverySeed) {
  ForEachSchedule([] { EXPECT_EQ(BumpRun(true).count, 2 * kBumps); }, GetParam().strategy,
                  GetParam().extra);
}

// The windows a seeded search must be able to enter: just before an interlocked operation, and
// just after a spin lock's release (the read-modify-write below is split by nothing else).
struct WindowCase {
  const char* name;
  void (*split)(KSPIN_LOCK* other, LONG volatile* unrelated);
};

long SplitRun(const WindowCase& c) {
  Kernel kernel{Quiet()};
  KSPIN_LOCK other;
  KeInitializeSpinLock(&other);
  LONG unrelated = 0;
  std::atomic<long> count{0};
  auto bump = [&] {
    const long seen = count.load(std::memory_order_relaxed);
    c.split(&other, &unrelated);
    count.store(seen + 1, std::memory_order_relaxed);
  };
  auto first = kernel.StartThread("first", bump);
  auto second = kernel.StartThread("second", bump);
  first->Join();
  second->Join();
  return count.load();
}

class SchedWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(SchedWindow, IsASchedulingPoint) {
  const WindowCase c = GetParam();
  auto failing = FindFailingSchedule([c] { return SplitRun(c) == 2; }, "random", 100);
  EXPECT_TRUE(failing.has_value()) << "no interleaving entered the window in 100 seeds";
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SchedWindow,
    testing::Values(WindowCase{"InterlockedIncrement",
                               [](KSPIN_LOCK*, LONG volatile* n) { InterlockedIncrement(n); }},
                    WindowCase{"InterlockedDecrement",
                               [](KSPIN_LOCK*, LONG volatile* n) { InterlockedDecrement(n); }},
                    WindowCase{"InterlockedExchange",
                               [](KSPIN_LOCK*, LONG volatile* n) { InterlockedExchange(n, 1); }},
                    WindowCase{
                        "InterlockedCompareExchange",
                        [](KSPIN_LOCK*, LONG volatile* n) { InterlockedCompareExchange(n, 1, 0); }},
                    WindowCase{"SpinLockRelease",
                               [](KSPIN_LOCK* lock, LONG volatile*) {
                                 KIRQL old;
                                 KeAcquireSpinLock(lock, &old);
                                 KeReleaseSpinLock(lock, old);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Strategies, SchedLostUpdate,
                         testing::Values(SearchCase{"random", ""},
                                         SearchCase{"pct", "depth=2:steps=40"}),
                         [](const auto& info) { return std::string(info.param.strategy); });

// ---- A planted lock-order inversion -----------------------------------------------------------

// The text with every hexadecimal address ("0x55d0...") replaced by "0x?".
std::string WithoutAddresses(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "0x") == 0) {
      out += "0x?";
      i += 2;
      while (i < text.size() && isxdigit(static_cast<unsigned char>(text[i]))) ++i;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Two threads take the same two spin locks in opposite orders.
void InversionRun(bool verifier) {
  Kernel kernel{Quiet(verifier)};
  KSPIN_LOCK port;
  KSPIN_LOCK cancel;
  KeInitializeSpinLock(&port);
  KeInitializeSpinLock(&cancel);
  kernel.verifier().NameLock(&port, "port lock");
  kernel.verifier().NameLock(&cancel, "cancel lock");
  auto nested = [](PKSPIN_LOCK outer, PKSPIN_LOCK inner) {
    KIRQL old;
    KeAcquireSpinLock(outer, &old);
    KIRQL dispatch;
    KeAcquireSpinLock(inner, &dispatch);
    KeReleaseSpinLock(inner, dispatch);
    KeReleaseSpinLock(outer, old);
  };
  auto forward = kernel.StartThread("forward", [&] { nested(&port, &cancel); });
  auto backward = kernel.StartThread("backward", [&] { nested(&cancel, &port); });
  forward->Join();
  backward->Join();
}

TEST(SchedInversionDeathTest, TheVerifierNamesTheInversionWithItsSchedule) {
  EXPECT_DEATH(testbed::RunSchedule("random:seed=1", [] { InversionRun(true); }),
               "LOCK_ORDER_INVERSION: .*cancel lock.*port lock.*\n"
               "\\*\\*\\* schedule: random:seed=1 \\(replay with KORVA_SCHEDULE=random:seed=1\\)");
}

// Without the verifier's order graph the inversion shows as a deadlock on some schedules.
TEST(SchedInversionDeathTest, WithoutTheVerifierSomeSeedDeadlocksAndReplaysTheSame) {
  constexpr int kSeeds = 40;
  std::string found;
  std::string report;
  for (int seed = 1; seed <= kSeeds && found.empty(); ++seed) {
    const std::string schedule = testbed::ScheduleOf("random", seed);
    testbed::ChildRun run = RunInChild(schedule, [] { InversionRun(false); });
    if (!run.stopped) continue;
    found = schedule;
    report = run.output;
  }
  ASSERT_FALSE(found.empty()) << "no deadlock in " << kSeeds << " seeds";
  printf("deadlock under %s\n", found.c_str());
  // Each thread waits for the lock the other holds, and the report says so.
  EXPECT_NE(report.find("VERIFIER STOP: DEADLOCK"), std::string::npos) << report;
  for (const char* wait : {"\"forward\": blocked in KfAcquireSpinLock on spin lock cancel lock",
                           "\"backward\": blocked in KfAcquireSpinLock on spin lock port lock",
                           "holds port lock", "holds cancel lock", "IRQL 2"}) {
    EXPECT_NE(report.find(wait), std::string::npos) << wait << " missing from:\n" << report;
  }
  EXPECT_NE(report.find("*** schedule: " + found), std::string::npos) << report;
  // The same schedule stops the same way (heap addresses aside).
  EXPECT_EQ(WithoutAddresses(RunInChild(found, [] { InversionRun(false); }).output),
            WithoutAddresses(report));
  EXPECT_DEATH(testbed::RunSchedule(found, [] { InversionRun(false); }),
               "VERIFIER STOP: DEADLOCK: every model thread is blocked");
}

// ---- Runs that cannot go on ---------------------------------------------------------------------

VOID NTAPI WaitForever(PVOID Context) {
  KeWaitForSingleObject(Context, Executive, KernelMode, FALSE, nullptr);
}

// A system thread waits for an event nobody sets while the test thread waits for it to end.
void ForgottenSet() {
  Kernel kernel{Quiet()};
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, KernelHandleAttributes(), nullptr,
                                 nullptr, WaitForever, &never),
            STATUS_SUCCESS);
  ThreadOf(handle)->WaitExited(std::nullopt);
}

// Two threads give way to each other for ever, waiting for a flag nobody raises.
void Spinners() {
  Kernel kernel{Quiet()};
  std::atomic<bool> go{false};
  auto spin = [&] {
    LARGE_INTEGER none{};
    while (!go.load()) KeDelayExecutionThread(KernelMode, FALSE, &none);
  };
  auto a = kernel.StartThread("spinner", spin);
  auto b = kernel.StartThread("spinner", spin);
  a->Join();
  b->Join();
}

struct StopCase {
  const char* name;
  const char* schedule;
  void (*run)();
  const char* report;
};

class SchedStopDeathTest : public testing::TestWithParam<StopCase> {};

TEST_P(SchedStopDeathTest, StopsWithEveryThreadsState) {
  EXPECT_DEATH(testbed::RunSchedule(GetParam().schedule, GetParam().run), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SchedStopDeathTest,
    testing::Values(StopCase{"Deadlock", "pct:seed=3", ForgottenSet,
                             "DEADLOCK: every model thread is blocked.*"
                             "adopted thread \"#1\": blocked in Event::Wait on event.*"
                             "system thread \"#[0-9]+, start routine 0x[0-9a-f]+\": blocked in "
                             "KeWaitForSingleObject on event"},
                    StopCase{"Livelock", "random:seed=4:livelock=5000", Spinners,
                             "LIVELOCK: 5000 scheduling steps.*platform thread \"spinner\".*"
                             "schedule: random:seed=4:livelock=5000"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korva::kernel
