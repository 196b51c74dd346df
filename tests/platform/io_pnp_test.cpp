// The Plug and Play and power managers as a function driver sees them: the order of the
// requests that build, start and remove a stack, the thread and IRQL they come on, the initial
// status, removal after surprise removal once the last file is closed, and power requests.
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "app/port.h"
#include "io_test_driver.h"
#include "kernel/dispatcher.h"

namespace korva::iotest {
namespace {

constexpr const char16_t* kInstance = u"USB\\VID_1234&PID_5678\\5&1a2b3c&0&1";

// A bus physical device object with a function device that the test driver's AddDevice
// attaches above it; the function device passes everything down and deletes itself on REMOVE.
class PnpTest : public IoTest {
 protected:
  PnpTest() : pdo(Create(u"\\Device\\TestPdo-1")) {
    pdo.handler = [](TestDevice&, PIRP irp) {
      PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
      if (stack->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_SUCCESS);
      }
      if (stack->MajorFunction != IRP_MJ_PNP) return Complete(irp, STATUS_SUCCESS);
      switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
          return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_CAPABILITIES:
          stack->Parameters.DeviceCapabilities.Capabilities->DeviceState[PowerSystemWorking] =
              PowerDeviceD0;
          return Complete(irp, STATUS_SUCCESS);
        default: {  // a bus driver keeps the status of what it does not handle
          const NTSTATUS status = irp->IoStatus.Status;
          IoCompleteRequest(irp, IO_NO_INCREMENT);
          return status;
        }
      }
    };
    kernel.pnp().ReportDevice(pdo.device, DeviceNodeInfo{kInstance, u"USB\\VID_1234&PID_5678"});
    AddDeviceHook() = [this](PDRIVER_OBJECT, PDEVICE_OBJECT physical) {
      addDeviceThread = std::this_thread::get_id();
      TestDevice& function = Above(pdo);
      EXPECT_EQ(function.lower, physical);
      fdo = &function;
      function.handler = [this](TestDevice& self, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MajorFunction == IRP_MJ_POWER) {
          PoStartNextPowerIrp(irp);
          IoSkipCurrentIrpStackLocation(irp);
          return PoCallDriver(self.lower, irp);
        }
        if (stack->MajorFunction == IRP_MJ_PNP &&
            stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE && refuseQueryRemove) {
          return Complete(irp, STATUS_UNSUCCESSFUL);
        }
        if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == refuseMinor) {
          return Complete(irp, STATUS_UNSUCCESSFUL);
        }
        if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
          return RemoveAndDelete(self, irp);
        }
        return PassDown(self, irp);
      };
      return STATUS_SUCCESS;
    };
  }

  // The function device's REMOVE: passed down, then the device detaches and deletes itself.
  NTSTATUS RemoveAndDelete(TestDevice& self, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(self.lower, irp);
    IoDetachDevice(self.lower);
    PDEVICE_OBJECT gone = self.device;
    Forget(gone);
    IoDeleteDevice(gone);
    return status;
  }

  TestDevice& pdo;
  TestDevice* fdo = nullptr;
  std::thread::id addDeviceThread;
  bool refuseQueryRemove = false;
  UCHAR refuseMinor = 0xFF;  // the function device fails this Plug and Play request
};

// The queries every stack gets before START, and those that follow a successful one.
const std::vector<UCHAR> kBeforeStart = {IRP_MN_QUERY_LEGACY_BUS_INFORMATION,
                                         IRP_MN_QUERY_RESOURCE_REQUIREMENTS,
                                         IRP_MN_FILTER_RESOURCE_REQUIREMENTS};
const std::vector<UCHAR> kAfterStart = {IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_PNP_DEVICE_STATE,
                                        IRP_MN_QUERY_DEVICE_RELATIONS};

std::vector<UCHAR> Join(std::initializer_list<std::vector<UCHAR>> parts) {
  std::vector<UCHAR> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_F(PnpTest, AddAndStartSendsWindowsOrderOnePassiveThreadWithNotSupportedStatus) {
  ASSERT_EQ(kernel.pnp().AddAndStart(pdo.device, driver), STATUS_SUCCESS);
  ASSERT_NE(fdo, nullptr);
  EXPECT_EQ(fdo->minors(IRP_MJ_PNP), Join({kBeforeStart, {IRP_MN_START_DEVICE}, kAfterStart}));
  for (const Seen& seen : fdo->seen()) {
    EXPECT_EQ(seen.statusOnArrival, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    EXPECT_EQ(seen.thread, addDeviceThread);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
  }
  // A single request nobody handles comes back with the status it started with.
  EXPECT_EQ(kernel.pnp().Send(pdo.device, IRP_MN_QUERY_INTERFACE), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(kernel.pnp().QueryRemoveAndRemove(pdo.device), STATUS_SUCCESS);
  EXPECT_TRUE(kernel.pnp().Removed(pdo.device));
}

TEST_F(PnpTest, SingleRequestCarriesTheSetupAndReturnsInformation) {
  ASSERT_EQ(kernel.pnp().AddDevice(pdo.device, driver), STATUS_SUCCESS);
  pdo.handler = [](TestDevice& self, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return Complete(irp, STATUS_SUCCESS, stack->Parameters.Others.Argument1 == &self ? 42 : 1);
  };
  ULONG_PTR information = 0;
  EXPECT_EQ(
      kernel.pnp().Send(
          pdo.device, IRP_MN_QUERY_ID,
          [this](PIRP, PIO_STACK_LOCATION stack) { stack->Parameters.Others.Argument1 = &pdo; },
          &information),
      STATUS_SUCCESS);
  EXPECT_EQ(information, 42u);
  EXPECT_EQ(fdo->minors(IRP_MJ_PNP), (std::vector<UCHAR>{IRP_MN_QUERY_ID}));
  // Restore a bus answer that lets the fixture remove the stack.
  pdo.handler = [](TestDevice&, PIRP irp) { return Complete(irp, STATUS_SUCCESS); };
  EXPECT_EQ(kernel.pnp().QueryRemoveAndRemove(pdo.device), STATUS_SUCCESS);
}

struct RemoveCase {
  const char* name;
  bool refuse;
  std::vector<UCHAR> minors;
  NTSTATUS result;
};

class QueryRemoveTest : public PnpTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(QueryRemoveTest, RemoveFollowsOnlyAnAcceptedQuery) {
  ASSERT_EQ(kernel.pnp().AddDevice(pdo.device, driver), STATUS_SUCCESS);
  refuseQueryRemove = GetParam().refuse;
  TestDevice* function = fdo;
  EXPECT_EQ(kernel.pnp().QueryRemoveAndRemove(pdo.device), GetParam().result);
  EXPECT_EQ(kernel.pnp().Removed(pdo.device), !GetParam().refuse);
  EXPECT_EQ(function->minors(IRP_MJ_PNP), GetParam().minors);
  if (GetParam().refuse) {
    refuseQueryRemove = false;
    EXPECT_EQ(kernel.pnp().QueryRemoveAndRemove(pdo.device), STATUS_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Io, QueryRemoveTest,
    ::testing::Values(RemoveCase{"Accepted",
                                 false,
                                 {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE},
                                 STATUS_SUCCESS},
                      RemoveCase{"Refused",
                                 true,
                                 {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
                                 STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// The sequences the Plug and Play manager drives on a started stack, each one call.
struct SequenceCase {
  const char* name;
  UCHAR refuse;   // the function device fails this request (0xFF: none)
  bool openFile;  // a file is open on the stack during the sequence
  std::function<NTSTATUS(PnpManager&, PDEVICE_OBJECT)> run;
  std::vector<UCHAR> minors;  // what the function device sees after the start
  NTSTATUS result;
  bool removed;
};

class SequenceTest : public PnpTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SequenceTest, SendsTheRequestsInWindowsOrder) {
  const SequenceCase& c = GetParam();
  ASSERT_EQ(kernel.pnp().AddAndStart(pdo.device, driver), STATUS_SUCCESS);
  TestDevice* function = fdo;
  const size_t before = function->minors(IRP_MJ_PNP).size();
  app::Port file;
  if (c.openFile) {
    file = app::Port::OpenDevice(pdo.device);
    ASSERT_TRUE(file.IsOpen());
  }
  refuseMinor = c.refuse;
  EXPECT_EQ(c.run(kernel.pnp(), pdo.device), c.result);
  std::vector<UCHAR> minors = function->minors(IRP_MJ_PNP);
  minors.erase(minors.begin(), minors.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(minors, c.minors);
  EXPECT_EQ(kernel.pnp().Removed(pdo.device), c.removed);
  EXPECT_EQ(kernel.pnp().Started(pdo.device), !c.removed);
  refuseMinor = 0xFF;
  if (file.IsOpen()) {
    EXPECT_EQ(file.Close(), STATUS_SUCCESS);
  }
  if (!c.removed) {
    EXPECT_EQ(kernel.pnp().QueryRemoveAndRemove(pdo.device), STATUS_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Io, SequenceTest,
    ::testing::Values(
        SequenceCase{"Rebalance", 0xFF, false,
                     [](PnpManager& pnp, PDEVICE_OBJECT pdo) { return pnp.Rebalance(pdo); },
                     Join({{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE},
                           kBeforeStart,
                           {IRP_MN_START_DEVICE},
                           kAfterStart}),
                     STATUS_SUCCESS, false},
        SequenceCase{"RebalanceRefused",
                     IRP_MN_QUERY_STOP_DEVICE,
                     false,
                     [](PnpManager& pnp, PDEVICE_OBJECT pdo) { return pnp.Rebalance(pdo); },
                     {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
                     STATUS_UNSUCCESSFUL,
                     false},
        SequenceCase{"RebalanceRestartFails", IRP_MN_START_DEVICE, false,
                     [](PnpManager& pnp, PDEVICE_OBJECT pdo) { return pnp.Rebalance(pdo); },
                     Join({{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE},
                           kBeforeStart,
                           {IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE}}),
                     STATUS_UNSUCCESSFUL, true},
        SequenceCase{
            "QueryStopCancelledElsewhere",
            0xFF,
            false,
            [](PnpManager& pnp, PDEVICE_OBJECT pdo) { return pnp.QueryStopThenCancel(pdo); },
            {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
            STATUS_SUCCESS,
            false},
        SequenceCase{
            "QueryRemoveCancelledElsewhere",
            0xFF,
            false,
            [](PnpManager& pnp, PDEVICE_OBJECT pdo) { return pnp.QueryRemoveThenCancel(pdo); },
            {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
            STATUS_SUCCESS,
            false},
        SequenceCase{
            "OrderlyRemovalVetoedByAnOpenFile",
            0xFF,
            true,
            [](PnpManager& pnp, PDEVICE_OBJECT pdo) { return pnp.QueryRemoveAndRemove(pdo); },
            {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
            STATUS_DEVICE_BUSY,
            false},
        SequenceCase{
            "OrderlyRemoval",
            0xFF,
            false,
            [](PnpManager& pnp, PDEVICE_OBJECT pdo) { return pnp.QueryRemoveAndRemove(pdo); },
            {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE},
            STATUS_SUCCESS,
            true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpTest, AFailedStartIsFollowedByRemoveAndTheStackNeverOpens) {
  refuseMinor = IRP_MN_START_DEVICE;
  ASSERT_EQ(kernel.pnp().AddDevice(pdo.device, driver), STATUS_SUCCESS);
  TestDevice* function = fdo;
  EXPECT_EQ(app::Port::OpenDevice(pdo.device).OpenStatus(), STATUS_NO_SUCH_DEVICE)
      << "not started yet";
  EXPECT_EQ(kernel.pnp().StartDevice(pdo.device), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(function->minors(IRP_MJ_PNP),
            Join({kBeforeStart, {IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE}}));
  EXPECT_TRUE(kernel.pnp().Removed(pdo.device));
  EXPECT_FALSE(kernel.pnp().Started(pdo.device));
  EXPECT_EQ(app::Port::OpenDevice(pdo.device).OpenStatus(), STATUS_NO_SUCH_DEVICE);
  for (UCHAR major : function->majors()) EXPECT_EQ(major, IRP_MJ_PNP) << "no open reached it";
}

TEST_F(PnpTest, OpensReachTheStackOnlyOnceItStarted) {
  ASSERT_EQ(kernel.pnp().AddDevice(pdo.device, driver), STATUS_SUCCESS);
  EXPECT_EQ(app::Port::OpenDevice(fdo->device).OpenStatus(), STATUS_NO_SUCH_DEVICE);
  EXPECT_TRUE(fdo->majors().empty());
  ASSERT_EQ(kernel.pnp().StartDevice(pdo.device), STATUS_SUCCESS);
  app::Port port = app::Port::OpenDevice(fdo->device);
  EXPECT_EQ(port.OpenStatus(), STATUS_SUCCESS);
  EXPECT_EQ(port.Close(), STATUS_SUCCESS);
  EXPECT_EQ(kernel.pnp().QueryRemoveAndRemove(pdo.device), STATUS_SUCCESS);
}

TEST_F(PnpTest, SurpriseRemovalIsFollowedByRemoveOnlyAfterTheLastClose) {
  ASSERT_EQ(kernel.pnp().AddAndStart(pdo.device, driver), STATUS_SUCCESS);
  TestDevice* function = fdo;
  app::Port first = app::Port::OpenDevice(pdo.device);
  app::Port second = app::Port::OpenDevice(pdo.device);
  ASSERT_TRUE(first.IsOpen());
  EXPECT_EQ(kernel.io().OpenFilesOn(pdo.device), 2u);

  kernel.pnp().SurpriseRemoved(pdo.device);
  ASSERT_TRUE(kernel.pnp().WaitIdle(kBound));
  EXPECT_EQ(function->minors(IRP_MJ_PNP).back(), IRP_MN_SURPRISE_REMOVAL);
  EXPECT_FALSE(kernel.pnp().Removed(pdo.device));

  EXPECT_EQ(first.Close(), STATUS_SUCCESS);
  ASSERT_TRUE(kernel.pnp().WaitIdle(kBound));
  EXPECT_FALSE(kernel.pnp().Removed(pdo.device));

  EXPECT_EQ(second.Close(), STATUS_SUCCESS);
  ASSERT_TRUE(kernel.pnp().WaitIdle(kBound));
  EXPECT_TRUE(kernel.pnp().Removed(pdo.device));
  EXPECT_EQ(function->minors(IRP_MJ_PNP).back(), IRP_MN_REMOVE_DEVICE);
  EXPECT_EQ(function->majors().back(), IRP_MJ_PNP);  // the closes came before REMOVE
}

TEST_F(PnpTest, RemoveAfterSurpriseRemovalWaitsForTheCloseOfAFileWithARequestHeld) {
  ASSERT_EQ(kernel.pnp().AddAndStart(pdo.device, driver), STATUS_SUCCESS);
  TestDevice* function = fdo;
  function->handler = [this](TestDevice& device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_READ) return Hold(device, irp);  // CLEANUP forgets it
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
      return RemoveAndDelete(device, irp);
    }
    if (stack->MajorFunction == IRP_MJ_PNP) return PassDown(device, irp);
    return Complete(irp, STATUS_SUCCESS);
  };
  std::shared_ptr<FileHandle> file;
  ASSERT_EQ(kernel.io().OpenDevice(pdo.device, &file), STATUS_SUCCESS);
  std::shared_ptr<IoRequest> read = kernel.io().Read(*file, 4);
  ASSERT_NE(function->held, nullptr);
  kernel.pnp().SurpriseRemoved(pdo.device);
  EXPECT_EQ(kernel.io().Cleanup(*file), STATUS_SUCCESS);
  ASSERT_TRUE(kernel.pnp().WaitIdle(kBound));
  EXPECT_FALSE(kernel.pnp().Removed(pdo.device)) << "the file's CLOSE has not been sent";
  EXPECT_EQ(function->minors(IRP_MJ_PNP).back(), IRP_MN_SURPRISE_REMOVAL);

  Complete(std::exchange(function->held, nullptr), STATUS_CANCELLED);
  ASSERT_TRUE(kernel.io().WaitClosed(*file, kBound).has_value());
  ASSERT_TRUE(kernel.pnp().WaitIdle(kBound));
  EXPECT_TRUE(kernel.pnp().Removed(pdo.device));
  const std::vector<Seen> seen = function->seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].major, IRP_MJ_CLOSE);
  EXPECT_EQ(seen.back().minor, IRP_MN_REMOVE_DEVICE);
}

// A CREATE still in the driver counts as an open file: the REMOVE that follows a surprise
// removal waits for it, and then for the file's close if the open succeeded.
class CreateInFlight : public PnpTest, public testing::WithParamInterface<NTSTATUS> {};

TEST_P(CreateInFlight, HoldsTheRemoveAfterASurpriseRemoval) {
  ASSERT_EQ(kernel.pnp().AddAndStart(pdo.device, driver), STATUS_SUCCESS);
  TestDevice* function = fdo;
  std::atomic<PIRP> create{nullptr};
  Event arrived(kernel.dispatcher(), SynchronizationEvent);
  function->handler = [&](TestDevice& device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_CREATE) {
      IoMarkIrpPending(irp);
      create.store(irp);
      arrived.Set();
      return STATUS_PENDING;
    }
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
      return RemoveAndDelete(device, irp);
    }
    if (stack->MajorFunction == IRP_MJ_PNP) return PassDown(device, irp);
    return Complete(irp, STATUS_SUCCESS);
  };
  std::shared_ptr<FileHandle> file;
  NTSTATUS opened = STATUS_PENDING;
  auto opener =
      kernel.StartThread("opener", [&] { opened = kernel.io().OpenDevice(pdo.device, &file); });
  ASSERT_TRUE(arrived.Wait(kBound));
  kernel.pnp().SurpriseRemoved(pdo.device);
  ASSERT_TRUE(kernel.pnp().WaitIdle(kBound));
  EXPECT_FALSE(kernel.pnp().Removed(pdo.device)) << "REMOVE sent while a CREATE was in the driver";

  Complete(create.load(), GetParam());
  opener->Join();
  EXPECT_EQ(opened, GetParam());
  if (NT_SUCCESS(opened)) {
    ASSERT_TRUE(kernel.pnp().WaitIdle(kBound));
    EXPECT_FALSE(kernel.pnp().Removed(pdo.device)) << "the file is open";
    EXPECT_EQ(kernel.io().Close(*file), STATUS_SUCCESS);
  }
  ASSERT_TRUE(kernel.pnp().WaitIdle(kBound));
  EXPECT_TRUE(kernel.pnp().Removed(pdo.device));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CreateInFlight,
                         testing::Values(STATUS_SUCCESS, STATUS_DELETE_PENDING),
                         [](const testing::TestParamInfo<NTSTATUS>& info) {
                           return NT_SUCCESS(info.param) ? "Opened" : "Refused";
                         });

TEST_F(PnpTest, SurpriseRemovalWithNothingOpenRemovesAtOnce) {
  ASSERT_EQ(kernel.pnp().AddAndStart(pdo.device, driver), STATUS_SUCCESS);
  TestDevice* function = fdo;
  kernel.pnp().SurpriseRemoved(pdo.device);
  ASSERT_TRUE(kernel.pnp().WaitIdle(kBound));
  EXPECT_TRUE(kernel.pnp().Removed(pdo.device));
  const std::vector<UCHAR> minors = function->minors(IRP_MJ_PNP);
  ASSERT_GE(minors.size(), 2u);
  EXPECT_EQ(minors[minors.size() - 2], IRP_MN_SURPRISE_REMOVAL);
  EXPECT_EQ(minors.back(), IRP_MN_REMOVE_DEVICE);
}

// The completion function given to PoRequestPowerIrp.
struct PowerDone {
  std::atomic<int> calls{0};
  PDEVICE_OBJECT device = nullptr;
  UCHAR minor = 0xFF;
  DEVICE_POWER_STATE state = PowerDeviceUnspecified;
  NTSTATUS status = STATUS_PENDING;
};

VOID NTAPI OnPowerDone(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                       PIO_STATUS_BLOCK ioStatus) {
  auto done = static_cast<PowerDone*>(context);
  done->device = device;
  done->minor = minor;
  done->state = state.DeviceState;
  done->status = ioStatus->Status;
  done->calls.fetch_add(1);
}

TEST_F(PnpTest, RequestedDevicePowerIrpReachesTheStackAndCallsTheCompletionFunction) {
  ASSERT_EQ(kernel.pnp().AddAndStart(pdo.device, driver), STATUS_SUCCESS);
  TestDevice* function = fdo;
  PowerDone done;
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  EXPECT_EQ(PoRequestPowerIrp(pdo.device, IRP_MN_SET_POWER, d3, OnPowerDone, &done, nullptr),
            STATUS_PENDING);
  EXPECT_EQ(PoRequestPowerIrp(pdo.device, IRP_MN_POWER_SEQUENCE, d3, OnPowerDone, &done, nullptr),
            STATUS_INVALID_PARAMETER_2);  // only query, set and wait-wake can be asked for
  ASSERT_TRUE(kernel.power().WaitIdle(kBound));
  EXPECT_EQ(done.calls.load(), 1);
  EXPECT_EQ(done.device, pdo.device);
  EXPECT_EQ(done.minor, IRP_MN_SET_POWER);
  EXPECT_EQ(done.state, PowerDeviceD3);
  EXPECT_EQ(done.status, STATUS_SUCCESS);
  EXPECT_EQ(function->minors(IRP_MJ_POWER), (std::vector<UCHAR>{IRP_MN_SET_POWER}));
  EXPECT_EQ(function->seen().back().statusOnArrival, STATUS_NOT_SUPPORTED);
  EXPECT_GE(kernel.power().StartNextPowerIrpCalls(), 2u);

  EXPECT_EQ(kernel.power().ReportedDeviceState(function->device), std::nullopt);
  EXPECT_EQ(PoSetPowerState(function->device, DevicePowerState, d3).DeviceState, PowerDeviceD0);
  EXPECT_EQ(kernel.power().ReportedDeviceState(function->device), PowerDeviceD3);
  EXPECT_EQ(kernel.power().PowerStateReports(function->device), 1u);
  EXPECT_EQ(kernel.pnp().QueryRemoveAndRemove(pdo.device), STATUS_SUCCESS);
}

TEST_F(PnpTest, SystemSetPowerCarriesStateAndAction) {
  ASSERT_EQ(kernel.pnp().AddAndStart(pdo.device, driver), STATUS_SUCCESS);
  SYSTEM_POWER_STATE state = PowerSystemUnspecified;
  POWER_ACTION action = PowerActionReserved;
  POWER_STATE_TYPE type = DevicePowerState;
  fdo->handler = [&](TestDevice& self, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_POWER) {
      type = stack->Parameters.Power.Type;
      state = stack->Parameters.Power.State.SystemState;
      action = stack->Parameters.Power.ShutdownType;
      PoStartNextPowerIrp(irp);
      IoSkipCurrentIrpStackLocation(irp);
      return PoCallDriver(self.lower, irp);
    }
    return PassDown(self, irp);
  };
  EXPECT_EQ(kernel.power().SetSystemPower(pdo.device, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(type, SystemPowerState);
  EXPECT_EQ(state, PowerSystemSleeping3);
  EXPECT_EQ(action, PowerActionSleep);
}

// A power policy owner holds the system request until the device request it asked for has
// completed, then passes the system request on.
struct HeldSystemIrp {
  PIRP irp = nullptr;
  PDEVICE_OBJECT lower = nullptr;
};

VOID NTAPI PassHeldSystemIrpDown(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                                 PIO_STATUS_BLOCK) {
  auto held = static_cast<HeldSystemIrp*>(context);
  PoStartNextPowerIrp(held->irp);
  IoSkipCurrentIrpStackLocation(held->irp);
  PoCallDriver(held->lower, held->irp);
}

TEST_F(PnpTest, SystemRequestHeldUntilItsDeviceRequestCompletesGetsThrough) {
  ASSERT_EQ(kernel.pnp().AddAndStart(pdo.device, driver), STATUS_SUCCESS);
  std::vector<POWER_STATE_TYPE> reachedBus;
  pdo.handler = [&](TestDevice&, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_POWER) {
      reachedBus.push_back(stack->Parameters.Power.Type);
      PoStartNextPowerIrp(irp);
    }
    return Complete(irp, STATUS_SUCCESS);
  };
  HeldSystemIrp held;
  fdo->handler = [&](TestDevice& self, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_POWER) return PassDown(self, irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.Type == SystemPowerState) {
      IoMarkIrpPending(irp);
      held = HeldSystemIrp{irp, self.lower};
      POWER_STATE d3;
      d3.DeviceState = PowerDeviceD3;
      PoRequestPowerIrp(pdo.device, IRP_MN_SET_POWER, d3, PassHeldSystemIrpDown, &held, nullptr);
      return STATUS_PENDING;
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(self.lower, irp);
  };
  EXPECT_EQ(kernel.power().SetSystemPower(pdo.device, PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_TRUE(kernel.power().WaitIdle(kBound));
  EXPECT_EQ(reachedBus, (std::vector<POWER_STATE_TYPE>{DevicePowerState, SystemPowerState}));
}

// XP lets one set-power or query-power request of each type into a device object at a time:
// the next of that type is held until the driver calls PoStartNextPowerIrp for the active one
// (completing it is not enough), then sent in order; a request of the other type passes.
TEST_F(PnpTest, PowerRequestHeldUntilTheActiveOneStartsTheNext) {
  ASSERT_EQ(kernel.pnp().AddAndStart(pdo.device, driver), STATUS_SUCCESS);
  struct Arrival {
    POWER_STATE_TYPE type;
    ULONG state;
  };
  std::mutex mutex;  // guards arrivals and passed
  std::vector<Arrival> arrivals;
  std::vector<NTSTATUS> passed;  // what the function device's PoCallDriver returned
  std::atomic<PIRP> first{nullptr};
  Event passedDown(kernel.dispatcher(), SynchronizationEvent);
  pdo.handler = [&](TestDevice&, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_POWER) return Complete(irp, STATUS_SUCCESS);
    {
      std::lock_guard lock(mutex);
      arrivals.push_back({stack->Parameters.Power.Type,
                          static_cast<ULONG>(stack->Parameters.Power.State.DeviceState)});
    }
    PIRP none = nullptr;
    if (stack->Parameters.Power.Type == DevicePowerState &&
        first.compare_exchange_strong(none, irp)) {
      IoMarkIrpPending(irp);  // kept active: neither started nor completed yet
      return STATUS_PENDING;
    }
    PoStartNextPowerIrp(irp);
    return Complete(irp, STATUS_SUCCESS);
  };
  fdo->handler = [&](TestDevice& self, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_POWER) {
      return PassDown(self, irp);
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = PoCallDriver(self.lower, irp);
    {
      std::lock_guard lock(mutex);
      passed.push_back(status);
    }
    passedDown.Set();
    return status;
  };
  auto arrived = [&] {
    std::lock_guard lock(mutex);
    return arrivals.size();
  };

  NTSTATUS d3 = STATUS_UNSUCCESSFUL;
  NTSTATUS d0 = STATUS_UNSUCCESSFUL;
  auto d3Sender = kernel.StartThread(
      "d3", [&] { d3 = kernel.power().SetDevicePower(pdo.device, PowerDeviceD3); });
  ASSERT_TRUE(passedDown.Wait(kBound));
  ASSERT_NE(first.load(), nullptr);
  auto d0Sender = kernel.StartThread(
      "d0", [&] { d0 = kernel.power().SetDevicePower(pdo.device, PowerDeviceD0); });
  ASSERT_TRUE(passedDown.Wait(kBound));
  EXPECT_EQ(arrived(), 1u) << "the second device request reached the bus";
  EXPECT_EQ(kernel.power().HeldAt(pdo.device), 1u);

  POWER_STATE s3;
  s3.SystemState = PowerSystemSleeping3;
  EXPECT_EQ(kernel.power().QueryPower(pdo.device, SystemPowerState, s3), STATUS_SUCCESS);
  EXPECT_EQ(kernel.power().HeldAt(pdo.device), 1u) << "a system request releases nothing";

  // Starting the next before completing the first lets the held one in at once.
  PoStartNextPowerIrp(first.load());
  d0Sender->Join();
  EXPECT_EQ(d0, STATUS_SUCCESS);
  EXPECT_EQ(kernel.power().HeldAt(pdo.device), 0u);
  Complete(first.load(), STATUS_SUCCESS);
  d3Sender->Join();
  EXPECT_EQ(d3, STATUS_SUCCESS);

  std::lock_guard lock(mutex);
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_EQ(arrivals[0].type, DevicePowerState);
  EXPECT_EQ(arrivals[0].state, static_cast<ULONG>(PowerDeviceD3));
  EXPECT_EQ(arrivals[1].type, SystemPowerState);
  EXPECT_EQ(arrivals[2].type, DevicePowerState);
  EXPECT_EQ(arrivals[2].state, static_cast<ULONG>(PowerDeviceD0));
  // The held request was pending for the function device, as a pending lower driver is.
  EXPECT_EQ(passed, (std::vector<NTSTATUS>{STATUS_PENDING, STATUS_PENDING, STATUS_SUCCESS}));
}

}  // namespace
}  // namespace korva::iotest
