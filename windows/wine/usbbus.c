/* korvabus.sys: a USB bus driver for Wine, so that the real korva.sys can run under Wine's
 * kernel. It is root-enumerated (korvabus.inf), reports one child device with the hardware id
 * of the modem the server holds, and is that child's host controller: it takes the URBs the
 * function driver sends, checks them as a bus driver does, and carries them to the device one
 * transfer at a time over a socket to the modem server (modemd), which runs the project's own
 * modem model on Linux. The device's behaviour thus exists once, in platform/modem.
 *
 * Locking: ChildLock (per child) guards the transfer queues, the pipe table and the halt
 * flags. One service thread per child does every exchange with the server, so the exchanges
 * need no lock; it holds ChildLock only to pick and to settle transfers. A transfer stays on
 * its queue while the thread serves it, with its cancel routine cleared; the cancel routine
 * only ever sees a transfer that is not being served. */
#include <ddk/wdm.h>
#include <usb.h>
#include <usbdi.h>

#include "link.h"

#define KORVA_BUS_TAG 0x7362754B /* "Kubs" */
#define KORVA_BUS_MAX_PIPES 16
#define KORVA_BUS_MAX_INTERFACES 8
/* How long the thread lets the server hold a WAIT when every transfer was NAKed. A new URB
 * arriving meanwhile waits at most this long. */
#define KORVA_BUS_IDLE_MS 5

/* The modem server's TCP port on 127.0.0.1, read in DriverEntry and only read after. A static
 * rather than a driver object extension: Wine's IoAllocateDriverObjectExtension is a stub. */
static USHORT ServerPort;

typedef struct BUS_PIPE {
  UCHAR Address;
  UCHAR Type; /* USB_ENDPOINT_TYPE_* */
  USHORT MaxPacket;
  UCHAR Interval;
  BOOLEAN Halted;   /* guarded by ChildLock */
  LIST_ENTRY Queue; /* IRPs of this pipe, oldest first; guarded by ChildLock */
} BUS_PIPE;

typedef struct BUS_COMMON {
  BOOLEAN IsChild;
} BUS_COMMON;

typedef struct CHILD_EXTENSION {
  BUS_COMMON Common;
  PDEVICE_OBJECT Self;
  KSPIN_LOCK ChildLock;
  LIST_ENTRY ControlQueue; /* control requests, pipe resets and aborts; guarded by ChildLock */
  BUS_PIPE Pipes[KORVA_BUS_MAX_PIPES]; /* the open configuration's pipes; ChildLock */
  ULONG PipeCount;                     /* ChildLock */
  BOOLEAN Configured;                  /* ChildLock */
  BOOLEAN Present;                     /* cleared when the bus goes: new URBs fail; ChildLock */
  BOOLEAN Stopping;                    /* the service thread ends; ChildLock */
  UCHAR ConfigurationHandle;           /* its address is the configuration handle */
  UCHAR InterfaceHandles[KORVA_BUS_MAX_INTERFACES];
  KEVENT Wake;    /* a URB was queued or the thread must stop */
  PVOID Thread;   /* the service thread's object, referenced */
  uintptr_t Link; /* the socket to the server; only the service thread (and START) use it */
  /* The device's change count when the service thread's current pass began (the first
   * reply of the pass carries it), and whether the pass has had a reply; service thread. */
  uint32_t Generation;
  BOOLEAN PassStarted;
  USB_DEVICE_DESCRIPTOR Device; /* read at creation */
} CHILD_EXTENSION;

typedef struct BUS_EXTENSION {
  BUS_COMMON Common;
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Lower;
  PDEVICE_OBJECT Child; /* NULL until started */
} BUS_EXTENSION;

DRIVER_INITIALIZE DriverEntry;

/* The completion status the function driver sees for a bus status, as a Windows bus reports
 * them. Any IRQL. */
static NTSTATUS Bus_NtStatus(USBD_STATUS status) {
  switch (status) {
    case USBD_STATUS_SUCCESS:
      return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED:
      return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
      return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_BUFFER_TOO_SMALL:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
      return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_STALL_PID:
    case USBD_STATUS_ENDPOINT_HALTED:
    case USBD_STATUS_ERROR_SHORT_TRANSFER:
      return STATUS_UNSUCCESSFUL;
    default:
      /* the controller's transaction errors (CRC, bit stuffing, babble, ...) */
      return (status & 0xC0000000u) == 0xC0000000u ? STATUS_DEVICE_DATA_ERROR : STATUS_UNSUCCESSFUL;
  }
}

/* Completes a URB's IRP. Any IRQL; no lock held. */
static void Bus_Finish(PIRP irp, USBD_STATUS usbd, NTSTATUS status) {
  PURB urb = (PURB)IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1;
  urb->UrbHeader.Status = usbd;
  irp->IoStatus.Status = status != 0 ? status : Bus_NtStatus(usbd);
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

static PURB Bus_Urb(PIRP irp) {
  return (PURB)IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1;
}

/* Bytes a bulk transfer has moved so far, kept in the IRP while it is queued. */
static ULONG* Bus_Done(PIRP irp) {
  return (ULONG*)&irp->Tail.Overlay.DriverContext[0];
}

/* Cancel routine of a queued transfer that the service thread is not serving. Called with
 * the cancel spin lock held; takes ChildLock. */
static VOID NTAPI Bus_Cancel(PDEVICE_OBJECT device, PIRP irp) {
  CHILD_EXTENSION* child = (CHILD_EXTENSION*)device->DeviceExtension;
  KIRQL irql;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KeAcquireSpinLock(&child->ChildLock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&child->ChildLock, irql);
  PURB urb = Bus_Urb(irp);
  if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = *Bus_Done(irp);
  }
  Bus_Finish(irp, USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

/* The pipe a handle names in the open configuration, or NULL. ChildLock held. */
static BUS_PIPE* Bus_FindPipe(CHILD_EXTENSION* child, USBD_PIPE_HANDLE handle) {
  for (ULONG i = 0; i < child->PipeCount; ++i) {
    if ((USBD_PIPE_HANDLE)&child->Pipes[i] == handle) return &child->Pipes[i];
  }
  return NULL;
}

/* The buffer of a transfer: its TransferBuffer or the system address of its MDL. */
static PUCHAR Bus_Buffer(PVOID buffer, PMDL mdl) {
  if (buffer != NULL) return (PUCHAR)buffer;
  if (mdl != NULL) return (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  return NULL;
}

/* IRP_MJ_INTERNAL_DEVICE_CONTROL of the child: checks a URB as a bus driver does and queues
 * it for the service thread. Any IRQL up to DISPATCH_LEVEL; takes ChildLock. */
static NTSTATUS Bus_SubmitUrb(CHILD_EXTENSION* child, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  PURB urb = (PURB)stack->Parameters.Others.Argument1;
  USHORT length = urb->UrbHeader.Length;
  USBD_STATUS refusal = USBD_STATUS_SUCCESS;
  PLIST_ENTRY queue = &child->ControlQueue;
  KIRQL irql;
  KeAcquireSpinLock(&child->ChildLock, &irql);
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      if (length != sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) {
        refusal = USBD_STATUS_INVALID_PARAMETER;
      }
      break;
    case URB_FUNCTION_CLASS_INTERFACE:
      if (length != sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) {
        refusal = USBD_STATUS_INVALID_PARAMETER;
      }
      break;
    case URB_FUNCTION_SELECT_CONFIGURATION:
      if (length < sizeof(struct _URB_SELECT_CONFIGURATION))
        refusal = USBD_STATUS_INVALID_PARAMETER;
      break;
    case URB_FUNCTION_RESET_PIPE:
    case URB_FUNCTION_ABORT_PIPE:
      if (length != sizeof(struct _URB_PIPE_REQUEST)) {
        refusal = USBD_STATUS_INVALID_PARAMETER;
      } else if (Bus_FindPipe(child, urb->UrbPipeRequest.PipeHandle) == NULL) {
        refusal = USBD_STATUS_INVALID_PIPE_HANDLE;
      }
      break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      BUS_PIPE* pipe = NULL;
      if (length != sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) {
        refusal = USBD_STATUS_INVALID_PARAMETER;
      } else if ((pipe = Bus_FindPipe(child, urb->UrbBulkOrInterruptTransfer.PipeHandle)) == NULL) {
        refusal = USBD_STATUS_INVALID_PIPE_HANDLE;
      } else if (urb->UrbBulkOrInterruptTransfer.TransferBufferLength > KORVA_WIRE_MAX_DATA ||
                 (urb->UrbBulkOrInterruptTransfer.TransferBufferLength > 0 &&
                  Bus_Buffer(urb->UrbBulkOrInterruptTransfer.TransferBuffer,
                             urb->UrbBulkOrInterruptTransfer.TransferBufferMDL) == NULL)) {
        refusal = USBD_STATUS_INVALID_PARAMETER;
      } else {
        queue = &pipe->Queue;
      }
      break;
    }
    default:
      refusal = USBD_STATUS_INVALID_URB_FUNCTION;
      break;
  }
  if (refusal == USBD_STATUS_SUCCESS && !child->Present) refusal = USBD_STATUS_DEVICE_GONE;
  if (refusal != USBD_STATUS_SUCCESS) {
    KeReleaseSpinLock(&child->ChildLock, irql);
    Bus_Finish(irp, refusal, 0);
    return Bus_NtStatus(refusal);
  }
  *Bus_Done(irp) = 0;
  IoSetCancelRoutine(irp, Bus_Cancel);
  if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
    KeReleaseSpinLock(&child->ChildLock, irql);
    Bus_Finish(irp, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    return STATUS_CANCELLED;
  }
  IoMarkIrpPending(irp);
  InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&child->ChildLock, irql);
  KeSetEvent(&child->Wake, IO_NO_INCREMENT, FALSE);
  return STATUS_PENDING;
}

/* The head of a queue, taken for serving (its cancel routine cleared), or NULL when the queue
 * is empty or its head is being cancelled. ChildLock held. */
static PIRP Bus_TakeHead(PLIST_ENTRY queue) {
  if (IsListEmpty(queue)) return NULL;
  PIRP irp = CONTAINING_RECORD(queue->Flink, IRP, Tail.Overlay.ListEntry);
  if (IoSetCancelRoutine(irp, NULL) == NULL) return NULL; /* its cancel routine removes it */
  return irp;
}

/* A served transfer that is not finished goes back to waiting: cancellable again, or, when a
 * cancel came meanwhile, completed as cancelled. Service thread; takes ChildLock. */
static void Bus_PutBack(CHILD_EXTENSION* child, PIRP irp) {
  KIRQL irql;
  KeAcquireSpinLock(&child->ChildLock, &irql);
  IoSetCancelRoutine(irp, Bus_Cancel);
  if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&child->ChildLock, irql);
    PURB urb = Bus_Urb(irp);
    if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = *Bus_Done(irp);
    }
    Bus_Finish(irp, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    return;
  }
  KeReleaseSpinLock(&child->ChildLock, irql);
}

/* Takes a served transfer off its queue and completes it. Service thread; takes ChildLock. */
static void Bus_Settle(CHILD_EXTENSION* child, PIRP irp, USBD_STATUS usbd, NTSTATUS status) {
  KIRQL irql;
  KeAcquireSpinLock(&child->ChildLock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&child->ChildLock, irql);
  Bus_Finish(irp, usbd, status);
}

/* Completes, cancelled, every waiting transfer of a queue that is not being cancelled already
 * (those finish through their cancel routine). ChildLock NOT held; takes it. */
static void Bus_FailQueue(CHILD_EXTENSION* child, PLIST_ENTRY queue, USBD_STATUS usbd) {
  LIST_ENTRY failed;
  KIRQL irql;
  InitializeListHead(&failed);
  KeAcquireSpinLock(&child->ChildLock, &irql);
  PLIST_ENTRY entry = queue->Flink;
  while (entry != queue) {
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    entry = entry->Flink;
    if (IoSetCancelRoutine(irp, NULL) == NULL) continue;
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InsertTailList(&failed, &irp->Tail.Overlay.ListEntry);
  }
  KeReleaseSpinLock(&child->ChildLock, irql);
  while (!IsListEmpty(&failed)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&failed), IRP, Tail.Overlay.ListEntry);
    PURB urb = Bus_Urb(irp);
    if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = *Bus_Done(irp);
    }
    Bus_Finish(irp, usbd, 0);
  }
}

/* One exchange with the server. Service thread. FALSE when the link broke. */
static BOOLEAN Bus_Exchange(CHILD_EXTENSION* child, struct WireRequest* request, const void* out,
                            struct WireReply* reply, void* in, ULONG inRoom) {
  request->generation = child->Generation;
  if (!Link_Exchange(child->Link, request, out, reply, in, inRoom)) return FALSE;
  if (!child->PassStarted) {
    child->Generation = reply->generation;
    child->PassStarted = TRUE;
  }
  return TRUE;
}

static void Bus_Setup(struct WireRequest* r, UCHAR type, UCHAR request, USHORT value, USHORT index,
                      USHORT length) {
  RtlZeroMemory(r, sizeof(*r));
  r->op = kWireControl;
  r->setup[0] = type;
  r->setup[1] = request;
  r->setup[2] = (UCHAR)value;
  r->setup[3] = (UCHAR)(value >> 8);
  r->setup[4] = (UCHAR)index;
  r->setup[5] = (UCHAR)(index >> 8);
  r->setup[6] = (UCHAR)length;
  r->setup[7] = (UCHAR)(length >> 8);
  r->length = length;
}

/* The bus status of a control request's answer (a control endpoint never halts). */
static USBD_STATUS Bus_ControlStatus(const struct WireReply* reply, NTSTATUS* status) {
  *status = 0;
  switch (reply->kind) {
    case kWireDone:
      return USBD_STATUS_SUCCESS;
    case kWireStall:
      return USBD_STATUS_STALL_PID;
    default:
      *status = (NTSTATUS)reply->ntStatus;
      return (USBD_STATUS)reply->usbdStatus;
  }
}

/* SELECT_CONFIGURATION: finds each requested interface in the caller's configuration
 * descriptor, sends SET_CONFIGURATION, and on the device's yes opens the pipes and fills the
 * interface entries. Service thread; takes ChildLock. FALSE: the device NAKed, ask again. */
static BOOLEAN Bus_SelectConfiguration(CHILD_EXTENSION* child, PIRP irp, BOOLEAN* linkBroke) {
  struct _URB_SELECT_CONFIGURATION* select = &Bus_Urb(irp)->UrbSelectConfiguration;
  PUSB_CONFIGURATION_DESCRIPTOR config = select->ConfigurationDescriptor;
  BUS_PIPE pipes[KORVA_BUS_MAX_PIPES];
  ULONG pipeCount = 0;
  RtlZeroMemory(pipes, sizeof(pipes));
  if (config != NULL) {
    PUCHAR begin = (PUCHAR)config;
    PUCHAR end = begin + config->wTotalLength;
    PUCHAR urbEnd = (PUCHAR)select + select->Hdr.Length;
    PUSBD_INTERFACE_INFORMATION entry = &select->Interface;
    ULONG interfaceIndex = 0;
    while ((PUCHAR)entry + FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) <= urbEnd) {
      if (entry->Length < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) ||
          (PUCHAR)entry + entry->Length > urbEnd || interfaceIndex >= KORVA_BUS_MAX_INTERFACES) {
        Bus_Settle(child, irp, USBD_STATUS_INVALID_PARAMETER, 0);
        return TRUE;
      }
      /* The interface descriptor and the endpoints after it. */
      PUSB_INTERFACE_DESCRIPTOR found = NULL;
      PUCHAR p = begin;
      while (p + 2 <= end && p[0] >= 2 && p + p[0] <= end) {
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
          PUSB_INTERFACE_DESCRIPTOR d = (PUSB_INTERFACE_DESCRIPTOR)p;
          if (d->bInterfaceNumber == entry->InterfaceNumber &&
              d->bAlternateSetting == entry->AlternateSetting) {
            found = d;
            break;
          }
        }
        p += p[0];
      }
      if (found == NULL) {
        Bus_Settle(child, irp, USBD_STATUS_INTERFACE_NOT_FOUND, 0);
        return TRUE;
      }
      ULONG needed = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) +
                     found->bNumEndpoints * sizeof(USBD_PIPE_INFORMATION);
      if (entry->Length < needed) {
        Bus_Settle(child, irp, USBD_STATUS_BUFFER_TOO_SMALL, 0);
        return TRUE;
      }
      entry->InterfaceHandle = (USBD_INTERFACE_HANDLE)&child->InterfaceHandles[interfaceIndex];
      entry->Class = found->bInterfaceClass;
      entry->SubClass = found->bInterfaceSubClass;
      entry->Protocol = found->bInterfaceProtocol;
      entry->NumberOfPipes = 0;
      p += p[0];
      while (p + 2 <= end && p[0] >= 2 && p + p[0] <= end &&
             p[1] != USB_INTERFACE_DESCRIPTOR_TYPE && entry->NumberOfPipes < found->bNumEndpoints) {
        if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
          PUSB_ENDPOINT_DESCRIPTOR e = (PUSB_ENDPOINT_DESCRIPTOR)p;
          if (pipeCount >= KORVA_BUS_MAX_PIPES) {
            Bus_Settle(child, irp, USBD_STATUS_INVALID_PARAMETER, 0);
            return TRUE;
          }
          BUS_PIPE* pipe = &pipes[pipeCount];
          pipe->Address = e->bEndpointAddress;
          pipe->Type = e->bmAttributes & USB_ENDPOINT_TYPE_MASK;
          pipe->MaxPacket = e->wMaxPacketSize & 0x7FF;
          if (pipe->MaxPacket == 0) pipe->MaxPacket = 1;
          pipe->Interval = e->bInterval;
          PUSBD_PIPE_INFORMATION info = &entry->Pipes[entry->NumberOfPipes++];
          info->MaximumPacketSize = pipe->MaxPacket;
          info->EndpointAddress = pipe->Address;
          info->Interval = pipe->Interval;
          info->PipeType = (USBD_PIPE_TYPE)pipe->Type;
          info->PipeHandle = (USBD_PIPE_HANDLE)&child->Pipes[pipeCount];
          if (info->MaximumTransferSize == 0 || info->MaximumTransferSize > KORVA_WIRE_MAX_DATA) {
            info->MaximumTransferSize = KORVA_WIRE_MAX_DATA;
          }
          ++pipeCount;
        }
        p += p[0];
      }
      entry = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)entry + entry->Length);
      ++interfaceIndex;
    }
  }
  struct WireRequest request;
  struct WireReply reply;
  Bus_Setup(&request, 0x00, USB_REQUEST_SET_CONFIGURATION,
            config != NULL ? config->bConfigurationValue : 0, 0, 0);
  if (!Bus_Exchange(child, &request, NULL, &reply, NULL, 0)) {
    *linkBroke = TRUE;
    return TRUE;
  }
  if (reply.kind == kWireNak) return FALSE;
  NTSTATUS status;
  USBD_STATUS usbd = Bus_ControlStatus(&reply, &status);
  if (usbd != USBD_STATUS_SUCCESS) {
    Bus_Settle(child, irp, usbd, status);
    return TRUE;
  }
  /* The old pipes close: what waited on them is cancelled. */
  for (ULONG i = 0; i < KORVA_BUS_MAX_PIPES; ++i) {
    Bus_FailQueue(child, &child->Pipes[i].Queue, USBD_STATUS_CANCELED);
  }
  KIRQL irql;
  KeAcquireSpinLock(&child->ChildLock, &irql);
  for (ULONG i = 0; i < KORVA_BUS_MAX_PIPES; ++i) {
    BUS_PIPE* pipe = &child->Pipes[i];
    pipe->Address = pipes[i].Address;
    pipe->Type = pipes[i].Type;
    pipe->MaxPacket = pipes[i].MaxPacket;
    pipe->Interval = pipes[i].Interval;
    pipe->Halted = FALSE;
  }
  child->PipeCount = pipeCount;
  child->Configured = config != NULL;
  KeReleaseSpinLock(&child->ChildLock, irql);
  select->ConfigurationHandle =
      config != NULL ? (USBD_CONFIGURATION_HANDLE)&child->ConfigurationHandle : NULL;
  Bus_Settle(child, irp, USBD_STATUS_SUCCESS, 0);
  return TRUE;
}

/* Serves the head of the control queue: a descriptor or class request, a configuration, a
 * pipe reset or abort. Service thread. TRUE when it ended (progress). */
static BOOLEAN Bus_ServeControl(CHILD_EXTENSION* child, PIRP irp, BOOLEAN* linkBroke) {
  PURB urb = Bus_Urb(irp);
  struct WireRequest request;
  struct WireReply reply;
  PUCHAR buffer = NULL;
  ULONG* length = NULL;
  BUS_PIPE* resetPipe = NULL;
  KIRQL irql;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return Bus_SelectConfiguration(child, irp, linkBroke);
    case URB_FUNCTION_ABORT_PIPE: {
      KeAcquireSpinLock(&child->ChildLock, &irql);
      BUS_PIPE* pipe = Bus_FindPipe(child, urb->UrbPipeRequest.PipeHandle);
      KeReleaseSpinLock(&child->ChildLock, irql);
      /* Nothing of the pipe is being served now: the thread serves one thing at a time. */
      if (pipe != NULL) Bus_FailQueue(child, &pipe->Queue, USBD_STATUS_CANCELED);
      Bus_Settle(child, irp, pipe != NULL ? USBD_STATUS_SUCCESS : USBD_STATUS_INVALID_PIPE_HANDLE,
                 0);
      return TRUE;
    }
    case URB_FUNCTION_RESET_PIPE:
      KeAcquireSpinLock(&child->ChildLock, &irql);
      resetPipe = Bus_FindPipe(child, urb->UrbPipeRequest.PipeHandle);
      KeReleaseSpinLock(&child->ChildLock, irql);
      if (resetPipe == NULL) { /* the configuration changed since the URB was accepted */
        Bus_Settle(child, irp, USBD_STATUS_INVALID_PIPE_HANDLE, 0);
        return TRUE;
      }
      Bus_Setup(&request, 0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                resetPipe->Address, 0);
      break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      struct _URB_CONTROL_DESCRIPTOR_REQUEST* d = &urb->UrbControlDescriptorRequest;
      buffer = Bus_Buffer(d->TransferBuffer, d->TransferBufferMDL);
      length = &d->TransferBufferLength;
      if ((*length > 0 && buffer == NULL) || *length > 0xFFFF) {
        Bus_Settle(child, irp, USBD_STATUS_INVALID_PARAMETER, 0);
        return TRUE;
      }
      Bus_Setup(&request, 0x80, USB_REQUEST_GET_DESCRIPTOR,
                (USHORT)((d->DescriptorType << 8) | d->Index), d->LanguageId, (USHORT)*length);
      break;
    }
    case URB_FUNCTION_CLASS_INTERFACE: {
      struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* c = &urb->UrbControlVendorClassRequest;
      buffer = Bus_Buffer(c->TransferBuffer, c->TransferBufferMDL);
      length = &c->TransferBufferLength;
      if ((*length > 0 && buffer == NULL) || *length > 0xFFFF) {
        Bus_Settle(child, irp, USBD_STATUS_INVALID_PARAMETER, 0);
        return TRUE;
      }
      UCHAR type = 0x21 | ((c->TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0x00);
      Bus_Setup(&request, type, c->Request, c->Value, c->Index, (USHORT)*length);
      break;
    }
    default:
      Bus_Settle(child, irp, USBD_STATUS_INVALID_URB_FUNCTION, 0);
      return TRUE;
  }
  const BOOLEAN in = (request.setup[0] & 0x80) != 0;
  if (!Bus_Exchange(child, &request, in ? NULL : buffer, &reply, in ? buffer : NULL,
                    in ? request.length : 0)) {
    *linkBroke = TRUE;
    return TRUE;
  }
  if (reply.kind == kWireNak) return FALSE;
  NTSTATUS status;
  USBD_STATUS usbd = Bus_ControlStatus(&reply, &status);
  if (usbd == USBD_STATUS_SUCCESS) {
    if (length != NULL && in) *length = reply.length;
    if (resetPipe != NULL) {
      /* The halt is cleared: what waited behind it runs now, in order. */
      KeAcquireSpinLock(&child->ChildLock, &irql);
      resetPipe->Halted = FALSE;
      KeReleaseSpinLock(&child->ChildLock, irql);
    }
  }
  Bus_Settle(child, irp, usbd, status);
  return TRUE;
}

/* Moves packets of the head transfer of a bulk or interrupt pipe. Service thread. TRUE when
 * anything moved or the transfer ended (progress). */
static BOOLEAN Bus_ServeTransfer(CHILD_EXTENSION* child, BUS_PIPE* pipe, PIRP irp,
                                 BOOLEAN* linkBroke) {
  struct _URB_BULK_OR_INTERRUPT_TRANSFER* t = &Bus_Urb(irp)->UrbBulkOrInterruptTransfer;
  const BOOLEAN in = (pipe->Address & 0x80) != 0;
  const ULONG total = t->TransferBufferLength;
  ULONG* done = Bus_Done(irp);
  PUCHAR buffer = Bus_Buffer(t->TransferBuffer, t->TransferBufferMDL);
  struct WireRequest request;
  struct WireReply reply;
  RtlZeroMemory(&request, sizeof(request));
  request.op = in ? kWireIn : kWireOut;
  request.endpoint = pipe->Address;
  request.maxPacket = pipe->MaxPacket;
  request.length = total - *done;
  if (!Bus_Exchange(child, &request, in ? NULL : buffer + *done, &reply, in ? buffer + *done : NULL,
                    in ? request.length : 0)) {
    *linkBroke = TRUE;
    return TRUE;
  }
  if (reply.length > request.length) reply.length = request.length;
  *done += reply.length;
  USBD_STATUS usbd = USBD_STATUS_SUCCESS;
  NTSTATUS status = 0;
  BOOLEAN halt = FALSE;
  switch (reply.kind) {
    case kWireNak:
      if (reply.length == 0) {
        Bus_PutBack(child, irp);
        return FALSE;
      }
      Bus_PutBack(child, irp);
      return TRUE;
    case kWireDone:
      if (in && reply.shortPacket && *done < total &&
          !(t->TransferFlags & USBD_SHORT_TRANSFER_OK)) {
        /* A short packet without USBD_SHORT_TRANSFER_OK: an error, and the endpoint halts. */
        usbd = USBD_STATUS_ERROR_SHORT_TRANSFER;
        halt = TRUE;
      }
      break;
    case kWireStall:
      usbd = USBD_STATUS_STALL_PID;
      halt = TRUE;
      break;
    default:
      usbd = (USBD_STATUS)reply.usbdStatus;
      status = (NTSTATUS)reply.ntStatus;
      halt = TRUE;
      break;
  }
  t->TransferBufferLength = *done;
  KIRQL irql;
  KeAcquireSpinLock(&child->ChildLock, &irql);
  if (halt) pipe->Halted = TRUE;
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&child->ChildLock, irql);
  Bus_Finish(irp, usbd, status);
  return TRUE;
}

/* The child's service thread: serves the control queue, then the head transfer of each pipe
 * that is not halted, one exchange each; when a whole pass moved nothing it lets the server
 * wait for the device to change. PASSIVE_LEVEL; takes ChildLock to pick transfers. */
static VOID NTAPI Bus_ServiceThread(PVOID context) {
  CHILD_EXTENSION* child = (CHILD_EXTENSION*)context;
  BOOLEAN linkBroke = FALSE;
  for (;;) {
    KIRQL irql;
    BOOLEAN progress = FALSE;
    BOOLEAN pending = FALSE;
    child->PassStarted = FALSE;
    KeAcquireSpinLock(&child->ChildLock, &irql);
    if (child->Stopping) {
      KeReleaseSpinLock(&child->ChildLock, irql);
      break;
    }
    PIRP irp = linkBroke ? NULL : Bus_TakeHead(&child->ControlQueue);
    pending = !IsListEmpty(&child->ControlQueue);
    KeReleaseSpinLock(&child->ChildLock, irql);
    if (irp != NULL) {
      if (Bus_ServeControl(child, irp, &linkBroke)) {
        progress = TRUE;
      } else {
        Bus_PutBack(child, irp);
      }
    }
    for (ULONG i = 0; i < KORVA_BUS_MAX_PIPES && !linkBroke; ++i) {
      KeAcquireSpinLock(&child->ChildLock, &irql);
      BUS_PIPE* pipe = &child->Pipes[i];
      irp = NULL;
      if (i < child->PipeCount && !pipe->Halted) irp = Bus_TakeHead(&pipe->Queue);
      if (!IsListEmpty(&pipe->Queue)) pending = TRUE;
      KeReleaseSpinLock(&child->ChildLock, irql);
      if (irp != NULL && Bus_ServeTransfer(child, pipe, irp, &linkBroke)) progress = TRUE;
    }
    if (linkBroke) {
      /* The server is gone: the device with it. */
      KeAcquireSpinLock(&child->ChildLock, &irql);
      child->Present = FALSE;
      KeReleaseSpinLock(&child->ChildLock, irql);
      Bus_FailQueue(child, &child->ControlQueue, USBD_STATUS_DEVICE_GONE);
      for (ULONG i = 0; i < KORVA_BUS_MAX_PIPES; ++i) {
        Bus_FailQueue(child, &child->Pipes[i].Queue, USBD_STATUS_DEVICE_GONE);
      }
      KeWaitForSingleObject(&child->Wake, Executive, KernelMode, FALSE, NULL);
      continue;
    }
    if (progress) continue;
    if (!pending) {
      KeWaitForSingleObject(&child->Wake, Executive, KernelMode, FALSE, NULL);
      continue;
    }
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (KeWaitForSingleObject(&child->Wake, Executive, KernelMode, FALSE, &zero) ==
        STATUS_SUCCESS) {
      continue; /* a new URB came */
    }
    struct WireRequest request;
    struct WireReply reply;
    RtlZeroMemory(&request, sizeof(request));
    request.op = kWireWait;
    request.length = KORVA_BUS_IDLE_MS;
    request.generation = child->Generation;
    if (!Link_Exchange(child->Link, &request, NULL, &reply, NULL, 0)) linkBroke = TRUE;
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

/* Forwards a request to the device below and waits for it. PASSIVE_LEVEL. */
static NTSTATUS NTAPI Bus_Signal(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  (void)device;
  (void)irp;
  KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

static NTSTATUS Bus_CallLowerAndWait(BUS_EXTENSION* bus, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, Bus_Signal, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(bus->Lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    status = irp->IoStatus.Status;
  }
  return status;
}

/* Makes sure the serial device map exists. On Windows it is there before any port starts;
 * Wine creates it only when its mount manager starts, which may come after this bus, and a
 * port driver's RtlWriteRegistryValue under it then fails. PASSIVE_LEVEL. */
static void Bus_EnsureSerialDeviceMap(void) {
  /* Each level, as the parents may be missing too at that time. */
  static const PCWSTR kLevels[] = {
      L"\\Registry\\Machine\\HARDWARE",
      L"\\Registry\\Machine\\HARDWARE\\DEVICEMAP",
      L"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM",
  };
  for (ULONG i = 0; i < sizeof(kLevels) / sizeof(kLevels[0]); ++i) {
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    HANDLE key;
    RtlInitUnicodeString(&name, kLevels[i]);
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    if (NT_SUCCESS(
            ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_VOLATILE, NULL))) {
      ZwClose(key);
    }
  }
}

/* Creates the child: connects to the server, reads the device descriptor, starts the service
 * thread. PASSIVE_LEVEL. */
static NTSTATUS Bus_CreateChild(BUS_EXTENSION* bus) {
  PDEVICE_OBJECT pdo = NULL;
  NTSTATUS status =
      IoCreateDevice(bus->Self->DriverObject, sizeof(CHILD_EXTENSION), NULL, FILE_DEVICE_UNKNOWN,
                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
  if (!NT_SUCCESS(status)) return status;
  CHILD_EXTENSION* child = (CHILD_EXTENSION*)pdo->DeviceExtension;
  RtlZeroMemory(child, sizeof(*child));
  child->Common.IsChild = TRUE;
  child->Self = pdo;
  KeInitializeSpinLock(&child->ChildLock);
  InitializeListHead(&child->ControlQueue);
  for (ULONG i = 0; i < KORVA_BUS_MAX_PIPES; ++i) InitializeListHead(&child->Pipes[i].Queue);
  KeInitializeEvent(&child->Wake, SynchronizationEvent, FALSE);
  if (!Link_Open(ServerPort, &child->Link)) {
    DbgPrint("korvabus: no modem server on port %u\n", ServerPort);
    IoDeleteDevice(pdo);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  struct WireRequest request;
  struct WireReply reply;
  RtlZeroMemory(&request, sizeof(request));
  request.op = kWireDevice;
  request.length = sizeof(child->Device);
  if (!Link_Exchange(child->Link, &request, NULL, &reply, &child->Device, sizeof(child->Device)) ||
      reply.length != sizeof(child->Device)) {
    Link_Close(child->Link);
    IoDeleteDevice(pdo);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  child->Generation = reply.generation;
  child->Present = TRUE;
  HANDLE thread;
  status =
      PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, Bus_ServiceThread, child);
  if (!NT_SUCCESS(status)) {
    Link_Close(child->Link);
    IoDeleteDevice(pdo);
    return status;
  }
  ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, NULL, KernelMode, &child->Thread, NULL);
  ZwClose(thread);
  pdo->Flags |= DO_POWER_PAGABLE;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  bus->Child = pdo;
  return STATUS_SUCCESS;
}

/* Stops the child's service thread, fails what is left and deletes it. PASSIVE_LEVEL. */
static void Bus_DeleteChild(BUS_EXTENSION* bus) {
  if (bus->Child == NULL) return;
  CHILD_EXTENSION* child = (CHILD_EXTENSION*)bus->Child->DeviceExtension;
  KIRQL irql;
  KeAcquireSpinLock(&child->ChildLock, &irql);
  child->Present = FALSE;
  child->Stopping = TRUE;
  KeReleaseSpinLock(&child->ChildLock, irql);
  KeSetEvent(&child->Wake, IO_NO_INCREMENT, FALSE);
  if (child->Thread != NULL) {
    KeWaitForSingleObject(child->Thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(child->Thread);
  }
  Bus_FailQueue(child, &child->ControlQueue, USBD_STATUS_DEVICE_GONE);
  for (ULONG i = 0; i < KORVA_BUS_MAX_PIPES; ++i) {
    Bus_FailQueue(child, &child->Pipes[i].Queue, USBD_STATUS_DEVICE_GONE);
  }
  Link_Close(child->Link);
  IoDeleteDevice(bus->Child);
  bus->Child = NULL;
}

/* Appends text and, for each '%', the next value as `digits` hex digits, then a NUL. */
static ULONG Bus_Append(char* out, ULONG at, const char* text, const USHORT* values,
                        const UCHAR* digits) {
  static const char kHex[] = "0123456789ABCDEF";
  for (; *text != '\0'; ++text) {
    if (*text != '%') {
      out[at++] = *text;
      continue;
    }
    for (int d = *digits - 1; d >= 0; --d) out[at++] = kHex[(*values >> (4 * d)) & 0xF];
    ++values;
    ++digits;
  }
  out[at++] = '\0';
  return at;
}

/* A multi-string of the child's identifiers, from the pool (the PnP manager frees it). */
static PWCHAR Bus_Ids(CHILD_EXTENSION* child, ULONG type) {
  char text[256];
  ULONG n = 0;
  const USB_DEVICE_DESCRIPTOR* d = &child->Device;
  const USHORT ids[] = {d->idVendor, d->idProduct, d->bcdDevice};
  const USHORT cls[] = {d->bDeviceClass, d->bDeviceSubClass, d->bDeviceProtocol};
  static const UCHAR kIdDigits[] = {4, 4, 4};
  static const UCHAR kClassDigits[] = {2, 2, 2};
  switch (type) {
    case BusQueryDeviceID:
      n = Bus_Append(text, n, "USB\\VID_%&PID_%", ids, kIdDigits);
      break;
    case BusQueryHardwareIDs:
      n = Bus_Append(text, n, "USB\\VID_%&PID_%&REV_%", ids, kIdDigits);
      n = Bus_Append(text, n, "USB\\VID_%&PID_%", ids, kIdDigits);
      break;
    case BusQueryCompatibleIDs:
      n = Bus_Append(text, n, "USB\\Class_%&SubClass_%&Prot_%", cls, kClassDigits);
      n = Bus_Append(text, n, "USB\\Class_%", cls, kClassDigits);
      break;
    case BusQueryInstanceID:
      n = Bus_Append(text, n, "1", NULL, NULL);
      break;
    default:
      return NULL;
  }
  text[n++] = '\0';
  PWCHAR out = (PWCHAR)ExAllocatePoolWithTag(PagedPool, n * sizeof(WCHAR), KORVA_BUS_TAG);
  if (out == NULL) return NULL;
  for (ULONG i = 0; i < n; ++i) out[i] = (WCHAR)(UCHAR)text[i];
  return out;
}

/* IRP_MJ_PNP of the child. PASSIVE_LEVEL. */
static NTSTATUS Bus_ChildPnp(CHILD_EXTENSION* child, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
      /* The child lives as long as the bus (it goes in the bus's REMOVE). */
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_ID: {
      PWCHAR ids = Bus_Ids(child, stack->Parameters.QueryId.IdType);
      if (ids != NULL) {
        irp->IoStatus.Information = (ULONG_PTR)ids;
        status = STATUS_SUCCESS;
      }
      break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      caps->Removable = TRUE;
      caps->SurpriseRemovalOK = TRUE;
      caps->UniqueID = FALSE;
      caps->Address = 1;
      caps->UINumber = 1;
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        PDEVICE_RELATIONS relations = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(
            PagedPool, sizeof(DEVICE_RELATIONS), KORVA_BUS_TAG);
        if (relations == NULL) {
          status = STATUS_INSUFFICIENT_RESOURCES;
          break;
        }
        relations->Count = 1;
        relations->Objects[0] = child->Self;
        ObReferenceObject(child->Self);
        irp->IoStatus.Information = (ULONG_PTR)relations;
        status = STATUS_SUCCESS;
      }
      break;
    default:
      break;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* IRP_MJ_PNP of the bus. PASSIVE_LEVEL. */
static NTSTATUS Bus_BusPnp(BUS_EXTENSION* bus, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = Bus_CallLowerAndWait(bus, irp);
      if (NT_SUCCESS(status) && bus->Child == NULL) {
        Bus_EnsureSerialDeviceMap();
        status = Bus_CreateChild(bus);
      }
      irp->IoStatus.Status = status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      if (NT_SUCCESS(status)) IoInvalidateDeviceRelations(bus->Lower, BusRelations);
      return status;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == BusRelations && bus->Child != NULL) {
        PDEVICE_RELATIONS relations = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(
            PagedPool, sizeof(DEVICE_RELATIONS), KORVA_BUS_TAG);
        if (relations == NULL) {
          irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
          IoCompleteRequest(irp, IO_NO_INCREMENT);
          return STATUS_INSUFFICIENT_RESOURCES;
        }
        relations->Count = 1;
        relations->Objects[0] = bus->Child;
        ObReferenceObject(bus->Child);
        irp->IoStatus.Information = (ULONG_PTR)relations;
        irp->IoStatus.Status = STATUS_SUCCESS;
      }
      break;
    case IRP_MN_REMOVE_DEVICE: {
      Bus_DeleteChild(bus);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      status = IoCallDriver(bus->Lower, irp);
      IoDetachDevice(bus->Lower);
      IoDeleteDevice(bus->Self);
      return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(bus->Lower, irp);
}

static NTSTATUS NTAPI Bus_DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  BUS_COMMON* common = (BUS_COMMON*)device->DeviceExtension;
  if (common->IsChild) return Bus_ChildPnp((CHILD_EXTENSION*)common, irp);
  return Bus_BusPnp((BUS_EXTENSION*)common, irp);
}

/* Power: the bus passes it down; the child, always on, says yes. */
static NTSTATUS NTAPI Bus_DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  BUS_COMMON* common = (BUS_COMMON*)device->DeviceExtension;
  PoStartNextPowerIrp(irp);
  if (!common->IsChild) {
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(((BUS_EXTENSION*)common)->Lower, irp);
  }
  NTSTATUS status = irp->IoStatus.Status;
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) status = STATUS_SUCCESS;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static NTSTATUS NTAPI Bus_DispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
  BUS_COMMON* common = (BUS_COMMON*)device->DeviceExtension;
  if (!common->IsChild) {
    BUS_EXTENSION* bus = (BUS_EXTENSION*)common;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(bus->Lower, irp);
  }
  return Bus_SubmitUrb((CHILD_EXTENSION*)common, irp);
}

static NTSTATUS NTAPI Bus_AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = NULL;
  NTSTATUS status = IoCreateDevice(driver, sizeof(BUS_EXTENSION), NULL, FILE_DEVICE_BUS_EXTENDER,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  BUS_EXTENSION* bus = (BUS_EXTENSION*)fdo->DeviceExtension;
  RtlZeroMemory(bus, sizeof(*bus));
  bus->Self = fdo;
  bus->Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (bus->Lower == NULL) {
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  fdo->Flags |= DO_POWER_PAGABLE;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static VOID NTAPI Bus_Unload(PDRIVER_OBJECT driver) {
  (void)driver;
}

/* Reads the server's port from the service's Parameters key ("Port", a DWORD). */
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  NTSTATUS status;
  ULONG port = 0;
  ULONG none = 0;
  WCHAR path[512];
  UNICODE_STRING parameters;
  RtlInitEmptyUnicodeString(&parameters, path, sizeof(path));
  RtlAppendUnicodeStringToString(&parameters, registryPath);
  RtlAppendUnicodeToString(&parameters, L"\\Parameters");
  RTL_QUERY_REGISTRY_TABLE table[2];
  RtlZeroMemory(table, sizeof(table));
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
  table[0].Name = (PWSTR)L"Port";
  table[0].EntryContext = &port;
  table[0].DefaultType = REG_DWORD;
  table[0].DefaultData = &none;
  table[0].DefaultLength = sizeof(none);
  status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters.Buffer, table, NULL, NULL);
  if (!NT_SUCCESS(status) || port == 0 || port > 0xFFFF) {
    DbgPrint("korvabus: no Port under %wZ (0x%08lx)\n", &parameters, status);
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  ServerPort = (USHORT)port;
  driver->DriverExtension->AddDevice = Bus_AddDevice;
  driver->DriverUnload = Bus_Unload;
  driver->MajorFunction[IRP_MJ_PNP] = Bus_DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = Bus_DispatchPower;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Bus_DispatchInternal;
  return STATUS_SUCCESS;
}
