// The kernel model: one instance per test or per program run. Its owner creates it, loads
// drivers into it and destroys it; while it exists it is the current kernel, which the free
// kernel routines of ntapi.h reach through Kernel::Current(). Subsystems are reached through
// accessors; each lives in its own file of platform/kernel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/ntapi.h"

namespace korva::kernel {

class Dispatcher;
class Verifier;
class Pool;
class FaultInjector;
class Handles;
class DebugLog;
class WorkQueues;
class ObjectManager;
class Registry;
class IoManager;
class PnpManager;
class PowerManager;

// A thread of the platform itself (bus completion context, frame clock, Plug and Play
// thread, application threads). It is a real OS thread registered with the dispatcher, so it
// blocks only through it; it is not a system thread of the driver and owns no handle.
class PlatformThread {
 public:
  virtual ~PlatformThread() = default;
  // Waits (through the dispatcher) until the thread's body has returned. Call once.
  virtual void Join() = 0;
};

struct KernelOptions {
  // Driver Verifier-like checks; on in every test.
  bool verifier = true;
  // The pool tag of the driver under test: its allocations must all be freed by the time
  // its last device object is deleted.
  ULONG driverTag = 0x206B6444;  // "Ddk "
  // Debug output also goes to stderr.
  bool debugToStderr = true;
  // How model threads are scheduled: "free" (real threads running freely), or a deterministic
  // schedule string such as "pct:seed=1234:depth=3" or "random:seed=99" (scheduler.h). Empty:
  // the process default (SetDefaultSchedule, else the KORVA_SCHEDULE environment variable,
  // else free).
  std::string schedule = {};
  // How long a contended spin lock may spin before SPINLOCK_TIMEOUT, and how long the kernel's
  // destruction waits for model threads before THREAD_RUNNING_AT_SHUTDOWN.
  std::chrono::nanoseconds spinLockBound = std::chrono::seconds(30);
  std::chrono::nanoseconds shutdownBound = std::chrono::seconds(10);
  // How long IoManager::Close waits for the CLOSE that follows CLEANUP (it waits for every
  // request of the file to complete) before REQUESTS_HELD_AFTER_CLEANUP, and how long the
  // test bed's removal waits before its stop.
  std::chrono::nanoseconds closeBound = std::chrono::seconds(30);
  // How long a driver's wait without a time-out may last outside a system thread (a stop, a
  // removal, a request sent and waited for) before WAIT_NOT_FINISHED names the system threads
  // still running; and how long a set-power or query-power request may be held behind the one
  // active at its device before POWER_IRP_HELD_AT_GATE.
  std::chrono::nanoseconds waitBound = std::chrono::seconds(10);
  std::chrono::nanoseconds powerGateBound = std::chrono::seconds(10);
};

class Kernel {
 public:
  explicit Kernel(KernelOptions options = {});
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // The current kernel; a verifier stop when there is none.
  static Kernel& Current();
  static bool Exists();

  const KernelOptions& options() const { return options_; }

  Dispatcher& dispatcher() { return *dispatcher_; }
  Verifier& verifier() { return *verifier_; }
  Pool& pool() { return *pool_; }
  FaultInjector& faults() { return *faults_; }
  Handles& handles() { return *handles_; }
  DebugLog& debug() { return *debug_; }
  WorkQueues& work() { return *work_; }
  ObjectManager& objects() { return *objects_; }
  Registry& registry() { return *registry_; }
  IoManager& io() { return *io_; }
  PnpManager& pnp() { return *pnp_; }
  PowerManager& power() { return *power_; }

  // Starts a platform thread running body. name shows in verifier and deadlock reports.
  std::unique_ptr<PlatformThread> StartThread(std::string name, std::function<void()> body);

 private:
  KernelOptions options_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<Verifier> verifier_;
  std::unique_ptr<FaultInjector> faults_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Handles> handles_;
  std::unique_ptr<DebugLog> debug_;
  std::unique_ptr<ObjectManager> objects_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<IoManager> io_;
  std::unique_ptr<PowerManager> power_;
  std::unique_ptr<PnpManager> pnp_;
  std::unique_ptr<WorkQueues> work_;
};

// Each subsystem's file provides its factory; the Kernel constructor calls them in the order
// of its members and the destructor shuts them down in reverse (Plug and Play and work queues
// first, so that no platform thread outlives what it uses).
std::unique_ptr<Dispatcher> MakeDispatcher(Kernel& kernel);
std::unique_ptr<Verifier> MakeVerifier(Kernel& kernel);
std::unique_ptr<FaultInjector> MakeFaultInjector(Kernel& kernel);
std::unique_ptr<Pool> MakePool(Kernel& kernel);
std::unique_ptr<Handles> MakeHandles(Kernel& kernel);
std::unique_ptr<DebugLog> MakeDebugLog(Kernel& kernel);
std::unique_ptr<ObjectManager> MakeObjectManager(Kernel& kernel);
std::unique_ptr<Registry> MakeRegistry(Kernel& kernel);
std::unique_ptr<IoManager> MakeIoManager(Kernel& kernel);
std::unique_ptr<PowerManager> MakePowerManager(Kernel& kernel);
std::unique_ptr<PnpManager> MakePnpManager(Kernel& kernel);
std::unique_ptr<WorkQueues> MakeWorkQueues(Kernel& kernel);

// ---- Small services every part of the platform uses ------------------------------------------

// The calling thread's IRQL and the number of spin locks it holds (the cancel spin lock
// included).
KIRQL CurrentIrql();
size_t SpinLocksHeld();

// Stops the run with a readable verifier message naming the rule, then aborts. Called for
// every misuse the verifier detects. Message format:
//   "*** VERIFIER STOP: <rule>: <details>"
[[noreturn]] void VerifierStop(const char* rule, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Blocks of the kernel's own (IRPs, device objects, work items, strings the kernel hands
// out): tracked like any pool block, never failed by fault injection aimed at the driver.
void* SystemAllocate(POOL_TYPE type, size_t size, ULONG tag);
void SystemFree(void* block);

// Converts between UTF-16 and UTF-8 for names and messages.
std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);

}  // namespace korva::kernel
