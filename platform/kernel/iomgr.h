// The I/O manager's application side: what an application's open, read, write, device
// control, cancel and close become. Requests are real IRPs built the way the I/O manager builds
// them (a FILE_OBJECT per open, buffered I/O through a system buffer copied in and out,
// CLEANUP then CLOSE on the last close) and sent to the top of the device stack.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/ntapi.h"

namespace korva::kernel {

class FileHandle;

// One request issued by an application. It owns its IRP until the request is destroyed, so
// Cancel() is safe at any time, even after completion (it then does nothing).
class IoRequest {
 public:
  virtual ~IoRequest() = default;
  // Waits through the dispatcher until the request completes or the bound expires.
  // Returns true when complete.
  virtual bool Wait(std::chrono::nanoseconds bound) = 0;
  virtual bool Done() const = 0;
  // IoCancelIrp on the request's IRP, from the calling thread.
  virtual void Cancel() = 0;
  // Valid once Done().
  virtual NTSTATUS Status() const = 0;
  virtual ULONG_PTR Information() const = 0;
  // Bytes copied back to the application (read data, control-request output); at most
  // Information() bytes, and never more than the caller's buffer.
  virtual std::span<const uint8_t> Output() const = 0;
  // The status the dispatch routine returned (STATUS_PENDING for a queued request).
  virtual NTSTATUS DispatchResult() const = 0;
  // Has notify called once when the request completes: at once on the calling thread when it
  // already has, otherwise on the completing thread (up to DISPATCH_LEVEL, so notify may only
  // signal, never wait), once Status(), Information() and Output() are final. This is how an
  // application's overlapped event is signalled (Irp->UserEvent on Windows).
  virtual void NotifyOnCompletion(std::function<void()> notify) = 0;
};

class IoManager {
 public:
  virtual ~IoManager() = default;

  // Opens a device by name: "COM5", "\\.\COM5", "\DosDevices\COM5", "\??\COM5" resolve the
  // symbolic link; "\Device\..." names a device object. The request goes to the top of the
  // named device's stack. On success *file is the open file.
  virtual NTSTATUS Open(std::u16string_view name, std::shared_ptr<FileHandle>* file) = 0;
  // Opens a device object directly (tests that reach a port before it has names).
  virtual NTSTATUS OpenDevice(PDEVICE_OBJECT device, std::shared_ptr<FileHandle>* file) = 0;

  // Asynchronous requests; they return at once with the request in flight or complete.
  virtual std::shared_ptr<IoRequest> Read(FileHandle& file, ULONG length) = 0;
  virtual std::shared_ptr<IoRequest> Write(FileHandle& file, std::span<const uint8_t> data) = 0;
  virtual std::shared_ptr<IoRequest> DeviceControl(FileHandle& file, ULONG code,
                                                   std::span<const uint8_t> input,
                                                   ULONG outputLength) = 0;
  // Any major function with no buffer (IRP_MJ_FLUSH_BUFFERS, IRP_MJ_QUERY_INFORMATION, ...).
  virtual std::shared_ptr<IoRequest> Send(FileHandle& file, UCHAR majorFunction) = 0;

  // The application closes its last handle (CloseHandle): IRP_MJ_CLEANUP now, waited for;
  // IRP_MJ_CLOSE once every request of the file has completed or been cancelled, which may be at
  // once (sent from the calling thread) or later (from the I/O manager's thread when the last
  // request completes). Requests still in the drivers are not cancelled: completing them is the
  // CLEANUP's job. Returns CLEANUP's status. A second Cleanup or Close is a verifier stop.
  virtual NTSTATUS Cleanup(FileHandle& file) = 0;
  // Cleanup, then waits for the CLOSE (at most KernelOptions::closeBound: a request the driver
  // still holds after CLEANUP is a REQUESTS_HELD_AFTER_CLEANUP stop naming their number).
  // Returns the status of the close.
  virtual NTSTATUS Close(FileHandle& file) = 0;
  // After Cleanup: waits for the CLOSE to have been sent and answered. Its status, or nothing
  // when the bound expired first.
  virtual std::optional<NTSTATUS> WaitClosed(FileHandle& file, std::chrono::nanoseconds bound) = 0;
  // Requests of the file sent and not yet completed (CREATE, CLEANUP and CLOSE not counted).
  virtual size_t RequestsInFlight(FileHandle& file) const = 0;

  // Number of files open on the stack of this physical device object: opened and not yet sent
  // their CLOSE (the Plug and Play manager sends REMOVE after a surprise removal once this
  // reaches 0, and an orderly removal is vetoed while it is not).
  virtual size_t OpenFilesOn(PDEVICE_OBJECT physicalDevice) const = 0;

  // A test's gate inside a cancellation: the next IoCancelIrp of `irp` that calls a cancel
  // routine runs `hook` on the cancelling thread once the routine has returned, before
  // IoCancelIrp returns. The IRP still counts as being cancelled meanwhile (a free of it is
  // IRP_FREED_IN_CANCEL), so that a test can hold a thread exactly there. Once only.
  virtual void OnCancelReturn(PIRP irp, std::function<void()> hook) = 0;
};

}  // namespace korva::kernel
