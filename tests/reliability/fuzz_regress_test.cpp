// Faults the fuzz targets found (fuzz/), each kept as the case that found it: its input also
// stays in fuzz/regress/<target>/ so that every fuzz run starts from it.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/serialapi.h"
#include "testbed/testbed.h"

namespace korva::test {
namespace {

using testbed::BusMode;
using testbed::kBusModes;

class FuzzRegressTest : public testing::TestWithParam<BusMode> {
 protected:
  testbed::BedOptions Options() const {
    testbed::BedOptions options;
    options.stage = testbed::Stage::Opened;
    options.bus.completion = GetParam().completion;
    options.bus.cancel = GetParam().cancel;
    return options;
  }
};

// notifications: an interrupt transfer that completes with no bytes (an empty record) had the
// modem copy from a null pointer; the driver must take it as nothing said and decode the state
// that follows, with a wait on the line's events pending across both.
TEST_P(FuzzRegressTest, AnEmptyNotificationIsNothingSaidAndTheNextStateIsDecoded) {
  testbed::TestBed bed(Options());
  app::Port& port = bed.app();
  const ULONG mask = SERIAL_EV_RLSD | SERIAL_EV_DSR;
  ASSERT_TRUE(port.ControlIn(IOCTL_SERIAL_SET_WAIT_MASK, mask).ok());
  app::Pending wait = port.ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));

  bed.scripted().PushNotification({});
  bed.scripted().PushSerialState(modem::kStateRxCarrier | modem::kStateTxCarrier);
  ASSERT_TRUE(bed.modem().WaitDrained(testbed::kBound));

  ASSERT_TRUE(wait.Wait(testbed::kBound));
  EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
  ASSERT_EQ(wait.Information(), sizeof(ULONG));
  ULONG events = 0;
  std::memcpy(&events, wait.Data().data(), sizeof(events));
  EXPECT_NE(events & mask, 0u);
  EXPECT_EQ(events & ~mask, 0u);
  ULONG status = 0;
  ASSERT_EQ(port.ControlOut(IOCTL_SERIAL_GET_MODEMSTATUS, &status), STATUS_SUCCESS);
  EXPECT_EQ(status & (SERIAL_DCD_STATE | SERIAL_DSR_STATE), SERIAL_DCD_STATE | SERIAL_DSR_STATE);
}

INSTANTIATE_TEST_SUITE_P(BusModes, FuzzRegressTest, testing::ValuesIn(kBusModes),
                         testbed::BusModeName);

}  // namespace
}  // namespace korva::test
