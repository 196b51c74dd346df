// The fault sweep over the port's life cycle: plug, start and remove; open, traffic and close;
// surprise removal with a read, a write and a wait pending; a stop and start while closed;
// sleep and wake with I/O pending; a stalled bulk-in or bulk-out pipe recovered while open.
// Each scenario is swept over every failable call it reaches (sweep.h).
#include "reliability/sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/pnp.h"
#include "kernel/power.h"
#include "modem/descriptors.h"

namespace korva::reliability {
namespace {

using testbed::kBound;
using testbed::TestBed;

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; i++) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

// START and the open: false when either failed (which a fault may make it do), after checking
// that a failed open left no handle, or when the port has no configuration to move data on.
bool StartAndOpen(SweepRun& run) {
  TestBed& bed = run.bed();
  if (bed.Start() != STATUS_SUCCESS || run.Dataless()) return false;
  if (bed.Open() != STATUS_SUCCESS) {
    if (bed.app().IsOpen()) run.Problem("a failed open left a handle");
    return false;
  }
  return true;
}

// ---- The scenarios -------------------------------------------------------------------------

void PlugStartRemove(SweepRun& run) {
  TestBed& bed = run.bed();
  if (bed.Start() != STATUS_SUCCESS) return;
  kernel::PnpManager& pnp = bed.kernel().pnp();
  pnp.QueryRemoveAndRemove(bed.pdo());
  if (!pnp.Removed(bed.pdo())) run.Problem("an orderly removal of a closed port did not finish");
}

// A setting the driver reports stored must read back; then bytes go out and come back through
// the loopback plug.
void OpenTrafficClose(SweepRun& run) {
  TestBed& bed = run.bed();
  if (!StartAndOpen(run)) return;
  app::Port& port = bed.app();
  SERIAL_BAUD_RATE baud{19200};
  if (port.ControlIn(IOCTL_SERIAL_SET_BAUD_RATE, baud).status == STATUS_SUCCESS) {
    SERIAL_BAUD_RATE back{};
    if (port.ControlOut(IOCTL_SERIAL_GET_BAUD_RATE, &back) != STATUS_SUCCESS ||
        back.BaudRate != 19200) {
      run.Problem("SET_BAUD_RATE succeeded but GET_BAUD_RATE does not give the rate");
    }
  }
  if (run.BoundReads(port) != STATUS_SUCCESS) return;
  const std::vector<uint8_t> bytes = Pattern(300, 1);
  app::Pending write = port.WriteAsync(bytes);
  run.CheckWrite(write, 300, "the write");
  const size_t got = run.ReadBack(port, bytes, "a read");
  if (write.Status() == STATUS_SUCCESS && got != bytes.size()) {
    run.Problem("a write reported done whose bytes did not all come back (" + std::to_string(got) +
                " of 300)");
  }
  NTSTATUS closed = bed.Close();
  if (closed != STATUS_SUCCESS) run.Problem("the close failed");
}

// The modem goes while a read, a write and a wait are pending: each completes once, the read
// with nothing it did not deliver, the write held behind the stopped bulk-out pipe not as
// done.
void SurpriseRemovalPending(SweepRun& run) {
  TestBed& bed = run.bed();
  if (!StartAndOpen(run)) return;
  app::Port& port = bed.app();
  ULONG mask = SERIAL_EV_RXCHAR | SERIAL_EV_DSR;
  port.ControlIn(IOCTL_SERIAL_SET_WAIT_MASK, mask);
  app::Pending wait = port.ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
  // Behind a held pipe the first write's chunk is taken by the pump, the second write fills
  // the transmit ring, and the third waits for the ring to empty.
  bed.modem().Hold(modem::kBulkOutEndpoint);
  app::Pending chunk = port.WriteAsync(Pattern(64, 3));
  app::Pending ringed = port.WriteAsync(Pattern(2000, 5));
  app::Pending held = port.WriteAsync(Pattern(64, 7));
  app::Pending read = port.ReadAsync(100);
  run.Unplug();
  run.CheckWrite(chunk, 64, "the first write");
  run.CheckWrite(ringed, 2000, "the second write");
  run.CheckWrite(held, 64, "the held write");
  if (ringed.Status() == STATUS_SUCCESS && held.Status() == STATUS_SUCCESS) {
    run.Problem("a write that never reached the transmit ring reported success");
  }
  run.CheckRead(read, 100, {}, 0, "the read pending at the removal");
  if (run.Finished(wait, "the wait pending at the removal") && wait.Status() == STATUS_SUCCESS &&
      wait.Information() != sizeof(ULONG)) {
    run.Problem("the wait succeeded without its event mask");
  }
  bed.Close();
}

// A resource rebalance while no file is open, then the port is opened and used.
void StopStartClosed(SweepRun& run) {
  TestBed& bed = run.bed();
  if (bed.Start() != STATUS_SUCCESS) return;
  if (bed.kernel().pnp().Rebalance(bed.pdo()) != STATUS_SUCCESS || run.Dataless()) return;
  if (bed.Open() != STATUS_SUCCESS) return;
  run.RoundTrip(bed.app(), 128, "after the restart");
  bed.Close();
}

// The system sleeps and wakes while a read and a wait are pending. Both complete, once each,
// at the latest when the port is closed (a read being served has no cancel routine).
void SleepWakePending(SweepRun& run) {
  TestBed& bed = run.bed();
  if (!StartAndOpen(run)) return;
  app::Port& port = bed.app();
  ULONG mask = SERIAL_EV_RXCHAR;
  port.ControlIn(IOCTL_SERIAL_SET_WAIT_MASK, mask);
  app::Pending wait = port.ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
  const std::vector<uint8_t> bytes = Pattern(40, 7);
  app::Pending write = port.WriteAsync(bytes);
  run.CheckWrite(write, 40, "the write before the sleep");
  // No time-outs are set: with the bytes read back, this read waits.
  run.ReadBack(port, bytes, "a read before the sleep");
  app::Pending read = port.ReadAsync(100);
  kernel::PowerManager& power = bed.kernel().power();
  power.SetSystemPower(bed.pdo(), PowerSystemSleeping3);
  power.WaitIdle(kBound);
  power.SetSystemPower(bed.pdo(), PowerSystemWorking);
  power.WaitIdle(kBound);
  bed.Close();
  run.CheckRead(read, 100, {}, 0, "the read pending across the sleep");
  run.Finished(wait, "the wait pending across the sleep");
}

// A data pipe stalls while open: the driver clears the halt and a write of 200 bytes comes
// back through the plug, in order. A stall fails the transfer it meets: on bulk-in before the
// device gives up a byte, on bulk-out with its chunk (`lost`, the first 64 bytes) gone.
void StallWhileOpen(SweepRun& run, uint8_t endpoint, size_t lost) {
  TestBed& bed = run.bed();
  if (!StartAndOpen(run)) return;
  app::Port& port = bed.app();
  if (run.BoundReads(port) != STATUS_SUCCESS) return;
  bed.modem().StallEndpoint(endpoint);
  const std::vector<uint8_t> bytes = Pattern(200, static_cast<uint8_t>(endpoint));
  app::Pending write = port.WriteAsync(bytes);
  run.CheckWrite(write, 200, "the write");
  const std::vector<uint8_t> arriving(bytes.begin() + lost, bytes.end());
  const size_t got = run.ReadBack(port, arriving, "a read through the stall");
  if (write.Status() == STATUS_SUCCESS && got != arriving.size()) {
    run.Problem("the stall was not recovered from: " + std::to_string(got) + " of " +
                std::to_string(arriving.size()) + " bytes came back");
  }
  bed.Close();
}

void StalledBulkIn(SweepRun& run) {
  StallWhileOpen(run, modem::kBulkInEndpoint, 0);
}

void StalledBulkOut(SweepRun& run) {
  StallWhileOpen(run, modem::kBulkOutEndpoint, 64);
}

const Scenario kScenarios[] = {
    {"PlugStartRemove", PlugStartRemove},
    {"OpenTrafficClose", OpenTrafficClose},
    {"SurpriseRemovalPending", SurpriseRemovalPending},
    {"StopStartClosed", StopStartClosed},
    {"SleepWakePending", SleepWakePending},
    {"StalledBulkIn", StalledBulkIn},
    {"StalledBulkOut", StalledBulkOut},
};

class Sweep : public testing::TestWithParam<Scenario> {};

// Every site of the scenario failed once (every ordinal in the full sweep); the full sweep
// runs each bus completion mode, the bounded one a different mode for each scenario.
TEST_P(Sweep, EveryFailedCallIsSurvived) {
  const Scenario& scenario = GetParam();
  size_t index = 0;
  while (kScenarios[index].act != scenario.act) ++index;
  for (size_t m = 0; m < std::size(testbed::kBusModes); ++m) {
    if (!FullSweep() && m != index % std::size(testbed::kBusModes)) continue;
    SweepRow row = SweepScenario(scenario, testbed::kBusModes[m]);
    EXPECT_GT(row.sites, 0u) << "the listing run found no failable call";
    AddRow(row);
  }
}

INSTANTIATE_TEST_SUITE_P(LifeCycle, Sweep, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

// Faults the full sweep found beyond the first ordinal, kept as regression cases for the
// bounded sweep: the scenario, the site and which of its calls failed.
struct Regression {
  const char* name;
  const Scenario* scenario;
  const char* site;
  uint64_t ordinal;
};
void PrintTo(const Regression& regression, std::ostream* os) {
  *os << regression.name;
}
const Regression kRegressions[] = {
    // The third run of a pump is the bulk-out pump's, at the first write: without its buffer
    // the write's bytes stayed in the transmit ring, unsent, and every later write waited for
    // an empty ring, after a reopen too.
    {"BulkOutPumpWithoutPool", &kScenarios[1], "Pump_Acquire", 3},
    // The same after a restart, in which the bulk-in pump runs twice first.
    {"BulkOutPumpWithoutPoolAfterRestart", &kScenarios[3], "Pump_Acquire", 4},
};

class SweepRegression : public testing::TestWithParam<Regression> {};

TEST_P(SweepRegression, IsSurvived) {
  const Regression& regression = GetParam();
  for (const testbed::BusMode& mode : testbed::kBusModes) {
    RunOutcome outcome =
        RunNamedSite(*regression.scenario, mode, regression.site, regression.ordinal);
    EXPECT_TRUE(outcome.fired) << mode.name << ": the call was not reached";
  }
}

INSTANTIATE_TEST_SUITE_P(Found, SweepRegression, testing::ValuesIn(kRegressions),
                         [](const testing::TestParamInfo<Regression>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korva::reliability
