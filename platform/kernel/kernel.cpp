// The kernel instance: builds its subsystems in member order, publishes itself as the current
// kernel, and shuts down in the order that lets no thread outlive what it uses.
#include "kernel/kernel.h"

#include <atomic>

#include "kernel/debug.h"
#include "kernel/dispatcher.h"
#include "kernel/faults.h"
#include "kernel/handles.h"
#include "kernel/iocore.h"
#include "kernel/iomgr.h"
#include "kernel/names.h"
#include "kernel/pnp.h"
#include "kernel/pool.h"
#include "kernel/registry.h"
#include "kernel/thread.h"
#include "kernel/verifier.h"
#include "kernel/workitem.h"

// The power manager's class is declared by its own header; only its destructor is needed.
#include "kernel/power.h"

namespace korva::kernel {

namespace {
// The one current-kernel pointer the free kernel routines reach the model through.
std::atomic<Kernel*> g_current{nullptr};

// A bound on how long shutdown waits for threads that should already be ending.

class PlatformThreadImpl final : public PlatformThread {
 public:
  explicit PlatformThreadImpl(std::shared_ptr<ModelThread> thread) : thread_(std::move(thread)) {}
  ~PlatformThreadImpl() override {
    if (!joined_) Join();
  }
  void Join() override {
    joined_ = true;
    thread_->WaitExited(std::nullopt);
    thread_->JoinOs();
  }

 private:
  std::shared_ptr<ModelThread> thread_;
  bool joined_ = false;
};
}  // namespace

Kernel::Kernel(KernelOptions options) : options_(options) {
  Kernel* expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, this)) {
    VerifierStop(rule::kKernelExists, "a kernel already exists; one kernel per test or program");
  }
  dispatcher_ = MakeDispatcher(*this);
  // Deterministic: the building thread is the first model thread and holds the turn, so the
  // threads the subsystems start arrive in a fixed order.
  if (dispatcher_->scheduler() != nullptr) CurrentThread();
  verifier_ = MakeVerifier(*this);
  faults_ = MakeFaultInjector(*this);
  pool_ = MakePool(*this);
  handles_ = MakeHandles(*this);
  debug_ = MakeDebugLog(*this);
  objects_ = MakeObjectManager(*this);
  registry_ = MakeRegistry(*this);
  io_ = MakeIoManager(*this);
  power_ = MakePowerManager(*this);
  pnp_ = MakePnpManager(*this);
  work_ = MakeWorkQueues(*this);
}

Kernel::~Kernel() {
  // Plug and Play first (its thread may still send requests that queue work), then the work
  // queues are drained; by then nothing of a driver may be left.
  // The CLOSEs still to come (requests completed during the teardown) no longer tell the Plug
  // and Play manager, which goes first.
  DetachIoFromPnp(*io_, options_.shutdownBound);
  pnp_.reset();
  work_->WaitIdle(options_.shutdownBound);
  verifier_->CheckDriverLeaks(nullptr);
  work_.reset();
  power_.reset();
  io_.reset();
  registry_.reset();
  objects_.reset();
  auto running = dispatcher_->threads().WaitAllExited(options_.shutdownBound);
  // Whatever the verifier's setting: what follows would pull the kernel from under them.
  if (!running.empty()) {
    std::string names;
    for (auto& name : running) names += (names.empty() ? "" : ", ") + name;
    VerifierStop(rule::kThreadRunningAtShutdown, "~Kernel: %zu thread(s) still running: %s",
                 running.size(), names.c_str());
  }
  debug_.reset();
  handles_.reset();
  dispatcher_->Shutdown();
  pool_.reset();
  faults_.reset();
  verifier_.reset();
  dispatcher_.reset();
  g_current.store(nullptr);
}

Kernel& Kernel::Current() {
  Kernel* kernel = g_current.load(std::memory_order_acquire);
  if (kernel == nullptr)
    VerifierStop(rule::kNoKernel, "a kernel routine was called with no kernel");
  return *kernel;
}

bool Kernel::Exists() {
  return g_current.load(std::memory_order_acquire) != nullptr;
}

std::unique_ptr<PlatformThread> Kernel::StartThread(std::string name, std::function<void()> body) {
  return std::make_unique<PlatformThreadImpl>(
      dispatcher_->threads().Start(std::move(name), ThreadKind::Platform, std::move(body)));
}

KIRQL CurrentIrql() {
  ThreadRecord* thread = CurrentThreadIfAny();
  return thread ? thread->irql : static_cast<KIRQL>(PASSIVE_LEVEL);
}

size_t SpinLocksHeld() {
  ThreadRecord* thread = CurrentThreadIfAny();
  return thread ? thread->locks.size() : 0;
}

}  // namespace korva::kernel
