// The fault sweep's runner: child runs, the listing of call sites, the recovery check after a
// faulted run, and the table printed at the end of the program.
#include "reliability/sweep.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "kernel/iomgr.h"
#include "kernel/pnp.h"
#include "kernel/power.h"
#include "modem/loopback.h"
#include "testbed/schedules.h"

namespace korva::reliability {

namespace {

using testbed::kBound;

constexpr kernel::FaultKind kKinds[] = {
    kernel::FaultKind::Pool,         kernel::FaultKind::Irp,
    kernel::FaultKind::WorkItem,     kernel::FaultKind::Thread,
    kernel::FaultKind::RegistryRead, kernel::FaultKind::DeviceObject,
    kernel::FaultKind::RegistryWrite};

// A child that has not ended by then is hung: the alarm ends it, and the run is reported.
constexpr unsigned kRunLimitSeconds = 240;

// What the child writes for the parent, one record a line.
constexpr const char* kTag = "@sweep ";

std::string SiteName(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) {
    char text[32];
    snprintf(text, sizeof text, "%p", address);
    return text;
  }
  int status = 0;
  std::unique_ptr<char, decltype(&free)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &free);
  std::string name = status == 0 ? demangled.get() : info.dli_sname;
  if (size_t paren = name.find('('); paren != std::string::npos) name.resize(paren);
  char offset[32];
  snprintf(offset, sizeof offset, "+0x%tx",
           static_cast<const char*>(address) - static_cast<const char*>(info.dli_saddr));
  return name + offset;
}

std::string Hex(NTSTATUS status) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// The port must serve again once the faulted run is over: reopened when the device is still
// started and plugged in, else a fresh loopback plug under the same port name, added, started,
// opened, used and removed (what a user does after unplugging a device that went wrong).
void Recover(SweepRun& run, bool unplugged) {
  testbed::TestBed& bed = run.bed();
  kernel::PnpManager& pnp = bed.kernel().pnp();
  if (!pnp.WaitIdle(kBound)) run.Problem("Plug and Play requests still queued after the run");
  if (!bed.kernel().power().WaitIdle(kBound)) run.Problem("power requests still queued");
  PDEVICE_OBJECT pdo = bed.pdo();
  // Read before any close: once an unplugged port is closed, its REMOVE detaches the port on
  // the Plug and Play thread.
  const bool attached = bed.port() != nullptr;
  if (!unplugged && attached && pnp.Started(pdo) && !pnp.Removed(pdo) && !run.Dataless()) {
    if (bed.app().IsOpen()) bed.Close();
    NTSTATUS status = bed.Open();
    if (status != STATUS_SUCCESS) {
      run.Problem("the port does not open again after the run: " + Hex(status));
      return;
    }
    run.RoundTrip(bed.app(), 256, "after the reopen", /*staleFirst=*/true);
    bed.Close();
    return;
  }
  if (bed.app().IsOpen()) bed.Close();
  if (attached && !pnp.Removed(pdo) && !unplugged) {
    bed.Unplug();
    unplugged = true;
  }
  if (attached && !testbed::Eventually([&] { return pnp.Removed(pdo); })) {
    run.Problem("the first device's stack was not removed once its port was closed");
    return;
  }
  if (!pnp.WaitIdle(kBound)) run.Problem("Plug and Play requests still queued after the removal");

  PDEVICE_OBJECT second = bed.bus().Plug(std::make_shared<modem::LoopbackPlug>());
  NTSTATUS status = pnp.AddAndStart(second, bed.driver());
  if (status != STATUS_SUCCESS) {
    run.Problem("a replugged device does not start: " + Hex(status));
    return;
  }
  {
    app::Port port = app::Port::Open("COM5");
    if (port.OpenStatus() != STATUS_SUCCESS) {
      run.Problem("a replugged device's COM5 does not open: " + Hex(port.OpenStatus()));
    } else {
      run.RoundTrip(port, 256, "on the replugged device");
      port.Close();
    }
  }
  testbed::Eventually([&] { return bed.kernel().io().OpenFilesOn(second) == 0; });
  pnp.QueryRemoveAndRemove(second);
  if (!pnp.Removed(second)) run.Problem("the replugged device's orderly removal did not finish");
}

// The child's side of a run. Everything it reports goes to stderr, which the parent reads.
void ChildBody(const Scenario& scenario, const testbed::BusMode& mode, const Site* target,
               uint64_t ordinal) {
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the expectations' messages go to the parent too
  alarm(kRunLimitSeconds);
  const bool failedBefore = testing::Test::HasFailure();
  uint64_t fired = 0;
  std::vector<std::string> problems;
  {
    testbed::BedOptions options;
    options.stage = testbed::Stage::Plugged;
    options.personality = testbed::Personality::Loopback;
    options.bus.completion = mode.completion;
    options.bus.cancel = mode.cancel;
    testbed::TestBed bed(options);
    kernel::FaultInjector& faults = bed.kernel().faults();
    std::map<std::pair<int, const void*>, uint64_t> before;
    for (kernel::FaultKind kind : kKinds) {
      for (const void* site : faults.Sites(kind)) {
        before[{static_cast<int>(kind), site}] = faults.SiteCalls(kind, site);
      }
    }
    if (target != nullptr) {
      faults.Arm({.target = {.kind = target->kind, .site = target->address}, .nth = ordinal});
    }
    SweepRun run(bed);
    bool unplugged = false;
    run.SetUnplugHook(&unplugged);
    scenario.act(run);
    fired = target != nullptr ? faults.Failures() : 0;
    faults.Disarm();
    if (target == nullptr) {
      for (kernel::FaultKind kind : kKinds) {
        for (const void* site : faults.Sites(kind)) {
          const uint64_t calls =
              faults.SiteCalls(kind, site) - before[{static_cast<int>(kind), site}];
          if (calls == 0) continue;
          fprintf(stderr, "%ssite %d %p %" PRIu64 "\n", kTag, static_cast<int>(kind), site, calls);
        }
      }
    }
    Recover(run, unplugged);
    problems = run.problems();
    if (run.dataless()) fprintf(stderr, "%sdataless\n", kTag);
  }  // the bed's teardown: removal and the verifier's leak checks
  if (!failedBefore && testing::Test::HasFailure()) {
    problems.push_back("an expectation of the test bed failed (output above)");
  }
  for (const std::string& problem : problems)
    fprintf(stderr, "%sproblem %s\n", kTag, problem.c_str());
  fprintf(stderr, "%send %" PRIu64 "\n", kTag, fired);
  fflush(nullptr);
}

std::mutex g_rowsMutex;  // guards g_rows
std::vector<SweepRow> g_rows;

// Prints the sweep's table once every test has run.
class TablePrinter : public testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(g_rowsMutex);
    if (g_rows.empty()) return;
    printf("\nfault sweep (%s)\n", FullSweep() ? "full: every ordinal" : "ordinal 1 of each site");
    printf("%-24s %-24s %6s %6s %6s %9s %9s\n", "scenario", "bus mode", "sites", "runs", "fired",
           "dataless", "failures");
    for (const SweepRow& row : g_rows) {
      printf("%-24s %-24s %6zu %6zu %6zu %9zu %9zu\n", row.scenario.c_str(), row.mode.c_str(),
             row.sites, row.runs, row.fired, row.dataless, row.failures);
    }
    fflush(stdout);
  }
};
[[maybe_unused]] testing::Environment* const g_printer =
    testing::AddGlobalTestEnvironment(new TablePrinter);

// The lines of a child's output worth showing for a failing run.
std::string Excerpt(const std::string& output) {
  std::istringstream lines(output);
  std::string line, excerpt;
  size_t shown = 0;
  while (std::getline(lines, line) && shown < 40) {
    if (line.find("VERIFIER STOP") != std::string::npos ||
        line.find("Sanitizer") != std::string::npos ||
        line.find("runtime error") != std::string::npos ||
        line.find("Failure") != std::string::npos || line.find("problem ") != std::string::npos ||
        line.find("Expected") != std::string::npos || line.find("Which is") != std::string::npos ||
        line.find("Value of") != std::string::npos || line.find("Actual") != std::string::npos) {
      excerpt += "    " + line + "\n";
      ++shown;
    }
  }
  return excerpt;
}

}  // namespace

bool FullSweep() {
  const char* sweep = getenv("KORVA_SWEEP");
  return sweep != nullptr && strcmp(sweep, "full") == 0;
}

const char* KindName(kernel::FaultKind kind) {
  switch (kind) {
    case kernel::FaultKind::Pool:
      return "pool";
    case kernel::FaultKind::Irp:
      return "IRP";
    case kernel::FaultKind::WorkItem:
      return "work item";
    case kernel::FaultKind::Thread:
      return "thread";
    case kernel::FaultKind::RegistryRead:
      return "registry read";
    case kernel::FaultKind::DeviceObject:
      return "device object";
    case kernel::FaultKind::RegistryWrite:
      return "registry write";
  }
  return "?";
}

void SweepRun::Problem(std::string text) {
  problems_.push_back(std::move(text));
}

bool SweepRun::Dataless() {
  PORT_EXTENSION* port = bed_.extension();
  if (port == nullptr || !bed_.kernel().pnp().Started(bed_.pdo())) return false;
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  const bool configured = port->DataInterface != nullptr && port->CommInterface != nullptr;
  KfReleaseSpinLock(&port->PortLock, irql);
  if (!configured) dataless_ = true;
  return !configured;
}

void SweepRun::SetUnplugHook(bool* unplugged) {
  unplugged_ = unplugged;
}

void SweepRun::Unplug() {
  if (unplugged_ != nullptr) *unplugged_ = true;
  bed_.Unplug();
}

bool SweepRun::Finished(const app::Pending& request, const char* what) {
  if (request.Wait(kBound)) return true;
  Problem(std::string(what) + " was never completed");
  request.Cancel();
  request.Wait(kBound);
  return false;
}

void SweepRun::CheckRead(const app::Pending& read, ULONG asked, const std::vector<uint8_t>& written,
                         size_t from, const char* what) {
  if (!Finished(read, what)) return;
  const std::vector<uint8_t> data = read.Data();
  if (read.Information() > asked || data.size() != read.Information()) {
    Problem(std::string(what) + " reports " + std::to_string(read.Information()) +
            " bytes for a read of " + std::to_string(asked));
    return;
  }
  if (from + data.size() > written.size() ||
      !std::equal(data.begin(), data.end(), written.begin() + static_cast<ptrdiff_t>(from))) {
    Problem(std::string(what) + " (status " + Hex(read.Status()) + ") delivers " +
            std::to_string(data.size()) + " bytes that are not the bytes written");
  }
}

void SweepRun::CheckWrite(const app::Pending& write, ULONG length, const char* what) {
  if (!Finished(write, what)) return;
  if (write.Status() == STATUS_SUCCESS && write.Information() != length) {
    Problem(std::string(what) + " succeeded reporting " + std::to_string(write.Information()) +
            " of " + std::to_string(length) + " bytes");
  } else if (write.Information() > length) {
    Problem(std::string(what) + " reports more bytes than it was given");
  }
}

NTSTATUS SweepRun::BoundReads(app::Port& port) {
  SERIAL_TIMEOUTS timeouts{};
  // Below the driver's 500 ms limit, so that it is applied: a read that finds nothing ends.
  timeouts.ReadTotalTimeoutConstant = 400;
  return port.ControlIn(IOCTL_SERIAL_SET_TIMEOUTS, timeouts).status;
}

size_t SweepRun::ReadBack(app::Port& port, const std::vector<uint8_t>& written, const char* what) {
  size_t got = 0;
  while (got < written.size()) {
    const ULONG asked = static_cast<ULONG>(written.size() - got);
    app::Pending read = port.ReadAsync(asked);
    CheckRead(read, asked, written, got, what);
    if (!read.Done() || read.Status() != STATUS_SUCCESS || read.Information() == 0) break;
    got += read.Information();
  }
  return got;
}

void SweepRun::RoundTrip(app::Port& port, size_t length, const char* what, bool staleFirst) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; i++) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  if (NTSTATUS status = BoundReads(port); status != STATUS_SUCCESS) {
    Problem(std::string(what) + ": SET_TIMEOUTS failed: " + Hex(status));
    return;
  }
  app::Result wrote = port.Write(bytes, kBound);
  if (wrote.status != STATUS_SUCCESS || wrote.information != length) {
    Problem(std::string(what) + ": the write gave " + Hex(wrote.status) + " with " +
            std::to_string(wrote.information) + " bytes");
    return;
  }
  if (!staleFirst) {
    const size_t got = ReadBack(port, bytes, what);
    if (got != length) {
      Problem(std::string(what) + ": " + std::to_string(got) + " of " + std::to_string(length) +
              " bytes came back");
    }
    return;
  }
  // Bytes the run's own traffic left in the device may come first; the written ones must end
  // what comes back.
  std::vector<uint8_t> back;
  for (;;) {
    app::Result read = port.Read(4096, kBound);
    if (read.status != STATUS_SUCCESS || read.data.empty()) break;
    back.insert(back.end(), read.data.begin(), read.data.end());
    if (back.size() >= length && std::equal(bytes.begin(), bytes.end(), back.end() - length))
      return;
  }
  Problem(std::string(what) + ": the bytes written did not come back (" +
          std::to_string(back.size()) + " bytes read)");
}

RunOutcome RunScenario(const Scenario& scenario, const testbed::BusMode& mode, const Site* target,
                       uint64_t ordinal) {
  const char* schedule = getenv("KORVA_SCHEDULE");
  testbed::ChildRun child = testbed::RunInChild(
      schedule != nullptr ? schedule : "", [&] { ChildBody(scenario, mode, target, ordinal); });
  RunOutcome outcome;
  outcome.output = child.output;
  // A sanitizer's report counts as a stop even when its options let the child go on.
  outcome.stopped = child.stopped || child.output.find("VERIFIER STOP") != std::string::npos ||
                    child.output.find("WARNING: ThreadSanitizer") != std::string::npos ||
                    child.output.find("ERROR: AddressSanitizer") != std::string::npos ||
                    child.output.find("runtime error:") != std::string::npos;
  std::istringstream lines(child.output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find(kTag);
    if (at == std::string::npos) continue;
    std::istringstream record(line.substr(at + strlen(kTag)));
    std::string word;
    record >> word;
    if (word == "site") {
      int kind = 0;
      std::string address;
      uint64_t calls = 0;
      record >> kind >> address >> calls;
      const void* site = reinterpret_cast<const void*>(strtoull(address.c_str(), nullptr, 16));
      outcome.sites.push_back({static_cast<kernel::FaultKind>(kind), site, calls, SiteName(site)});
    } else if (word == "problem") {
      std::string rest;
      std::getline(record, rest);
      outcome.problems.push_back(rest.empty() ? rest : rest.substr(1));
    } else if (word == "dataless") {
      outcome.dataless = true;
    } else if (word == "end") {
      uint64_t fired = 0;
      record >> fired;
      outcome.ended = true;
      outcome.fired = fired != 0;
    }
  }
  return outcome;
}

SweepRow SweepScenario(const Scenario& scenario, const testbed::BusMode& mode) {
  SweepRow row;
  row.scenario = scenario.name;
  row.mode = mode.name;
  RunOutcome listing = RunScenario(scenario, mode);
  ++row.runs;
  if (!listing.ok()) {
    ++row.failures;
    ADD_FAILURE() << scenario.name << " fails with no fault injected"
                  << (listing.ended ? "" : " (no end: a stop, crash or hang)") << ":\n"
                  << Excerpt(listing.output)
                  << (listing.problems.empty() && listing.ended ? "" : listing.output);
  }
  row.sites = listing.sites.size();
  // KORVA_SWEEP_SITE=<part of a site's name> replays the runs of those sites only, with the
  // children's whole output.
  const char* only = getenv("KORVA_SWEEP_SITE");
  for (const Site& site : listing.sites) {
    if (only != nullptr && site.name.find(only) == std::string::npos) continue;
    const uint64_t last = FullSweep() ? site.calls : 1;
    for (uint64_t ordinal = 1; ordinal <= last; ++ordinal) {
      RunOutcome outcome = RunScenario(scenario, mode, &site, ordinal);
      ++row.runs;
      if (only != nullptr) printf("%s", outcome.output.c_str());
      row.fired += outcome.fired;
      row.dataless += outcome.dataless;
      if (outcome.ok()) continue;
      ++row.failures;
      std::string problems;
      for (const std::string& problem : outcome.problems) problems += "    " + problem + "\n";
      ADD_FAILURE() << scenario.name << " under " << mode.name << ", " << KindName(site.kind)
                    << " call " << ordinal << " of " << site.calls << " at " << site.name
                    << " failed: "
                    << (outcome.stopped  ? "verifier stop"
                        : !outcome.ended ? "no end (crash or hang)"
                                         : "checks failed")
                    << "\n"
                    << problems << Excerpt(outcome.output)
                    << (outcome.ended && !outcome.stopped ? "" : outcome.output);
    }
  }
  return row;
}

RunOutcome RunNamedSite(const Scenario& scenario, const testbed::BusMode& mode, const char* site,
                        uint64_t ordinal) {
  RunOutcome listing = RunScenario(scenario, mode);
  for (const Site& found : listing.sites) {
    if (found.name.find(site) != std::string::npos && found.calls >= ordinal) {
      RunOutcome outcome = RunScenario(scenario, mode, &found, ordinal);
      if (!outcome.ok()) {
        ADD_FAILURE() << scenario.name << " under " << mode.name << ", call " << ordinal << " at "
                      << found.name << ":\n"
                      << Excerpt(outcome.output);
      }
      return outcome;
    }
  }
  ADD_FAILURE() << scenario.name << " reaches no call " << ordinal << " at a site named " << site;
  return listing;
}

void AddRow(const SweepRow& row) {
  std::lock_guard lock(g_rowsMutex);
  g_rows.push_back(row);
}

}  // namespace korva::reliability
