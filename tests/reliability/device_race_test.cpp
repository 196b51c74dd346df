// Device faults that race the driver, each under seeds of the deterministic scheduler (20,
// KORVA_SEEDS widens it) and each bus completion mode: the modem unplugged with transfers,
// requests and a pipe reset in flight; the bulk-in pipe stalled again and again while bytes
// stream in; a synchronous request answered just as its one-second time-out expires. Every
// run must complete each application request once, invent and lose no received byte where the
// device lost none, and leave nothing behind at removal (the verifier checks).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/pnp.h"
#include "reliability/device_faults.h"
#include "testbed/schedules.h"
#include "usb/usb.h"

namespace korva::test {
namespace {

using namespace std::chrono_literals;
using testbed::BusMode;
using testbed::kBusModes;

// Gives the processor up through the kernel, so that a schedule can run another thread.
void Yield() {
  LARGE_INTEGER zero{};
  KeDelayExecutionThread(KernelMode, FALSE, &zero);
}

std::unique_ptr<kernel::PlatformThread> Thread(const char* name, std::function<void()> body) {
  return kernel::Kernel::Current().StartThread(name, std::move(body));
}

app::Pending WaitForCarrier(app::Port& port) {
  const ULONG mask = SERIAL_EV_RLSD;
  EXPECT_EQ(port.ControlIn(IOCTL_SERIAL_SET_WAIT_MASK, mask).status, STATUS_SUCCESS);
  return port.ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
}

// ---- Unplugged with work in flight --------------------------------------------------------

struct UnplugCase {
  const char* name;
  bool receiving;        // bytes arrive while the modem goes
  bool resetInFlight;    // the bulk-in pipe stalled and its reset held by the device
  bool controlInFlight;  // a DTR request held by the device
};
void PrintTo(const UnplugCase& c, std::ostream* os) {
  *os << c.name;
}

const UnplugCase kUnplugs[] = {
    {"Quiet", false, false, false},
    {"WhileReceiving", true, false, false},
    {"WithAResetInFlight", false, true, false},
    {"WithADtrRequestInFlight", true, false, true},
};

class UnplugRace : public testing::TestWithParam<std::tuple<UnplugCase, BusMode>> {};

TEST_P(UnplugRace, EveryRequestEndsOnceAndNothingIsLeft) {
  const auto& [c, mode] = GetParam();
  testbed::ForEachSchedule([&, c = c, mode = mode] {
    testbed::TestBed bed(FaultBed(mode));
    modem::ScriptedModem& modem = bed.scripted();
    app::Port& port = bed.app();
    ASSERT_TRUE(modem.WaitControlLines(2, kBound));

    // A write whose first chunk the device sits on, a read and a wait-on-mask pending.
    modem.Hold(modem::kBulkOutEndpoint);
    std::vector<uint8_t> bytes(100);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    ASSERT_EQ(port.Write(bytes).status, STATUS_SUCCESS);
    app::Pending read = port.ReadAsync(64);
    app::Pending wait = WaitForCarrier(port);
    if (c.controlInFlight) {
      modem.Hold(modem::kControlRequests);
      EXPECT_EQ(port.Control(IOCTL_SERIAL_CLR_DTR).status, STATUS_SUCCESS);
    }
    if (c.resetInFlight) {
      modem.Hold(modem::kControlRequests);
      modem.StallEndpoint(modem::kBulkInEndpoint);
    }
    std::unique_ptr<kernel::PlatformThread> pusher;
    if (c.receiving) {
      pusher = Thread("modem pushing", [&] {
        for (int i = 0; i < 20; i++) {
          modem.PushReceived("x");
          Yield();
        }
      });
    }
    bed.Unplug();
    if (pusher) pusher->Join();

    ASSERT_TRUE(read.Wait(kBound)) << "the read outlived the device";
    ASSERT_TRUE(wait.Wait(kBound)) << "the wait-on-mask outlived the device";
    if (read.Status() == STATUS_SUCCESS) {
      // Bytes that arrived before the device went, and only those.
      EXPECT_GE(read.Information(), 1u);
      EXPECT_LE(read.Information(), 64u);
      EXPECT_EQ(read.Text(), std::string(read.Information(), 'x'));
    } else {
      EXPECT_EQ(read.Status(), STATUS_CANCELLED);
      EXPECT_EQ(read.Information(), 0u);
    }
    EXPECT_TRUE(wait.Status() == STATUS_CANCELLED || wait.Status() == STATUS_SUCCESS)
        << std::hex << wait.Status();
    // The port takes no more work, and says so.
    EXPECT_FALSE(NT_SUCCESS(port.Write("late").status));
    ExpectNothingMovedPastItsBuffer(bed);
  });
}

INSTANTIATE_TEST_SUITE_P(InFlight, UnplugRace,
                         testing::Combine(testing::ValuesIn(kUnplugs),
                                          testing::ValuesIn(kBusModes)),
                         [](const testing::TestParamInfo<std::tuple<UnplugCase, BusMode>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ---- Unplugged while the start configures the device --------------------------------------

struct StartUnplugCase {
  const char* name;
  size_t requestsSeen;  // control requests the device has seen when it goes
  bool held;            // the device sits on its first request, so the unplug meets it in flight
};
void PrintTo(const StartUnplugCase& c, std::ostream* os) {
  *os << c.name;
}

const StartUnplugCase kStartUnplugs[] = {
    {"OnTheDeviceDescriptor", 1, true},
    {"AfterTheDeviceDescriptor", 1, false},
    {"AfterTheConfigurationDescriptor", 2, false},
    {"AfterTheSelection", 3, false},
};

class StartUnplugRace : public testing::TestWithParam<std::tuple<StartUnplugCase, BusMode>> {};

// The configuration's synchronous requests fail with the device gone (never a hang for the
// one-second limit on each), the start ends, and the surprise removal that follows it takes
// the port down with nothing left behind.
TEST_P(StartUnplugRace, TheStartEndsAndTheRemovalFollows) {
  const auto& [c, mode] = GetParam();
  testbed::ForEachSchedule([&, c = c, mode = mode] {
    testbed::TestBed bed(FaultBed(mode, {}, testbed::Stage::Plugged));
    modem::ScriptedModem& modem = bed.scripted();
    if (c.held) modem.Hold(modem::kControlRequests);
    auto unplugger = Thread("modem going", [&] {
      EXPECT_TRUE(
          testbed::Eventually([&] { return modem.ControlRequests().size() >= c.requestsSeen; }));
      bed.Unplug();
    });
    const ULONGLONG begun = KeQueryInterruptTime();
    bed.Start();
    unplugger->Join();
    if (c.held) {
      // The held request ended with the device, not with its time-out.
      EXPECT_LT(KeQueryInterruptTime() - begun, 10000000u);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Configuring, StartUnplugRace,
    testing::Combine(testing::ValuesIn(kStartUnplugs), testing::ValuesIn(kBusModes)),
    [](const testing::TestParamInfo<std::tuple<StartUnplugCase, BusMode>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// ---- Stalls while bytes stream in ---------------------------------------------------------

class StallRace : public testing::TestWithParam<BusMode> {};

// A stall fails a transfer before the device gives up any byte, so every byte arrives once,
// in order, however the stalls and resets fall between the transfers.
TEST_P(StallRace, RepeatedStallsLoseNoByte) {
  const BusMode mode = GetParam();
  testbed::ForEachSchedule([mode] {
    testbed::TestBed bed(FaultBed(mode));
    modem::ScriptedModem& modem = bed.scripted();
    app::Port& port = bed.app();
    constexpr unsigned kStalls = 3;
    std::string sent;
    for (int i = 0; i < 40; i++) sent += std::string(25, static_cast<char>('A' + i % 26));
    auto pusher = Thread("modem pushing", [&] {
      for (size_t at = 0; at < sent.size(); at += 25) {
        modem.PushReceived(std::string_view(sent).substr(at, 25));
        Yield();
      }
    });
    auto staller = Thread("modem stalling", [&] {
      for (unsigned n = 1; n <= kStalls; n++) {
        modem.StallEndpoint(modem::kBulkInEndpoint);
        EXPECT_TRUE(modem.WaitHaltClears(modem::kBulkInEndpoint, n, kBound));
      }
    });
    EXPECT_EQ(ReadUpTo(port, sent.size()), sent);
    pusher->Join();
    staller->Join();
    EXPECT_EQ(Resets(bed, modem::kBulkInEndpoint), kStalls);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, StallRace, testing::ValuesIn(kBusModes), testbed::BusModeName);

// ---- A bulk-out halt while the reset of the one before runs -------------------------------

class ResetRace : public testing::TestWithParam<BusMode> {};

// The write thread's tick sends the next chunk behind the first chunk's halt while the device
// sits on the reset. When the reset clears the halt, that chunk fails too, and its halt falls
// within the reset's run, on the completion path or after: however the two meet, the second
// halt gets a reset of its own and the rest of the write goes.
TEST_P(ResetRace, AHaltDuringTheResetGetsItsOwn) {
  const BusMode mode = GetParam();
  testbed::ForEachSchedule([mode] {
    testbed::TestBed bed(FaultBed(mode));
    modem::ScriptedModem& modem = bed.scripted();
    app::Port& port = bed.app();
    ASSERT_TRUE(WaitTransfersOut(bed, 0)) << "the open port did not settle";
    modem.FailNext(modem::kBulkOutEndpoint, 2, USBD_STATUS_CRC);
    modem.Hold(modem::kControlRequests);
    std::vector<uint8_t> bytes(200);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    ASSERT_EQ(port.Write(bytes).status, STATUS_SUCCESS);
    // Out: the held reset and the second chunk behind the halt.
    ASSERT_TRUE(WaitTransfersOut(bed, 2));
    modem.Release(modem::kControlRequests);
    ASSERT_TRUE(modem.WaitSent(bytes.size() - 128, kBound)) << "the write stopped at a halt";
    EXPECT_EQ(modem.Sent(), std::vector<uint8_t>(bytes.begin() + 128, bytes.end()));
    // The bus records the reset as it ends, which may be after the chunk behind it has gone.
    EXPECT_TRUE(testbed::Eventually([&] { return Resets(bed, modem::kBulkOutEndpoint) == 2; }));
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, ResetRace, testing::ValuesIn(kBusModes), testbed::BusModeName);

// ---- Two stops of the notification pump at once ------------------------------------------

class StopRace : public testing::TestWithParam<BusMode> {};

// The program closes the port as the device is surprise-removed: the close and the removal's
// unconfiguration both stop the notification pump, and the transfer may complete inside the
// first stop's IoCancelIrp (the bus mode that completes a cancelled transfer there) while the
// second stop arrives. The run's IRP is freed only once that IoCancelIrp has returned (the
// verifier stops a free inside it), each stop returns once the pump holds nothing, and the
// removal that follows finds nothing left.
TEST_P(StopRace, CloseAndSurpriseRemovalStopThePumpTogether) {
  const BusMode mode = GetParam();
  testbed::ForEachSchedule([mode] {
    testbed::TestBed bed(FaultBed(mode));
    ASSERT_TRUE(WaitTransfersOut(bed, 0)) << "the open port did not settle";
    PPORT_EXTENSION ext = bed.extension();
    std::atomic<bool> removed{false};
    auto remover = Thread("surprise removal", [&] {
      EXPECT_EQ(bed.kernel().pnp().Send(bed.pdo(), IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
      removed = true;
    });
    EXPECT_EQ(bed.Close(), STATUS_SUCCESS);
    ASSERT_TRUE(testbed::Eventually([&] { return removed.load(); }))
        << "the removal's stop never returned";
    remover->Join();
    // Both stops have returned: the pump holds nothing and sent nothing more.
    EXPECT_NE(KeReadStateEvent(&ext->NotifyIdle), 0);
    EXPECT_TRUE(testbed::Eventually([&] { return bed.bus().PendingTransfers(bed.pdo()) == 0; }));
  });
}

// The same two stops, met exactly where the fault would be: the close's stop is held inside
// its IoCancelIrp of the pump's IRP once the cancel routine has returned and the transfer has
// come back, and the removal's stop arrives then. It finds no transfer out and a cancel not yet
// returned: it must leave the run to that cancel (a free now is IRP_FREED_IN_CANCEL) and wait.
TEST_P(StopRace, ASecondStopInsideTheFirstStopsCancelLeavesTheRunToIt) {
  const BusMode mode = GetParam();
  testbed::ForEachSchedule([mode] {
    testbed::TestBed bed(FaultBed(mode));
    ASSERT_TRUE(WaitTransfersOut(bed, 0)) << "the open port did not settle";
    PPORT_EXTENSION ext = bed.extension();
    auto out = [ext] {
      KIRQL irql = KfAcquireSpinLock(&ext->PortLock);
      const bool transferOut = ext->NotifyPump.Out != FALSE;
      KfReleaseSpinLock(&ext->PortLock, irql);
      return transferOut;
    };
    std::atomic<bool> held{false};
    std::atomic<bool> removed{false};
    std::unique_ptr<kernel::PlatformThread> remover;
    bed.kernel().io().OnCancelReturn(ext->NotifyIrp, [&] {
      held = true;
      // Back on the completion thread in some bus modes, inside the cancel routine in another.
      EXPECT_TRUE(testbed::Eventually([&] { return !out(); })) << "the transfer never came back";
      remover = Thread("surprise removal", [&] {
        EXPECT_EQ(bed.kernel().pnp().Send(bed.pdo(), IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
        removed = true;
      });
      EXPECT_TRUE(testbed::Eventually([&] {
        return bed.kernel().dispatcher().Waiters(&ext->NotifyIdle) > 0 || removed.load();
      })) << "the removal's stop never reached the pump";
      EXPECT_FALSE(removed.load()) << "the removal's stop returned while the run was still held";
    });
    EXPECT_EQ(bed.Close(), STATUS_SUCCESS);
    ASSERT_TRUE(held.load()) << "the close did not cancel the pump's transfer";
    ASSERT_TRUE(testbed::Eventually([&] { return removed.load(); }))
        << "the removal's stop never returned";
    remover->Join();
    EXPECT_NE(KeReadStateEvent(&ext->NotifyIdle), 0);
    EXPECT_TRUE(testbed::Eventually([&] { return bed.bus().PendingTransfers(bed.pdo()) == 0; }));
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, StopRace, testing::ValuesIn(kBusModes), testbed::BusModeName);

// ---- A request answered as its time-out expires -------------------------------------------

struct TimeoutCase {
  const char* name;
  bool atReset;  // the pipe reset's request (else the start's first request)
};
void PrintTo(const TimeoutCase& c, std::ostream* os) {
  *os << c.name;
}
const TimeoutCase kTimeouts[] = {{"AtStart", false}, {"AtReset", true}};

class TimeoutRace : public testing::TestWithParam<std::tuple<TimeoutCase, BusMode>> {};

// The device answers one second after it saw the request, just as the driver's wait gives up:
// either outcome may win, and the driver must agree with itself about which did.
TEST_P(TimeoutRace, EitherOutcomeIsKeptWhole) {
  const auto& [c, mode] = GetParam();
  unsigned inTimeRuns = 0, lateRuns = 0;
  testbed::ForEachSchedule([&, c = c, mode = mode] {
    testbed::TestBed bed(
        FaultBed(mode, {}, c.atReset ? testbed::Stage::Opened : testbed::Stage::Plugged));
    modem::ScriptedModem& modem = bed.scripted();
    if (c.atReset) {
      ASSERT_TRUE(modem.WaitControlLines(2, kBound));
      modem.DelayNext(modem::kControlRequests, 1s);
      modem.StallEndpoint(modem::kBulkInEndpoint);
      ASSERT_TRUE(testbed::Eventually([&] { return Resets(bed, modem::kBulkInEndpoint) >= 1; }));
      const auto resets =
          Records(bed, usb::TransferRecord::Kind::ResetPipe, modem::kBulkInEndpoint);
      ++(resets[0].nt == STATUS_SUCCESS ? inTimeRuns : lateRuns);
      // Whether the reset was in time or not, a reopen lets the port receive again.
      ASSERT_EQ(bed.Close(), STATUS_SUCCESS);
      ASSERT_EQ(bed.Open(), STATUS_SUCCESS);
      modem.PushReceived("again");
      EXPECT_EQ(ReadUpTo(bed.app(), 5), "again");
      return;
    }
    modem.DelayNext(modem::kControlRequests, 1s);
    ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
    PPORT_EXTENSION ext = bed.extension();
    const auto descriptors = Records(bed, usb::TransferRecord::Kind::Descriptor);
    ASSERT_GE(descriptors.size(), 1u);
    // The driver's view: a request whose wait ran out is a time-out even when the device's
    // answer reached the bus before the cancel did.
    const bool inTime = ext->DeviceDescriptor != nullptr;
    ++(inTime ? inTimeRuns : lateRuns);
    if (inTime) {
      EXPECT_EQ(descriptors[0].nt, STATUS_SUCCESS);
    }
    // In time: the configuration goes on and the port works; too late: nothing followed the
    // device descriptor request and the port has no configuration.
    EXPECT_EQ(descriptors.size(), inTime ? 2u : 1u);
    EXPECT_EQ(Usb_HasPipes(ext->DataInterface, 2), inTime);
    EXPECT_EQ(modem.Configuration() != 0, inTime);
    ASSERT_EQ(bed.Open(), STATUS_SUCCESS);
    if (inTime) {
      modem.PushReceived("ready");
      EXPECT_EQ(ReadUpTo(bed.app(), 5), "ready");
    }
  });
  // The seeds must reach both sides of the race, or the case tests only one of them.
  if (testbed::SweepSchedules("pct", testbed::SeedCount()).size() >= 20) {
    EXPECT_GT(inTimeRuns, 0u);
    EXPECT_GT(lateRuns, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, TimeoutRace,
                         testing::Combine(testing::ValuesIn(kTimeouts),
                                          testing::ValuesIn(kBusModes)),
                         [](const testing::TestParamInfo<std::tuple<TimeoutCase, BusMode>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace korva::test
