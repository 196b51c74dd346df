// URB submission: the checks a bus driver makes before it accepts a URB, the statuses it
// refuses with, and the table that gives the NT status of every USBD status.
#include <algorithm>

#include "usb/hc.h"

namespace korva::usb {
namespace {

// USBD status -> IoStatus.Status of the completed IRP.
//
// | USBD status                                        | NT status                    |
// |----------------------------------------------------|------------------------------|
// | USBD_STATUS_SUCCESS                                | STATUS_SUCCESS               |
// | USBD_STATUS_CANCELED (cancelled transfer)          | STATUS_CANCELLED             |
// | USBD_STATUS_DEVICE_GONE (unplugged, removed)       | STATUS_DEVICE_NOT_CONNECTED  |
// | USBD_STATUS_INVALID_URB_FUNCTION                   | STATUS_INVALID_PARAMETER     |
// | USBD_STATUS_INVALID_PARAMETER (header length,      | STATUS_INVALID_PARAMETER     |
// |   direction, size above MaximumTransferSize, ...)  |                              |
// | USBD_STATUS_INVALID_PIPE_HANDLE                    | STATUS_INVALID_PARAMETER     |
// | USBD_STATUS_BUFFER_TOO_SMALL (interface entry)     | STATUS_INVALID_PARAMETER     |
// | USBD_STATUS_INTERFACE_NOT_FOUND                    | STATUS_INVALID_PARAMETER     |
// | USBD_STATUS_NO_MEMORY                              | STATUS_INSUFFICIENT_RESOURCES|
// | USBD_STATUS_ERROR_BUSY (reset of a pipe that has   | STATUS_DEVICE_BUSY           |
// |   transfers in progress)                           |                              |
// | USBD_STATUS_STALL_PID (the endpoint stalled)       | STATUS_UNSUCCESSFUL          |
// | USBD_STATUS_ENDPOINT_HALTED (halted, not reset)    | STATUS_UNSUCCESSFUL          |
// | USBD_STATUS_ERROR_SHORT_TRANSFER                   | STATUS_UNSUCCESSFUL          |
// | transaction errors: CRC, BTSTUFF, DATA_TOGGLE_     | STATUS_DEVICE_DATA_ERROR     |
// |   MISMATCH, DEV_NOT_RESPONDING, PID_CHECK_FAILURE, |                              |
// |   UNEXPECTED_PID, DATA_OVERRUN, DATA_UNDERRUN,     |                              |
// |   BUFFER_OVERRUN, BUFFER_UNDERRUN, NOT_ACCESSED,   |                              |
// |   FIFO, BABBLE_DETECTED                            |                              |
// | anything else                                      | STATUS_UNSUCCESSFUL          |
struct StatusMapping {
  USBD_STATUS usbd;
  NTSTATUS nt;
};
constexpr StatusMapping kStatusTable[] = {
    {USBD_STATUS_SUCCESS, STATUS_SUCCESS},
    {USBD_STATUS_CANCELED, STATUS_CANCELLED},
    {USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED},
    {USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_BUFFER_TOO_SMALL, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_NO_MEMORY, STATUS_INSUFFICIENT_RESOURCES},
    {USBD_STATUS_ERROR_BUSY, STATUS_DEVICE_BUSY},
    {USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL},
    {USBD_STATUS_ENDPOINT_HALTED, STATUS_UNSUCCESSFUL},
    {USBD_STATUS_ERROR_SHORT_TRANSFER, STATUS_UNSUCCESSFUL},
    {USBD_STATUS_CRC, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_BTSTUFF, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_DATA_TOGGLE_MISMATCH, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_PID_CHECK_FAILURE, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_UNEXPECTED_PID, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_DATA_OVERRUN, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_DATA_UNDERRUN, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_BUFFER_OVERRUN, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_BUFFER_UNDERRUN, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_NOT_ACCESSED, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_FIFO, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_BABBLE_DETECTED, STATUS_DEVICE_DATA_ERROR},
};

// The type and recipient bits of bmRequestType for a vendor or class request URB: the bus
// builds the setup packet from the function, the caller supplies only the reserved bits.
uint8_t VendorOrClassRequestType(USHORT function) {
  switch (function) {
    case URB_FUNCTION_VENDOR_DEVICE:
      return kRequestTypeVendor | kRecipientDevice;
    case URB_FUNCTION_VENDOR_INTERFACE:
      return kRequestTypeVendor | kRecipientInterface;
    case URB_FUNCTION_VENDOR_ENDPOINT:
      return kRequestTypeVendor | kRecipientEndpoint;
    case URB_FUNCTION_CLASS_DEVICE:
      return kRequestTypeClass | kRecipientDevice;
    case URB_FUNCTION_CLASS_ENDPOINT:
      return kRequestTypeClass | kRecipientEndpoint;
    default:
      return kRequestTypeClass | kRecipientInterface;
  }
}

}  // namespace

NTSTATUS NtStatusForUsbd(USBD_STATUS status) {
  for (const StatusMapping& m : kStatusTable) {
    if (m.usbd == status) return m.nt;
  }
  return STATUS_UNSUCCESSFUL;
}

void Transfer::Finish(USBD_STATUS status, NTSTATUS ntOverride) {
  finished = true;
  usbd = status;
  nt = ntOverride != 0 ? ntOverride : NtStatusForUsbd(status);
}

// Builds the transfer from the URB's fields and makes every check that needs no bus state.
USBD_STATUS HostController::Prepare(PURB urb, Transfer* t) const {
  const USHORT length = urb->UrbHeader.Length;
  t->urb = urb;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      const auto& r = urb->UrbBulkOrInterruptTransfer;
      if (length != sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) {
        return USBD_STATUS_INVALID_PARAMETER;
      }
      // Transfers are described by a buffer here; chained URBs and MDLs are not modelled.
      if (r.TransferBufferMDL != nullptr || r.UrbLink != nullptr) {
        return USBD_STATUS_INVALID_PARAMETER;
      }
      if (r.TransferBuffer == nullptr && r.TransferBufferLength != 0) {
        return USBD_STATUS_INVALID_PARAMETER;
      }
      t->kind = Transfer::Kind::Bulk;
      t->pipeHandle = r.PipeHandle;
      t->buffer = static_cast<uint8_t*>(r.TransferBuffer);
      t->length = r.TransferBufferLength;
      t->in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
      t->shortOk = (r.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
      return USBD_STATUS_SUCCESS;
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      const auto& r = urb->UrbControlDescriptorRequest;
      if (length != sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) {
        return USBD_STATUS_INVALID_PARAMETER;
      }
      if (r.TransferBufferMDL != nullptr || r.UrbLink != nullptr || r.TransferBuffer == nullptr ||
          r.TransferBufferLength == 0) {
        return USBD_STATUS_INVALID_PARAMETER;
      }
      t->kind = Transfer::Kind::Descriptor;
      t->buffer = static_cast<uint8_t*>(r.TransferBuffer);
      t->length = std::min<ULONG>(r.TransferBufferLength, 0xFFFF);
      t->in = true;
      t->setup = {0x80, kRequestGetDescriptor,
                  static_cast<uint16_t>(r.DescriptorType << 8 | r.Index), r.LanguageId,
                  static_cast<uint16_t>(t->length)};
      return USBD_STATUS_SUCCESS;
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT: {
      const auto& r = urb->UrbControlVendorClassRequest;
      if (length != sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) {
        return USBD_STATUS_INVALID_PARAMETER;
      }
      if (r.TransferBufferMDL != nullptr || r.UrbLink != nullptr ||
          (r.TransferBuffer == nullptr && r.TransferBufferLength != 0) ||
          r.TransferBufferLength > 0xFFFF) {
        return USBD_STATUS_INVALID_PARAMETER;
      }
      t->kind = Transfer::Kind::Class;
      t->buffer = static_cast<uint8_t*>(r.TransferBuffer);
      t->length = r.TransferBufferLength;
      t->in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
      t->shortOk = (r.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
      t->setup = {static_cast<uint8_t>((t->in ? 0x80 : 0x00) |
                                       VendorOrClassRequestType(urb->UrbHeader.Function) |
                                       r.RequestTypeReservedBits),
                  r.Request, r.Value, r.Index, static_cast<uint16_t>(t->length)};
      return USBD_STATUS_SUCCESS;
    }
    case URB_FUNCTION_RESET_PIPE:
    case URB_FUNCTION_ABORT_PIPE:
      if (length != sizeof(struct _URB_PIPE_REQUEST)) return USBD_STATUS_INVALID_PARAMETER;
      t->kind = urb->UrbHeader.Function == URB_FUNCTION_RESET_PIPE ? Transfer::Kind::Reset
                                                                   : Transfer::Kind::Abort;
      t->pipeHandle = urb->UrbPipeRequest.PipeHandle;
      return USBD_STATUS_SUCCESS;
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return PrepareSelect(urb, t);
    default:
      return USBD_STATUS_INVALID_URB_FUNCTION;
  }
}

// Checks every interface entry of a select-configuration URB against the configuration
// descriptor it names: the entries must lie inside Hdr.Length, name interfaces the descriptor
// has, and be long enough for the interface's pipes.
USBD_STATUS HostController::PrepareSelect(PURB urb, Transfer* t) const {
  auto& r = urb->UrbSelectConfiguration;
  const size_t headerLength = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
  const size_t length = urb->UrbHeader.Length;
  if (length < headerLength) return USBD_STATUS_INVALID_PARAMETER;
  t->kind = Transfer::Kind::Select;
  if (r.ConfigurationDescriptor == nullptr) {  // back to the unconfigured state
    t->deconfigure = true;
    t->setup = {0x00, kRequestSetConfiguration, 0, 0, 0};
    return USBD_STATUS_SUCCESS;
  }
  const USB_CONFIGURATION_DESCRIPTOR* config = r.ConfigurationDescriptor;
  if (config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      config->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
      config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  size_t offset = headerLength;
  std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
  for (UCHAR i = 0; i < config->bNumInterfaces; ++i) {
    const size_t entryHeader = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
    if (offset + entryHeader > length) return USBD_STATUS_BUFFER_TOO_SMALL;
    auto* entry =
        reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(urb) + offset);
    const USB_INTERFACE_DESCRIPTOR* iface =
        FindInterfaceDescriptor(config, entry->InterfaceNumber, entry->AlternateSetting);
    if (iface == nullptr) return USBD_STATUS_INTERFACE_NOT_FOUND;
    if (!InterfaceEndpoints(config, iface, &endpoints)) return USBD_STATUS_INVALID_PARAMETER;
    const size_t needed = entryHeader + endpoints.size() * sizeof(USBD_PIPE_INFORMATION);
    if (entry->Length < needed || offset + entry->Length > length) {
      return USBD_STATUS_BUFFER_TOO_SMALL;
    }
    InterfacePlan plan;
    plan.entry = entry;
    plan.descriptor = iface;
    for (const USB_ENDPOINT_DESCRIPTOR* e : endpoints) {
      plan.endpoints.push_back(
          {e->bEndpointAddress, e->bmAttributes, e->wMaxPacketSize, e->bInterval});
    }
    t->plan.push_back(std::move(plan));
    offset += entry->Length;
  }
  t->setup = {0x00, kRequestSetConfiguration, config->bConfigurationValue, 0, 0};
  return USBD_STATUS_SUCCESS;
}

// The checks that need the device's state: presence, the pipe of the selected configuration
// and its direction. Neither MaximumTransferSize nor a halt refuses a transfer: the bus splits
// any length into packets (as XP's does), and a transfer sent to a halted pipe waits behind
// the halt for RESET_PIPE.
USBD_STATUS HostController::AdmitLocked(Device* device, Transfer* t) const {
  if (device->gone || device->removed) return USBD_STATUS_DEVICE_GONE;
  if (t->kind != Transfer::Kind::Bulk && t->kind != Transfer::Kind::Reset &&
      t->kind != Transfer::Kind::Abort) {
    return USBD_STATUS_SUCCESS;
  }
  Pipe* pipe = FindPipeLocked(*device, t->pipeHandle);
  if (pipe == nullptr) return USBD_STATUS_INVALID_PIPE_HANDLE;
  t->endpoint = pipe->address;
  t->interrupt = pipe->type == UsbdPipeTypeInterrupt;
  if (t->kind == Transfer::Kind::Reset) {
    // A reset while the controller is still working through the pipe's queue would reset the
    // data toggle under transfers in progress. The client aborts them first; a halted pipe
    // has nothing in progress (its queue waits for this reset). We answer
    // USBD_STATUS_ERROR_BUSY, the status for a request on an endpoint that still has
    // transfers outstanding, rather than stopping the run: the real bus fails the request and
    // carries on.
    if (!pipe->halted && !QueueIdle(pipe->queue)) return USBD_STATUS_ERROR_BUSY;
    return USBD_STATUS_SUCCESS;
  }
  if (t->kind == Transfer::Kind::Abort) return USBD_STATUS_SUCCESS;
  if (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  const bool pipeIn = USB_ENDPOINT_DIRECTION_IN(pipe->address) != 0;
  if (t->in != pipeIn) return USBD_STATUS_INVALID_PARAMETER;
  return USBD_STATUS_SUCCESS;
}

NTSTATUS HostController::Refuse(Device* device, const Transfer* t, PIRP irp, PURB urb,
                                USBD_STATUS status) {
  const NTSTATUS nt = NtStatusForUsbd(status);
  TransferRecord record;
  if (t != nullptr) record = RecordOf(*t);
  if (urb == nullptr) {
    record.kind = TransferRecord::Kind::Other;
  } else {
    switch (urb->UrbHeader.Function) {
      case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      case URB_FUNCTION_VENDOR_DEVICE:
      case URB_FUNCTION_VENDOR_INTERFACE:
      case URB_FUNCTION_VENDOR_ENDPOINT:
      case URB_FUNCTION_CLASS_DEVICE:
      case URB_FUNCTION_CLASS_INTERFACE:
      case URB_FUNCTION_CLASS_ENDPOINT:
      case URB_FUNCTION_SELECT_CONFIGURATION:
      case URB_FUNCTION_RESET_PIPE:
      case URB_FUNCTION_ABORT_PIPE:
        break;
      default:
        record.kind = TransferRecord::Kind::Other;
    }
  }
  record.moved = 0;
  record.usbd = status;
  record.nt = nt;
  record.refused = true;
  {
    SpinLockGuard guard(lock_);
    RecordLocked(*device, record);
  }
  if (urb != nullptr) urb->UrbHeader.Status = status;
  irp->IoStatus.Status = nt;
  irp->IoStatus.Information = 0;
  refused.fetch_add(1, std::memory_order_relaxed);
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return nt;
}

NTSTATUS HostController::DispatchInternalControl(Device* device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
  if (urb == nullptr) return Refuse(device, nullptr, irp, nullptr, USBD_STATUS_INVALID_PARAMETER);

  // The pipe requests wait for the pipe and the device (XP sends them synchronously on the
  // caller's thread): they are PASSIVE_LEVEL requests.
  const USHORT function = urb->UrbHeader.Function;
  if ((function == URB_FUNCTION_RESET_PIPE || function == URB_FUNCTION_ABORT_PIPE) &&
      KeGetCurrentIrql() > PASSIVE_LEVEL) {
    kernel::VerifierStop(
        "USB_PIPE_REQUEST_IRQL",
        "%s sent at IRQL %u to device %p: it must be sent at PASSIVE_LEVEL",
        function == URB_FUNCTION_RESET_PIPE ? "URB_FUNCTION_RESET_PIPE" : "URB_FUNCTION_ABORT_PIPE",
        static_cast<unsigned>(KeGetCurrentIrql()), static_cast<void*>(device->pdo));
  }

  auto t = std::make_unique<Transfer>();
  t->irp = irp;
  t->device = device;
  USBD_STATUS refusal = Prepare(urb, t.get());
  if (refusal != USBD_STATUS_SUCCESS) return Refuse(device, t.get(), irp, urb, refusal);

  KIRQL oldIrql;
  KeAcquireSpinLock(lock_.get(), &oldIrql);
  refusal = AdmitLocked(device, t.get());
  if (refusal != USBD_STATUS_SUCCESS) {
    KeReleaseSpinLock(lock_.get(), oldIrql);
    return Refuse(device, t.get(), irp, urb, refusal);
  }
  std::deque<std::unique_ptr<Transfer>>* queue = &device->control;
  Pipe* pipe = nullptr;
  if (t->kind == Transfer::Kind::Bulk || t->kind == Transfer::Kind::Abort) {
    pipe = FindPipeLocked(*device, t->pipeHandle);
    queue = &pipe->queue;
  }
  if (capture_ != nullptr) {
    capture_->Submitted(*device, *t,
                        pipe != nullptr ? pipe : FindPipeLocked(*device, t->pipeHandle));
  }

  if (t->kind == Transfer::Kind::Abort) {
    // The cancelled transfers complete on the completion thread; the abort itself completes
    // here (it may complete before they have).
    AbortPipeLocked(*device, *pipe);
    t->Finish(USBD_STATUS_SUCCESS);
    KeReleaseSpinLock(lock_.get(), oldIrql);
    Kick();
    return CompleteInline(std::move(t));
  }

  // Synchronous mode: a transfer with nothing ahead of it completes here, on the submitting
  // thread, if the device answers it at once within what is left of the current frame; else
  // it is queued with what it has moved so far.
  if (completion.load(std::memory_order_relaxed) == Completion::Synchronous && QueueIdle(*queue) &&
      (pipe == nullptr || !pipe->halted)) {
    Budget& budget = FrameBudgetLocked(KeQueryInterruptTime());
    if (pipe != nullptr) {
      while (!t->finished && t->ready && TakePacketBudgetLocked(*pipe, budget)) {
        MovePacketLocked(*device, *pipe, *t, budget);
      }
    } else if (!budget.limited || budget.controlRequests > 0) {
      if (budget.limited) --budget.controlRequests;
      RunControlLocked(*device, *t, budget);
    }
    if (t->finished && budget.limited && t->frame != UINT64_MAX) {
      // It moved in this frame: like every transfer at full speed it is handed back at the
      // frame's end, from the completion thread.
      urb->UrbHeader.Status = USBD_STATUS_PENDING;
      IoMarkIrpPending(irp);
      done_.push_back(std::move(t));
      KeReleaseSpinLock(lock_.get(), oldIrql);
      Kick();
      return STATUS_PENDING;
    }
    if (t->finished) {
      KeReleaseSpinLock(lock_.get(), oldIrql);
      return CompleteInline(std::move(t));
    }
  }

  // The IRP may already carry a cancel request that came before it reached the bus: no cancel
  // routine would ever see it, so it is completed here.
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(cancelIrql);
    KeReleaseSpinLock(lock_.get(), oldIrql);
    t->Finish(USBD_STATUS_CANCELED);
    return CompleteInline(std::move(t));
  }
  irp->Tail.Overlay.DriverContext[0] = t.get();
  IoSetCancelRoutine(irp, CancelRoutine);
  IoReleaseCancelSpinLock(cancelIrql);
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  t->queue = queue;
  IoMarkIrpPending(irp);
  queue->push_back(std::move(t));
  KeReleaseSpinLock(lock_.get(), oldIrql);
  Kick();
  return STATUS_PENDING;
}

}  // namespace korva::usb
