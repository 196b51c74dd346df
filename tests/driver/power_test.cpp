// Power: what the port asks for and passes down for each power request (against a lower
// device that records what reaches it), and what it does to the pumps on the real bus: a
// sleep stops the bulk-in and notification pumps, the return to working restarts nothing, and
// the next open brings the data back.
#include <string>
#include <vector>

#include "spine_bed.h"
#include "testbed/testbed.h"

namespace korva::test {
namespace {

POWER_STATE System(SYSTEM_POWER_STATE state) {
  POWER_STATE power;
  power.SystemState = state;
  return power;
}

POWER_STATE Device(DEVICE_POWER_STATE state) {
  POWER_STATE power;
  power.DeviceState = state;
  return power;
}

// Answers IRP_MN_QUERY_CAPABILITIES with these device states (as a bus driver fills them).
NTSTATUS QueryCapabilities(SpineBed& bed, const std::array<DEVICE_POWER_STATE, 7>& states) {
  DEVICE_CAPABILITIES capabilities{};
  capabilities.Size = sizeof(capabilities);
  capabilities.Version = 1;
  for (int i = 0; i < PowerSystemMaximum; ++i) capabilities.DeviceState[i] = states[i];
  return bed.kernel().pnp().Send(
      bed.pdo(), IRP_MN_QUERY_CAPABILITIES, [&](PIRP, PIO_STACK_LOCATION stack) {
        stack->Parameters.DeviceCapabilities.Capabilities = &capabilities;
      });
}

// Sleeping1 to Sleeping3 as such a bus reports them; Working as D1, which the port overrides.
constexpr std::array<DEVICE_POWER_STATE, 7> kReported = {
    PowerDeviceUnspecified, PowerDeviceD1, PowerDeviceD1, PowerDeviceD2,
    PowerDeviceD2,          PowerDeviceD1, PowerDeviceD1};

// A started port above the recording lower device, its map filled from kReported.
class PowerSpine : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(bed_.AddPort(), STATUS_SUCCESS);
    ASSERT_EQ(bed_.Start(), STATUS_SUCCESS);
    ASSERT_EQ(QueryCapabilities(bed_, kReported), STATUS_SUCCESS);
    startNext_ = power().StartNextPowerIrpCalls();
  }

  kernel::PowerManager& power() { return bed_.kernel().power(); }
  // Every request the power manager queued has been sent and completed.
  void Settle() { ASSERT_TRUE(power().WaitIdle(kSpineBound)); }
  // PoStartNextPowerIrp calls since SetUp (or the last call of this).
  size_t StartNextCalls() {
    const size_t now = power().StartNextPowerIrpCalls();
    const size_t calls = now - startNext_;
    startNext_ = now;
    return calls;
  }

  SpineBed bed_;
  size_t startNext_ = 0;
};

struct SystemCase {
  const char* name;
  SYSTEM_POWER_STATE state;
  DEVICE_POWER_STATE asked;  // the device state the port asks for
};
void PrintTo(const SystemCase& c, std::ostream* os) {
  *os << c.name;
}

class PowerSystemRequest : public PowerSpine, public testing::WithParamInterface<SystemCase> {};

// The system request goes down first, at once; the device request the port asked for follows
// it, with the state the map gives, and is reported before it goes down.
TEST_P(PowerSystemRequest, AsksForTheMappedDeviceStateAndGoesOnWithoutWaiting) {
  const SystemCase& c = GetParam();
  EXPECT_EQ(power().SetSystemPower(bed_.pdo(), c.state), STATUS_SUCCESS);
  Settle();
  const std::vector<PowerArrival> arrivals = bed_.PowerArrivals();
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_EQ(arrivals[0].minor, IRP_MN_SET_POWER);
  EXPECT_EQ(arrivals[0].type, SystemPowerState);
  EXPECT_EQ(arrivals[0].state.SystemState, c.state);
  EXPECT_EQ(arrivals[1].minor, IRP_MN_SET_POWER);
  EXPECT_EQ(arrivals[1].type, DevicePowerState);
  EXPECT_EQ(arrivals[1].state.DeviceState, c.asked);
  EXPECT_EQ(arrivals[1].reported, c.asked) << "reported before it went down";
  EXPECT_EQ(power().ReportedDeviceState(bed_.pdo()), c.asked);
  EXPECT_EQ(StartNextCalls(), 4u) << "two requests, each started next by the port and the bus";
}

INSTANTIATE_TEST_SUITE_P(
    States, PowerSystemRequest,
    testing::Values(SystemCase{"Working", PowerSystemWorking, PowerDeviceD0},
                    SystemCase{"Sleeping1", PowerSystemSleeping1, PowerDeviceD1},
                    SystemCase{"Sleeping2", PowerSystemSleeping2, PowerDeviceD2},
                    SystemCase{"Sleeping3", PowerSystemSleeping3, PowerDeviceD2},
                    SystemCase{"Hibernate", PowerSystemHibernate, PowerDeviceD3},
                    SystemCase{"Shutdown", PowerSystemShutdown, PowerDeviceD3}),
    [](const testing::TestParamInfo<SystemCase>& info) { return std::string(info.param.name); });

// A device request is reported to the power manager before it goes down, on the way down and
// on the way up.
TEST_F(PowerSpine, DeviceRequestsAreReportedBeforeTheyGoDown) {
  for (DEVICE_POWER_STATE state : {PowerDeviceD3, PowerDeviceD0, PowerDeviceD2, PowerDeviceD0}) {
    SCOPED_TRACE(state);
    const size_t reports = power().PowerStateReports(bed_.pdo());
    EXPECT_EQ(power().SetDevicePower(bed_.pdo(), state), STATUS_SUCCESS);
    Settle();
    const std::vector<PowerArrival> arrivals = bed_.PowerArrivals();
    ASSERT_FALSE(arrivals.empty());
    EXPECT_EQ(arrivals.back().type, DevicePowerState);
    EXPECT_EQ(arrivals.back().state.DeviceState, state);
    EXPECT_EQ(arrivals.back().reported, state);
    EXPECT_EQ(power().PowerStateReports(bed_.pdo()), reports + 1);
    EXPECT_EQ(StartNextCalls(), 2u);
  }
  EXPECT_EQ(bed_.PowerArrivals().size(), 4u) << "no request of its own";
}

// Queries are agreed to here: the lower driver gets them with STATUS_SUCCESS set.
TEST_F(PowerSpine, QueriesGoDownAgreedTo) {
  EXPECT_EQ(power().QueryPower(bed_.pdo(), DevicePowerState, Device(PowerDeviceD3)),
            STATUS_SUCCESS);
  EXPECT_EQ(power().QueryPower(bed_.pdo(), SystemPowerState, System(PowerSystemSleeping3)),
            STATUS_SUCCESS);
  Settle();
  const std::vector<PowerArrival> arrivals = bed_.PowerArrivals();
  ASSERT_EQ(arrivals.size(), 2u) << "a query asks for nothing";
  for (const PowerArrival& arrival : arrivals) {
    EXPECT_EQ(arrival.minor, IRP_MN_QUERY_POWER);
    EXPECT_EQ(arrival.status, STATUS_SUCCESS);
  }
  EXPECT_EQ(arrivals[0].state.DeviceState, PowerDeviceD3);
  EXPECT_EQ(arrivals[1].state.SystemState, PowerSystemSleeping3);
  EXPECT_FALSE(power().ReportedDeviceState(bed_.pdo()).has_value()) << "a query changes nothing";
  EXPECT_EQ(StartNextCalls(), 4u);
}

// A wait-wake request, as a policy owner above would send it, reaches the bus as it was sent.
struct WakeWaiter {
  kernel::Event done{kernel::Kernel::Current().dispatcher(), NotificationEvent};
  NTSTATUS status = STATUS_PENDING;
  static VOID NTAPI Done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                         PIO_STATUS_BLOCK ioStatus) {
    auto* self = static_cast<WakeWaiter*>(context);
    self->status = ioStatus->Status;
    self->done.Set();
  }
};

TEST_F(PowerSpine, WaitWakePassesDownUnchanged) {
  WakeWaiter waiter;
  EXPECT_EQ(PoRequestPowerIrp(bed_.pdo(), IRP_MN_WAIT_WAKE, System(PowerSystemSleeping3),
                              WakeWaiter::Done, &waiter, nullptr),
            STATUS_PENDING);
  ASSERT_TRUE(waiter.done.Wait(kSpineBound));
  const std::vector<PowerArrival> arrivals = bed_.PowerArrivals();
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].minor, IRP_MN_WAIT_WAKE);
  EXPECT_EQ(arrivals[0].state.SystemState, PowerSystemSleeping3);
  EXPECT_EQ(arrivals[0].status, STATUS_NOT_SUPPORTED) << "the status it was sent with";
  EXPECT_EQ(waiter.status, STATUS_SUCCESS) << "the lower device's answer";
  EXPECT_FALSE(power().ReportedDeviceState(bed_.pdo()).has_value());
  EXPECT_EQ(StartNextCalls(), 2u);
}

// Once surprise removal has begun, every power request ends at the port.
TEST_F(PowerSpine, AfterSurpriseRemovalNothingReachesTheBus) {
  ASSERT_EQ(bed_.kernel().pnp().Send(bed_.pdo(), IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  const int reached = bed_.Reached(IRP_MJ_POWER);
  StartNextCalls();

  EXPECT_EQ(power().SetSystemPower(bed_.pdo(), PowerSystemSleeping3), STATUS_DEVICE_REMOVED);
  EXPECT_EQ(power().SetDevicePower(bed_.pdo(), PowerDeviceD3), STATUS_DEVICE_REMOVED);
  EXPECT_EQ(power().QueryPower(bed_.pdo(), DevicePowerState, Device(PowerDeviceD3)),
            STATUS_DEVICE_REMOVED);
  WakeWaiter waiter;
  PoRequestPowerIrp(bed_.pdo(), IRP_MN_WAIT_WAKE, System(PowerSystemSleeping3), WakeWaiter::Done,
                    &waiter, nullptr);
  ASSERT_TRUE(waiter.done.Wait(kSpineBound));
  EXPECT_EQ(waiter.status, STATUS_DEVICE_REMOVED);
  Settle();

  EXPECT_EQ(bed_.Reached(IRP_MJ_POWER), reached) << "never reaches the lower device";
  EXPECT_FALSE(power().ReportedDeviceState(bed_.pdo()).has_value());
  EXPECT_EQ(StartNextCalls(), 4u) << "one each, by the port: no device request was asked for";
}

// Before the first start the map is empty and the pumps' idle events may be all zero: the port
// asks for D0 or D3 (never PowerDeviceUnspecified) and stops nothing.
TEST(PowerBeforeStart, AsksForAKnownStateAndWaitsForNothing) {
  SpineBed bed;
  ASSERT_EQ(bed.AddPort(), STATUS_SUCCESS);
  kernel::PowerManager& power = bed.kernel().power();
  EXPECT_EQ(power.SetSystemPower(bed.pdo(), PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(power.SetDevicePower(bed.pdo(), PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(power.SetSystemPower(bed.pdo(), PowerSystemWorking), STATUS_SUCCESS);
  ASSERT_TRUE(power.WaitIdle(kSpineBound));

  const std::vector<PowerArrival> arrivals = bed.PowerArrivals();
  std::vector<DEVICE_POWER_STATE> asked;
  for (const PowerArrival& arrival : arrivals) {
    if (arrival.type == DevicePowerState) asked.push_back(arrival.state.DeviceState);
  }
  EXPECT_EQ(asked, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD3, PowerDeviceD0}));
  EXPECT_EQ(bed.ext()->DeviceStateMap[PowerSystemSleeping3], PowerDeviceUnspecified)
      << "the handler writes nothing";
}

// ---- On the real bus: the pumps -----------------------------------------------------------

using testbed::BusMode;
using testbed::kBusModes;

// An opened port on a loopback plug: both pumps have a transfer at the bus.
class PowerOnBus : public testbed::BedTest, public testing::WithParamInterface<BusMode> {
 protected:
  testbed::TestBed& BuildOpened() {
    testbed::BedOptions options;
    options.stage = testbed::Stage::Opened;
    options.personality = testbed::Personality::Loopback;
    options.bus.completion = GetParam().completion;
    options.bus.cancel = GetParam().cancel;
    testbed::TestBed& bed = Build(options);
    EXPECT_TRUE(bed.app().IsOpen());
    EXPECT_TRUE(PumpsRunning()) << "the open started both pumps";
    // The open's DTR request is sent and forgotten; once it is answered, the only transfers
    // at the bus are the pumps' own.
    EXPECT_TRUE(
        testbed::Eventually([&] { return ReadNoFence(&bed.extension()->OutstandingIo) == 1; }));
    return bed;
  }
  kernel::PowerManager& power() { return bed().kernel().power(); }
  BOOLEAN PumpsRunning() {
    PPORT_EXTENSION ext = bed().extension();
    return ext->BulkInIrp != nullptr && ext->NotifyIrp != nullptr;
  }
  BOOLEAN PumpsStopped() {
    PPORT_EXTENSION ext = bed().extension();
    return ext->BulkInIrp == nullptr && ext->NotifyIrp == nullptr &&
           KeReadStateEvent(&ext->BulkInIdle) != 0 && KeReadStateEvent(&ext->NotifyIdle) != 0 &&
           bed().bus().PendingTransfers(bed().pdo()) == 0;
  }
  // Bytes sent come back through the loopback plug. Every read returns at least one byte.
  void ExpectEcho(app::Port& port, std::string_view text) {
    ASSERT_EQ(port.Write(text).status, STATUS_SUCCESS);
    std::string echoed;
    while (echoed.size() < text.size()) {
      app::Result read = port.Read((ULONG)(text.size() - echoed.size()), testbed::kBound);
      ASSERT_EQ(read.status, STATUS_SUCCESS);
      ASSERT_NE(read.information, 0u) << "a read with nothing after " << echoed;
      echoed += read.text();
    }
    EXPECT_EQ(echoed, text);
  }
};

// A sleep stops both pumps before the system request goes down; the device request that
// follows finds them stopped. Back at working nothing restarts until the port is opened again.
TEST_P(PowerOnBus, SleepStopsBothPumpsAndTheNextOpenRestartsThem) {
  testbed::TestBed& bed = BuildOpened();
  ExpectEcho(bed.app(), "before");

  EXPECT_EQ(power().SetSystemPower(bed.pdo(), PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_TRUE(PumpsStopped()) << "stopped by the system request itself";
  ASSERT_TRUE(power().WaitIdle(testbed::kBound));
  EXPECT_EQ(power().ReportedDeviceState(bed.pdo()), PowerDeviceD3) << "the mapped state";
  EXPECT_TRUE(PumpsStopped());

  EXPECT_EQ(power().SetSystemPower(bed.pdo(), PowerSystemWorking), STATUS_SUCCESS);
  ASSERT_TRUE(power().WaitIdle(testbed::kBound));
  EXPECT_EQ(power().ReportedDeviceState(bed.pdo()), PowerDeviceD0);
  EXPECT_TRUE(PumpsStopped()) << "nothing restarts on the way back";

  EXPECT_EQ(bed.Close(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Open(), STATUS_SUCCESS);
  EXPECT_TRUE(PumpsRunning());
  ExpectEcho(bed.app(), "after the sleep");
}

// A device request for D3 on its own stops the pumps too; a second finds them stopped.
TEST_P(PowerOnBus, DeviceD3StopsThePumps) {
  testbed::TestBed& bed = BuildOpened();
  EXPECT_EQ(power().SetDevicePower(bed.pdo(), PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(power().ReportedDeviceState(bed.pdo()), PowerDeviceD3);
  EXPECT_TRUE(PumpsStopped());
  EXPECT_EQ(power().SetDevicePower(bed.pdo(), PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_TRUE(PumpsStopped());
  EXPECT_EQ(power().SetDevicePower(bed.pdo(), PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(power().ReportedDeviceState(bed.pdo()), PowerDeviceD0);
}

// The working state, system or device, stops nothing: the data keep flowing.
TEST_P(PowerOnBus, WorkingStopsNothing) {
  testbed::TestBed& bed = BuildOpened();
  EXPECT_EQ(power().SetSystemPower(bed.pdo(), PowerSystemWorking), STATUS_SUCCESS);
  ASSERT_TRUE(power().WaitIdle(testbed::kBound));
  EXPECT_EQ(power().ReportedDeviceState(bed.pdo()), PowerDeviceD0);
  EXPECT_EQ(power().SetDevicePower(bed.pdo(), PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(power().QueryPower(bed.pdo(), DevicePowerState, Device(PowerDeviceD3)), STATUS_SUCCESS);
  EXPECT_TRUE(PumpsRunning());
  ExpectEcho(bed.app(), "still here");
}

INSTANTIATE_TEST_SUITE_P(BusModes, PowerOnBus, testing::ValuesIn(kBusModes),
                         [](const testing::TestParamInfo<BusMode>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korva::test
