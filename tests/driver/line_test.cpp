// Control-line requests: what reaches the modem (the exact class request, any non-zero value
// sending DTR on), that the sender never waits and may run at DISPATCH_LEVEL, that a request in
// flight holds exactly one reference and an answered one none, failed ones included, and that
// a removed port or a shortage of pool or IRPs sends nothing and keeps nothing. Under each of
// the bus's completion modes.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/faults.h"
#include "kernel/kernel.h"
#include "kernel/pool.h"
#include "modem/cdcacm.h"
#include "testbed/testbed.h"
#include "usb/bus.h"
#include "usb/usb.h"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

using testbed::BusMode;
using testbed::kBusModes;

// A started port on a scripted modem, with whatever the start sent already answered.
class LineTest : public testing::TestWithParam<BusMode> {
 protected:
  void SetUp() override {
    testbed::BedOptions options;
    options.bus.completion = GetParam().completion;
    options.bus.cancel = GetParam().cancel;
    bed_ = std::make_unique<testbed::TestBed>(options);
    ASSERT_NE(bed_->port(), nullptr);
    ASSERT_TRUE(Settled()) << "the start left a request in flight";
    before_ = bed_->modem().ControlRequests().size();
    beforeLines_ = bed_->modem().ControlLineHistory().size();
    poolBefore_ = LivePool();
  }
  void TearDown() override { bed_.reset(); }

  PDEVICE_OBJECT port() const { return bed_->port(); }
  PPORT_EXTENSION ext() const { return bed_->extension(); }
  LONG Outstanding() const { return ReadNoFence(&ext()->OutstandingIo); }
  // No request of the port is in flight.
  bool Settled() {
    return testbed::Eventually([this] { return Outstanding() == 1; });
  }
  // The control requests that reached the modem since SetUp.
  std::vector<usb::SetupPacket> Arrived() const {
    std::vector<usb::SetupPacket> all = bed_->modem().ControlRequests();
    return std::vector<usb::SetupPacket>(all.begin() + (long)before_, all.end());
  }
  uint64_t LivePool() const { return bed_->kernel().pool().Stats(KORVA_POOL_TAG).liveBlocks; }

  std::unique_ptr<testbed::TestBed> bed_;
  size_t before_ = 0;        // control requests of any kind at the modem after the start
  size_t beforeLines_ = 0;   // of them, SET_CONTROL_LINE_STATE
  uint64_t poolBefore_ = 0;  // the driver's live blocks of a started port (configuration, pump)
};

INSTANTIATE_TEST_SUITE_P(BusModes, LineTest, testing::ValuesIn(kBusModes),
                         [](const auto& info) { return std::string(info.param.name); });

// Every value given is one request, on the bus exactly the class request to the
// communications interface with no data stage; RTS never set.
TEST_P(LineTest, SendsTheClassRequestWithDtrOnlyForEveryValue) {
  const USHORT values[] = {1, 0, 2, 0x8000, 0xFFFF, 3, 0};
  const uint16_t expected[] = {1, 0, 1, 1, 1, 1, 0};
  for (USHORT value : values) Usb_SetControlLine(port(), value);
  ASSERT_TRUE(bed_->modem().WaitControlLines(beforeLines_ + std::size(values), testbed::kBound));
  ASSERT_TRUE(Settled());

  std::vector<usb::SetupPacket> arrived = Arrived();
  ASSERT_EQ(arrived.size(), std::size(values));
  for (size_t i = 0; i < arrived.size(); ++i) {
    SCOPED_TRACE("value " + std::to_string(values[i]));
    EXPECT_EQ(arrived[i].bmRequestType, 0x21);
    EXPECT_EQ(arrived[i].bRequest, 0x22);
    EXPECT_EQ(arrived[i].wValue, expected[i]);
    EXPECT_EQ(arrived[i].wIndex, 0);
    EXPECT_EQ(arrived[i].wLength, 0);
  }
  EXPECT_EQ(LivePool(), poolBefore_) << "every request freed what it allocated";
}

// The sender never waits: with the modem not answering, calls at DISPATCH_LEVEL return at
// once, each request holding one reference until it is answered; answered at once, the
// completion may run inside IofCallDriver at DISPATCH_LEVEL.
TEST_P(LineTest, NeverWaitsAndHoldsOneReferencePerRequestInFlight) {
  bed_->modem().Hold(modem::kControlRequests);
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  Usb_SetControlLine(port(), 0);
  BOOLEAN sent = Usb_SendControlLineState(port(), 1);
  Usb_SetControlLine(port(), 1);
  KeLowerIrql(irql);
  EXPECT_TRUE(sent);
  EXPECT_EQ(Outstanding(), 1 + 3) << "one reference for each request at the bus";

  bed_->modem().Release(modem::kControlRequests);
  ASSERT_TRUE(bed_->modem().WaitControlLines(beforeLines_ + 3, testbed::kBound));
  ASSERT_TRUE(Settled());
  std::vector<uint16_t> history = bed_->modem().ControlLineHistory();
  EXPECT_EQ(std::vector<uint16_t>(history.end() - 3, history.end()),
            (std::vector<uint16_t>{0, 1, 1}));

  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  Usb_SetControlLine(port(), 0);
  KeLowerIrql(irql);
  ASSERT_TRUE(bed_->modem().WaitControlLines(beforeLines_ + 4, testbed::kBound));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(bed_->modem().ControlLineHistory().back(), 0);
  EXPECT_EQ(LivePool(), poolBefore_);
}

// A request that the modem fails, at once or after a while, leaves no trace.
TEST_P(LineTest, FailedRequestLeavesNoTrace) {
  struct Case {
    const char* name;
    USBD_STATUS status;
    bool delayed;
  };
  const Case cases[] = {
      {"stall", USBD_STATUS_STALL_PID, false},
      {"timeout after a while", USBD_STATUS_DEV_NOT_RESPONDING, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.delayed) bed_->modem().DelayNext(modem::kControlRequests, 50ms);
    bed_->modem().FailNext(modem::kControlRequests, 1, c.status);
    Usb_SetControlLine(port(), 1);
    EXPECT_TRUE(Settled()) << "the failed request's reference was dropped";
    EXPECT_EQ(Outstanding(), 1);
    EXPECT_EQ(LivePool(), poolBefore_);
  }
  // The port goes on sending.
  Usb_SetControlLine(port(), 0);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(bed_->modem().ControlLineHistory().back(), 0);
}

// With Removed set nothing reaches the bus, and the reference Usb_SetControlLine takes for the
// call is dropped again.
TEST_P(LineTest, RemovedPortSendsNothingAndKeepsNoReference) {
  WriteBooleanNoFence(&ext()->Removed, TRUE);
  EXPECT_FALSE(Usb_SendControlLineState(port(), 1));
  EXPECT_EQ(Outstanding(), 1) << "nothing sent, nothing held";
  Usb_SetControlLine(port(), 1);
  Usb_SetControlLine(port(), 0);
  EXPECT_EQ(Outstanding(), 1);
  WriteBooleanNoFence(&ext()->Removed, FALSE);

  EXPECT_TRUE(Arrived().empty());
  EXPECT_EQ(bed_->modem().ControlLineHistory().size(), beforeLines_);
}

// No URB block, no context or no IRP: nothing is sent and nothing kept, and the next request
// goes out as usual.
TEST_P(LineTest, AllocationFailureSendsNothingAndKeepsNothing) {
  struct Case {
    const char* name;
    kernel::FaultKind kind;
    uint64_t nth;
  };
  const Case cases[] = {
      {"URB block", kernel::FaultKind::Pool, 1},
      {"context", kernel::FaultKind::Pool, 2},
      {"IRP", kernel::FaultKind::Irp, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::FaultPlan plan;
    plan.target.kind = c.kind;
    plan.target.tag = c.kind == kernel::FaultKind::Pool ? KORVA_POOL_TAG : 0;
    plan.nth = c.nth;
    bed_->kernel().faults().Arm(plan);
    EXPECT_FALSE(Usb_SendControlLineState(port(), 1));
    Usb_SetControlLine(port(), 1);  // through the wrapper as well: the second call succeeds
    bed_->kernel().faults().Disarm();
    EXPECT_EQ(bed_->kernel().faults().Failures(), 1u) << "exactly the planned failure";
    ASSERT_TRUE(Settled());
    EXPECT_EQ(LivePool(), poolBefore_);
  }
  ASSERT_TRUE(bed_->modem().WaitControlLines(beforeLines_ + std::size(cases), testbed::kBound));
  EXPECT_EQ(Arrived().size(), std::size(cases)) << "only the calls that found resources";
}

}  // namespace
}  // namespace korva::test
