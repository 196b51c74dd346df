// A tiny USB client for tests: it submits URBs to a device object the way a driver does (its
// own IRP of the target's stack size + 1, the next stack location set to
// IOCTL_INTERNAL_USB_SUBMIT_URB, a completion routine that keeps the IRP) and records how each
// submission came back: how many times the routine ran, at which IRQL, on which thread, and
// whether inside IofCallDriver.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kernel/dispatcher.h"
#include "kernel/kernel.h"
#include "usb/usbapi.h"

namespace korva::testbed {

class UrbClient {
 public:
  explicit UrbClient(PDEVICE_OBJECT target);
  ~UrbClient();
  UrbClient(const UrbClient&) = delete;
  UrbClient& operator=(const UrbClient&) = delete;

  // Sends the URB (the IRP is reused for each submission); returns IofCallDriver's result.
  NTSTATUS Submit(PURB urb);
  // Sends any other request: setup fills the next stack location's parameters. IoStatus.Status
  // starts as `initial` (Plug and Play requests start as STATUS_NOT_SUPPORTED).
  NTSTATUS Send(UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup,
                NTSTATUS initial = STATUS_NOT_SUPPORTED);
  // Waits (bounded) until the completion routine of the last submission has run.
  bool Wait(std::chrono::nanoseconds bound);
  // IoCancelIrp on the IRP, from the calling thread.
  BOOLEAN Cancel();

  // Of the last submission.
  int completions() const { return completions_.load(); }
  NTSTATUS status() const { return status_; }
  KIRQL completionIrql() const { return irql_; }
  bool completedOnSubmittingThread() const { return thread_ == submitter_; }
  std::thread::id completionThread() const { return thread_; }
  // The completion ran while IofCallDriver had not yet returned to the submitter.
  bool completedInsideCall() const { return insideCall_; }
  PIRP irp() const { return irp_; }

 private:
  static NTSTATUS NTAPI Done(PDEVICE_OBJECT device, PIRP irp, PVOID context);

  PDEVICE_OBJECT target_;
  PIRP irp_;
  kernel::Event done_;
  std::atomic<int> completions_{0};
  std::atomic<bool> calling_{false};
  std::thread::id submitter_;
  // Written by the completion routine before it sets done_; read after Wait.
  NTSTATUS status_ = STATUS_PENDING;
  KIRQL irql_ = PASSIVE_LEVEL;
  std::thread::id thread_;
  bool insideCall_ = false;
};

// URBs in zeroed storage of the right size.
std::unique_ptr<URB> BulkUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags);
std::unique_ptr<URB> DescriptorUrb(UCHAR type, UCHAR index, void* buffer, ULONG length);
std::unique_ptr<URB> ClassInterfaceUrb(UCHAR request, USHORT value, USHORT index, ULONG flags,
                                       void* buffer, ULONG length);
// Any of the vendor and class request functions (URB_FUNCTION_VENDOR_DEVICE ...
// URB_FUNCTION_CLASS_ENDPOINT).
std::unique_ptr<URB> VendorOrClassUrb(USHORT function, UCHAR request, USHORT value, USHORT index,
                                      ULONG flags, void* buffer, ULONG length);
std::unique_ptr<URB> ResetPipeUrb(USBD_PIPE_HANDLE pipe);
std::unique_ptr<URB> AbortPipeUrb(USBD_PIPE_HANDLE pipe);

// Selects the configuration `descriptor` on the device through USBD_CreateConfigurationRequest
// (every pipe's MaximumTransferSize set to maxTransfer unless 0) and returns every interface
// entry as the bus filled it in (empty on failure; *status gets the request's status).
struct SelectedInterface {
  UCHAR number = 0;
  USBD_INTERFACE_HANDLE handle = nullptr;
  std::vector<USBD_PIPE_INFORMATION> pipes;
};
std::vector<SelectedInterface> SelectConfiguration(PDEVICE_OBJECT pdo,
                                                   std::vector<uint8_t>& descriptor,
                                                   NTSTATUS* status, ULONG maxTransfer = 0);

}  // namespace korva::testbed
