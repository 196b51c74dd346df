// Cases the suites missed until the mutation check showed it: each test below catches a fault
// that a careful reviewer fears and that no other test noticed (tests/reliability/mutants.py
// names them). The interleavings they need are taken step by step on the test's own thread,
// as the pump that owns the step would take it.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "driver/stream_bed.h"
#include "kernel/power.h"
#include "testbed/testbed.h"

namespace korva::test {
namespace {

// Bytes stored while the wait mask leaves SERIAL_EV_RXCHAR out record nothing: a mask and a
// wait set between the store and the pump's report of events (both run beside the bulk-in
// completion) must not be satisfied by bytes that came before the mask asked for them.
TEST(MutationEvents, BytesBeforeTheMaskAskedForThemCompleteNoWait) {
  StreamBed port;
  port.SetWaitMask(0);
  port.FillTo(1);  // the bulk-in completion's store, under PortLock
  port.SetWaitMask(SERIAL_EV_RXCHAR);
  app::Pending wait = port.app().ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
  Event_CompleteWait(port.port());  // the same completion's report, after PortLock
  EXPECT_FALSE(wait.Done()) << "completed by bytes stored before the mask asked for them";

  // Bytes that arrive now are what the wait is for.
  port.modem().PushReceived(StreamBytes(1, 1));
  ASSERT_TRUE(wait.Wait(kStreamBound));
  EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
  ULONG events = 0;
  ASSERT_EQ(wait.Data().size(), sizeof(events));
  std::memcpy(&events, wait.Data().data(), sizeof(events));
  EXPECT_EQ(events, ULONG{SERIAL_EV_RXCHAR});
}

// The lightest sleeps leave the working state as surely as the deepest: S1, and D1 or D2
// (mapped or asked for on their own), stop the bulk-in and notification pumps of an open port.
struct SleepCase {
  const char* name;
  bool system;  // a system request, mapped to D1 by the capabilities; else a device request
  DEVICE_POWER_STATE device;
};
void PrintTo(const SleepCase& c, std::ostream* os) {
  *os << c.name;
}

class MutationSleep : public testing::TestWithParam<SleepCase> {};

TEST_P(MutationSleep, StopsBothPumpsOfAnOpenPort) {
  const SleepCase c = GetParam();
  testbed::BedOptions options;
  options.stage = testbed::Stage::Opened;
  options.personality = testbed::Personality::Loopback;
  options.port.deviceStates[PowerSystemSleeping1] = PowerDeviceD1;
  testbed::TestBed bed(options);
  PPORT_EXTENSION ext = bed.extension();
  ASSERT_TRUE(ext->BulkInIrp != nullptr && ext->NotifyIrp != nullptr) << "the open started both";
  kernel::PowerManager& power = bed.kernel().power();
  if (c.system) {
    EXPECT_EQ(power.SetSystemPower(bed.pdo(), PowerSystemSleeping1), STATUS_SUCCESS);
  } else {
    EXPECT_EQ(power.SetDevicePower(bed.pdo(), c.device), STATUS_SUCCESS);
  }
  ASSERT_TRUE(power.WaitIdle(testbed::kBound));
  EXPECT_EQ(power.ReportedDeviceState(bed.pdo()), c.device);
  EXPECT_EQ(ext->BulkInIrp, nullptr);
  EXPECT_EQ(ext->NotifyIrp, nullptr);
  EXPECT_EQ(bed.bus().PendingTransfers(bed.pdo()), 0u);
  if (c.system) {
    EXPECT_EQ(power.SetSystemPower(bed.pdo(), PowerSystemWorking), STATUS_SUCCESS);
  } else {
    EXPECT_EQ(power.SetDevicePower(bed.pdo(), PowerDeviceD0), STATUS_SUCCESS);
  }
  ASSERT_TRUE(power.WaitIdle(testbed::kBound));
}

INSTANTIATE_TEST_SUITE_P(LightSleeps, MutationSleep,
                         testing::Values(SleepCase{"SystemS1", true, PowerDeviceD1},
                                         SleepCase{"DeviceD1", false, PowerDeviceD1},
                                         SleepCase{"DeviceD2", false, PowerDeviceD2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korva::test
