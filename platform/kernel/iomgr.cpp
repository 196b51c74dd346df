// The I/O manager's application side: open by name through the object namespace, a FILE_OBJECT
// per open, requests built as real IRPs (buffered I/O through a system buffer copied in and
// out), completion back to the application's request object, CLEANUP then CLOSE on close.
#include "kernel/iomgr.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "kernel/iocore.h"
#include "kernel/names.h"
#include "kernel/pool.h"
#include "kernel/verifier.h"

namespace korva::kernel {

// An application's open file: the FILE_OBJECT the drivers see, the device it was opened on, and
// what decides when its CLOSE is sent (after CLEANUP, once no request of it is in the drivers).
class FileHandle : public std::enable_shared_from_this<FileHandle> {
 public:
  FileHandle(Kernel& kernel, PDEVICE_OBJECT named, PDEVICE_OBJECT physical)
      : named_(named), physical_(physical), closed_(kernel.dispatcher(), NotificationEvent) {
    object_.Type = kIoTypeFile;
    object_.Size = sizeof(FILE_OBJECT);
    object_.DeviceObject = named;
    object_.ReadAccess = TRUE;
    object_.WriteAccess = TRUE;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  PFILE_OBJECT object() { return &object_; }
  PDEVICE_OBJECT named() const { return named_; }
  PDEVICE_OBJECT physical() const { return physical_; }
  // True for the first caller only.
  bool MarkClosed() { return !marked_.exchange(true); }

  void RequestSent() {
    std::lock_guard lock(mutex_);
    ++inFlight_;
  }
  // True when this was the last request and CLEANUP has run: the caller sends the CLOSE.
  bool RequestDone() {
    std::lock_guard lock(mutex_);
    --inFlight_;
    return TakeCloseLocked();
  }
  // True when nothing is in flight: the caller sends the CLOSE.
  bool CleanedUp() {
    std::lock_guard lock(mutex_);
    cleanedUp_ = true;
    return TakeCloseLocked();
  }
  size_t InFlight() const {
    std::lock_guard lock(mutex_);
    return inFlight_;
  }
  void SetClosed(NTSTATUS status) {
    {
      std::lock_guard lock(mutex_);
      closeStatus_ = status;
    }
    closed_.Set();
  }
  std::optional<NTSTATUS> WaitClosed(std::chrono::nanoseconds bound) {
    if (!closed_.Wait(bound)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return closeStatus_;
  }

 private:
  bool TakeCloseLocked() {
    if (!cleanedUp_ || inFlight_ != 0 || closeSent_) return false;
    closeSent_ = true;
    return true;
  }

  FILE_OBJECT object_{};
  std::atomic<bool> marked_{false};  // Cleanup (or Close) called
  const PDEVICE_OBJECT named_;       // referenced from open to close
  const PDEVICE_OBJECT physical_;    // bottom of the stack, for OpenFilesOn
  mutable std::mutex mutex_;         // guards the fields below; never held across a call out
  size_t inFlight_ = 0;
  bool cleanedUp_ = false;
  bool closeSent_ = false;
  NTSTATUS closeStatus_ = STATUS_PENDING;
  Event closed_;  // notification: the CLOSE has completed
};

namespace {

bool IsError(NTSTATUS status) {
  return (static_cast<ULONG>(status) >> 30) == 3;
}

bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() &&
         FoldCase(text.substr(0, prefix.size())) == FoldCase(prefix);
}

// Sends the CLOSE of a file whose last request has just completed (possibly at DISPATCH_LEVEL
// on a completion thread) from the I/O manager's thread, at PASSIVE_LEVEL.
void CloseLater(std::shared_ptr<FileHandle> file);

void Reference(PDEVICE_OBJECT device) {
  __atomic_add_fetch(&device->ReferenceCount, 1, __ATOMIC_ACQ_REL);
}

// One application request: owns its IRP (and system buffer) until it is destroyed; while the
// IRP is in the drivers it keeps itself alive.
class Request final : public IoRequest,
                      public IrpOwner,
                      public std::enable_shared_from_this<Request> {
 public:
  Request(Kernel& kernel, std::shared_ptr<FileHandle> file)
      : file_(std::move(file)), done_(kernel.dispatcher(), NotificationEvent) {}

  ~Request() override {
    if (systemBuffer_ != nullptr) SystemFree(systemBuffer_);
    if (irp_ != nullptr) IoFreeIrp(irp_);
  }

  // Builds the IRP for the top of the file's stack; setup fills the stack location. Requests
  // other than CREATE, CLEANUP and CLOSE hold the file's CLOSE back until they complete.
  template <class Setup>
  void Issue(UCHAR major, Setup&& setup) {
    counted_ = major != IRP_MJ_CREATE && major != IRP_MJ_CLEANUP && major != IRP_MJ_CLOSE;
    if (counted_) file_->RequestSent();
    target_ = IoGetAttachedDeviceReference(file_->named());
    irp_ = AllocateOwnedIrp(target_->StackSize, this);
    irp_->RequestorMode = UserMode;
    irp_->Tail.Overlay.OriginalFileObject = file_->object();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp_);
    stack->MajorFunction = major;
    stack->FileObject = file_->object();
    setup(stack, target_);
    keepAlive_ = shared_from_this();
    dispatchResult_ = IofCallDriver(target_, irp_);
  }

  // A system buffer of size bytes holding input; copyOut bytes of it go back on completion.
  // limitInformation: Information may not exceed copyOut (a read, or a control request whose
  // output the caller sized, possibly at zero).
  void UseSystemBuffer(std::span<const uint8_t> input, ULONG size, ULONG copyOut, ULONG flags,
                       bool limitInformation) {
    if (size != 0) {
      systemBuffer_ = SystemAllocate(NonPagedPool, size, kKernelTag);
      std::memset(systemBuffer_, 0, size);
      if (!input.empty()) std::memcpy(systemBuffer_, input.data(), input.size());
    }
    output_.assign(copyOut, 0);
    copyOut_ = copyOut;
    irp_->AssociatedIrp.SystemBuffer = systemBuffer_;
    irp_->UserBuffer = output_.empty() ? nullptr : output_.data();
    irp_->Flags |= flags;
    if (limitInformation) SetInformationLimit(irp_, copyOut);
  }

  // Neither buffered nor direct: the drivers see the application's own buffers.
  void UseUserBuffers(std::span<const uint8_t> input, ULONG outputLength,
                      PIO_STACK_LOCATION stack) {
    input_.assign(input.begin(), input.end());
    output_.assign(outputLength, 0);
    direct_ = true;
    irp_->UserBuffer = output_.empty() ? nullptr : output_.data();
    stack->Parameters.DeviceIoControl.Type3InputBuffer = input_.empty() ? nullptr : input_.data();
  }

  PIRP irp() { return irp_; }

  void IrpCompleted(PIRP irp) override {
    status_ = irp->IoStatus.Status;
    information_ = irp->IoStatus.Information;
    const size_t limit = direct_ ? output_.size() : copyOut_;
    outputSize_ = IsError(status_) ? 0 : std::min<size_t>(information_, limit);
    if (!direct_ && outputSize_ != 0) std::memcpy(output_.data(), systemBuffer_, outputSize_);
    if (systemBuffer_ != nullptr) {
      SystemFree(systemBuffer_);
      systemBuffer_ = nullptr;
      irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    PDEVICE_OBJECT target = std::exchange(target_, nullptr);
    std::shared_ptr<FileHandle> counted = counted_ ? file_ : nullptr;
    std::shared_ptr<Request> self = std::move(keepAlive_);
    // The request lets go of the file before the application can see it completed, as the
    // completion on Windows drops its file reference before the waiting thread runs on: a
    // CloseHandle right after the wait is then the file's last reference and closes it at once,
    // so an exclusive port can be opened again straight away.
    ObDereferenceObject(target);
    if (counted && counted->RequestDone()) CloseLater(std::move(counted));
    complete_.store(true, std::memory_order_release);
    std::vector<std::function<void()>> notify;
    {
      std::lock_guard lock(notifyMutex_);
      completeForNotify_ = true;
      notify.swap(notify_);
    }
    for (auto& call : notify) call();
    done_.Set();
    // self may be the last reference: nothing may touch this object after it goes.
  }

  void NotifyOnCompletion(std::function<void()> notify) override {
    {
      std::lock_guard lock(notifyMutex_);
      if (!completeForNotify_) {
        notify_.push_back(std::move(notify));
        return;
      }
    }
    notify();
  }

  bool Wait(std::chrono::nanoseconds bound) override { return done_.Wait(bound); }
  bool Done() const override { return complete_.load(std::memory_order_acquire); }
  void Cancel() override {
    if (!Done()) IoCancelIrp(irp_);
  }
  NTSTATUS Status() const override { return Done() ? status_ : STATUS_PENDING; }
  ULONG_PTR Information() const override { return Done() ? information_ : 0; }
  std::span<const uint8_t> Output() const override {
    if (!Done()) return {};
    return std::span<const uint8_t>(output_.data(), outputSize_);
  }
  NTSTATUS DispatchResult() const override { return dispatchResult_; }

  // Waits without bound (the I/O manager's own synchronous requests: create, cleanup, close).
  NTSTATUS WaitStatus() {
    done_.Wait();
    return status_;
  }

 private:
  std::shared_ptr<FileHandle> file_;
  bool counted_ = false;  // holds the file's CLOSE back while in the drivers
  PIRP irp_ = nullptr;
  PDEVICE_OBJECT target_ = nullptr;  // referenced while the IRP is in the drivers
  void* systemBuffer_ = nullptr;
  ULONG copyOut_ = 0;
  bool direct_ = false;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  size_t outputSize_ = 0;
  NTSTATUS status_ = STATUS_PENDING;
  ULONG_PTR information_ = 0;
  NTSTATUS dispatchResult_ = STATUS_PENDING;
  std::atomic<bool> complete_{false};
  Event done_;
  std::shared_ptr<Request> keepAlive_;
  std::mutex notifyMutex_;  // guards the two below; never held across a call out
  bool completeForNotify_ = false;
  std::vector<std::function<void()>> notify_;
};

bool Buffered(PDEVICE_OBJECT device) {
  return (device->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO)) != 0;
}

class IoManagerImpl final : public IoManager {
 public:
  explicit IoManagerImpl(Kernel& kernel)
      : kernel_(kernel), core_(kernel), closer_(kernel, "I/O manager") {}

  IoCore& core() { return core_; }

  NTSTATUS Open(std::u16string_view name, std::shared_ptr<FileHandle>* file) override {
    *file = nullptr;
    std::u16string path(name);
    if (StartsWithFolded(path, u"\\\\.\\")) {
      path = u"\\DosDevices\\" + path.substr(4);
    } else if (path.empty() || path.front() != u'\\') {
      path = u"\\DosDevices\\" + path;
    }
    ObjectManager& objects = kernel_.objects();
    PDEVICE_OBJECT device = nullptr;
    if (!StartsWithFolded(path, u"\\Device\\")) {
      if (std::optional<std::u16string> target = objects.LinkTarget(path)) {
        device = objects.FindDevice(*target);
      } else {
        for (const DeviceInterfaceRecord& record : objects.Interfaces()) {
          if (record.enabled && FoldCase(record.symbolicLinkName) == FoldCase(path)) {
            device = record.physicalDevice;
          }
        }
      }
    } else {
      device = objects.FindDevice(path);
    }
    if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    return OpenDevice(device, file);
  }

  NTSTATUS OpenDevice(PDEVICE_OBJECT device, std::shared_ptr<FileHandle>* file) override {
    *file = nullptr;
    if (IsDeleted(device)) return STATUS_DELETE_PENDING;
    // The I/O manager refuses opens until the driver has finished initialising the device
    // object; which status it fails them with is not published, this is the model's choice.
    if (__atomic_load_n(&device->Flags, __ATOMIC_ACQUIRE) & DO_DEVICE_INITIALIZING) {
      return STATUS_NO_SUCH_DEVICE;
    }
    // The I/O manager does not open a device whose stack has not started (or was removed); the
    // status is the model's choice, as above.
    const PDEVICE_OBJECT bottom = BottomOf(device);
    if (!OpenAllowed(bottom)) return STATUS_NO_SUCH_DEVICE;
    {
      // An exclusive device object is opened once: the I/O manager refuses a second open
      // before it reaches the driver, until the first file's CLOSE.
      std::lock_guard lock(mutex_);
      if ((device->Flags & DO_EXCLUSIVE) && openNamed_[device] != 0) return STATUS_ACCESS_DENIED;
      ++openNamed_[device];
      // The file counts as open on its stack from before its CREATE is sent, as the file
      // object's reference on the device is taken first: a REMOVE that waits for the last
      // close (after a surprise removal) never runs while a CREATE is still in the driver.
      ++openFiles_[bottom];
    }
    Reference(device);
    auto handle = std::make_shared<FileHandle>(kernel_, device, bottom);
    auto create = std::make_shared<Request>(kernel_, handle);
    create->Issue(IRP_MJ_CREATE, [](PIO_STACK_LOCATION stack, PDEVICE_OBJECT) {
      constexpr ULONG kFileOpen = 1;  // create disposition: open an existing object
      stack->Parameters.Create.Options = kFileOpen << 24;
    });
    const NTSTATUS status = create->WaitStatus();
    if (!NT_SUCCESS(status)) {
      bool last = false;
      {
        std::lock_guard lock(mutex_);
        --openNamed_[device];
        auto it = openFiles_.find(handle->physical());
        if (it != openFiles_.end() && --it->second == 0) {
          openFiles_.erase(it);
          last = true;
        }
      }
      ObDereferenceObject(device);
      if (last && !detached_.load()) LastFileClosed(handle->physical());
      return status;
    }
    *file = std::move(handle);
    return status;
  }

  std::shared_ptr<IoRequest> Read(FileHandle& file, ULONG length) override {
    auto request = std::make_shared<Request>(kernel_, Share(file));
    request->Issue(IRP_MJ_READ, [&](PIO_STACK_LOCATION stack, PDEVICE_OBJECT target) {
      stack->Parameters.Read.Length = length;
      if (Buffered(target)) {
        request->UseSystemBuffer({}, length, length,
                                 IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION,
                                 true);
      } else {
        request->UseUserBuffers({}, length, stack);
      }
    });
    return request;
  }

  std::shared_ptr<IoRequest> Write(FileHandle& file, std::span<const uint8_t> data) override {
    auto request = std::make_shared<Request>(kernel_, Share(file));
    const ULONG length = static_cast<ULONG>(data.size());
    request->Issue(IRP_MJ_WRITE, [&](PIO_STACK_LOCATION stack, PDEVICE_OBJECT target) {
      stack->Parameters.Write.Length = length;
      if (Buffered(target)) {
        request->UseSystemBuffer(data, length, 0, IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER, false);
      } else {
        request->UseUserBuffers(data, 0, stack);
        request->irp()->UserBuffer = const_cast<uint8_t*>(data.data());
      }
    });
    return request;
  }

  std::shared_ptr<IoRequest> DeviceControl(FileHandle& file, ULONG code,
                                           std::span<const uint8_t> input,
                                           ULONG outputLength) override {
    auto request = std::make_shared<Request>(kernel_, Share(file));
    const ULONG inputLength = static_cast<ULONG>(input.size());
    request->Issue(IRP_MJ_DEVICE_CONTROL, [&](PIO_STACK_LOCATION stack, PDEVICE_OBJECT) {
      stack->Parameters.DeviceIoControl.IoControlCode = code;
      stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
      stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
      if (METHOD_FROM_CTL_CODE(code) == METHOD_NEITHER) {
        request->UseUserBuffers(input, outputLength, stack);
      } else {
        // The direct methods are carried as buffered ones: this model has no MDLs.
        request->UseSystemBuffer(
            input, std::max(inputLength, outputLength), outputLength,
            IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outputLength != 0 ? IRP_INPUT_OPERATION : 0),
            true);
      }
    });
    return request;
  }

  std::shared_ptr<IoRequest> Send(FileHandle& file, UCHAR majorFunction) override {
    auto request = std::make_shared<Request>(kernel_, Share(file));
    request->Issue(majorFunction, [](PIO_STACK_LOCATION, PDEVICE_OBJECT) {});
    return request;
  }

  NTSTATUS Cleanup(FileHandle& file) override {
    if (!file.MarkClosed()) {
      VerifierStop(rule::kFileClosedTwice, "IoManager::Close: file %p is already closed",
                   static_cast<void*>(file.object()));
    }
    auto cleanup = std::make_shared<Request>(kernel_, Share(file));
    cleanup->Issue(IRP_MJ_CLEANUP, [](PIO_STACK_LOCATION, PDEVICE_OBJECT) {});
    const NTSTATUS status = cleanup->WaitStatus();
    if (file.CleanedUp()) SendClose(file);
    return status;
  }

  NTSTATUS Close(FileHandle& file) override {
    Cleanup(file);
    std::optional<NTSTATUS> status = file.WaitClosed(kernel_.options().closeBound);
    if (!status) {
      VerifierStop(rule::kRequestsHeldAfterCleanup,
                   "IoManager::Close: file %p: %zu request(s) still in the driver after "
                   "IRP_MJ_CLEANUP, so IRP_MJ_CLOSE cannot be sent (CLEANUP must complete or "
                   "cancel every request of the file)",
                   static_cast<void*>(file.object()), file.InFlight());
    }
    return *status;
  }

  std::optional<NTSTATUS> WaitClosed(FileHandle& file, std::chrono::nanoseconds bound) override {
    return file.WaitClosed(bound);
  }

  size_t RequestsInFlight(FileHandle& file) const override { return file.InFlight(); }

  void PostClose(std::shared_ptr<FileHandle> file) {
    closer_.Post([this, file = std::move(file)] { SendClose(*file); });
  }

  void OnCancelReturn(PIRP irp, std::function<void()> hook) override {
    std::lock_guard lock(core_.mutex);
    core_.cancelHooks[irp] = std::move(hook);
  }

  size_t OpenFilesOn(PDEVICE_OBJECT physicalDevice) const override {
    std::lock_guard lock(mutex_);
    auto it = openFiles_.find(physicalDevice);
    return it == openFiles_.end() ? 0 : it->second;
  }

 private:
  // Requests keep the file (and its FILE_OBJECT) alive while their IRPs are in the drivers.
  static std::shared_ptr<FileHandle> Share(FileHandle& file) { return file.shared_from_this(); }

  // IRP_MJ_CLOSE, at PASSIVE_LEVEL; the file no longer counts as open on its stack afterwards.
  void SendClose(FileHandle& file) {
    auto close = std::make_shared<Request>(kernel_, Share(file));
    close->Issue(IRP_MJ_CLOSE, [](PIO_STACK_LOCATION, PDEVICE_OBJECT) {});
    const NTSTATUS status = close->WaitStatus();
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      auto it = openFiles_.find(file.physical());
      if (it != openFiles_.end() && --it->second == 0) {
        openFiles_.erase(it);
        last = true;
      }
      --openNamed_[file.named()];
    }
    ObDereferenceObject(file.named());
    // Before the file counts as closed, so that a REMOVE this CLOSE allows is already queued
    // when a waiter for the close wakes.
    if (last && !detached_.load()) LastFileClosed(file.physical());
    file.SetClosed(status);
  }

 public:
  void DetachFromPnp(std::chrono::nanoseconds bound) {
    detached_.store(true);
    closer_.WaitIdle(bound);
  }

 private:
  Kernel& kernel_;
  IoCore core_;
  mutable std::mutex mutex_;  // guards openFiles_; never held across a call out
  std::map<PDEVICE_OBJECT, size_t> openFiles_;
  std::map<PDEVICE_OBJECT, size_t> openNamed_;  // opening or open, per device object opened
  std::atomic<bool> detached_{false};           // the kernel is going: no more LastFileClosed
  JobThread closer_;  // last: sends the CLOSEs that wait for a file's last request
};

void CloseLater(std::shared_ptr<FileHandle> file) {
  static_cast<IoManagerImpl&>(Kernel::Current().io()).PostClose(std::move(file));
}

}  // namespace

void DetachIoFromPnp(IoManager& io, std::chrono::nanoseconds bound) {
  static_cast<IoManagerImpl&>(io).DetachFromPnp(bound);
}

IoCore& Core() {
  return static_cast<IoManagerImpl&>(Kernel::Current().io()).core();
}

std::unique_ptr<IoManager> MakeIoManager(Kernel& kernel) {
  return std::make_unique<IoManagerImpl>(kernel);
}

}  // namespace korva::kernel
