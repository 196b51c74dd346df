// Notification pump: while the port is open, one 16-byte transfer pending on the interrupt-in
// pipe of the communications interface; every successful transfer goes to the SERIAL_STATE
// decoder. A transfer error halts the pipe, so while open the pump resets it through the work
// item and starts again from there. The shape it shares with the other pumps is in pump.cpp.
#include "serial/serial.h"
#include "usb/usb.h"

#define NOTIFY_TRANSFER_SIZE ((ULONG)16)

// Readies the next transfer. DISPATCH_LEVEL with PortLock held; the IRP is back.
NTSTATUS Notify_Submit(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP Irp, PPUMP_CONTEXT Context) {
  UNREFERENCED_PARAMETER(Irp);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KORVA_ASSERT_LOCK_HELD(&port->PortLock);
  // Usb_Unconfigure withdraws CommInterface under PortLock before it stops the pumps.
  if (ReadBooleanNoFence(&port->Removed) || !Usb_HasPipes(port->CommInterface, 1)) {
    Notify_Release(DeviceObject);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  struct _URB_BULK_OR_INTERRUPT_TRANSFER* transfer = &Urb->UrbBulkOrInterruptTransfer;
  transfer->Hdr.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  transfer->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  transfer->PipeHandle = port->CommInterface->Pipes[0].PipeHandle;
  transfer->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  transfer->TransferBufferLength = NOTIFY_TRANSFER_SIZE;
  transfer->TransferBuffer = port->NotifyBuffer;
  transfer->TransferBufferMDL = NULL;
  transfer->UrbLink = NULL;
  Context->DeviceObject = DeviceObject;
  PUMP pump;
  Pump_Of(port, PumpNotify, &pump);
  Pump_Prepare(DeviceObject, &pump, Notify_Complete);
  return STATUS_PENDING;
}

// Starts the pump unless it is listening already; a pipe still waiting for its reset gets the
// reset instead, whose run starts the pump. Any IRQL up to DISPATCH_LEVEL with no spin
// lock held (the open calls it after releasing PortLock; the reset work item); takes PortLock.
NTSTATUS Notify_Start(PDEVICE_OBJECT DeviceObject) {
  if (Usb_ResetBeforeStart(DeviceObject, USB_RESET_INTERRUPT)) {
    return STATUS_SUCCESS;
  }
  return Pump_Start(DeviceObject, PumpNotify, &Port_Extension(DeviceObject)->CommInterface, 1,
                    NOTIFY_TRANSFER_SIZE, STATUS_INSUFFICIENT_RESOURCES, Notify_Submit, NULL);
}

// TRUE for the completion statuses after which the pump only releases itself: the device is
// gone, the request was malformed, or a stop cancelled it. Any other error halts the pipe
// (STATUS_DEVICE_DATA_ERROR too) and, while open, gets the reset.
static BOOLEAN Notify_ReleaseOnly(NTSTATUS Status) {
  return Status == STATUS_DEVICE_NOT_CONNECTED || Status == STATUS_INVALID_PARAMETER ||
         Status == STATUS_CANCELLED;
}

// Completion routine of every notification transfer. At or below DISPATCH_LEVEL, any context;
// decodes and decides under PortLock, sends the next transfer after releasing it, and calls
// Event_CompleteWait after every completion. Holds a reference for its own run (see
// BulkIn_Complete).
NTSTATUS NTAPI Notify_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  PDEVICE_OBJECT device = ((PPUMP_CONTEXT)Context)->DeviceObject;
  PPORT_EXTENSION port = Port_Extension(device);
  Drv_IoIncrement(device);
  NTSTATUS status = Irp->IoStatus.Status;
  PUMP pump;
  Pump_Of(port, PumpNotify, &pump);
  BOOLEAN send = FALSE;

  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  if (status == STATUS_SUCCESS) {
    ULONG length = port->NotifyUrb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (length > NOTIFY_TRANSFER_SIZE) {
      length = NOTIFY_TRANSFER_SIZE;
    }
    Notify_DecodeSerialState(device, port->NotifyBuffer, length);
  }
  if (Pump_TakeBack(&pump)) {
    if (status == STATUS_SUCCESS) {
      send = Notify_Submit(device, port->NotifyUrb, port->NotifyIrp, port->NotifyContext) ==
             STATUS_PENDING;
    } else {
      // Resubmitting at once would find the pipe halted: the reset restarts the pump instead.
      // The run ends here, so a refused restart can never free a newer run's resources.
      Notify_Release(device);
      if (port->OpenCount != 0 && !Notify_ReleaseOnly(status)) {
        Usb_QueueReset(device, USB_RESET_INTERRUPT);
      }
    }
  }
  Pump_Finish(device, &pump, irql, send);
  Event_CompleteWait(device);
  Drv_IoDecrement(device);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Frees the pump's resources and signals NotifyIdle. DISPATCH_LEVEL with PortLock held; no
// transfer out.
VOID Notify_Release(PDEVICE_OBJECT DeviceObject) {
  PUMP pump;
  Pump_Of(Port_Extension(DeviceObject), PumpNotify, &pump);
  Pump_Release(&pump);
}

// Stops the pump: cancels the pending transfer and returns once the pump holds nothing.
// PASSIVE_LEVEL; no lock held.
NTSTATUS Notify_Stop(PDEVICE_OBJECT DeviceObject) {
  PUMP pump;
  Pump_Of(Port_Extension(DeviceObject), PumpNotify, &pump);
  return Pump_Stop(DeviceObject, &pump);
}
