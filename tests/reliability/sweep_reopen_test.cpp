// A reopen racing the previous close: the close completes its request and only then stops the
// notification pump, so an open can arrive while that stop is under way. Whatever the order,
// the port opened last must have its notification pump running (the modem's line changes must
// still reach it). Searched over seeds of the deterministic schedule.
#include <gtest/gtest.h>

#include <atomic>

#include "kernel/kernel.h"
#include "testbed/schedules.h"
#include "testbed/testbed.h"

namespace korva::reliability {
namespace {

using testbed::kBound;

bool NotifyPumpHolds(testbed::TestBed& bed) {
  PORT_EXTENSION* port = bed.extension();
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  const bool holds = port->NotifyIrp != nullptr && !port->NotifyPump.Stopping;
  KfReleaseSpinLock(&port->PortLock, irql);
  return holds;
}

void ReopenDuringClose(const testbed::BusMode& mode) {
  testbed::BedOptions options;
  options.personality = testbed::Personality::Loopback;
  options.stage = testbed::Stage::Opened;
  options.bus.completion = mode.completion;
  options.bus.cancel = mode.cancel;
  testbed::TestBed bed(options);
  app::Port second;
  std::atomic<bool> closed{false};
  // The second opener tries until the first handle's close has let it in.
  auto opener = bed.kernel().StartThread("reopener", [&] {
    for (;;) {
      app::Port port = app::Port::Open("COM5");
      if (port.OpenStatus() == STATUS_SUCCESS) {
        second = std::move(port);
        return;
      }
      if (closed && port.OpenStatus() != STATUS_ACCESS_DENIED) {
        ADD_FAILURE() << "the reopen failed: " << std::hex << port.OpenStatus();
        return;
      }
      LARGE_INTEGER zero{};
      KeDelayExecutionThread(KernelMode, FALSE, &zero);
    }
  });
  EXPECT_EQ(bed.Close(), STATUS_SUCCESS);
  closed = true;
  opener->Join();
  ASSERT_TRUE(second.IsOpen());
  EXPECT_TRUE(testbed::Eventually([&] { return NotifyPumpHolds(bed); }))
      << "the port opened last has no notification pump";
  EXPECT_EQ(second.Close(), STATUS_SUCCESS);
}

class ReopenRace : public testing::TestWithParam<testbed::BusMode> {};

TEST_P(ReopenRace, TheLastOpenHasItsNotificationPump) {
  testbed::ForEachSchedule([&] { ReopenDuringClose(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Sweep, ReopenRace, testing::ValuesIn(testbed::kBusModes),
                         testbed::BusModeName);

}  // namespace
}  // namespace korva::reliability
