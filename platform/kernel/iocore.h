// Internal to the kernel model's I/O side (device.cpp, irp.cpp, cancel.cpp, names.cpp,
// registry.cpp, power.cpp, pnp.cpp, iomgr.cpp): the tables it keeps beside the published
// structures (device objects, IRPs, dispatch frames), the owners that IRPs complete to, and the
// serial job thread that the Plug and Play and power managers send their requests from.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/dispatcher.h"
#include "kernel/kernel.h"
#include "kernel/pnp.h"

namespace korva::kernel {

// Rule names of the I/O side's verifier stops.
namespace rule {
inline constexpr char kIrpDoubleComplete[] = "IRP_DOUBLE_COMPLETE";
inline constexpr char kIrpCompleteWithCancelRoutine[] = "IRP_COMPLETE_WITH_CANCEL_ROUTINE";
inline constexpr char kIrpCompletePendingStatus[] = "IRP_COMPLETE_PENDING_STATUS";
inline constexpr char kIrpCompleteWithSpinLockHeld[] = "IRP_COMPLETE_WITH_SPINLOCK_HELD";
inline constexpr char kIrpPendingNotMarked[] = "IRP_PENDING_NOT_MARKED";
inline constexpr char kIrpInformationTooLarge[] = "IRP_INFORMATION_TOO_LARGE";
inline constexpr char kIrpFreedInLowerDriver[] = "IRP_FREED_IN_LOWER_DRIVER";
inline constexpr char kIrpsLeftOnDelete[] = "IRPS_LEFT_ON_DELETE";
inline constexpr char kIrpStackOverflow[] = "IRP_STACK_OVERFLOW";
// A dispatch routine returned at another IRQL than IofCallDriver entered it with.
inline constexpr char kIrqlChangedByDispatch[] = "IRQL_CHANGED_BY_DISPATCH";
// IoReuseIrp of an IRP that is still in the driver below.
inline constexpr char kIrpReusedInLowerDriver[] = "IRP_REUSED_IN_LOWER_DRIVER";
// IoFreeIrp of an IRP that IoAllocateIrp did not hand out (or that was already freed).
inline constexpr char kIrpUnknownFree[] = "IRP_UNKNOWN_FREE";
// IoFreeIrp of an IRP whose IoCancelIrp has not returned yet (its completion ran inside the
// cancel): whoever else may be about to cancel the same IRP would touch freed memory.
inline constexpr char kIrpFreedInCancel[] = "IRP_FREED_IN_CANCEL";
// An IRP a driver allocated was completed past its top stack location: nobody owns it there.
inline constexpr char kIrpNoOwner[] = "IRP_NO_OWNER";
// A device object used after IoDeleteDevice, or one the kernel never created.
inline constexpr char kDeviceUnknown[] = "DEVICE_UNKNOWN";
// UnloadDriver while the driver still has device objects.
inline constexpr char kDriverUnloadWithDevices[] = "DRIVER_UNLOAD_WITH_DEVICES";
// IoManager::Close of a file that is already closed.
inline constexpr char kFileClosedTwice[] = "FILE_CLOSED_TWICE";
// IoMarkIrpPending of an IRP at its creator's level (no current stack location).
inline constexpr char kIrpMarkPendingWithoutLocation[] = "IRP_MARK_PENDING_WITHOUT_LOCATION";
// A completion routine let the completion go on with PendingReturned set and no pending mark.
inline constexpr char kCompletionPendingNotMarked[] = "COMPLETION_PENDING_NOT_MARKED";
// IofCallDriver of a power request (PoCallDriver is the way to pass one on).
inline constexpr char kPowerIrpWithoutPoCallDriver[] = "POWER_IRP_WITHOUT_POCALLDRIVER";
// A power request entered a stack whose device objects differ in DO_POWER_PAGABLE.
inline constexpr char kPowerPagableMismatch[] = "POWER_PAGABLE_MISMATCH";
// PoSetPowerState above APC_LEVEL for a state other than D0.
inline constexpr char kPowerStateAtRaisedIrql[] = "POWER_STATE_AT_RAISED_IRQL";
// IoManager::Close: requests of the file were still in the drivers a bound after its CLEANUP.
inline constexpr char kRequestsHeldAfterCleanup[] = "REQUESTS_HELD_AFTER_CLEANUP";
}  // namespace rule

// Published object type codes of the structures' Type field.
inline constexpr CSHORT kIoTypeDevice = 3;
inline constexpr CSHORT kIoTypeDriver = 4;
inline constexpr CSHORT kIoTypeFile = 5;
inline constexpr CSHORT kIoTypeIrp = 6;

// Stops the run when the caller is above PASSIVE_LEVEL (registry and name operations).
void RequirePassive(const char* routine);

// Who gets an IRP once its completion has walked past the top stack location (the I/O
// manager for applications' requests, the Plug and Play and power managers for theirs).
class IrpOwner {
 public:
  // The last thing IofCompleteRequest does with the IRP; the owner may free it from here on.
  virtual void IrpCompleted(PIRP irp) = 0;

 protected:
  ~IrpOwner() = default;
};

// What the kernel keeps about a device object beside DEVICE_OBJECT.
struct DeviceState {
  PDEVICE_OBJECT device = nullptr;
  void* block = nullptr;  // the allocation holding DEVICE_OBJECT and its extension
  size_t blockSize = 0;
  PDEVICE_OBJECT attachedTo = nullptr;  // the device object below in its stack
  bool deleted = false;                 // IoDeleteDevice done; freed at the last reference
  int irpsAt = 0;  // IRPs whose stack location at this device has not completed yet
};

// What the kernel keeps about an IRP.
struct IrpRecord {
  enum class State {
    Owned,    // with the driver or manager that allocated it
    InLower,  // sent by its owner and not yet completed back up to it
    Final,    // completed to its owner (an owner-managed IRP); a further completion is a fault
  };
  State state = State::Owned;
  bool allocated = false;     // from IoAllocateIrp (IoFreeIrp allowed)
  IrpOwner* owner = nullptr;  // completion past the top goes here
  int sentAt = 0;  // CurrentLocation when its owner sent it (back Owned when completion passes)
  std::vector<PDEVICE_OBJECT> counted;  // per stack location: the device it counts at
  // Buffered read or METHOD_BUFFERED control request: Information may not exceed this.
  std::optional<ULONG> informationLimit;
  int cancelling = 0;  // IoCancelIrp calls on it that have not returned
};

// One call of a dispatch routine through IofCallDriver.
struct DispatchFrame {
  PIRP irp = nullptr;
  PIO_STACK_LOCATION location = nullptr;
  PDEVICE_OBJECT device = nullptr;
  std::thread::id thread;
  bool marked = false;        // IoMarkIrpPending on this location during the call
  bool lowerPending = false;  // a nested IofCallDriver of the same IRP returned STATUS_PENDING
};

// The I/O side's shared tables. One per kernel, owned by the I/O manager.
class IoCore {
 public:
  explicit IoCore(Kernel& kernel);
  ~IoCore();

  Kernel& kernel;
  KSPIN_LOCK cancelLock = 0;  // the I/O manager's cancel spin lock

  std::mutex mutex;  // guards everything below; held only briefly, never across a call out
  std::unordered_map<PDEVICE_OBJECT, std::unique_ptr<DeviceState>> devices;
  std::unordered_map<PIRP, IrpRecord> irps;
  std::vector<DispatchFrame*> frames;  // active dispatch calls, innermost last
  std::unordered_map<PIRP, std::function<void()>> cancelHooks;  // IoManager::OnCancelReturn
  std::unordered_set<PDRIVER_OBJECT> platformDrivers;
  ULONG nextDeviceNumber = 1;

  // Under mutex: the state of a device object the kernel knows (stop otherwise).
  DeviceState& DeviceLocked(PDEVICE_OBJECT device, const char* routine);
  DeviceState* FindDeviceLocked(PDEVICE_OBJECT device);
  // Under mutex: stops counting the IRP at the device of a stack location (1-based index).
  void UncountLocked(IrpRecord& record, int location);
  // Under mutex: frees a deleted device object's memory once nothing references it.
  void FreeDeviceLocked(DeviceState& state);
};

IoCore& Core();

// ---- Used across the I/O side's files ------------------------------------------------------

// The I/O manager's default dispatch routine: fails with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS DefaultDispatch(PDEVICE_OBJECT device, PIRP irp);
// Fills a driver object as the kernel does before calling DriverEntry.
void InitializeDriverObject(PDRIVER_OBJECT driver, PDRIVER_EXTENSION extension,
                            PUNICODE_STRING name);
void MarkPlatformDriver(PDRIVER_OBJECT driver);
// The device object below (NULL at the bottom) and the bottom of the stack.
PDEVICE_OBJECT LowerDeviceOf(PDEVICE_OBJECT device);
PDEVICE_OBJECT BottomOf(PDEVICE_OBJECT device);
bool IsDeleted(PDEVICE_OBJECT device);

// The device node a bus driver reported for a physical device object, if any (pnp.cpp).
std::optional<DeviceNodeInfo> NodeOf(PDEVICE_OBJECT physicalDevice);
// IoDeleteDevice's note to the Plug and Play manager: the device object is gone.
void DeviceObjectDeleted(PDEVICE_OBJECT device);
// False while the stack above a reported physical device object may not be opened: before its
// first successful START and after its REMOVE (pnp.cpp).
bool OpenAllowed(PDEVICE_OBJECT physicalDevice);
// The I/O manager's note that the last file open on a physical device's stack was closed.
void LastFileClosed(PDEVICE_OBJECT physicalDevice);

// Kernel teardown, before the Plug and Play manager goes: later CLOSEs no longer call
// LastFileClosed, and those being sent have finished (within bound).
void DetachIoFromPnp(IoManager& io, std::chrono::nanoseconds bound);

// Case-insensitive comparison key of an object or registry name (ASCII letters folded).
std::u16string FoldCase(std::u16string_view name);
// A UNICODE_STRING's text (empty for NULL).
std::u16string TextOf(PCUNICODE_STRING string);

// An IRP for the kernel's own requests: never failed by fault injection, completed to owner.
PIRP AllocateOwnedIrp(CCHAR stackSize, IrpOwner* owner);
class JobThread;
// Sends a request the kernel builds itself (IoStatus.Status starting as STATUS_NOT_SUPPORTED)
// to the top of device's stack and waits for it to complete; the IRP is freed afterwards.
// With sendOn (and a caller not on that thread) the IRP is sent from sendOn, which is free again
// as soon as the dispatch routine returns, while the caller waits for the completion.
struct KernelRequestResult {
  NTSTATUS status;
  ULONG_PTR information;
};
KernelRequestResult SendKernelRequest(PDEVICE_OBJECT device, UCHAR major,
                                      const std::function<void(PIRP, PIO_STACK_LOCATION)>& setup,
                                      JobThread* sendOn = nullptr);
// Stops when the device objects of the stack below top differ in DO_POWER_PAGABLE (XP's rule,
// checked as a power request enters the stack).
void CheckPowerPagable(PDEVICE_OBJECT top);
// Passes a power request to device's driver through IofCallDriver, as PoCallDriver does once
// the request may enter (irp.cpp).
NTSTATUS CallPowerDriver(PDEVICE_OBJECT device, PIRP irp);
// PoCallDriver's check (power.cpp): false when a set-power or query-power request of the same
// type is active at device; the request is then held, its next stack location marked pending,
// and sent with CallPowerDriver once PoStartNextPowerIrp releases the active one.
bool PowerRequestMayEnter(PDEVICE_OBJECT device, PIRP irp);
// IoDeleteDevice's note to the power manager: the device object's power state goes with it, as
// XP keeps it in the object's extension (a request left active there no longer holds others).
void PowerDeviceDeleted(PDEVICE_OBJECT device);
// Information of a completed buffered request may not exceed limit (IRP_INFORMATION_TOO_LARGE).
void SetInformationLimit(PIRP irp, ULONG limit);

// A thread that runs jobs one at a time in order, at PASSIVE_LEVEL (the Plug and Play and power
// managers' threads). Blocks only through the dispatcher.
class JobThread {
 public:
  JobThread(Kernel& kernel, std::string name);
  ~JobThread();  // runs what is queued, then ends the thread
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Queues a job; returns at once.
  void Post(std::function<void()> job);
  // Runs a job on the thread and waits for it (inline when called on the thread itself).
  void Run(const std::function<void()>& job);
  bool OnThread() const;
  // Waits until nothing is queued or running, or the bound expires.
  bool WaitIdle(std::chrono::nanoseconds bound);

 private:
  void EnsureStarted();
  void Main();

  Kernel& kernel_;
  const std::string name_;
  std::mutex mutex_;  // guards the fields below; never held across a job or a wait
  std::deque<std::function<void()>> jobs_;
  size_t busy_ = 0;  // queued plus running
  bool stopping_ = false;
  std::atomic<std::thread::id> threadId_{};
  std::unique_ptr<Event> kick_;  // synchronization event: a job was queued, or stop
  std::unique_ptr<Event> idle_;  // notification event: nothing queued or running
  std::unique_ptr<PlatformThread> thread_;
};

}  // namespace korva::kernel
