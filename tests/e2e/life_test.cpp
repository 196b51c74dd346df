// A whole life of one port, with the requests in the order the Plug and Play and power
// managers send them: plugged, started, opened by name, traffic, a sleep and a wake with
// requests pending, closed, reopened, surprise-removed with requests pending, closed, removed.
// Every wait is bounded, the verifier watches throughout, and the removal must leave no pool,
// name, thread or transfer behind. Run under each bus completion mode.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/port.h"
#include "kernel/names.h"
#include "kernel/pnp.h"
#include "kernel/pool.h"
#include "kernel/power.h"
#include "kernel/registry.h"
#include "testbed/testbed.h"

namespace korva::test {
namespace {

using testbed::kBound;

using testbed::BusMode;
using testbed::kBusModes;

POWER_STATE System(SYSTEM_POWER_STATE state) {
  POWER_STATE power;
  power.SystemState = state;
  return power;
}

// What an application sends comes back through the loopback plug; every read returns at
// least one byte. Returns once the driver is done with the echo: the bulk-in completion that
// carried its last bytes records their events after the read may already have taken them,
// and holds a reference until then, so a wait posted before the port is back to its own
// reference could be satisfied by the echo.
void ExpectEcho(testbed::TestBed& bed, app::Port& port, std::string_view text) {
  ASSERT_EQ(port.Write(text).status, STATUS_SUCCESS);
  std::string echoed;
  while (echoed.size() < text.size()) {
    app::Result read = port.Read((ULONG)(text.size() - echoed.size()), kBound);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    ASSERT_NE(read.information, 0u) << "a read with nothing after \"" << echoed << "\"";
    echoed += read.text();
  }
  EXPECT_EQ(echoed, text);
  EXPECT_TRUE(testbed::Eventually([&] {
    return ReadNoFence(&bed.extension()->OutstandingIo) == 1;
  })) << "the echo's transfers never finished";
}

// A wait-on-mask for received characters, left pending.
app::Pending WaitForCharacters(app::Port& port) {
  const ULONG mask = SERIAL_EV_RXCHAR;
  EXPECT_EQ(port.ControlIn(IOCTL_SERIAL_SET_WAIT_MASK, mask).status, STATUS_SUCCESS);
  return port.ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
}

class Life : public testing::TestWithParam<BusMode> {};

TEST_P(Life, PlugToRemovalOnTheRealOrderOfRequests) {
  // ---- Plugged and started as the Plug and Play manager does it.
  testbed::BedOptions options;
  options.stage = testbed::Stage::Plugged;
  options.personality = testbed::Personality::Loopback;
  options.bus.completion = GetParam().completion;
  options.bus.cancel = GetParam().cancel;
  testbed::TestBed bed(options);
  kernel::Kernel& kernel = bed.kernel();
  kernel::PnpManager& pnp = kernel.pnp();
  kernel::PowerManager& power = kernel.power();
  PDEVICE_OBJECT pdo = bed.pdo();
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  const std::u16string pdoName = kernel.objects().NameOf(pdo);
  EXPECT_EQ(kernel.objects().LinkTarget(u"\\DosDevices\\COM5"), pdoName);

  // ---- Opened by name; traffic.
  app::Port port = app::Port::Open("COM5");
  ASSERT_EQ(port.OpenStatus(), STATUS_SUCCESS);
  ExpectEcho(bed, port, "hello, modem");

  // ---- Sleep and wake with a read and a wait-on-mask pending.
  app::Pending read = port.ReadAsync(16);
  app::Pending wait = WaitForCharacters(port);
  EXPECT_EQ(power.QueryPower(pdo, SystemPowerState, System(PowerSystemSleeping3)), STATUS_SUCCESS);
  EXPECT_EQ(power.SetSystemPower(pdo, PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_TRUE(power.WaitIdle(kBound));
  EXPECT_EQ(power.ReportedDeviceState(pdo), PowerDeviceD3);
  EXPECT_EQ(bed.bus().PendingTransfers(pdo), 0u) << "the pumps are stopped while asleep";
  EXPECT_EQ(power.SetSystemPower(pdo, PowerSystemWorking), STATUS_SUCCESS);
  ASSERT_TRUE(power.WaitIdle(kBound));
  EXPECT_EQ(power.ReportedDeviceState(pdo), PowerDeviceD0);
  EXPECT_FALSE(read.Done()) << "nothing arrived for it";
  EXPECT_FALSE(wait.Done());

  // ---- Closed: the cleanup cancels what is pending.
  EXPECT_EQ(port.Close(), STATUS_SUCCESS);
  ASSERT_TRUE(read.Wait(kBound));
  EXPECT_EQ(read.Status(), STATUS_CANCELLED);
  ASSERT_TRUE(wait.Wait(kBound));
  EXPECT_EQ(wait.Status(), STATUS_CANCELLED);

  // ---- Reopened: the open starts the pumps again and the data flow.
  port = app::Port::Open("COM5");
  ASSERT_EQ(port.OpenStatus(), STATUS_SUCCESS);
  ExpectEcho(bed, port, "awake again");

  // ---- Surprise removal with a read and a wait-on-mask pending.
  read = port.ReadAsync(16);
  wait = WaitForCharacters(port);
  bed.Unplug();
  ASSERT_TRUE(read.Wait(kBound)) << "the surprise removal cancels what is pending";
  EXPECT_EQ(read.Status(), STATUS_CANCELLED);
  ASSERT_TRUE(wait.Wait(kBound));
  EXPECT_EQ(wait.Status(), STATUS_CANCELLED);
  ASSERT_TRUE(pnp.WaitIdle(kBound));
  EXPECT_FALSE(pnp.Removed(pdo)) << "REMOVE waits for the last close";
  EXPECT_FALSE(kernel.objects().LinkTarget(u"\\DosDevices\\COM5").has_value());
  const NTSTATUS refused = port.Read(16).status;
  EXPECT_FALSE(NT_SUCCESS(refused)) << "refused once removal has begun";
  EXPECT_NE(refused, STATUS_IO_TIMEOUT) << "and at once";
  EXPECT_EQ(power.SetSystemPower(pdo, PowerSystemSleeping3), STATUS_DEVICE_REMOVED);
  EXPECT_EQ(bed.bus().PendingTransfers(pdo), 0u);

  // ---- Closed, then removed.
  EXPECT_EQ(port.Close(), STATUS_SUCCESS);
  ASSERT_TRUE(pnp.WaitIdle(kBound));
  EXPECT_TRUE(pnp.Removed(pdo));
  EXPECT_EQ(pdo->AttachedDevice, nullptr) << "the port is detached and deleted";
  EXPECT_TRUE(kernel.pool().LiveBlocks(KORVA_POOL_TAG).empty());
  EXPECT_TRUE(kernel.registry()
                  .GetValue(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", pdoName)
                  .has_value())
      << "the device-map value outlives the port";
  for (const kernel::DeviceInterfaceRecord& record : kernel.objects().Interfaces()) {
    EXPECT_FALSE(record.enabled);
  }
}

INSTANTIATE_TEST_SUITE_P(BusModes, Life, testing::ValuesIn(kBusModes),
                         [](const testing::TestParamInfo<BusMode>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korva::test
