// Devices that answer the driver's synchronous requests late or never: the configuration
// requests at start and the pipe reset after a stall (or refuse the reset). A request
// unanswered for a second is cancelled and its step fails (a window is asserted around the
// second, on the kernel's clock); one answered within the second counts. A failed reset is
// asked for once per open. Under each bus completion mode.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "kernel/workitem.h"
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

// How the device answers the reset of a halted pipe.
struct ResetCase {
  const char* name;
  enum class Answer { Never, Late, Refused } answer;
  std::chrono::milliseconds delay;  // Late
  bool resets;                      // the reset worked
};
void PrintTo(const ResetCase& c, std::ostream* os) {
  *os << c.name;
}

const ResetCase kResetAnswers[] = {
    {"NeverAnswered", ResetCase::Answer::Never, 0ms, false},
    {"AnsweredWithinTheSecond", ResetCase::Answer::Late, 900ms, true},
    {"AnsweredAfterTheSecond", ResetCase::Answer::Late, 1100ms, false},
    {"Refused", ResetCase::Answer::Refused, 0ms, false},
};

enum class Pipe { BulkIn, BulkOut, Notification };
const Pipe kPipes[] = {Pipe::BulkIn, Pipe::BulkOut, Pipe::Notification};

uint8_t EndpointOf(Pipe pipe) {
  return pipe == Pipe::BulkIn    ? modem::kBulkInEndpoint
         : pipe == Pipe::BulkOut ? modem::kBulkOutEndpoint
                                 : modem::kNotifyEndpoint;
}

std::vector<uint8_t> Pattern(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; i++) bytes[i] = static_cast<uint8_t>(i + 1);
  return bytes;
}

class LateReset : public testing::TestWithParam<std::tuple<Pipe, ResetCase, BusMode>> {};

// A pipe halts while open and the device answers its reset late, never, or with a refusal. The
// driver asks exactly once per open: a failed reset leaves the pipe's pump released with
// nothing more asked while the port stays open (a refusing device is not asked at every tick),
// and meanwhile a write the port cannot send fails at once with nothing taken. The next open
// asks once more, and the port carries traffic again.
TEST_P(LateReset, OneResetPerOpenThenTrafficAgain) {
  const auto& [pipe, c, mode] = GetParam();
  testbed::TestBed bed(FaultBed(mode));
  modem::ScriptedModem& modem = bed.scripted();
  app::Port& port = bed.app();
  const uint8_t endpoint = EndpointOf(pipe);
  // The open's DTR request is answered before the device starts to sit on requests.
  ASSERT_TRUE(modem.WaitControlLines(2, kBound));
  switch (c.answer) {
    case ResetCase::Answer::Never:
      modem.Hold(modem::kControlRequests);
      break;
    case ResetCase::Answer::Late:
      modem.DelayNext(modem::kControlRequests, c.delay);
      break;
    case ResetCase::Answer::Refused:
      modem.FailNext(modem::kControlRequests, 1, USBD_STATUS_STALL_PID);
      break;
  }
  modem.StallEndpoint(endpoint);
  // Bulk-out: the first chunk meets the stall and is lost; the rest waits in the ring.
  const std::vector<uint8_t> bytes = Pattern(200);
  if (pipe == Pipe::BulkOut) {
    ASSERT_EQ(port.Write(bytes).status, STATUS_SUCCESS);
  }
  ASSERT_TRUE(testbed::Eventually([&] { return Resets(bed, endpoint) == 1; }));
  // The reset's work item has finished with what the device answered.
  ASSERT_TRUE(bed.kernel().work().WaitIdle(kBound));
  const auto resets = Records(bed, usb::TransferRecord::Kind::ResetPipe, endpoint);
  EXPECT_EQ(NT_SUCCESS(resets[0].nt), c.resets) << std::hex << resets[0].nt;
  modem.Release(modem::kControlRequests);
  if (!c.resets && pipe == Pipe::BulkOut) {
    const app::Result write = port.Write("lost");
    EXPECT_EQ(write.status, STATUS_UNSUCCESSFUL) << "a write reported as sent behind the halt";
    EXPECT_EQ(write.information, 0u);
  }
  // A while of the port's own time (a read time-out, ten ticks of the write thread and more)
  // brings no second request.
  SetReadTimeout(port, 200);
  EXPECT_EQ(port.Read(1, kBound).information, 0u);
  EXPECT_EQ(Resets(bed, endpoint), 1u) << "asked again while the port stayed open";
  SetReadTimeout(port, 0);  // from here reads wait for their bytes

  ASSERT_EQ(bed.Close(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Open(), STATUS_SUCCESS);
  const size_t expected = c.resets ? 1u : 2u;
  switch (pipe) {
    case Pipe::BulkIn:
      modem.PushReceived("again");
      EXPECT_EQ(ReadUpTo(port, 5), "again");
      break;
    case Pipe::BulkOut:
      // The rest of the ring follows the reset, and a new write goes whole after it.
      ASSERT_TRUE(modem.WaitSent(bytes.size() - 64, kBound)) << "the ring stayed behind the halt";
      ASSERT_EQ(port.Write("next").status, STATUS_SUCCESS);
      ASSERT_TRUE(modem.WaitSent(bytes.size() - 64 + 4, kBound));
      {
        std::vector<uint8_t> sent(bytes.begin() + 64, bytes.end());
        sent.insert(sent.end(), {'n', 'e', 'x', 't'});
        EXPECT_EQ(modem.Sent(), sent);
      }
      break;
    case Pipe::Notification: {
      const ULONG mask = SERIAL_EV_RLSD;
      ASSERT_EQ(port.ControlIn(IOCTL_SERIAL_SET_WAIT_MASK, mask).status, STATUS_SUCCESS);
      app::Pending wait = port.ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
      // The reset of the open has run before the device speaks again.
      ASSERT_TRUE(testbed::Eventually([&] { return Resets(bed, endpoint) == expected; }));
      modem.PushSerialState(modem::kStateRxCarrier | modem::kStateTxCarrier);
      ASSERT_TRUE(wait.Wait(kBound)) << "the carrier was never heard";
      EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
      break;
    }
  }
  EXPECT_FALSE(modem.Stalled(endpoint));
  // One reset for this open when the last failed, none when it worked.
  ASSERT_TRUE(bed.kernel().work().WaitIdle(kBound));
  EXPECT_EQ(Resets(bed, endpoint), expected);
}

const char* PipeName(Pipe pipe) {
  return pipe == Pipe::BulkIn ? "BulkIn" : pipe == Pipe::BulkOut ? "BulkOut" : "Notification";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LateReset,
    testing::Combine(testing::ValuesIn(kPipes), testing::ValuesIn(kResetAnswers),
                     testing::ValuesIn(kBusModes)),
    [](const testing::TestParamInfo<std::tuple<Pipe, ResetCase, BusMode>>& info) {
      return std::string(PipeName(std::get<0>(info.param))) + std::get<1>(info.param).name + "_" +
             std::get<2>(info.param).name;
    });

}  // namespace
}  // namespace korva::test
