// Races in the windows a lock released one statement early, or a reference dropped once too
// few, would open: each scenario runs under a sweep of seeded schedules (see Sweep below),
// whose scheduling points after every spin-lock release and at every interlocked operation let
// another thread in exactly there. Every request must complete exactly once with a status that
// tells the truth, and the port must give back every reference (the bed's bounded removal stops
// the run naming the count otherwise).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver/port_requests.h"
#include "driver/stream_bed.h"
#include "testbed/schedules.h"

namespace korva::test {
namespace {

// Each scenario runs under three seeded strategies: priority changes drawn among the first 1000
// or the first 3000 scheduling steps (the start of a run, where its threads first meet, and
// about one run's length, so that each lands inside the run and hands the turn to a thread
// that then runs until it blocks), and a random walk that picks the next thread afresh at
// every scheduling point. 60 seeds of each unless KORVA_SEEDS asks for more; a failing run
// names its schedule for a replay with KORVA_SCHEDULE.
void Sweep(const std::function<void()>& scenario) {
  const int seeds = std::max(testbed::SeedCount(), 60);
  for (const auto& [strategy, extra] :
       {std::pair{"pct", "steps=1000"}, std::pair{"pct", "steps=3000"}, std::pair{"random", ""}}) {
    for (const std::string& schedule : testbed::SweepSchedules(strategy, seeds, extra)) {
      const bool failedBefore = testing::Test::HasFailure();
      testbed::RunSchedule(schedule, scenario);
      if (!failedBefore && testing::Test::HasFailure()) {
        ADD_FAILURE() << "first failing schedule: " << schedule
                      << "; replay with KORVA_SCHEDULE=" << schedule;
        return;
      }
    }
  }
}

constexpr int kReads = 6;

// Reads wait in the queue while one thread cancels them newest first, letting each go as soon
// as it completes (its IRP is freed then), and another closes the port, whose cleanup cancels
// what is left, newest first too. A cancel routine and the cleanup both unlink from the one
// read queue: each must do so under PortLock, and the cleanup must take a request's cancel
// routine away before anyone else can complete it, or a request is unlinked twice, completed
// twice or touched once freed.
TEST(MutationRace, CancelsBesideCleanupCompleteEachReadOnce) {
  Sweep([] {
    StreamBed port;
    std::vector<app::Pending> reads;
    for (int i = 0; i < kReads; i++) reads.push_back(port.app().ReadAsync(8));
    std::vector<NTSTATUS> statuses(kReads, STATUS_PENDING);
    StartGate gate;
    auto canceller = TestThread("canceller", [&] {
      gate.Wait();
      for (int i = kReads - 1; i >= 0; i--) {
        reads[i].Cancel();
        ASSERT_TRUE(reads[i].Wait(kStreamBound)) << "read " << i << " never completed";
        statuses[i] = reads[i].Status();
        EXPECT_EQ(reads[i].Information(), 0u);
        reads[i] = app::Pending(nullptr);  // let go: the IRP is freed now
      }
    });
    auto closer = TestThread("closer", [&] {
      gate.Wait();
      EXPECT_EQ(port.bed().Close(), STATUS_SUCCESS);
    });
    gate.Open();
    canceller->Join();
    closer->Join();
    for (int i = 0; i < kReads; i++) EXPECT_EQ(statuses[i], STATUS_CANCELLED) << "read " << i;
    EXPECT_TRUE(port.WaitUntil([&] { return port.Outstanding() == 1; }))
        << "references left: " << port.Outstanding();
  });
}

// The same reads cancelled beside a purge of the receive side, which takes them oldest first:
// a cancel routine that unlinked its read outside PortLock would link a purged read back.
TEST(MutationRace, CancelsBesidePurgeCompleteEachReadOnce) {
  Sweep([] {
    StreamBed port;
    std::vector<app::Pending> reads;
    for (int i = 0; i < kReads; i++) reads.push_back(port.app().ReadAsync(8));
    StartGate gate;
    auto canceller = TestThread("canceller", [&] {
      gate.Wait();
      for (const app::Pending& read : reads) {
        read.Cancel();
        YieldToOthers();
      }
    });
    auto purger = TestThread("purger", [&] {
      gate.Wait();
      for (int i = 0; i < 2; i++) {
        EXPECT_EQ(port.app().ControlIn(IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_RXABORT}).status,
                  STATUS_SUCCESS);
        YieldToOthers();
      }
    });
    gate.Open();
    canceller->Join();
    purger->Join();
    EXPECT_EQ(port.bed().Close(), STATUS_SUCCESS);
    for (const app::Pending& read : reads) {
      ASSERT_TRUE(read.Wait(kStreamBound)) << "a read never completed";
      EXPECT_EQ(read.Status(), STATUS_CANCELLED);
      EXPECT_EQ(read.Information(), 0u);
    }
    EXPECT_TRUE(port.WaitUntil([&] { return port.Outstanding() == 1; }))
        << "references left: " << port.Outstanding();
  });
}

// Two threads write at once. The second writer's dispatch moves the oldest queued write into
// the transmit ring and completes it, which may be the first writer's, just queued: a write is
// left pending only once it is marked so, under the lock that its completer must take first.
TEST(MutationRace, ConcurrentWritersCompleteEachWriteOnce) {
  Sweep([] {
    StreamBed port;
    constexpr int kWrites = 4;
    constexpr size_t kLength = 16;
    std::vector<app::Result> results[2];
    StartGate gate;
    auto writer = [&](int which) {
      gate.Wait();
      for (int i = 0; i < kWrites; i++) {
        results[which].push_back(port.app().Write(StreamBytes(i * kLength, kLength)));
        YieldToOthers();
      }
    };
    auto first = TestThread("first writer", [&] { writer(0); });
    auto second = TestThread("second writer", [&] { writer(1); });
    gate.Open();
    first->Join();
    second->Join();
    for (const auto& mine : results) {
      for (const app::Result& result : mine) {
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, kLength);
      }
    }
    EXPECT_TRUE(port.modem().WaitSent(2 * kWrites * kLength, kStreamBound))
        << "sent " << port.modem().Sent().size();
  });
}

// Reads are served as the modem's bytes arrive while another thread purges: the read thread
// completes the current read with data, the purge completes it cancelled, and only the one that
// takes it out of the current slot under PortLock may complete it.
TEST(MutationRace, ReadsBesidePurgeCompleteOnce) {
  Sweep([] {
    StreamBed port;
    StartGate gate;
    auto purger = TestThread("purger", [&] {
      gate.Wait();
      for (int i = 0; i < 3; i++) {
        EXPECT_EQ(port.app().ControlIn(IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_RXABORT}).status,
                  STATUS_SUCCESS);
        YieldToOthers();
      }
    });
    std::vector<app::Pending> reads;
    gate.Open();
    for (int i = 0; i < 3; i++) {
      reads.push_back(port.app().ReadAsync(4));
      port.modem().PushReceived(StreamBytes(0, 4));
      YieldToOthers();
    }
    purger->Join();
    EXPECT_EQ(port.bed().Close(), STATUS_SUCCESS);
    for (const app::Pending& read : reads) {
      ASSERT_TRUE(read.Wait(kStreamBound)) << "a read never completed";
      if (read.Status() == STATUS_SUCCESS) {
        EXPECT_GT(read.Information(), 0u);
      } else {
        EXPECT_EQ(read.Status(), STATUS_CANCELLED);
        EXPECT_EQ(read.Information(), 0u);
      }
    }
    EXPECT_TRUE(port.WaitUntil([&] { return port.Outstanding() == 1; }))
        << "references left: " << port.Outstanding();
  });
}

// With transfers completing inside IofCallDriver, each write's bulk-out completion reports its
// (unmatched) events on the writing thread while the modem's bytes arrive on the host
// controller's: every wait for SERIAL_EV_RXCHAR completes, as the events collected are dropped
// only under the lock that recorded them.
TEST(MutationRace, ReceivedCharactersBesideWritesCompleteTheWaits) {
  auto scenario = [] {
    StreamBed port(kBusModes[1]);
    ASSERT_EQ(port.bed().bus().options().completion, usb::Completion::Synchronous);
    port.SetWaitMask(SERIAL_EV_RXCHAR);
    StartGate gate;
    auto writer = TestThread("writer", [&] {
      gate.Wait();
      for (int i = 0; i < 12; i++) {
        EXPECT_EQ(port.app().Write(StreamBytes(0, 8)).status, STATUS_SUCCESS);
      }
    });
    gate.Open();
    for (int i = 0; i < 6; i++) {
      app::Pending wait = port.app().ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
      port.modem().PushReceived(StreamBytes(i, 1));
      ASSERT_TRUE(wait.Wait(kStreamBound)) << "received character " << i << " was lost";
      EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
      ULONG events = 0;
      ASSERT_EQ(wait.Data().size(), sizeof(events));
      std::memcpy(&events, wait.Data().data(), sizeof(events));
      EXPECT_EQ(events, ULONG{SERIAL_EV_RXCHAR});
      EXPECT_EQ(port.app().Read(1).data, StreamBytes(i, 1));
    }
    writer->Join();
  };
  // Free-running first, a few times, where ThreadSanitizer sees the threads overlap.
  for (int i = 0; i < 3; i++) scenario();
  Sweep(scenario);
}

// A WAIT_ON_MASK issued while another thread sets the mask again and again: each SET_WAIT_MASK
// completes the current wait with no events. A wait is left pending only once it is marked so,
// under the lock that the completing thread must take first.
TEST(MutationRace, WaitsBesideSetWaitMaskCompleteOnce) {
  Sweep([] {
    StreamBed port;
    port.SetWaitMask(SERIAL_EV_RXCHAR);
    std::vector<app::Pending> waits;
    StartGate gate;
    auto setter = TestThread("setter", [&] {
      gate.Wait();
      for (int i = 0; i < 4; i++) {
        port.SetWaitMask(SERIAL_EV_RXCHAR);
        YieldToOthers();
      }
    });
    auto waiter = TestThread("waiter", [&] {
      gate.Wait();
      for (int i = 0; i < 4; i++) {
        waits.push_back(port.app().ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG)));
        YieldToOthers();
      }
    });
    gate.Open();
    setter->Join();
    waiter->Join();
    EXPECT_EQ(port.bed().Close(), STATUS_SUCCESS);
    for (const app::Pending& wait : waits) {
      ASSERT_TRUE(wait.Wait(kStreamBound)) << "a wait never completed";
      if (wait.Status() == STATUS_SUCCESS) {
        ASSERT_EQ(wait.Information(), sizeof(ULONG));
        EXPECT_EQ(wait.Data(), std::vector<uint8_t>(sizeof(ULONG), 0)) << "no event happened";
      } else {
        EXPECT_EQ(wait.Status(), STATUS_CANCELLED);
        EXPECT_EQ(wait.Information(), 0u);
      }
    }
    EXPECT_TRUE(port.WaitUntil([&] { return port.Outstanding() == 1; }))
        << "references left: " << port.Outstanding();
  });
}

// Control requests keep arriving while the modem is unplugged: one admitted by the gate just
// before the surprise removal set Removed is refused after it, and must give back both of its
// references, or the REMOVE that follows the close waits for ever.
TEST(MutationRace, ControlBesideSurpriseRemovalGivesBackItsReferences) {
  Sweep([] {
    StreamBed port;
    StartGate gate;
    std::atomic<bool> refused{false};
    auto requester = TestThread("requester", [&] {
      gate.Wait();
      for (int i = 0; i < 50 && !refused.load(); i++) {
        ULONG status = 0;
        NTSTATUS result = port.app().ControlOut(IOCTL_SERIAL_GET_MODEMSTATUS, &status);
        if (result != STATUS_SUCCESS) {
          EXPECT_TRUE(result == STATUS_DEVICE_REMOVED || result == STATUS_UNSUCCESSFUL ||
                      result == STATUS_NO_SUCH_DEVICE)
              << std::hex << result;
          refused.store(true);
        }
      }
    });
    gate.Open();
    YieldToOthers();
    port.bed().Unplug();
    requester->Join();
    EXPECT_EQ(port.bed().Close(), STATUS_SUCCESS);
    // The bed's removal at the end waits for REMOVE with a bound and stops naming
    // OutstandingIo when a reference is left.
  });
}

}  // namespace
}  // namespace korva::test
