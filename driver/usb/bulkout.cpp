// Bulk-out transmit pump: sends the transmit ring to the data interface's bulk-out pipe in
// transfers of at most 64 bytes, one at a time, and releases itself when it finds the ring
// empty. A failed transfer loses its chunk (no retry), but the pipe is reset and the pump goes
// on with the rest of the ring. The shape it shares with the other pumps is in pump.cpp.
#include "serial/serial.h"
#include "usb/usb.h"

#define BULKOUT_TRANSFER_SIZE ((ULONG)64)

// Moves the next chunk of the transmit ring into BulkOutBuffer. DISPATCH_LEVEL with PortLock
// held; the pump holds its buffer.
ULONG Tx_TakeBytes(PDEVICE_OBJECT DeviceObject) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KORVA_ASSERT_LOCK_HELD(&port->PortLock);
  ULONG count = Ring_Count(port->TxHead, port->TxTail, TX_RING_SIZE);
  if (count > BULKOUT_TRANSFER_SIZE) {
    count = BULKOUT_TRANSFER_SIZE;
  }
  if (count != 0) {
    Ring_Read(&port->TxTail, port->BulkOutBuffer, port->TxBuffer, count, TX_RING_SIZE);
  } else if (IsListEmpty(&port->WriteQueue)) {
    // Events outside the mask, this one included, are dropped.
    port->EventHistory |= SERIAL_EV_TXEMPTY;
    port->EventHistory &= port->WaitMask;
  }
  return count;
}

// Readies the next chunk, or ends the run when the ring is empty (STATUS_PENDING and
// BulkOutIrp NULL). DISPATCH_LEVEL with PortLock held; the IRP is back.
NTSTATUS BulkOut_Submit(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP Irp, PPUMP_CONTEXT Context) {
  UNREFERENCED_PARAMETER(Irp);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KORVA_ASSERT_LOCK_HELD(&port->PortLock);
  // Usb_Unconfigure withdraws DataInterface under PortLock before it stops the pumps.
  if (ReadBooleanNoFence(&port->Removed) || !Usb_HasPipes(port->DataInterface, 2)) {
    BulkOut_Release(DeviceObject);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  ULONG count = Tx_TakeBytes(DeviceObject);
  if (count == 0) {
    BulkOut_Release(DeviceObject);
    return STATUS_PENDING;
  }
  struct _URB_BULK_OR_INTERRUPT_TRANSFER* transfer = &Urb->UrbBulkOrInterruptTransfer;
  transfer->Hdr.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  transfer->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  transfer->PipeHandle = port->DataInterface->Pipes[1].PipeHandle;
  transfer->TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
  transfer->TransferBufferLength = count;
  transfer->TransferBuffer = port->BulkOutBuffer;
  transfer->TransferBufferMDL = NULL;
  transfer->UrbLink = NULL;
  Context->DeviceObject = DeviceObject;
  PUMP pump;
  Pump_Of(port, PumpBulkOut, &pump);
  Pump_Prepare(DeviceObject, &pump, BulkOut_Complete);
  return STATUS_PENDING;
}

// Starts the pump on what the transmit ring holds; a running pump carries the new bytes in
// its following chunks. A pipe still waiting for its reset gets the reset instead, whose run
// starts the pump. Any IRQL up to DISPATCH_LEVEL with no spin lock held (the write path calls
// it after releasing PortLock); takes PortLock, then Event_CompleteWait after it.
NTSTATUS BulkOut_Start(PDEVICE_OBJECT DeviceObject) {
  if (Usb_ResetBeforeStart(DeviceObject, USB_RESET_BULK_OUT)) {
    return STATUS_SUCCESS;
  }
  BOOLEAN ended;
  NTSTATUS status =
      Pump_Start(DeviceObject, PumpBulkOut, &Port_Extension(DeviceObject)->DataInterface, 2,
                 BULKOUT_TRANSFER_SIZE, STATUS_INSUFFICIENT_RESOURCES, BulkOut_Submit, &ended);
  if (ended) {
    // Nothing to send: the ring was empty, and SERIAL_EV_TXEMPTY may have been recorded.
    Event_CompleteWait(DeviceObject);
  }
  return status;
}

// TRUE for the completion statuses after which the pump only releases itself: the device is
// gone or powered off, or a stop cancelled the transfer. Any other error halts the pipe.
static BOOLEAN BulkOut_ReleaseOnly(NTSTATUS Status) {
  return Status == STATUS_DEVICE_NOT_CONNECTED || Status == STATUS_CANCELLED ||
         Status == STATUS_DEVICE_POWERED_OFF;
}

// Completion routine of every bulk-out transfer. At or below DISPATCH_LEVEL, any context;
// takes PortLock to decide, sends the next chunk after releasing it, then calls
// Event_CompleteWait. Holds a reference for its own run (see BulkIn_Complete).
NTSTATUS NTAPI BulkOut_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  PDEVICE_OBJECT device = ((PPUMP_CONTEXT)Context)->DeviceObject;
  PPORT_EXTENSION port = Port_Extension(device);
  Drv_IoIncrement(device);
  NTSTATUS status = Irp->IoStatus.Status;
  PUMP pump;
  Pump_Of(port, PumpBulkOut, &pump);
  BOOLEAN send = FALSE;

  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  if (Pump_TakeBack(&pump)) {
    if (status == STATUS_SUCCESS) {
      send = BulkOut_Submit(device, port->BulkOutUrb, port->BulkOutIrp, port->BulkOutContext) ==
                 STATUS_PENDING &&
             port->BulkOutIrp != NULL;
    } else {
      // The chunk is lost: it has left the ring. The error halted the pipe, so the reset goes
      // first and restarts the pump on the rest of the ring, in order.
      BulkOut_Release(device);
      if (!BulkOut_ReleaseOnly(status)) {
        Usb_QueueReset(device, USB_RESET_BULK_OUT);
      }
    }
  }
  Pump_Finish(device, &pump, irql, send);
  Event_CompleteWait(device);
  Drv_IoDecrement(device);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Frees the pump's resources and signals BulkOutIdle. DISPATCH_LEVEL with PortLock held; no
// transfer out.
VOID BulkOut_Release(PDEVICE_OBJECT DeviceObject) {
  PUMP pump;
  Pump_Of(Port_Extension(DeviceObject), PumpBulkOut, &pump);
  Pump_Release(&pump);
}

// Stops the pump: cancels a pending transfer and returns once the pump holds nothing; what is
// left in the ring stays there. PASSIVE_LEVEL; no lock held.
NTSTATUS BulkOut_Stop(PDEVICE_OBJECT DeviceObject) {
  PUMP pump;
  Pump_Of(Port_Extension(DeviceObject), PumpBulkOut, &pump);
  return Pump_Stop(DeviceObject, &pump);
}
