// The fault sweep: a life-cycle scenario is run once to list every failable call it reaches
// (pool, IRP, work item, thread, registry, device object), then once per call site and
// ordinal with exactly that call failed. Each run happens in a child process, so that a
// verifier stop, a crash or a hang ends that run only and is reported with the site that
// caused it. A run passes when it ends with no verifier stop and nothing leaked (the test
// bed's teardown under the verifier), within its bound, with every application request
// completed and its status telling the truth, and with the port usable again afterwards
// (closed and reopened, or replugged where the scenario ended the device).
//
//   KORVA_SWEEP=full   every ordinal of every site, under each bus completion mode
//   (unset)            ordinal 1 of every site, under one completion mode per scenario
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/port.h"
#include "kernel/faults.h"
#include "testbed/testbed.h"

namespace korva::reliability {

// True when KORVA_SWEEP=full asks for the whole sweep.
bool FullSweep();

// What a scenario is given: the test bed (driver loaded, a loopback plug on the bus, nothing
// added yet) and a place to record the checks it failed.
class SweepRun {
 public:
  explicit SweepRun(testbed::TestBed& bed) : bed_(bed) {}
  testbed::TestBed& bed() { return bed_; }
  // A check of the run failed: what was wrong.
  void Problem(std::string text);
  const std::vector<std::string>& problems() const { return problems_; }
  // True when the port is started without a usable configuration (a failed configuration
  // request after START succeeded): it opens but moves no data. The run is counted as such,
  // its traffic skipped, and the recovery replugs the device.
  bool Dataless();
  bool dataless() const { return dataless_; }
  // The modem is unplugged (the recovery then replugs a fresh one).
  void Unplug();
  void SetUnplugHook(bool* unplugged);

  // Waits for a request with the test bed's bound; a request that never completes is a
  // problem (a request the driver lost). True when it completed.
  bool Finished(const app::Pending& request, const char* what);
  // A read's bytes must be the next bytes of what the application wrote to the loopback plug
  // (`written`, from offset `from`), whatever its status; and a success must deliver no more
  // than was asked.
  void CheckRead(const app::Pending& read, ULONG asked, const std::vector<uint8_t>& written,
                 size_t from, const char* what);
  // A write's Information must be all of its bytes when it succeeded and none when it failed
  // before reaching the ring (STATUS_CANCELLED may carry what was moved).
  void CheckWrite(const app::Pending& write, ULONG length, const char* what);

  // A total timeout on reads, so that a read that finds nothing ends instead of pending for
  // ever.
  NTSTATUS BoundReads(app::Port& port);
  // Reads until `written` has come back or a read ends with nothing (reads complete with what
  // the ring holds); each read is checked. The bytes that came back.
  size_t ReadBack(app::Port& port, const std::vector<uint8_t>& written, const char* what);
  // Writes `length` bytes and reads them back through the loopback plug; every step must
  // succeed with exactly the bytes written. For a port that should work.
  // With staleFirst, bytes left over from earlier traffic may come before them.
  void RoundTrip(app::Port& port, size_t length, const char* what, bool staleFirst = false);

 private:
  testbed::TestBed& bed_;
  std::vector<std::string> problems_;
  bool* unplugged_ = nullptr;
  bool dataless_ = false;
};

// A life-cycle scenario. `act` runs with the fault armed; the sweep then disarms it and
// checks the port is usable again, by a close and reopen when the device is still started
// and not unplugged, else by a replug of a fresh loopback plug under the same name.
struct Scenario {
  const char* name;
  void (*act)(SweepRun& run);
};
inline void PrintTo(const Scenario& scenario, std::ostream* os) {
  *os << scenario.name;
}

// One failable call site: its kind, address and the routine it lies in.
struct Site {
  kernel::FaultKind kind;
  const void* address;
  uint64_t calls;  // calls it made in the listing run
  std::string name;
};

// The result of one child run.
struct RunOutcome {
  bool ended = false;     // the child reached its end (no stop, crash or hang)
  bool stopped = false;   // a verifier stop (or another abort)
  bool fired = false;     // the armed call was reached and failed
  bool dataless = false;  // the failed call left the port started without a configuration
  std::vector<std::string> problems;
  std::vector<Site> sites;  // the listing run's
  std::string output;       // the child's output, for a failing run's report
  bool ok() const { return ended && !stopped && problems.empty(); }
};

// Runs the scenario once in a child process; with `target` set, the `ordinal`-th call of that
// site after the driver is loaded fails.
RunOutcome RunScenario(const Scenario& scenario, const testbed::BusMode& mode,
                       const Site* target = nullptr, uint64_t ordinal = 0);

// One run with the `ordinal`-th call of the first site whose name holds `site` failed (a
// fault an earlier sweep found, kept as a regression case); a failure is reported.
RunOutcome RunNamedSite(const Scenario& scenario, const testbed::BusMode& mode, const char* site,
                        uint64_t ordinal);

// The sweep of one scenario under one bus mode: the listing run, then a run per site and
// ordinal (ordinal 1 only unless FullSweep()). Failing runs are reported as test failures
// naming the site, the ordinal and the child's output; the row is added to the printed table.
struct SweepRow {
  std::string scenario;
  std::string mode;
  size_t sites = 0;
  size_t runs = 0;
  size_t fired = 0;     // runs whose armed call was reached
  size_t dataless = 0;  // runs that left the port started but without a configuration
  size_t failures = 0;  // runs that failed a check
};
SweepRow SweepScenario(const Scenario& scenario, const testbed::BusMode& mode);

// The table printed at the end of the test program: one row per scenario and mode.
void AddRow(const SweepRow& row);

const char* KindName(kernel::FaultKind kind);

}  // namespace korva::reliability
