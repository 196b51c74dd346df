// Devices that answer the driver's synchronous requests late or never: the configuration
// requests at start and the pipe reset after a stall. A request unanswered for a second is
// cancelled and its step fails (a window is asserted around the second, on the kernel's
// clock); one answered within the second counts. Under each bus completion mode.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <tuple>

#include "reliability/device_faults.h"
#include "usb/usb.h"

namespace korva::test {
namespace {

using namespace std::chrono_literals;
using testbed::BusMode;
using testbed::kBusModes;

constexpr ULONGLONG kTicksPerMs = 10000;

struct LateCase {
  const char* name;
  // How long the device leaves its first control request unanswered (0: for ever, until the
  // test releases it).
  std::chrono::milliseconds delay;
  bool configured;  // answered within the second
};
void PrintTo(const LateCase& c, std::ostream* os) {
  *os << c.name;
}

const LateCase kLate[] = {
    {"NeverAnswered", 0ms, false},
    {"AnsweredWithinTheSecond", 900ms, true},
    {"AnsweredAfterTheSecond", 1100ms, false},
};

class LateStart : public testing::TestWithParam<std::tuple<LateCase, BusMode>> {};

TEST_P(LateStart, AnUnansweredRequestEndsTheConfigurationAfterOneSecond) {
  const auto& [c, mode] = GetParam();
  testbed::TestBed bed(FaultBed(mode, {}, testbed::Stage::Plugged));
  modem::ScriptedModem& modem = bed.scripted();
  if (c.delay == 0ms) {
    modem.Hold(modem::kControlRequests);
  } else {
    modem.DelayNext(modem::kControlRequests, c.delay);
  }
  const ULONGLONG begun = KeQueryInterruptTime();
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  const ULONGLONG tookMs = (KeQueryInterruptTime() - begun) / kTicksPerMs;
  PPORT_EXTENSION ext = bed.extension();
  EXPECT_EQ(Usb_HasPipes(ext->DataInterface, 2), c.configured);
  if (c.configured) {
    EXPECT_GE(tookMs, 900u);
  } else {
    // The device descriptor request was the one cancelled, and nothing followed it.
    EXPECT_GE(tookMs, 1000u);
    EXPECT_LT(tookMs,
              1000u + std::chrono::duration_cast<std::chrono::milliseconds>(kBound).count());
    const auto descriptors = Records(bed, usb::TransferRecord::Kind::Descriptor);
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(descriptors[0].nt, STATUS_CANCELLED);
    EXPECT_EQ(Records(bed, usb::TransferRecord::Kind::SelectConfiguration).size(), 0u);
    EXPECT_EQ(ext->DeviceDescriptor, nullptr);
  }
  modem.Release(modem::kControlRequests);
  ASSERT_EQ(bed.Open(), STATUS_SUCCESS);
  if (c.configured) {
    modem.PushReceived("ready");
    EXPECT_EQ(ReadUpTo(bed.app(), 5), "ready");
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, LateStart,
                         testing::Combine(testing::ValuesIn(kLate), testing::ValuesIn(kBusModes)),
                         [](const testing::TestParamInfo<std::tuple<LateCase, BusMode>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

class LateReset : public testing::TestWithParam<std::tuple<LateCase, BusMode>> {};

// The bulk-in pipe stalls while open and the device sits on the reset's CLEAR_FEATURE: the
// reset is given up after a second. Once the device answers again, the port receives again
// (after a close and reopen at the latest: the pipe whose reset failed is reset then).
TEST_P(LateReset, TheReceiveRecoversOnceTheDeviceAnswers) {
  const auto& [c, mode] = GetParam();
  testbed::TestBed bed(FaultBed(mode));
  modem::ScriptedModem& modem = bed.scripted();
  app::Port& port = bed.app();
  // The open's DTR request is answered before the device starts to sit on requests.
  ASSERT_TRUE(modem.WaitControlLines(2, kBound));
  if (c.delay == 0ms) {
    modem.Hold(modem::kControlRequests);
  } else {
    modem.DelayNext(modem::kControlRequests, c.delay);
  }
  modem.StallEndpoint(modem::kBulkInEndpoint);
  ASSERT_TRUE(testbed::Eventually([&] { return Resets(bed, modem::kBulkInEndpoint) >= 1; }));
  const auto resets = Records(bed, usb::TransferRecord::Kind::ResetPipe, modem::kBulkInEndpoint);
  EXPECT_EQ(resets[0].nt, c.configured ? STATUS_SUCCESS : STATUS_CANCELLED);
  modem.Release(modem::kControlRequests);
  ASSERT_EQ(bed.Close(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Open(), STATUS_SUCCESS);
  modem.PushReceived("again");
  EXPECT_EQ(ReadUpTo(port, 5), "again");
  EXPECT_FALSE(modem.Stalled(modem::kBulkInEndpoint));
}

INSTANTIATE_TEST_SUITE_P(Requests, LateReset,
                         testing::Combine(testing::ValuesIn(kLate), testing::ValuesIn(kBusModes)),
                         [](const testing::TestParamInfo<std::tuple<LateCase, BusMode>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace korva::test
