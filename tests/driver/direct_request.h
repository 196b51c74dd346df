// One request built as the I/O manager builds it and sent straight to a device object,
// bypassing the I/O manager's own bookkeeping, so that a test can shape what arrives (an IRP
// its issuer has already cancelled, for one).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "kernel/dispatcher.h"
#include "kernel/kernel.h"
#include "testbed/testbed.h"

namespace korva::test {

inline constexpr std::chrono::seconds kDirectBound = testbed::kBound;

// One request built as the I/O manager builds it (buffered, one system buffer) and sent
// straight to a device object; its completion routine records the outcome and keeps the IRP,
// which the request frees.
class DirectRequest {
 public:
  DirectRequest(PDEVICE_OBJECT target, UCHAR major, UCHAR minor = 0, ULONG length = 0,
                ULONG code = 0)
      : buffer_(length + 1, 0), done_(kernel::Kernel::Current().dispatcher(), NotificationEvent) {
    // A write carries bytes of its own, so that a test sees whether any went out.
    for (ULONG i = 0; i < length; i++) buffer_[i] = static_cast<uint8_t>(0xA0 + i % 16);
    irp_ = IoAllocateIrp(target->StackSize, FALSE);
    irp_->AssociatedIrp.SystemBuffer = buffer_.data();
    irp_->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp_->IoStatus.Information = kUntouched;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp_);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    switch (major) {
      case IRP_MJ_READ:
        stack->Parameters.Read.Length = length;
        break;
      case IRP_MJ_WRITE:
        stack->Parameters.Write.Length = length;
        break;
      case IRP_MJ_DEVICE_CONTROL:
        stack->Parameters.DeviceIoControl.IoControlCode = code;
        stack->Parameters.DeviceIoControl.OutputBufferLength = length;
        break;
      default:
        break;
    }
    IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
    target_ = target;
  }
  ~DirectRequest() {
    if (!done_.Wait(kDirectBound)) {
      ADD_FAILURE() << "request never completed; its IRP is leaked";
      return;
    }
    IoFreeIrp(irp_);
  }
  DirectRequest(const DirectRequest&) = delete;
  DirectRequest& operator=(const DirectRequest&) = delete;

  // Information before the driver sees the request: a refused request must leave it so.
  static constexpr ULONG_PTR kUntouched = 0x5A5A;

  NTSTATUS Send() { return IofCallDriver(target_, irp_); }
  // IoCancelIrp as its issuer calls it; before Send(), the request reaches the driver with its
  // Cancel flag already set and no cancel routine to call.
  BOOLEAN Cancel() { return IoCancelIrp(irp_); }
  bool Wait(std::chrono::nanoseconds bound) { return done_.Wait(bound); }
  bool Done() const { return done_.IsSet(); }
  int Completions() const { return completions_.load(); }
  NTSTATUS Status() const { return status_; }
  ULONG_PTR Information() const { return information_; }

 private:
  static NTSTATUS NTAPI Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<DirectRequest*>(context);
    self->status_ = irp->IoStatus.Status;
    self->information_ = irp->IoStatus.Information;
    self->completions_.fetch_add(1);
    self->done_.Set();
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  std::vector<uint8_t> buffer_;
  kernel::Event done_;
  PDEVICE_OBJECT target_ = nullptr;
  PIRP irp_ = nullptr;
  NTSTATUS status_ = STATUS_SUCCESS;
  ULONG_PTR information_ = 0;
  std::atomic<int> completions_{0};
};

}  // namespace korva::test
