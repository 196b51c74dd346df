// The tests' USB client.
#include "testbed/urbclient.h"

#include <gtest/gtest.h>

#include "testbed/testbed.h"

namespace korva::testbed {

UrbClient::UrbClient(PDEVICE_OBJECT target)
    : target_(target),
      irp_(IoAllocateIrp(static_cast<CCHAR>(target->StackSize + 1), FALSE)),
      done_(kernel::Kernel::Current().dispatcher(), NotificationEvent, false) {}

UrbClient::~UrbClient() {
  if (irp_ != nullptr) IoFreeIrp(irp_);
}

NTSTATUS UrbClient::Submit(PURB urb) {
  return Send(
      IRP_MJ_INTERNAL_DEVICE_CONTROL, 0,
      [urb](PIO_STACK_LOCATION next) {
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
      },
      STATUS_SUCCESS);
}

NTSTATUS UrbClient::Send(UCHAR major, UCHAR minor,
                         const std::function<void(PIO_STACK_LOCATION)>& setup, NTSTATUS initial) {
  IoReuseIrp(irp_, initial);
  done_.Reset();
  completions_ = 0;
  status_ = STATUS_PENDING;
  insideCall_ = false;
  submitter_ = std::this_thread::get_id();
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  if (setup) setup(next);
  IoSetCompletionRoutine(irp_, Done, this, TRUE, TRUE, TRUE);
  calling_ = true;
  // A power request goes down the way the power manager requires.
  const NTSTATUS result =
      major == IRP_MJ_POWER ? PoCallDriver(target_, irp_) : IofCallDriver(target_, irp_);
  calling_ = false;
  return result;
}

NTSTATUS NTAPI UrbClient::Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* self = static_cast<UrbClient*>(context);
  self->status_ = irp->IoStatus.Status;
  self->irql_ = KeGetCurrentIrql();
  self->thread_ = std::this_thread::get_id();
  self->insideCall_ = self->calling_.load() && self->thread_ == self->submitter_;
  self->completions_.fetch_add(1);
  self->done_.Set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

bool UrbClient::Wait(std::chrono::nanoseconds bound) {
  return done_.Wait(bound);
}

BOOLEAN UrbClient::Cancel() {
  return IoCancelIrp(irp_);
}

namespace {

std::unique_ptr<URB> NewUrb() {
  return std::make_unique<URB>();
}

}  // namespace

std::unique_ptr<URB> BulkUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags) {
  auto urb = NewUrb();
  auto& r = urb->UrbBulkOrInterruptTransfer;
  r.Hdr.Length = sizeof(r);
  r.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  r.PipeHandle = pipe;
  r.TransferFlags = flags;
  r.TransferBufferLength = length;
  r.TransferBuffer = buffer;
  return urb;
}

std::unique_ptr<URB> DescriptorUrb(UCHAR type, UCHAR index, void* buffer, ULONG length) {
  auto urb = NewUrb();
  auto& r = urb->UrbControlDescriptorRequest;
  r.Hdr.Length = sizeof(r);
  r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  r.TransferBufferLength = length;
  r.TransferBuffer = buffer;
  r.Index = index;
  r.DescriptorType = type;
  return urb;
}

std::unique_ptr<URB> ClassInterfaceUrb(UCHAR request, USHORT value, USHORT index, ULONG flags,
                                       void* buffer, ULONG length) {
  return VendorOrClassUrb(URB_FUNCTION_CLASS_INTERFACE, request, value, index, flags, buffer,
                          length);
}

std::unique_ptr<URB> VendorOrClassUrb(USHORT function, UCHAR request, USHORT value, USHORT index,
                                      ULONG flags, void* buffer, ULONG length) {
  auto urb = NewUrb();
  auto& r = urb->UrbControlVendorClassRequest;
  r.Hdr.Length = sizeof(r);
  r.Hdr.Function = function;
  r.TransferFlags = flags;
  r.TransferBufferLength = length;
  r.TransferBuffer = buffer;
  r.Request = request;
  r.Value = value;
  r.Index = index;
  return urb;
}

std::unique_ptr<URB> ResetPipeUrb(USBD_PIPE_HANDLE pipe) {
  auto urb = NewUrb();
  urb->UrbPipeRequest.Hdr.Length = sizeof(urb->UrbPipeRequest);
  urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_RESET_PIPE;
  urb->UrbPipeRequest.PipeHandle = pipe;
  return urb;
}

std::unique_ptr<URB> AbortPipeUrb(USBD_PIPE_HANDLE pipe) {
  auto urb = ResetPipeUrb(pipe);
  urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
  return urb;
}

std::vector<SelectedInterface> SelectConfiguration(PDEVICE_OBJECT pdo,
                                                   std::vector<uint8_t>& descriptor,
                                                   NTSTATUS* status, ULONG maxTransfer) {
  std::vector<SelectedInterface> selected;
  auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data());
  USHORT size = 0;
  PURB urb = USBD_CreateConfigurationRequest(config, &size);
  if (urb == nullptr) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return selected;
  }
  if (maxTransfer != 0) {
    auto* entry = &urb->UrbSelectConfiguration.Interface;
    for (UCHAR i = 0; i < config->bNumInterfaces; ++i) {
      PUSBD_PIPE_INFORMATION pipes = entry->Pipes;
      for (ULONG p = 0; p < entry->NumberOfPipes; ++p) pipes[p].MaximumTransferSize = maxTransfer;
      entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(entry) +
                                                            entry->Length);
    }
  }
  UrbClient client(pdo);
  client.Submit(urb);
  EXPECT_TRUE(client.Wait(kBound));
  *status = client.status();
  if (NT_SUCCESS(*status)) {
    auto* entry = &urb->UrbSelectConfiguration.Interface;
    for (UCHAR i = 0; i < config->bNumInterfaces; ++i) {
      SelectedInterface s;
      s.number = entry->InterfaceNumber;
      s.handle = entry->InterfaceHandle;
      PUSBD_PIPE_INFORMATION pipes = entry->Pipes;
      s.pipes.assign(pipes, pipes + entry->NumberOfPipes);
      selected.push_back(std::move(s));
      entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(entry) +
                                                            entry->Length);
    }
  }
  ExFreePoolWithTag(urb, 0);
  return selected;
}

}  // namespace korva::testbed
