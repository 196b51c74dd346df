// The USB configuration: the device and configuration descriptors read at start, the
// selection of the first configuration, the copies of the communications interface (0) and
// the data interface (1) that the pumps take their pipes from, and their release.
#include "usb/usb.h"

// Fills Urb, an USB_URB_BLOCK_SIZE block, as a request for the descriptor of Type, index 0,
// into Buffer. Any IRQL; no lock.
static VOID Usb_FillDescriptorRequest(PURB Urb, UCHAR Type, PVOID Buffer, ULONG Length) {
  RtlZeroMemory(Urb, USB_URB_BLOCK_SIZE);
  struct _URB_CONTROL_DESCRIPTOR_REQUEST* request = &Urb->UrbControlDescriptorRequest;
  request->Hdr.Length = (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
  request->Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  request->TransferBuffer = Buffer;
  request->TransferBufferLength = Length;
  request->TransferBufferMDL = NULL;
  request->UrbLink = NULL;
  request->DescriptorType = Type;
  request->Index = 0;
  request->LanguageId = 0;
}

// Reads the device descriptor into DeviceDescriptor; NULL there on any failure. PASSIVE_LEVEL,
// Plug and Play thread; no lock.
NTSTATUS Usb_GetDeviceDescriptor(PDEVICE_OBJECT DeviceObject) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, USB_URB_BLOCK_SIZE, KORVA_POOL_TAG);
  if (urb == NULL) {
    return STATUS_UNSUCCESSFUL;
  }
  PUSB_DEVICE_DESCRIPTOR descriptor = (PUSB_DEVICE_DESCRIPTOR)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR), KORVA_POOL_TAG);
  if (descriptor == NULL) {
    ExFreePoolWithTag(urb, 0);
    return STATUS_UNSUCCESSFUL;
  }
  RtlZeroMemory(descriptor, sizeof(USB_DEVICE_DESCRIPTOR));
  Usb_FillDescriptorRequest(urb, USB_DEVICE_DESCRIPTOR_TYPE, descriptor,
                            sizeof(USB_DEVICE_DESCRIPTOR));
  NTSTATUS status = Usb_SubmitUrbSync(DeviceObject, urb);
  ExFreePoolWithTag(urb, 0);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(descriptor, 0);
    port->DeviceDescriptor = NULL;
    return status;
  }
  port->DeviceDescriptor = descriptor;
  return STATUS_SUCCESS;
}

// Reads the whole first configuration descriptor into ConfigDescriptor: one read of 1033
// bytes, and another of exactly wTotalLength bytes while the descriptor says it is longer than
// what was read. Bytes beyond the descriptor stay zero. PASSIVE_LEVEL, Plug and Play thread.
NTSTATUS Usb_GetConfigDescriptor(PDEVICE_OBJECT DeviceObject) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, USB_URB_BLOCK_SIZE, KORVA_POOL_TAG);
  if (urb == NULL) {
    return STATUS_UNSUCCESSFUL;
  }
  // Each retry is longer than the read before (wTotalLength > size), and wTotalLength is
  // 16-bit, so the loop ends.
  ULONG size = USB_CONFIG_FIRST_READ_SIZE;
  for (;;) {
    PUSB_CONFIGURATION_DESCRIPTOR buffer =
        (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool, size, KORVA_POOL_TAG);
    if (buffer == NULL) {
      ExFreePoolWithTag(urb, 0);
      return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(buffer, size);
    Usb_FillDescriptorRequest(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, buffer, size);
    NTSTATUS status = Usb_SubmitUrbSync(DeviceObject, urb);
    if (!NT_SUCCESS(status)) {
      port->ConfigDescriptor = NULL;
      ExFreePoolWithTag(urb, 0);
      ExFreePoolWithTag(buffer, 0);
      return status;
    }
    port->ConfigDescriptor = buffer;
    // An answer of no bytes leaves a zeroed buffer, whose wTotalLength asks for nothing more.
    if (urb->UrbControlDescriptorRequest.TransferBufferLength == 0 ||
        buffer->wTotalLength <= size) {
      break;
    }
    size = buffer->wTotalLength;
    port->ConfigDescriptor = NULL;
    ExFreePoolWithTag(buffer, 0);
  }
  ExFreePoolWithTag(urb, 0);
  return STATUS_SUCCESS;
}

// Completes the interface entry at Offset in the select-configuration Urb of UrbSize bytes for
// the interface Descriptor describes: its length, number, alternate setting, and the transfer
// size of every pipe. Returns the entry's length, or 0 when the entry the library built does
// not match the descriptor or would reach past the URB; nothing is then written. Any IRQL.
static ULONG Usb_PrepareEntry(PURB Urb, ULONG UrbSize, ULONG Offset,
                              PUSB_INTERFACE_DESCRIPTOR Descriptor) {
  const ULONG header = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
  if (Offset + header > UrbSize) {
    return 0;
  }
  PUSBD_INTERFACE_INFORMATION entry = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)Urb + Offset);
  ULONG length = header + Descriptor->bNumEndpoints * (ULONG)sizeof(USBD_PIPE_INFORMATION);
  // The entry that follows is found Length bytes on, so Length must be what the library laid
  // out: the same pipe count, all of it inside the URB.
  if (entry->NumberOfPipes != Descriptor->bNumEndpoints || Offset + length > UrbSize) {
    return 0;
  }
  entry->Length = (USHORT)length;
  entry->InterfaceNumber = Descriptor->bInterfaceNumber;
  entry->AlternateSetting = Descriptor->bAlternateSetting;
  for (ULONG i = 0; i < entry->NumberOfPipes; i++) {
    entry->Pipes[i].MaximumTransferSize = USB_PIPE_MAXIMUM_TRANSFER_SIZE;
  }
  return length;
}

// A pool copy of the Length-byte interface entry at Offset in Urb, or NULL. The copy's
// NumberOfPipes never counts more entries than the copy holds, which is what Usb_HasPipes
// relies on. Any IRQL up to DISPATCH_LEVEL.
static PUSBD_INTERFACE_INFORMATION Usb_CopyEntry(PURB Urb, ULONG Offset, ULONG Length) {
  PUSBD_INTERFACE_INFORMATION copy =
      (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(NonPagedPool, Length, KORVA_POOL_TAG);
  if (copy == NULL) {
    return NULL;
  }
  RtlCopyMemory(copy, (PUCHAR)Urb + Offset, Length);
  ULONG room = (Length - FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) /
               (ULONG)sizeof(USBD_PIPE_INFORMATION);
  if (copy->NumberOfPipes > room) {
    copy->NumberOfPipes = room;
  }
  return copy;
}

// Selects the first configuration with every interface at alternate setting 0 and keeps
// copies of the entries of interfaces 0 and 1 in CommInterface and DataInterface, which the
// caller has left absent. PASSIVE_LEVEL, Plug and Play thread; takes PortLock to publish the
// copies.
NTSTATUS Usb_SelectConfiguration(PDEVICE_OBJECT DeviceObject) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  PUSB_CONFIGURATION_DESCRIPTOR config = port->ConfigDescriptor;
  if (config == NULL) {
    return STATUS_UNSUCCESSFUL;
  }
  // Without both interfaces there is nothing for the pumps: fail before anything is sent.
  PUSB_INTERFACE_DESCRIPTOR comm = USBD_ParseConfigurationDescriptor(config, 0, 0);
  PUSB_INTERFACE_DESCRIPTOR data = USBD_ParseConfigurationDescriptor(config, 1, 0);
  if (comm == NULL || data == NULL) {
    return STATUS_UNSUCCESSFUL;
  }
  USHORT urbSize = 0;
  PURB urb = USBD_CreateConfigurationRequest(config, &urbSize);
  if (urb == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbSelectConfiguration.Hdr.Length = urbSize;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = config;

  // Interfaces 0 and 1 are the first two entries; the entries of further interfaces keep
  // what the library put in them.
  ULONG commOffset = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
  ULONG commLength = Usb_PrepareEntry(urb, urbSize, commOffset, comm);
  ULONG dataOffset = commOffset + commLength;
  ULONG dataLength = commLength == 0 ? 0 : Usb_PrepareEntry(urb, urbSize, dataOffset, data);
  if (dataLength == 0) {
    ExFreePoolWithTag(urb, 0);
    return STATUS_UNSUCCESSFUL;
  }

  NTSTATUS status = Usb_SubmitUrbSync(DeviceObject, urb);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(urb, 0);
    return status;
  }
  PUSBD_INTERFACE_INFORMATION commCopy = Usb_CopyEntry(urb, commOffset, commLength);
  PUSBD_INTERFACE_INFORMATION dataCopy = Usb_CopyEntry(urb, dataOffset, dataLength);
  status = (commCopy == NULL || dataCopy == NULL) ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
  // The reset work item reads DataInterface under PortLock from a worker thread.
  KIRQL oldIrql = KfAcquireSpinLock(&port->PortLock);
  port->CommInterface = commCopy;
  port->DataInterface = dataCopy;
  KfReleaseSpinLock(&port->PortLock, oldIrql);
  ExFreePoolWithTag(urb, 0);
  return status;
}

// Reads and selects the configuration at IRP_MN_START_DEVICE and readies the pumps' idle
// events. STATUS_SUCCESS, or STATUS_UNSUCCESSFUL at the first step that fails, leaving what
// the earlier steps obtained. PASSIVE_LEVEL, Plug and Play thread; no lock.
NTSTATUS Usb_Configure(PDEVICE_OBJECT DeviceObject) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  // A START after a STOP finds the earlier start's pumps running and its copies present: stop
  // and free them before the events are reset under a running pump or the copies are lost.
  Usb_Unconfigure(DeviceObject);
  // The pipes of a new selection begin without a halt: no earlier pipe waits for a reset.
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  port->ResetPipes = 0;
  port->ResetRefused = 0;
  KfReleaseSpinLock(&port->PortLock, irql);
  // Signalled, so that stopping a pump that never ran returns at once.
  KeInitializeEvent(&port->NotifyIdle, NotificationEvent, TRUE);
  KeInitializeEvent(&port->BulkInIdle, NotificationEvent, TRUE);
  KeInitializeEvent(&port->BulkOutIdle, NotificationEvent, TRUE);
  if (Usb_GetDeviceDescriptor(DeviceObject) != STATUS_SUCCESS ||
      Usb_GetConfigDescriptor(DeviceObject) != STATUS_SUCCESS ||
      Usb_SelectConfiguration(DeviceObject) != STATUS_SUCCESS) {
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Stops the three pumps and frees every configuration copy; returns at once when there is
// none. PASSIVE_LEVEL, Plug and Play thread (surprise removal, removal, a repeated start);
// takes PortLock to withdraw the interface copies.
NTSTATUS Usb_Unconfigure(PDEVICE_OBJECT DeviceObject) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  // Only Usb_Configure sets these, after it has initialised the idle events, and no pump
  // starts without the interface copies: with all four absent the port never started (its
  // events may be all zero) or is unconfigured already, and no pump holds anything.
  if (port->DeviceDescriptor == NULL && port->ConfigDescriptor == NULL &&
      port->CommInterface == NULL && port->DataInterface == NULL) {
    return STATUS_SUCCESS;
  }
  // Withdrawn first, so that from here no pump starts or resubmits on them and a pipe reset
  // that runs late finds nothing to reset.
  KIRQL oldIrql = KfAcquireSpinLock(&port->PortLock);
  PUSBD_INTERFACE_INFORMATION comm = port->CommInterface;
  PUSBD_INTERFACE_INFORMATION data = port->DataInterface;
  port->CommInterface = NULL;
  port->DataInterface = NULL;
  KfReleaseSpinLock(&port->PortLock, oldIrql);

  BulkOut_Stop(DeviceObject);
  BulkIn_Stop(DeviceObject);
  Notify_Stop(DeviceObject);

  if (comm != NULL) {
    ExFreePoolWithTag(comm, 0);
  }
  if (data != NULL) {
    ExFreePoolWithTag(data, 0);
  }
  if (port->ConfigDescriptor != NULL) {
    ExFreePoolWithTag(port->ConfigDescriptor, 0);
    port->ConfigDescriptor = NULL;
  }
  if (port->DeviceDescriptor != NULL) {
    ExFreePoolWithTag(port->DeviceDescriptor, 0);
    port->DeviceDescriptor = NULL;
  }
  return STATUS_SUCCESS;
}

// TRUE when Interface is present and holds Count pipe entries or more. Any IRQL up to
// DISPATCH_LEVEL; the caller holds PortLock when the copy may be withdrawn meanwhile.
BOOLEAN Usb_HasPipes(PUSBD_INTERFACE_INFORMATION Interface, ULONG Count) {
  return Interface != NULL && Interface->NumberOfPipes >= Count;
}

// TRUE when DataInterface's second pipe can carry the transmit ring and its reset was not
// refused since the last open. DISPATCH_LEVEL with PortLock held (DataInterface is withdrawn
// under it).
BOOLEAN Usb_CanSend(PPORT_EXTENSION Port) {
  KORVA_ASSERT_LOCK_HELD(&Port->PortLock);
  if (!Usb_HasPipes(Port->DataInterface, 2) || (Port->ResetRefused & USB_RESET_BULK_OUT) != 0) {
    return FALSE;
  }
  // Interrupt OUT pipes carry the same transfers; an IN or isochronous pipe refuses them.
  const USBD_PIPE_INFORMATION* pipe = &Port->DataInterface->Pipes[1];
  return (USB_ENDPOINT_DIRECTION_OUT(pipe->EndpointAddress) &&
          (pipe->PipeType == UsbdPipeTypeBulk || pipe->PipeType == UsbdPipeTypeInterrupt))
             ? TRUE
             : FALSE;
}
