// The data path's figures, each a ratio to a limit or a baseline measured in the same run:
// throughput at full speed against 64 bytes per 1 ms frame per direction, the cost of a
// transfer at instant timing against two 64-byte copies and one event hand-off, pool blocks
// per transfer, bus-to-read latency against a bare event hand-off, and many modems at once.
//
//   build/bench/korva_figures                  # table (under a minute)
//   build/bench/korva_figures --json           # the same figures for tools
//   build/bench/korva_figures --quick          # short windows, 1 and 4 modems (a smoke run)
//   build/bench/korva_figures --no-callgrind   # without the instruction counts
//   build/bench/korva_figures --verbose        # and each step's wall time on stderr
//
// The instruction counts come from this program run again under valgrind's callgrind
// (--callgrind-child), which dumps one profile per measured loop; the parent reads the dumps.
// The model runs free (real threads, real time) whatever KORVA_SCHEDULE says.
#include <sys/resource.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/port.h"
#include "frame/port.h"
#include "kernel/iomgr.h"
#include "kernel/kernel.h"
#include "kernel/pnp.h"
#include "kernel/pool.h"
#include "modem/loopback.h"
#include "modem/scripted.h"
#include "usb/bus.h"
#include "usb/capture.h"

namespace korva::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The design limit at full speed: one 64-byte transfer pending per pipe, one per 1 ms frame.
constexpr double kFullSpeedLimit = 64000.0;  // bytes per second per direction
constexpr size_t kTransfer = 64;
constexpr ULONG kFirstDeviceNumber = 5;  // the bus numbers its devices from 5, in plug order
constexpr ULONG kMaxDevices = 256;
constexpr std::chrono::seconds kBound{30};  // for waits that should end promptly

double SecondsOf(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// OS threads of this process (each model thread is one).
long ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

void Delay(std::chrono::nanoseconds interval) {
  LARGE_INTEGER relative;
  relative.QuadPart = -static_cast<LONGLONG>(interval.count() / 100);
  KeDelayExecutionThread(KernelMode, FALSE, &relative);
}

// ---- What the bus carries, seen through its capture ---------------------------------------

// Bytes moved per device and direction, the time of the latest bulk-in completion with data,
// and (for one device) when each bulk-out transfer was submitted and completed.
class Traffic {
 public:
  struct OutEvent {
    bool complete;
    Clock::time_point at;
  };

  void Attach(usb::BusCapture& capture) {
    capture.AddSink([this](const usb::UrbEvent& event) { On(event); });
  }
  uint64_t In(ULONG device) const { return in_[device].load(std::memory_order_relaxed); }
  uint64_t Out(ULONG device) const { return out_[device].load(std::memory_order_relaxed); }
  Clock::time_point LastIn() const {
    return Clock::time_point(Clock::duration(lastIn_.load(std::memory_order_acquire)));
  }
  void RecordOut(ULONG device) {
    std::lock_guard<std::mutex> guard(mutex_);
    outEvents_.clear();
    outEvents_.reserve(1 << 16);
    recordOut_ = device;
  }
  std::vector<OutEvent> TakeOut() {
    std::lock_guard<std::mutex> guard(mutex_);
    recordOut_ = 0;
    return std::move(outEvents_);
  }

 private:
  void On(const usb::UrbEvent& event) {
    if (event.type != usb::TransferType::Bulk || event.device >= kMaxDevices) return;
    const Clock::time_point now = Clock::now();
    const bool complete = event.kind == usb::UrbEvent::Kind::Complete;
    if (complete && event.in) {
      in_[event.device].fetch_add(event.length, std::memory_order_relaxed);
      if (event.length != 0) {
        lastIn_.store(now.time_since_epoch().count(), std::memory_order_release);
      }
    } else if (complete) {
      out_[event.device].fetch_add(event.length, std::memory_order_relaxed);
    }
    if (!event.in) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (event.device == recordOut_) outEvents_.push_back({complete, now});
    }
  }

  std::atomic<uint64_t> in_[kMaxDevices] = {};
  std::atomic<uint64_t> out_[kMaxDevices] = {};
  std::atomic<Clock::rep> lastIn_{0};
  std::mutex mutex_;  // guards recordOut_ and outEvents_
  ULONG recordOut_ = 0;
  std::vector<OutEvent> outEvents_;
};

// ---- The stack: one kernel, one bus, N modems, the driver, N open ports --------------------

struct RigOptions {
  size_t ports = 1;
  bool loopback = false;
  usb::Timing timing = usb::Timing::FullSpeed;
  usb::Completion completion = usb::Completion::Thread;
};

class Rig {
 public:
  explicit Rig(const RigOptions& options) : options_(options) {
    kernel::KernelOptions k;
    k.debugToStderr = false;
    k.schedule = "free";  // real threads on real time, whatever KORVA_SCHEDULE says
    kernel_ = std::make_unique<kernel::Kernel>(k);
    capture_ = std::make_shared<usb::BusCapture>();
    traffic_.Attach(*capture_);
    usb::BusOptions bus;
    bus.timing = options.timing;
    bus.completion = options.completion;
    bus.capture = capture_;
    bus_ = std::make_unique<usb::UsbBus>(*kernel_, bus);
    for (size_t i = 0; i < options.ports; i++) {
      std::shared_ptr<modem::CdcAcmFunction> modem;
      if (options.loopback) {
        modem = std::make_shared<modem::LoopbackPlug>();
      } else {
        modem = std::make_shared<modem::ScriptedModem>();
      }
      usb::PortOptions port;
      port.portName = kernel::ToUtf16(Name(i));
      pdos_.push_back(bus_->Plug(modem, port));
      modems_.push_back(std::move(modem));
    }
    driver_ = kernel_->pnp().LoadDriver(u"korva", DriverEntry);
    if (driver_ == nullptr) Fail("the driver did not load");
    baseline_ = DriverPool();
    threadsBefore_ = ProcessThreads();
    for (size_t i = 0; i < options.ports; i++) {
      if (!NT_SUCCESS(kernel_->pnp().AddAndStart(pdos_[i], driver_))) Fail("a port did not start");
      apps_.push_back(app::Port::Open(Name(i)));
      if (!apps_.back().IsOpen()) Fail("a port did not open");
    }
    // Settled: the open's control requests answered, the pumps' first transfers out.
    for (auto& modem : modems_) modem->WaitControlLines(1, kBound);
    threadsAfter_ = ProcessThreads();
  }

  ~Rig() {
    for (auto& app : apps_) app.Close();
    auto& pnp = kernel_->pnp();
    for (PDEVICE_OBJECT pdo : pdos_) {
      // The CLOSE follows the CLEANUP on the I/O manager's thread; REMOVE waits for it.
      const auto deadline = Clock::now() + kBound;
      while (kernel_->io().OpenFilesOn(pdo) != 0 && Clock::now() < deadline) Delay(1ms);
      pnp.QueryRemoveAndRemove(pdo);
    }
    pnp.WaitIdle(kBound);
    bus_.reset();
    pnp.UnloadDriver(driver_);
    modems_.clear();
    kernel_.reset();
  }

  static std::string Name(size_t i) { return "COM" + std::to_string(5 + i); }
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "korva_figures: %s\n", what);
    std::exit(2);
  }

  kernel::Kernel& kernel() { return *kernel_; }
  app::Port& app(size_t i) { return apps_[i]; }
  modem::ScriptedModem& scripted(size_t i) {
    return static_cast<modem::ScriptedModem&>(*modems_[i]);
  }
  ULONG device(size_t i) const { return kFirstDeviceNumber + static_cast<ULONG>(i); }
  Traffic& traffic() { return traffic_; }
  usb::UsbBus& bus() { return *bus_; }
  PDEVICE_OBJECT pdo(size_t i) const { return pdos_[i]; }
  size_t ports() const { return options_.ports; }
  PORT_EXTENSION* extension(size_t i) const {
    return static_cast<PORT_EXTENSION*>(pdos_[i]->AttachedDevice->DeviceExtension);
  }

  // The driver's pool (its one tag) since the kernel started.
  kernel::PoolTagStats DriverPool() const { return kernel_->pool().Stats(KORVA_POOL_TAG); }
  kernel::PoolTagStats KernelPool() const { return kernel_->pool().Stats(kernel::kKernelTag); }
  // The driver's live pool bytes and the OS threads its ports added, per port.
  double PoolBytesPerPort() const {
    return static_cast<double>(DriverPool().liveBytes - baseline_.liveBytes) / options_.ports;
  }
  double ThreadsPerPort() const {
    return static_cast<double>(threadsAfter_ - threadsBefore_) / options_.ports;
  }

 private:
  RigOptions options_;
  std::unique_ptr<kernel::Kernel> kernel_;
  std::shared_ptr<usb::BusCapture> capture_;
  Traffic traffic_;
  std::unique_ptr<usb::UsbBus> bus_;
  std::vector<std::shared_ptr<modem::CdcAcmFunction>> modems_;
  std::vector<PDEVICE_OBJECT> pdos_;
  std::vector<app::Port> apps_;
  PDRIVER_OBJECT driver_ = nullptr;
  kernel::PoolTagStats baseline_;
  long threadsBefore_ = 0;
  long threadsAfter_ = 0;
};

std::vector<uint8_t> Pattern(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; i++) bytes[i] = static_cast<uint8_t>(i % 251);
  return bytes;
}

// Application threads of the model, one per port, each running `body(port)` until told to stop.
class Apps {
 public:
  Apps(Rig& rig, std::function<void(size_t, const std::atomic<bool>&)> body) {
    for (size_t i = 0; i < rig.ports(); i++) {
      threads_.push_back(rig.kernel().StartThread("application " + Rig::Name(i),
                                                  [this, i, body] { body(i, stop_); }));
    }
  }
  void Stop() {
    stop_ = true;
    for (auto& thread : threads_) thread->Join();
    threads_.clear();
  }
  ~Apps() {
    if (!threads_.empty()) Stop();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<kernel::PlatformThread>> threads_;
};

// ---- Figures --------------------------------------------------------------------------------

struct Figure {
  std::string section;
  std::string name;
  double value = 0;
  std::string unit;
  double baseline = 0;  // 0: no ratio
  std::string against;  // what the baseline is
  std::string note;
};

class Report {
 public:
  void Add(Figure figure) { figures_.push_back(std::move(figure)); }
  void Warn(std::string warning) { warnings_.push_back(std::move(warning)); }

  void PrintTable(std::FILE* out, double load) const {
    std::fprintf(out, "korva data path figures: %u cores, load average %.2f at start\n",
                 std::thread::hardware_concurrency(), load);
    std::string section;
    for (const auto& f : figures_) {
      if (f.section != section) {
        section = f.section;
        std::fprintf(out, "\n%s\n", section.c_str());
        std::fprintf(out, "  %-52s %12s %-6s %8s  %s\n", "figure", "value", "unit", "ratio",
                     "against");
      }
      char ratio[32] = "";
      if (f.baseline != 0) std::snprintf(ratio, sizeof(ratio), "%.3f", f.value / f.baseline);
      std::string against = f.against;
      if (f.baseline != 0) against += " = " + Number(f.baseline);
      if (f.baseline != 0 && !f.unit.empty()) against += " " + f.unit;
      char line[512];
      std::snprintf(line, sizeof(line), "  %-52s %12s %-6s %8s  %s", f.name.c_str(),
                    Number(f.value).c_str(), f.unit.c_str(), ratio, against.c_str());
      std::string text = line;
      text.erase(text.find_last_not_of(' ') + 1);
      std::fprintf(out, "%s\n", text.c_str());
      if (!f.note.empty()) std::fprintf(out, "      %s\n", f.note.c_str());
    }
    for (const auto& w : warnings_) std::fprintf(out, "\nWARNING: %s\n", w.c_str());
  }

  void PrintJson(std::FILE* out, double load) const {
    std::fprintf(out, "{\n  \"cores\": %u,\n  \"load_average\": %.2f,\n  \"figures\": [\n",
                 std::thread::hardware_concurrency(), load);
    for (size_t i = 0; i < figures_.size(); i++) {
      const auto& f = figures_[i];
      std::fprintf(out,
                   "    {\"section\": %s, \"name\": %s, \"value\": %.6g, \"unit\": %s, "
                   "\"baseline\": %.6g, \"against\": %s, \"ratio\": %.6g, \"note\": %s}%s\n",
                   Quote(f.section).c_str(), Quote(f.name).c_str(), f.value, Quote(f.unit).c_str(),
                   f.baseline, Quote(f.against).c_str(),
                   f.baseline != 0 ? f.value / f.baseline : 0.0, Quote(f.note).c_str(),
                   i + 1 < figures_.size() ? "," : "");
    }
    std::fprintf(out, "  ],\n  \"warnings\": [");
    for (size_t i = 0; i < warnings_.size(); i++) {
      std::fprintf(out, "%s%s", i != 0 ? ", " : "", Quote(warnings_[i]).c_str());
    }
    std::fprintf(out, "]\n}\n");
  }

 private:
  static std::string Number(double v) {
    char text[32];
    if (v != 0 && (std::abs(v) >= 1e7 || std::abs(v) < 0.01)) {
      std::snprintf(text, sizeof(text), "%.3g", v);
    } else if (std::abs(v) >= 1000 || v == static_cast<long long>(v)) {
      std::snprintf(text, sizeof(text), "%.0f", v);
    } else {
      std::snprintf(text, sizeof(text), "%.3f", v);
    }
    return text;
  }
  static std::string Quote(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  }
  std::vector<Figure> figures_;
  std::vector<std::string> warnings_;
};

struct Settings {
  double window = 3.0;  // seconds of each throughput measurement
  std::vector<size_t> scale = {1, 4, 16, 64};
  std::vector<ULONG> writeSizes = {5119, 1024, 256, 64};
  size_t transfers = 20000;  // instant-mode transfers per measurement
  size_t latencySamples = 2000;
  bool json = false;
  bool callgrind = true;
  bool verbose = false;  // each step's wall time on stderr
  std::string self;
};

// Reads on every port until stopped, counting what the application got; returns the per-port
// receive rate (bytes per second) over a window after a short warm-up. Each application keeps
// its modem supplied, so a read always finds bytes coming.
std::vector<double> StreamReceive(Rig& rig, double window) {
  const size_t ports = rig.ports();
  constexpr size_t kSupply = 64 * 1024;
  const std::vector<uint8_t> bytes = Pattern(kSupply);
  std::vector<std::atomic<uint64_t>> got(ports);
  Apps apps(rig, [&](size_t i, const std::atomic<bool>& stop) {
    while (!stop) {
      if (rig.scripted(i).PendingToHost() < kSupply) rig.scripted(i).PushReceived(bytes);
      app::Result r = rig.app(i).Read(4096, kBound);
      if (!r.ok()) Rig::Fail("a streaming read failed");
      got[i].fetch_add(r.information, std::memory_order_relaxed);
    }
  });
  Delay(std::chrono::milliseconds(200));
  std::vector<uint64_t> start(ports);
  for (size_t i = 0; i < ports; i++) start[i] = got[i].load();
  const Clock::time_point t0 = Clock::now();
  Delay(std::chrono::nanoseconds(static_cast<int64_t>(window * 1e9)));
  std::vector<double> rates(ports);
  const double elapsed = SecondsOf(Clock::now() - t0);
  for (size_t i = 0; i < ports; i++) rates[i] = (got[i].load() - start[i]) / elapsed;
  apps.Stop();
  return rates;
}

// Of the bus's latest records of the port's bulk pipe in one direction: how many transfers
// that moved data ended in the same 1 ms frame, on average over the frames that ended any, and
// the share of the frames those records span in which none ended.
struct FrameUse {
  double perFrame = 0;
  double idleShare = 0;
};

FrameUse FramesOf(Rig& rig, size_t port, bool in) {
  std::map<uint64_t, size_t> frames;
  for (const usb::TransferRecord& r : rig.bus().History(rig.pdo(port))) {
    if (r.kind == usb::TransferRecord::Kind::Bulk && r.in == in && r.moved != 0) frames[r.frame]++;
  }
  FrameUse use;
  if (frames.empty()) return use;
  size_t transfers = 0;
  for (const auto& [frame, n] : frames) transfers += n;
  use.perFrame = static_cast<double>(transfers) / frames.size();
  const double span = static_cast<double>(frames.rbegin()->first - frames.begin()->first + 1);
  use.idleShare = 1.0 - static_cast<double>(frames.size()) / span;
  return use;
}

// Where a transmit window's time went, from the bulk-out pipe's submissions and completions.
struct TransmitSplit {
  double rate = 0;          // bytes per second reaching the modem
  double drainedShare = 0;  // of the window, the ring stood drained (no bulk-out transfer out)
  double drainedMean = 0;   // seconds per drained spell
  size_t spells = 0;
};

TransmitSplit StreamTransmit(Rig& rig, ULONG size, double window) {
  const std::vector<uint8_t> bytes = Pattern(size);
  Apps apps(rig, [&](size_t i, const std::atomic<bool>& stop) {
    while (!stop) {
      if (!rig.app(i).Write(bytes, kBound).ok()) Rig::Fail("a streaming write failed");
    }
  });
  Delay(std::chrono::milliseconds(200));
  rig.traffic().RecordOut(rig.device(0));
  const uint64_t start = rig.traffic().Out(rig.device(0));
  const Clock::time_point t0 = Clock::now();
  Delay(std::chrono::nanoseconds(static_cast<int64_t>(window * 1e9)));
  const Clock::time_point t1 = Clock::now();
  const uint64_t end = rig.traffic().Out(rig.device(0));
  std::vector<Traffic::OutEvent> events = rig.traffic().TakeOut();
  apps.Stop();

  TransmitSplit split;
  split.rate = (end - start) / SecondsOf(t1 - t0);
  // A gap from one transfer's completion to the next submission longer than a frame is a
  // drained ring waiting for the next write to be moved in.
  double drained = 0;
  for (size_t k = 1; k < events.size(); k++) {
    if (events[k - 1].complete && !events[k].complete) {
      const double gap = SecondsOf(events[k].at - events[k - 1].at);
      if (gap > 0.0015) {
        drained += gap;
        split.spells++;
      }
    }
  }
  split.drainedShare = drained / SecondsOf(t1 - t0);
  split.drainedMean = split.spells != 0 ? drained / split.spells : 0;
  return split;
}

// Loopback: one application thread writes 5119-byte writes back to back, another reads what
// comes back; the rate of bytes read back.
double StreamLoopback(Rig& rig, double window) {
  const std::vector<uint8_t> bytes = Pattern(5119);
  std::atomic<uint64_t> got{0};
  std::atomic<bool> stop{false};
  auto writer = rig.kernel().StartThread("application writer", [&] {
    while (!stop) {
      if (!rig.app(0).Write(bytes, kBound).ok()) Rig::Fail("a loopback write failed");
    }
  });
  auto reader = rig.kernel().StartThread("application reader", [&] {
    while (!stop) {
      app::Result r = rig.app(0).Read(4096, kBound);
      if (!r.ok()) Rig::Fail("a loopback read failed");
      got += r.information;
    }
  });
  Delay(std::chrono::milliseconds(200));
  const uint64_t start = got.load();
  const Clock::time_point t0 = Clock::now();
  Delay(std::chrono::nanoseconds(static_cast<int64_t>(window * 1e9)));
  const double rate = (got.load() - start) / SecondsOf(Clock::now() - t0);
  stop = true;
  writer->Join();
  // A byte after the writer's last, so that the reader's pending read completes and it stops.
  if (!rig.app(0).Write(std::span<const uint8_t>(bytes.data(), 1), kBound).ok()) {
    Rig::Fail("the loopback's last write failed");
  }
  reader->Join();
  return rate;
}

// ---- Instant timing: the cost of a transfer ----------------------------------------------

struct Cost {
  double seconds = 0;
  double cpu = 0;
  size_t transfers = 0;
};

// Receives `transfers` 64-byte transfers (the modem has them all queued; the application reads
// 4096 at a time until it has every byte).
Cost ReceiveTransfers(Rig& rig, size_t transfers, const std::function<void()>& begin = {},
                      const std::function<void()>& end = {}) {
  const size_t total = transfers * kTransfer;
  rig.scripted(0).PushReceived(Pattern(total));
  size_t got = 0;
  if (begin) begin();
  const double cpu0 = CpuSeconds();
  const Clock::time_point t0 = Clock::now();
  while (got < total) {
    app::Result r = rig.app(0).Read(4096, kBound);
    if (!r.ok()) Rig::Fail("a read failed");
    got += r.information;
  }
  Cost cost{SecondsOf(Clock::now() - t0), CpuSeconds() - cpu0, transfers};
  if (end) end();
  return cost;
}

// Sends `writes` synchronous writes of `size` bytes and waits until the modem has every byte.
Cost TransmitTransfers(Rig& rig, size_t writes, size_t size = 5119,
                       const std::function<void()>& begin = {},
                       const std::function<void()>& end = {}) {
  const std::vector<uint8_t> bytes = Pattern(size);
  const uint64_t start = rig.traffic().Out(rig.device(0));
  const uint64_t total = static_cast<uint64_t>(writes) * bytes.size();
  if (begin) begin();
  const double cpu0 = CpuSeconds();
  const Clock::time_point t0 = Clock::now();
  for (size_t w = 0; w < writes; w++) {
    if (!rig.app(0).Write(bytes, kBound).ok()) Rig::Fail("a write failed");
  }
  const auto deadline = Clock::now() + kBound;
  while (rig.traffic().Out(rig.device(0)) - start < total && Clock::now() < deadline) Delay(100us);
  Cost cost{SecondsOf(Clock::now() - t0), CpuSeconds() - cpu0,
            static_cast<size_t>((total + kTransfer - 1) / kTransfer)};
  if (end) end();
  return cost;
}

// The least a design of this shape pays per transfer: the producer copies 64 bytes and sets a
// kernel-model event, the consumer wakes, copies them out. Two threads take turns, each turn
// one such transfer; `transfers` of them.
Cost BaselineTransfers(kernel::Kernel& k, size_t transfers, const std::function<void()>& begin = {},
                       const std::function<void()>& end = {}) {
  KEVENT toB, toA;
  KeInitializeEvent(&toB, SynchronizationEvent, FALSE);
  KeInitializeEvent(&toA, SynchronizationEvent, FALSE);
  uint8_t source[kTransfer], slot[kTransfer], sink[kTransfer];
  std::memset(source, 0x5A, sizeof(source));
  const size_t rounds = transfers / 2;
  auto partner = k.StartThread("baseline partner", [&] {
    for (size_t r = 0; r < rounds; r++) {
      KeWaitForSingleObject(&toB, Executive, KernelMode, FALSE, nullptr);
      std::memcpy(sink, slot, kTransfer);
      std::memcpy(slot, sink, kTransfer);
      KeSetEvent(&toA, IO_NO_INCREMENT, FALSE);
    }
  });
  if (begin) begin();
  const double cpu0 = CpuSeconds();
  const Clock::time_point t0 = Clock::now();
  for (size_t r = 0; r < rounds; r++) {
    std::memcpy(slot, source, kTransfer);
    KeSetEvent(&toB, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&toA, Executive, KernelMode, FALSE, nullptr);
    std::memcpy(source, slot, kTransfer);
  }
  Cost cost{SecondsOf(Clock::now() - t0), CpuSeconds() - cpu0, rounds * 2};
  if (end) end();
  partner->Join();
  return cost;
}

// ---- Latency ------------------------------------------------------------------------------

double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t index = static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[index];
}

// From the bus completing a bulk-in transfer (its capture record) to the application's pending
// read having completed, one byte at a time.
std::vector<double> ReadLatency(Rig& rig, size_t samples) {
  std::vector<double> out;
  out.reserve(samples);
  const uint8_t byte = 0x41;
  for (size_t s = 0; s < samples; s++) {
    app::Pending read = rig.app(0).ReadAsync(64);
    rig.scripted(0).PushReceived(std::span<const uint8_t>(&byte, 1));
    if (!read.Wait(kBound) || read.Information() != 1) Rig::Fail("a latency read failed");
    const Clock::time_point done = Clock::now();
    out.push_back(SecondsOf(done - rig.traffic().LastIn()));
  }
  return out;
}

// A bare event hand-off between two kernel-model threads: set on one, the waiter's wake-up on
// the other.
std::vector<double> HandOffLatency(kernel::Kernel& k, size_t samples) {
  KEVENT go, back;
  KeInitializeEvent(&go, SynchronizationEvent, FALSE);
  KeInitializeEvent(&back, SynchronizationEvent, FALSE);
  std::vector<double> out(samples);
  Clock::time_point setAt;
  auto waiter = k.StartThread("hand-off waiter", [&] {
    for (size_t s = 0; s < samples; s++) {
      KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
      out[s] = SecondsOf(Clock::now() - setAt);
      KeSetEvent(&back, IO_NO_INCREMENT, FALSE);
    }
  });
  for (size_t s = 0; s < samples; s++) {
    setAt = Clock::now();
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&back, Executive, KernelMode, FALSE, nullptr);
  }
  waiter->Join();
  return out;
}

// ---- Callgrind ----------------------------------------------------------------------------

// The child under callgrind: each measured loop between a zeroing and a dump of the counters.
// Instrumentation is on only around the loops (--instr-atstart=no).
constexpr size_t kCallgrindTransfers = 10000;
constexpr size_t kCallgrindWrites = 50;

void CallgrindChild() {
  auto around = [](const char* name) {
    return std::make_pair(
        [] {
          CALLGRIND_START_INSTRUMENTATION;
          CALLGRIND_ZERO_STATS;
        },
        [name] {
          CALLGRIND_DUMP_STATS_AT(name);
          CALLGRIND_STOP_INSTRUMENTATION;
        });
  };
  RigOptions options;
  options.timing = usb::Timing::Instant;
  {
    Rig rig(options);
    ReceiveTransfers(rig, 200);  // warm: the pumps and threads have run once
    auto [b, e] = around("baseline");
    BaselineTransfers(rig.kernel(), kCallgrindTransfers, b, e);
    auto [rb, re] = around("receive");
    ReceiveTransfers(rig, kCallgrindTransfers, rb, re);
    TransmitTransfers(rig, 2);
    auto [tb, te] = around("transmit");
    TransmitTransfers(rig, kCallgrindWrites, 5119, tb, te);
  }
}

// What one callgrind dump counted: every instruction, and those of the driver's own code (the
// self cost of functions in its source files, as callgrind_annotate lists them).
struct Instructions {
  double total = 0;
  double driver = 0;
};

Instructions ReadDump(const std::string& path) {
  // The callgrind format: "fl=", "fi=" and "fe=" name the file the following cost lines belong
  // to (inlined code counts with its own file); "(n) name" defines a compressed name, "(n)"
  // reuses it; "calls=" announces that the next cost line is a call's inclusive cost, which is
  // no cost of the current function; a cost line is "<position> <count>".
  Instructions counted;
  std::ifstream file(path);
  std::map<std::string, std::string> names;  // "(n)" -> file name
  const std::string driverSource = KORVA_DRIVER_SOURCE_DIR;
  auto fileName = [&](const std::string& reference) {
    if (reference.empty() || reference[0] != '(') return reference;
    const size_t close = reference.find(')');
    const std::string id = reference.substr(0, close + 1);
    if (close + 1 < reference.size()) names[id] = reference.substr(close + 2);
    return names[id];
  };
  bool inDriver = false;
  bool skipNext = false;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    if (line.rfind("totals:", 0) == 0) {
      counted.total = std::strtod(line.c_str() + 7, nullptr);
    } else if (line.rfind("fl=", 0) == 0 || line.rfind("fi=", 0) == 0 ||
               line.rfind("fe=", 0) == 0) {
      inDriver = fileName(line.substr(3)).rfind(driverSource, 0) == 0;
    } else if (line.rfind("cfi=", 0) == 0 || line.rfind("cfl=", 0) == 0) {
      fileName(line.substr(4));  // may define a name used later
    } else if (line.rfind("calls=", 0) == 0) {
      skipNext = true;
    } else if (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '+' ||
               line[0] == '-' || line[0] == '*') {
      if (skipNext) {
        skipNext = false;
        continue;
      }
      const size_t space = line.find(' ');
      if (space != std::string::npos && inDriver) {
        counted.driver += std::strtod(line.c_str() + space + 1, nullptr);
      }
    }
  }
  return counted;
}

// Runs the child under callgrind and reads its dumps, by dump name.
bool Callgrind(const Settings& settings, Instructions* baseline, Instructions* receive,
               Instructions* transmit) {
  char dir[] = "/tmp/korva-callgrind-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  const std::string out = std::string(dir) + "/callgrind.out";
  const std::string command =
      "valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=" + out + " '" +
      settings.self + "' --callgrind-child >" + dir + "/log 2>&1";
  bool ok = std::system(command.c_str()) == 0;
  for (int n = 1; n <= 8 && ok; n++) {
    const std::string dump = out + "." + std::to_string(n);
    std::ifstream file(dump);
    if (!file) break;
    std::string line;
    std::string trigger;
    while (std::getline(file, line)) {
      if (line.rfind("desc: Trigger:", 0) == 0) {
        trigger = line;
        break;
      }
    }
    if (trigger.find("baseline") != std::string::npos) *baseline = ReadDump(dump);
    if (trigger.find("receive") != std::string::npos) *receive = ReadDump(dump);
    if (trigger.find("transmit") != std::string::npos) *transmit = ReadDump(dump);
  }
  ok = ok && baseline->total > 0 && receive->total > 0 && transmit->total > 0;
  if (!ok)
    std::fprintf(stderr, "korva_figures: the callgrind run failed; its files are in %s\n", dir);
  if (ok) std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  return ok;
}

// ---- The run ------------------------------------------------------------------------------

void FullSpeed(const Settings& s, Report& report) {
  const std::string section = "Full speed (64 B per 1 ms frame per direction)";
  const double limit = kFullSpeedLimit;
  const std::string against = "design limit";
  {
    RigOptions options;
    Rig rig(options);
    const double rate = StreamReceive(rig, s.window)[0];
    const FrameUse use = FramesOf(rig, 0, true);
    const double perFrame = use.perFrame;
    report.Add({section, "receive, read kept pending", rate, "B/s", limit, against, ""});
    report.Add({section, "  bulk-in transfers ended per frame", perFrame, "", 1,
                "one per frame: a transfer resubmitted at its completion",
                "mean over the frames of the bus's last 4096 records that ended any"});
    report.Add({section, "  frames that ended no bulk-in transfer", use.idleShare * 100, "%", 0, "",
                "of the frames those records span: the rest of the limit"});
    if (perFrame > 1.05) {
      char warning[400];
      std::snprintf(warning, sizeof(warning),
                    "the bus model ended %.1f transfers of one bulk pipe per 1 ms frame with one "
                    "transfer pending at a time: it hands a transfer back within the frame that "
                    "moved it, so the resubmitted one moves in that frame too. A full-speed host "
                    "controller hands transfers back at the end of the frame; the full-speed "
                    "figures above exceed what a real bus carries and are not the driver's.",
                    perFrame);
      report.Warn(warning);
    }
  }
  {
    RigOptions options;
    options.completion = usb::Completion::Synchronous;
    Rig rig(options);
    const double rate = StreamReceive(rig, s.window)[0];
    report.Add(
        {section, "receive, bus completing inside IofCallDriver", rate, "B/s", limit, against, ""});
    report.Add({section, "  bulk-in transfers ended per frame", FramesOf(rig, 0, true).perFrame, "",
                1, "one per frame", ""});
  }
  for (ULONG size : s.writeSizes) {
    RigOptions options;
    Rig rig(options);
    const TransmitSplit split = StreamTransmit(rig, size, s.window);
    const double perFrame = FramesOf(rig, 0, false).perFrame;
    const std::string name = "transmit, synchronous " + std::to_string(size) + "-byte writes";
    report.Add({section, name, split.rate, "B/s", limit, against, ""});
    char note[200];
    std::snprintf(note, sizeof(note),
                  "%zu times longer than a frame, %.2f ms each on average: the write thread's "
                  "10 ms tick moving the next write in",
                  split.spells, split.drainedMean * 1e3);
    report.Add({section, "  of which the ring stood drained (tick)", split.drainedShare * 100, "%",
                0, "", note});
    report.Add(
        {section, "  bulk-out transfers ended per frame", perFrame, "", 1, "one per frame", ""});
  }
  {
    RigOptions options;
    options.loopback = true;
    Rig rig(options);
    const double rate = StreamLoopback(rig, s.window);
    report.Add({section, "loopback round trip, 5119-byte writes", rate, "B/s", limit, against,
                "bytes read back through the loopback plug"});
  }
}

void Instant(const Settings& s, Report& report) {
  const std::string section = "Instant timing: cost per 64-byte transfer";
  RigOptions options;
  options.timing = usb::Timing::Instant;
  Rig rig(options);
  ReceiveTransfers(rig, 200);  // warm-up
  const Cost base = BaselineTransfers(rig.kernel(), s.transfers);
  const double baseCpu = base.cpu / base.transfers;
  const std::string against = "baseline: 2 x memcpy(64) + 1 event hand-off";

  const kernel::PoolTagStats pool0 = rig.DriverPool();
  const kernel::PoolTagStats sys0 = rig.KernelPool();
  const Cost rx = ReceiveTransfers(rig, s.transfers);
  const kernel::PoolTagStats pool1 = rig.DriverPool();
  const kernel::PoolTagStats sys1 = rig.KernelPool();
  report.Add({section, "receive", rx.transfers * kTransfer / rx.seconds, "B/s",
              base.transfers * kTransfer / base.seconds, "baseline bytes/s", ""});
  report.Add({section, "receive CPU per transfer", rx.cpu / rx.transfers * 1e6, "us", baseCpu * 1e6,
              against, "all threads' CPU time (getrusage) over the run"});

  TransmitTransfers(rig, 2);  // warm-up
  const size_t writes = std::max<size_t>(10, s.transfers / 80 / 4);
  const kernel::PoolTagStats pool2 = rig.DriverPool();
  const Cost tx = TransmitTransfers(rig, writes);
  const kernel::PoolTagStats pool3 = rig.DriverPool();
  report.Add({section, "transmit, synchronous 5119-byte writes",
              tx.transfers * kTransfer / tx.seconds, "B/s",
              base.transfers * kTransfer / base.seconds, "baseline bytes/s",
              "one write per 10 ms tick once the ring drains: the tick, not the bus, sets this"});
  report.Add({section, "transmit CPU per transfer", tx.cpu / tx.transfers * 1e6, "us",
              baseCpu * 1e6, against, ""});

  const kernel::PoolTagStats pool4 = rig.DriverPool();
  const Cost small = TransmitTransfers(rig, 50, kTransfer);
  const kernel::PoolTagStats pool5 = rig.DriverPool();

  const std::string pools = "Pool allocations";
  report.Add({pools, "driver blocks per receive transfer",
              static_cast<double>(pool1.allocations - pool0.allocations) / rx.transfers, "", 0, "",
              std::to_string(rx.transfers) + " transfers, " +
                  std::to_string(pool1.allocations - pool0.allocations) + " blocks"});
  report.Add({pools, "driver blocks per transmit transfer",
              static_cast<double>(pool3.allocations - pool2.allocations) / tx.transfers, "", 0, "",
              std::to_string(tx.transfers) + " transfers, " +
                  std::to_string(pool3.allocations - pool2.allocations) + " blocks"});
  report.Add({pools, "driver blocks per transmit transfer, 64-byte writes",
              static_cast<double>(pool5.allocations - pool4.allocations) / small.transfers, "", 0,
              "",
              std::to_string(small.transfers) + " transfers, " +
                  std::to_string(pool5.allocations - pool4.allocations) + " blocks"});
  report.Add({pools, "kernel blocks per receive transfer",
              static_cast<double>(sys1.allocations - sys0.allocations) / rx.transfers, "", 0, "",
              "the I/O manager's, for the application's read requests (4096 bytes each)"});

  const std::string latency = "Latency: bus completes bulk-in -> application's read completes";
  const std::vector<double> hand = HandOffLatency(rig.kernel(), s.latencySamples);
  const std::vector<double> read = ReadLatency(rig, s.latencySamples);
  const std::string bare = "bare event hand-off between two model threads";
  report.Add({latency, "p50", Percentile(read, 0.50) * 1e6, "us", Percentile(hand, 0.50) * 1e6,
              bare + " p50", ""});
  report.Add({latency, "p99", Percentile(read, 0.99) * 1e6, "us", Percentile(hand, 0.99) * 1e6,
              bare + " p99",
              std::to_string(s.latencySamples) + " samples each, completion thread mode"});

  if (s.callgrind) {
    // Each run's counts differ a little with where valgrind switches threads (whether a wait
    // finds its event set already): the median of three runs, with the range beside it.
    constexpr int kRuns = 3;
    std::vector<double> base, rx, rxDriver, tx, txDriver;
    for (int run = 0; run < kRuns; run++) {
      Instructions b, r, t;
      if (!Callgrind(s, &b, &r, &t)) break;
      base.push_back(b.total / kCallgrindTransfers);
      rx.push_back(r.total / kCallgrindTransfers);
      rxDriver.push_back(r.driver / kCallgrindTransfers);
      const double txTransfers = std::ceil(kCallgrindWrites * 5119.0 / kTransfer);
      tx.push_back(t.total / txTransfers);
      txDriver.push_back(t.driver / txTransfers);
    }
    const std::string cg = "Instructions per 64-byte transfer (callgrind, all threads)";
    if (base.size() == kRuns) {
      auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      auto range = [](const std::vector<double>& v) {
        char text[80];
        std::snprintf(text, sizeof(text), "runs %.0f to %.0f",
                      *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
        return std::string(text);
      };
      const double perBase = median(base);
      const std::string against = "baseline: 2 x memcpy(64) + 1 event hand-off";
      report.Add({cg, "baseline", perBase, "instr", 0, "",
                  std::to_string(kCallgrindTransfers) + " hand-offs; median of " +
                      std::to_string(kRuns) + " runs, " + range(base)});
      report.Add(
          {cg, "receive", median(rx), "instr", perBase, against,
           std::to_string(kCallgrindTransfers) + " transfers, reads of 4096 bytes; " + range(rx)});
      report.Add({cg, "  of which in the driver's own code", median(rxDriver), "instr", perBase,
                  against,
                  "the rest: kernel model with its verifier, bus, modem; " + range(rxDriver)});
      report.Add(
          {cg, "transmit", median(tx), "instr", perBase, against,
           std::to_string(kCallgrindWrites) + " synchronous writes of 5119 bytes; " + range(tx)});
      report.Add({cg, "  of which in the driver's own code", median(txDriver), "instr", perBase,
                  against, range(txDriver)});
    } else {
      report.Add({cg, "not measured", 0, "", 0, "", "valgrind missing or its run failed"});
    }
  }
}

void Scale(const Settings& s, Report& report) {
  for (size_t n : s.scale) {
    const std::string section =
        "Scale: " + std::to_string(n) + " modem" + (n == 1 ? "" : "s") + ", full speed receive";
    RigOptions options;
    options.ports = n;
    Rig rig(options);
    const std::vector<double> rates = StreamReceive(rig, s.window);
    double sum = 0;
    for (double r : rates) sum += r;
    const double low = *std::min_element(rates.begin(), rates.end());
    const double high = *std::max_element(rates.begin(), rates.end());
    // The frame carries 19 bulk packets, shared round robin: fewer than 20 pipes each get one.
    const double busLimit = std::min<double>(static_cast<double>(n), 19.0) * kFullSpeedLimit;
    report.Add({section, "aggregate", sum, "B/s", busLimit,
                n <= 19 ? "n x design limit" : "frame budget (19 x 64 B per frame)", ""});
    report.Add({section, "per port (mean)", sum / n, "B/s", busLimit / n, "fair share", ""});
    report.Add({section, "starvation: slowest / fastest port", low / high, "", 0, "",
                "min " + std::to_string(static_cast<long>(low)) + ", max " +
                    std::to_string(static_cast<long>(high)) + " B/s"});
    report.Add({section, "memory per port: device record + driver pool",
                static_cast<double>(sizeof(PORT_EXTENSION)) + rig.PoolBytesPerPort(), "bytes", 0,
                "",
                "record (PORT_EXTENSION, rings inside) " + std::to_string(sizeof(PORT_EXTENSION)) +
                    " + live blocks of the driver's tag while open " +
                    std::to_string(static_cast<long>(rig.PoolBytesPerPort()))});
    report.Add({section, "system threads per port", rig.ThreadsPerPort(), "", 0, "",
                "threads added by starting and opening the ports (read and write threads; "
                "on 32-bit XP each has a 12 KB kernel stack)"});
  }
}

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

int Main(int argc, char** argv) {
  Settings s;
  s.self = "/proc/self/exe";
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length > 0) s.self.assign(path, static_cast<size_t>(length));
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--callgrind-child") {
      CallgrindChild();
      return 0;
    } else if (arg == "--json") {
      s.json = true;
    } else if (arg == "--verbose") {
      s.verbose = true;
    } else if (arg == "--no-callgrind") {
      s.callgrind = false;
    } else if (arg == "--quick") {
      s.window = 0.2;
      s.scale = {1, 4};
      s.writeSizes = {5119, 64};
      s.transfers = 1000;
      s.latencySamples = 200;
      s.callgrind = false;
    } else {
      std::fprintf(stderr,
                   "usage: korva_figures [--json] [--quick] [--no-callgrind]\n"
                   "Measures the data path against its limits and prints the figures.\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  const double load = LoadAverage();
  Report report;
  const Clock::time_point begin = Clock::now();
  auto step = [&](const char* name, void (*run)(const Settings&, Report&)) {
    const Clock::time_point t0 = Clock::now();
    run(s, report);
    if (s.verbose) {
      std::fprintf(stderr, "korva_figures: %s took %.1f s\n", name, SecondsOf(Clock::now() - t0));
    }
  };
  step("full speed", FullSpeed);
  step("instant", Instant);
  step("scale", Scale);
  if (s.verbose) {
    std::fprintf(stderr, "korva_figures: %.1f s in all\n", SecondsOf(Clock::now() - begin));
  }
  if (s.json) {
    report.PrintJson(stdout, load);
  } else {
    report.PrintTable(stdout, load);
    std::fprintf(stdout, "\nload average %.2f at the end\n", LoadAverage());
  }
  return 0;
}

}  // namespace
}  // namespace korva::bench

int main(int argc, char** argv) {
  return korva::bench::Main(argc, argv);
}
