// The frame on the real USB bus driver: START answered by the bus's physical device object
// (at once or after STATUS_PENDING, success or failure), the gate before and after it, an
// application's open and close, and a removal that leaves nothing behind.
#include <string>

#include "kernel/pnp.h"
#include "testbed/testbed.h"

namespace korva::testbed {
namespace {

LONG Outstanding(TestBed& bed) {
  return ReadNoFence(&bed.extension()->OutstandingIo);
}

struct BusStartCase {
  const char* name;
  bool pending;
  NTSTATUS status;
};

class SpineOnBus : public BedTest, public testing::WithParamInterface<BusStartCase> {};

TEST_P(SpineOnBus, StartsOnlyWhenTheBusStartedTheDevice) {
  const BusStartCase& c = GetParam();
  BedOptions options;
  options.stage = Stage::Added;
  options.port.start = {c.status, c.pending};
  TestBed& bed = Build(options);
  ASSERT_EQ(bed.addStatus(), STATUS_SUCCESS);

  EXPECT_EQ(bed.Start(), c.status);
  if (c.status != STATUS_SUCCESS) {
    // The Plug and Play manager follows a failed start with REMOVE: the port is gone, and
    // nothing can open it.
    EXPECT_TRUE(bed.kernel().pnp().Removed(bed.pdo()));
    EXPECT_EQ(bed.port(), nullptr);
    EXPECT_NE(bed.Open(), STATUS_SUCCESS);
    return;
  }
  EXPECT_TRUE(ReadBooleanNoFence(&bed.extension()->Started));
  EXPECT_EQ(bed.Open(), STATUS_SUCCESS);
  EXPECT_EQ(bed.Close(), STATUS_SUCCESS);
  // The DTR requests of start, open and close are sent and forgotten: each holds its
  // reference until the bus has completed it.
  EXPECT_TRUE(Eventually([&] { return Outstanding(bed) == 1; }))
      << "every reference taken was released";
}

INSTANTIATE_TEST_SUITE_P(
    BusAnswers, SpineOnBus,
    testing::Values(BusStartCase{"AtOnceSuccess", false, STATUS_SUCCESS},
                    BusStartCase{"AtOnceFailure", false, STATUS_INSUFFICIENT_RESOURCES},
                    BusStartCase{"PendingSuccess", true, STATUS_SUCCESS},
                    BusStartCase{"PendingFailure", true, STATUS_DEVICE_NOT_CONNECTED}),
    [](const testing::TestParamInfo<BusStartCase>& info) { return std::string(info.param.name); });

TEST_F(SpineOnBus, RefusesApplicationRequestsBeforeStart) {
  BedOptions options;
  options.stage = Stage::Added;
  TestBed& bed = Build(options);
  // The port has no names yet, so the application reaches the device object itself. The I/O
  // manager refuses opens of a stack that has not started, before the driver sees them.
  app::Port port = app::Port::OpenDevice(bed.port());
  EXPECT_EQ(port.OpenStatus(), STATUS_NO_SUCH_DEVICE);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(Outstanding(bed), 1);
}

TEST_F(SpineOnBus, AnOpenedPortServesAndCloses) {
  BedOptions options;
  options.stage = Stage::Opened;
  TestBed& bed = Build(options);
  ASSERT_TRUE(bed.app().IsOpen());

  // A read completes with what the modem sent, as soon as it is there.
  bed.scripted().PushReceived("hello");
  app::Result read = bed.app().Read(16);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.information, 5u);
  app::Result flush = bed.app().Send(IRP_MJ_FLUSH_BUFFERS);
  EXPECT_EQ(flush.status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(bed.Close(), STATUS_SUCCESS);
  EXPECT_TRUE(Eventually([&] { return Outstanding(bed) == 1; }))
      << "the close's DTR request released its reference";
}

}  // namespace
}  // namespace korva::testbed
