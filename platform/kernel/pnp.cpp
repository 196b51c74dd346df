// The Plug and Play manager: driver objects and their entry points, device nodes reported by
// bus drivers, and Plug and Play requests sent one at a time from its own thread in the order
// Windows sends them. Also the job thread it shares with the power manager.
#include "kernel/pnp.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "kernel/iocore.h"
#include "kernel/iomgr.h"
#include "kernel/verifier.h"

namespace korva::kernel {

// ---- JobThread ---------------------------------------------------------------------------------

JobThread::JobThread(Kernel& kernel, std::string name) : kernel_(kernel), name_(std::move(name)) {}

// Jobs already queued still run: Main checks stopping_ only once the queue is empty. The join
// happens outside mutex_ because Main needs that lock to see the flag. With no thread started
// there is no event to set and nothing to join.
JobThread::~JobThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (!thread_) return;
    kick_->Set();
  }
  thread_->Join();
}

// The caller holds mutex_. Both events are made before the thread starts, since Main uses them.
// The idle event starts signalled and Post resets it for the first job.
void JobThread::EnsureStarted() {
  if (thread_) return;
  kick_ = std::make_unique<Event>(kernel_.dispatcher(), SynchronizationEvent);
  idle_ = std::make_unique<Event>(kernel_.dispatcher(), NotificationEvent, true);
  thread_ = kernel_.StartThread(name_, [this] { Main(); });
}

void JobThread::Post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  EnsureStarted();
  jobs_.push_back(std::move(job));
  // busy_ counts queued jobs plus the running one, so only the step from 0 to 1 leaves the idle
  // state. Two posts give 2, and idle is signalled again after the second job ends.
  if (busy_++ == 0) idle_->Reset();
  kick_->Set();
}

// Runs the job and returns once it has finished. A call made from a job runs inline, because
// waiting for the thread to reach a later job would deadlock. Callers must not hold a lock the job
// takes.
void JobThread::Run(const std::function<void()>& job) {
  if (OnThread()) {
    job();
    return;
  }
  Event done(kernel_.dispatcher(), NotificationEvent);
  // Capturing by reference works because this frame stays alive until done is set.
  Post([&] {
    job();
    done.Set();
  });
  done.Wait();
}

bool JobThread::OnThread() const {
  return threadId_.load() == std::this_thread::get_id();
}

// Waits on a copied pointer with mutex_ released, since Main takes that lock to signal idle. A
// thread that was never started counts as idle. A job must not rely on this call from inside
// itself: it is still counted in busy_.
bool JobThread::WaitIdle(std::chrono::nanoseconds bound) {
  Event* idle;
  {
    std::lock_guard lock(mutex_);
    if (!thread_) return true;
    idle = idle_.get();
  }
  return idle->Wait(bound);
}

// Takes one job at a time, in posting order, and runs it with mutex_ released so that it can post
// further jobs.
void JobThread::Main() {
  // Stored before the first job runs, so that Run recognises calls nested inside a job.
  threadId_.store(std::this_thread::get_id());
  Event* kick;
  {
    std::lock_guard lock(mutex_);
    kick = kick_.get();
  }
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        if (stopping_) return;
      } else {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (!job) {
      // The kick event resets itself and does not count, so two posts may wake the thread once.
      // That is enough, because the loop empties the queue before it waits again. A kick that
      // arrives between the empty check and this wait stays signalled.
      kick->Wait();
      continue;
    }
    job();
    std::lock_guard lock(mutex_);
    // Counted down after the job, not when it is dequeued. If job A posts B, busy_ goes 1, 2, then
    // 1 when A ends and 0 when B ends, so idle is not signalled between them.
    if (--busy_ == 0) idle_->Set();
  }
}

// ---- The Plug and Play manager ------------------------------------------------------------------

namespace {

constexpr std::u16string_view kServicesKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
constexpr std::u16string_view kEnumKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
constexpr std::u16string_view kClassKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";

// Points the string at the text without copying, so the text must outlive it and not be
// reallocated. Lengths are in bytes without a terminator: 5 characters give 10. The USHORT field
// limits the text to 32767 characters.
void SetString(UNICODE_STRING* string, std::u16string& text) {
  string->Buffer = text.data();
  string->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  string->MaximumLength = string->Length;
}

// Driver entry points and requests run as jobs on thread_, while lookups read nodes_ directly
// under mutex_ from the calling thread. mutex_ is not recursive, and jobs take it to record
// results, so it must be free whenever thread_.Run is called.
class PnpManagerImpl final : public PnpManager {
 public:
  explicit PnpManagerImpl(Kernel& kernel) : kernel_(kernel), thread_(kernel, "Plug and Play") {}

  PDRIVER_OBJECT LoadDriver(std::u16string_view serviceName, PDRIVER_INITIALIZE entry) override {
    return Load(serviceName, entry, false);
  }

  PDRIVER_OBJECT LoadPlatformDriver(std::u16string_view serviceName,
                                    PDRIVER_INITIALIZE entry) override {
    return Load(serviceName, entry, true);
  }

  // The unload routine has returned before the record is erased. Erasing frees the driver object
  // and its strings, so the caller's pointer is dead afterwards.
  void UnloadDriver(PDRIVER_OBJECT driver) override {
    thread_.Run([&] {
      if (driver->DeviceObject != nullptr && kernel_.verifier().enabled()) {
        VerifierStop(
            rule::kDriverUnloadWithDevices, "UnloadDriver: driver %s still has device object %p",
            ToUtf8(TextOf(&driver->DriverName)).c_str(), static_cast<void*>(driver->DeviceObject));
      }
      if (driver->DriverUnload != nullptr) driver->DriverUnload(driver);
    });
    std::lock_guard lock(mutex_);
    drivers_.erase(driver);
  }

  // Reporting an address again replaces its node and clears every state flag, which matters when a
  // new device object reuses the address of a deleted one.
  void ReportDevice(PDEVICE_OBJECT physicalDevice, const DeviceNodeInfo& info) override {
    std::lock_guard lock(mutex_);
    Node node;
    node.info = info;
    node.hardwareKey = std::u16string(kEnumKey) + info.instanceId + u"\\Device Parameters";
    char number[16];
    // The count is taken before the increment, so the first device of a class gets 0000 and the
    // second 0001. The folded key makes GUIDs that differ only in case share one count.
    std::snprintf(number, sizeof(number), "%04u", classCount_[FoldCase(node.text.classGuid)]++);
    node.driverKey = node.text.classGuid + u"\\" + ToUtf16(number);
    nodes_[physicalDevice] = std::move(node);
  }

  // Empty for a device without a node, and also for a node that exists only because a removal was
  // recorded for an unreported device.
  std::u16string DriverKeyName(PDEVICE_OBJECT physicalDevice) const override {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(physicalDevice);
    return it == nodes_.end() ? std::u16string() : it->second.driverKey;
  }

  DeviceNodeText NodeText(PDEVICE_OBJECT physicalDevice) const override {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(physicalDevice);
    return it == nodes_.end() ? DeviceNodeText{} : it->second.text;
  }

  // Replaces the text only. The driver key built in ReportDevice stays as it was, and a device
  // without a node is ignored.
  void SetNodeText(PDEVICE_OBJECT physicalDevice, const DeviceNodeText& text) override {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(physicalDevice);
    if (it != nodes_.end()) it->second.text = text;
  }

  // Takes no lock itself, because DriverKeyName locks mutex_. An empty key is passed on as empty,
  // so callers never get the bare class path.
  std::u16string SoftwareKeyPath(PDEVICE_OBJECT physicalDevice) const override {
    const std::u16string key = DriverKeyName(physicalDevice);
    return key.empty() ? key : std::u16string(kClassKey) + key;
  }

  std::u16string HardwareKeyPath(PDEVICE_OBJECT physicalDevice) const override {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(physicalDevice);
    return it == nodes_.end() ? std::u16string() : it->second.hardwareKey;
  }

  // Both steps form one job, so no other posted request can come between AddDevice and START. If
  // AddDevice fails, nothing is sent to the stack.
  NTSTATUS AddAndStart(PDEVICE_OBJECT physicalDevice, PDRIVER_OBJECT functionDriver) override {
    NTSTATUS status = STATUS_SUCCESS;
    thread_.Run([&] {
      status = CallAddDevice(physicalDevice, functionDriver);
      if (!NT_SUCCESS(status)) return;
      status = StartNow(physicalDevice);
    });
    return status;
  }

  NTSTATUS AddDevice(PDEVICE_OBJECT physicalDevice, PDRIVER_OBJECT functionDriver) override {
    NTSTATUS status = STATUS_SUCCESS;
    thread_.Run([&] { status = CallAddDevice(physicalDevice, functionDriver); });
    return status;
  }

  NTSTATUS StartDevice(PDEVICE_OBJECT physicalDevice) override {
    NTSTATUS status = STATUS_SUCCESS;
    thread_.Run([&] { status = StartNow(physicalDevice); });
    return status;
  }

  // A refused query is cancelled and its status returned. Otherwise the stack is stopped and goes
  // through the whole StartNow sequence again, including REMOVE if the restart fails. everStarted
  // survives the stop, so opens stay allowed meanwhile.
  NTSTATUS Rebalance(PDEVICE_OBJECT physicalDevice) override {
    NTSTATUS status = STATUS_SUCCESS;
    thread_.Run([&] {
      status = SendNow(physicalDevice, IRP_MN_QUERY_STOP_DEVICE, {}, nullptr);
      if (!NT_SUCCESS(status)) {
        SendNow(physicalDevice, IRP_MN_CANCEL_STOP_DEVICE, {}, nullptr);
        return;
      }
      SendNow(physicalDevice, IRP_MN_STOP_DEVICE, {}, nullptr);
      status = StartNow(physicalDevice);
    });
    return status;
  }

  // The cancel goes out whether or not the query succeeded, and the caller gets the query's
  // status.
  NTSTATUS QueryStopThenCancel(PDEVICE_OBJECT physicalDevice) override {
    NTSTATUS status = STATUS_SUCCESS;
    thread_.Run([&] {
      status = SendNow(physicalDevice, IRP_MN_QUERY_STOP_DEVICE, {}, nullptr);
      SendNow(physicalDevice, IRP_MN_CANCEL_STOP_DEVICE, {}, nullptr);
    });
    return status;
  }

  NTSTATUS QueryRemoveThenCancel(PDEVICE_OBJECT physicalDevice) override {
    NTSTATUS status = STATUS_SUCCESS;
    thread_.Run([&] {
      status = SendNow(physicalDevice, IRP_MN_QUERY_REMOVE_DEVICE, {}, nullptr);
      SendNow(physicalDevice, IRP_MN_CANCEL_REMOVE_DEVICE, {}, nullptr);
    });
    return status;
  }

  // Goes through the same bookkeeping as the manager's own requests, so a REMOVE sent here marks
  // the node removed. With a non-null information pointer, a returned relations list is left for
  // the caller to release.
  NTSTATUS Send(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction, const PnpSetup& setup,
                ULONG_PTR* information) override {
    NTSTATUS status = STATUS_SUCCESS;
    thread_.Run([&] { status = SendNow(physicalDevice, minorFunction, setup, information); });
    return status;
  }

  NTSTATUS QueryRemoveAndRemove(PDEVICE_OBJECT physicalDevice) override {
    NTSTATUS status = STATUS_SUCCESS;
    thread_.Run([&] {
      status = SendNow(physicalDevice, IRP_MN_QUERY_REMOVE_DEVICE, {}, nullptr);
      // The outstanding-open veto is taken once the drivers have agreed, so a driver sees the
      // query with a file open and must then handle CANCEL_REMOVE (the stricter of the orders).
      const bool vetoed = NT_SUCCESS(status) && kernel_.io().OpenFilesOn(physicalDevice) != 0;
      // With no file open and the query accepted, REMOVE follows. With two files open, the stack
      // gets CANCEL_REMOVE and the caller STATUS_DEVICE_BUSY.
      const bool remove = NT_SUCCESS(status) && !vetoed;
      status = SendNow(physicalDevice, remove ? IRP_MN_REMOVE_DEVICE : IRP_MN_CANCEL_REMOVE_DEVICE,
                       {}, nullptr);
      if (vetoed) status = STATUS_DEVICE_BUSY;
    });
    return status;
  }

  // Posts and returns at once; WaitIdle tells when the work is done. A REMOVE queued by this job
  // is counted before the job ends, so WaitIdle covers it too.
  void SurpriseRemoved(PDEVICE_OBJECT physicalDevice) override {
    thread_.Post([this, physicalDevice] {
      SendNow(physicalDevice, IRP_MN_SURPRISE_REMOVAL, {}, nullptr);
      {
        std::lock_guard lock(mutex_);
        // Set only after the surprise removal request has returned, so a close during that request
        // cannot queue REMOVE ahead of it. The check that follows then catches files closed in the
        // meantime.
        nodes_[physicalDevice].surpriseRemoved = true;
      }
      QueueRemoveIfClosed(physicalDevice);
    });
  }

  bool WaitIdle(std::chrono::nanoseconds bound) override { return thread_.WaitIdle(bound); }

  // Does not look at deleted, so the answer remains available after the device object is gone.
  bool Removed(PDEVICE_OBJECT physicalDevice) const override {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(physicalDevice);
    return it != nodes_.end() && it->second.removed;
  }

  bool Started(PDEVICE_OBJECT physicalDevice) const override {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(physicalDevice);
    return it != nodes_.end() && it->second.started;
  }

  // Opens reach a stack only once it has started successfully and until it is removed. A device
  // object no bus reported (a control device, a test's own object) is not gated.
  bool OpenAllowed(PDEVICE_OBJECT physicalDevice) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(physicalDevice);
    if (it == nodes_.end() || it->second.deleted) return true;
    return it->second.everStarted && !it->second.removed;
  }

  std::optional<DeviceNodeInfo> NodeInfo(PDEVICE_OBJECT physicalDevice) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(physicalDevice);
    if (it == nodes_.end() || it->second.deleted) return std::nullopt;
    return it->second.info;
  }

  // Flags the node instead of erasing it, so its removal state and key names can still be looked
  // up. Objects without a node are ignored.
  void Deleted(PDEVICE_OBJECT device) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(device);
    if (it != nodes_.end()) it->second.deleted = true;
  }

  // After a surprise removal, REMOVE follows once no file is open on the stack.
  void QueueRemoveIfClosed(PDEVICE_OBJECT physicalDevice) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(physicalDevice);
    if (it == nodes_.end()) return;
    Node& node = it->second;
    if (!node.surpriseRemoved || node.removeQueued || node.removed) return;
    if (kernel_.io().OpenFilesOn(physicalDevice) != 0) return;
    node.removeQueued = true;
    // Post is used because it does not wait. Run would deadlock here, since SendNow needs the
    // mutex_ held by this function. The lock order is mutex_ first, then the job thread's own
    // mutex.
    thread_.Post(
        [this, physicalDevice] { SendNow(physicalDevice, IRP_MN_REMOVE_DEVICE, {}, nullptr); });
  }

 private:
  // Holds the text that its UNICODE_STRING fields point into. It lives on the heap and is not
  // moved, so those pointers and the driver object's address stay valid when ownership passes to
  // drivers_.
  struct DriverRecord {
    DRIVER_OBJECT object;
    DRIVER_EXTENSION extension;
    std::u16string name;
    std::u16string serviceName;
    std::u16string registryPath;
    UNICODE_STRING registryPathString;
  };
  struct Node {
    DeviceNodeInfo info;
    std::u16string hardwareKey;
    std::u16string driverKey;  // "<class GUID>\\NNNN"
    DeviceNodeText text;
    bool started = false;      // a START succeeded, no STOP or REMOVE since
    bool everStarted = false;  // a START has succeeded at least once
    bool surpriseRemoved = false;
    bool removeQueued = false;
    // Set when a REMOVE has come back, whatever its status.
    bool removed = false;
    bool deleted = false;  // the physical device object itself is gone
  };

  // Runs the entry point on the Plug and Play thread and keeps the record only if it succeeds. On
  // failure the record is freed on return and the caller gets null.
  PDRIVER_OBJECT Load(std::u16string_view serviceName, PDRIVER_INITIALIZE entry, bool platform) {
    auto record = std::make_unique<DriverRecord>();
    record->name = u"\\Driver\\" + std::u16string(serviceName);
    record->serviceName = std::u16string(serviceName);
    record->registryPath = std::u16string(kServicesKey) + std::u16string(serviceName);
    UNICODE_STRING name;
    SetString(&name, record->name);
    InitializeDriverObject(&record->object, &record->extension, &name);
    SetString(&record->extension.ServiceKeyName, record->serviceName);
    SetString(&record->registryPathString, record->registryPath);
    record->object.DriverInit = entry;
    PDRIVER_OBJECT driver = &record->object;
    // Marked before the entry point runs, so the mark is in place for whatever the driver does
    // there.
    if (platform) MarkPlatformDriver(driver);
    NTSTATUS status = STATUS_SUCCESS;
    thread_.Run([&] {
      status = entry(driver, &record->registryPathString);
      // The I/O manager finishes the device objects a driver creates in DriverEntry; those of
      // AddDevice and later the driver must finish itself.
      if (NT_SUCCESS(status)) {
        std::lock_guard lock(Core().mutex);  // the driver's device list is linked under it
        for (PDEVICE_OBJECT device = driver->DeviceObject; device; device = device->NextDevice) {
          // While this flag is set, Windows refuses opens by name on the device.
          device->Flags &= ~DO_DEVICE_INITIALIZING;
        }
      }
    });
    if (!NT_SUCCESS(status)) return nullptr;
    std::lock_guard lock(mutex_);
    drivers_.emplace(driver, std::move(record));
    return driver;
  }

  // On the Plug and Play thread. A driver without an extension or an AddDevice routine gives
  // STATUS_NOT_SUPPORTED.
  NTSTATUS CallAddDevice(PDEVICE_OBJECT physicalDevice, PDRIVER_OBJECT driver) {
    PDRIVER_ADD_DEVICE add = driver->DriverExtension ? driver->DriverExtension->AddDevice : nullptr;
    if (add == nullptr) return STATUS_NOT_SUPPORTED;
    return add(driver, physicalDevice);
  }

  // On the Plug and Play thread: the pre-start queries, START, and what follows it.
  NTSTATUS StartNow(PDEVICE_OBJECT physicalDevice) {
    SendNow(physicalDevice, IRP_MN_QUERY_LEGACY_BUS_INFORMATION, {}, nullptr);
    SendNow(physicalDevice, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, {}, nullptr);
    // A USB function has no hardware resources: the list handed to the filter is empty (NULL).
    SendNow(physicalDevice, IRP_MN_FILTER_RESOURCE_REQUIREMENTS, {}, nullptr);
    const NTSTATUS status = SendNow(physicalDevice, IRP_MN_START_DEVICE, {}, nullptr);
    if (!NT_SUCCESS(status)) {
      // Windows tears down a stack whose start failed: the drivers' removal runs.
      SendNow(physicalDevice, IRP_MN_REMOVE_DEVICE, {}, nullptr);
      return status;
    }
    SendNow(physicalDevice, IRP_MN_QUERY_CAPABILITIES, {}, nullptr);
    SendNow(physicalDevice, IRP_MN_QUERY_PNP_DEVICE_STATE, {}, nullptr);
    SendNow(physicalDevice, IRP_MN_QUERY_DEVICE_RELATIONS, {}, nullptr);
    return status;
  }

  // On the Plug and Play thread.
  NTSTATUS SendNow(PDEVICE_OBJECT physicalDevice, UCHAR minor, const PnpSetup& setup,
                   ULONG_PTR* information) {
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    // All ones is the driver model's mark for a value not supplied; zero would pass for a real
    // address or number.
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    const KernelRequestResult result =
        SendKernelRequest(physicalDevice, IRP_MJ_PNP, [&](PIRP irp, PIO_STACK_LOCATION stack) {
          stack->MinorFunction = minor;
          if (minor == IRP_MN_QUERY_CAPABILITIES) {
            stack->Parameters.DeviceCapabilities.Capabilities = &capabilities;
          } else if (minor == IRP_MN_QUERY_DEVICE_RELATIONS) {
            stack->Parameters.QueryDeviceRelations.Type = BusRelations;
          }
          // Runs last, so a caller's setup can replace the defaults above, such as the relation
          // type.
          if (setup) setup(irp, stack);
        });
    if (information != nullptr) {
      *information = result.information;
    } else if (minor == IRP_MN_QUERY_DEVICE_RELATIONS && NT_SUCCESS(result.status) &&
               result.information != 0) {
      // The relations list is the manager's to release when nobody asked for it.
      auto relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
      // Each listed object carries a reference taken for the receiver. A list of two needs two
      // dereferences before the pool block is freed.
      for (ULONG i = 0; i < relations->Count; ++i) ObDereferenceObject(relations->Objects[i]);
      ExFreePool(relations);
    }
    {
      // Locked only now that the request is finished, so drivers can call back into the node
      // lookups while handling it.
      std::lock_guard lock(mutex_);
      auto it = nodes_.find(physicalDevice);
      if (it != nodes_.end()) {
        Node& node = it->second;
        // REMOVE and STOP take effect whatever status came back, while START counts only on
        // success.
        if (minor == IRP_MN_REMOVE_DEVICE) {
          node.removed = true;
          node.started = false;
        } else if (minor == IRP_MN_STOP_DEVICE) {
          node.started = false;
        } else if (minor == IRP_MN_START_DEVICE && NT_SUCCESS(result.status)) {
          node.started = true;
          node.everStarted = true;
        }
      } else if (minor == IRP_MN_REMOVE_DEVICE) {
        // An unreported device gets a node here so that Removed can answer for it. From then on
        // OpenAllowed refuses it, until it is deleted or reported.
        nodes_[physicalDevice].removed = true;
      }
    }
    return result.status;
  }

  Kernel& kernel_;
  mutable std::mutex mutex_;  // guards drivers_ and nodes_; never held across a call out
  std::map<PDRIVER_OBJECT, std::unique_ptr<DriverRecord>> drivers_;
  std::map<PDEVICE_OBJECT, Node> nodes_;
  // Also used under mutex_. Counts only go up, so a number is not reused after a device is
  // removed.
  std::map<std::u16string, unsigned> classCount_;  // devices reported per setup class
  JobThread thread_;  // last: its thread goes before the tables it uses
};

// The cast gives access to methods that PnpManager does not declare. It holds only while the
// kernel's manager is the one made by MakePnpManager.
PnpManagerImpl& Pnp() {
  return static_cast<PnpManagerImpl&>(Kernel::Current().pnp());
}

}  // namespace

std::optional<DeviceNodeInfo> NodeOf(PDEVICE_OBJECT physicalDevice) {
  return Pnp().NodeInfo(physicalDevice);
}

void DeviceObjectDeleted(PDEVICE_OBJECT device) {
  Pnp().Deleted(device);
}

bool OpenAllowed(PDEVICE_OBJECT physicalDevice) {
  return Pnp().OpenAllowed(physicalDevice);
}

// Does nothing unless the device was surprise removed and its REMOVE is still to be queued, so
// ordinary closes need no check by the caller.
void LastFileClosed(PDEVICE_OBJECT physicalDevice) {
  Pnp().QueueRemoveIfClosed(physicalDevice);
}

std::unique_ptr<PnpManager> MakePnpManager(Kernel& kernel) {
  return std::make_unique<PnpManagerImpl>(kernel);
}

}  // namespace korva::kernel
