// Bulk-in receive pump: one 64-byte transfer pending on the data interface's bulk-in pipe,
// every completed transfer handed to the receive ring. It runs from device start, open or
// not (Rx_PutBytes discards while closed), pauses when the ring holds 9216 bytes or more until
// a read or write request resumes it, and recovers from a transfer error through the pipe
// reset (while closed, at the next open). The shape it shares with the other pumps is in pump.cpp.
#include "serial/serial.h"
#include "usb/usb.h"

#define BULKIN_TRANSFER_SIZE ((ULONG)64)
// A transfer that leaves this many bytes in the receive ring or more pauses the pump.
#define BULKIN_PAUSE_AT ((ULONG)(RX_RING_SIZE - 1024))
// A paused pump is resumed by a request that finds fewer bytes than this in the ring.
#define BULKIN_RESUME_BELOW ((ULONG)1024)

// Readies the next transfer. DISPATCH_LEVEL with PortLock held; the IRP is back.
NTSTATUS BulkIn_Submit(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP Irp, PPUMP_CONTEXT Context) {
  UNREFERENCED_PARAMETER(Irp);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KORVA_ASSERT_LOCK_HELD(&port->PortLock);
  // Usb_Unconfigure withdraws DataInterface under PortLock before it stops the pumps.
  if (ReadBooleanNoFence(&port->Removed) || !Usb_HasPipes(port->DataInterface, 1)) {
    BulkIn_Release(DeviceObject);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  port->BulkInActive = TRUE;
  struct _URB_BULK_OR_INTERRUPT_TRANSFER* transfer = &Urb->UrbBulkOrInterruptTransfer;
  transfer->Hdr.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  transfer->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  transfer->PipeHandle = port->DataInterface->Pipes[0].PipeHandle;
  transfer->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  transfer->TransferBufferLength = BULKIN_TRANSFER_SIZE;
  transfer->TransferBuffer = port->BulkInBuffer;
  transfer->TransferBufferMDL = NULL;
  transfer->UrbLink = NULL;
  Context->DeviceObject = DeviceObject;
  PUMP pump;
  Pump_Of(port, PumpBulkIn, &pump);
  Pump_Prepare(DeviceObject, &pump, BulkIn_Complete);
  return STATUS_PENDING;
}

// Starts the pump unless it holds its resources already (pending or paused); a pipe still
// waiting for its reset gets the reset instead, whose run starts the pump. Any IRQL up to
// DISPATCH_LEVEL with no spin lock held; takes PortLock, so that the start at
// IRP_MN_START_DEVICE and an open's start never make two pumps.
NTSTATUS BulkIn_Start(PDEVICE_OBJECT DeviceObject) {
  if (Usb_ResetBeforeStart(DeviceObject, USB_RESET_BULK_IN)) {
    return STATUS_SUCCESS;
  }
  return Pump_Start(DeviceObject, PumpBulkIn, &Port_Extension(DeviceObject)->DataInterface, 1,
                    BULKIN_TRANSFER_SIZE, STATUS_DEVICE_REMOVED, BulkIn_Submit, NULL);
}

// Resumes a paused pump once the receive ring has drained below 1024 bytes. Any IRQL up to
// DISPATCH_LEVEL with no spin lock held (the read and write paths, after releasing PortLock);
// takes PortLock.
VOID BulkIn_Resume(PDEVICE_OBJECT DeviceObject) {
  KORVA_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  // BulkInActive is also FALSE when the pump holds nothing (a start that failed before its
  // first transfer, a paused pump that was stopped): only a pump with its resources resumes.
  if (port->BulkInActive || port->BulkInIrp == NULL || port->BulkInPump.Out ||
      port->BulkInPump.Stopping ||
      Ring_Count(port->RxHead, port->RxTail, RX_RING_SIZE) >= BULKIN_RESUME_BELOW) {
    KfReleaseSpinLock(&port->PortLock, irql);
    return;
  }
  PUMP pump;
  Pump_Of(port, PumpBulkIn, &pump);
  if (BulkIn_Submit(DeviceObject, port->BulkInUrb, port->BulkInIrp, port->BulkInContext) !=
      STATUS_PENDING) {
    KfReleaseSpinLock(&port->PortLock, irql);
    return;
  }
  Pump_Send(DeviceObject, &pump, irql);
}

// TRUE for the completion statuses after which the pump only releases itself: the device is
// gone or powered off, a stop cancelled the transfer, or the bus refused the request as
// malformed (a first data pipe that is no bulk-in pipe): a reset cannot mend that, and a
// restart would only be refused again, round and round. Every other error halts the pipe
// (STATUS_DEVICE_DATA_ERROR, a transaction error, too) and, while open, gets the reset.
static BOOLEAN BulkIn_ReleaseOnly(NTSTATUS Status) {
  return Status == STATUS_DEVICE_NOT_CONNECTED || Status == STATUS_CANCELLED ||
         Status == STATUS_DEVICE_POWERED_OFF || Status == STATUS_INVALID_PARAMETER;
}

// Completion routine of every bulk-in transfer. At or below DISPATCH_LEVEL, any context;
// takes PortLock to store the bytes and decide, sends the next transfer after releasing it,
// then calls Event_CompleteWait. Holds a reference for its own run, so that the port outlives
// it even when the run ends in here.
NTSTATUS NTAPI BulkIn_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  PDEVICE_OBJECT device = ((PPUMP_CONTEXT)Context)->DeviceObject;
  PPORT_EXTENSION port = Port_Extension(device);
  Drv_IoIncrement(device);
  NTSTATUS status = Irp->IoStatus.Status;
  PUMP pump;
  Pump_Of(port, PumpBulkIn, &pump);
  BOOLEAN send = FALSE;

  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  if (status == STATUS_SUCCESS) {
    ULONG length = port->BulkInUrb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (length > BULKIN_TRANSFER_SIZE) {
      length = BULKIN_TRANSFER_SIZE;
    }
    Rx_PutBytes(device, port->BulkInBuffer, length);
  }
  BOOLEAN goOn = Pump_TakeBack(&pump);
  if (status == STATUS_SUCCESS) {
    if (goOn) {
      if (Ring_Count(port->RxHead, port->RxTail, RX_RING_SIZE) < BULKIN_PAUSE_AT) {
        send = BulkIn_Submit(device, port->BulkInUrb, port->BulkInIrp, port->BulkInContext) ==
               STATUS_PENDING;
      } else {
        // Paused: the resources stay, Idle stays clear, and a read or write resumes it.
        port->BulkInActive = FALSE;
      }
    }
    KeSetEvent(&port->ReadKick, IO_NO_INCREMENT, FALSE);
  } else if (goOn) {
    BulkIn_Release(device);
    if (!BulkIn_ReleaseOnly(status)) {
      // The pipe halted. Closed, only recorded: the next open's start resets it first rather
      // than send its transfer behind the halt.
      if (port->OpenCount != 0) {
        Usb_QueueReset(device, USB_RESET_BULK_IN);
      } else {
        Usb_RecordHalt(port, USB_RESET_BULK_IN);
      }
    }
  }
  Pump_Finish(device, &pump, irql, send);
  if (status == STATUS_SUCCESS) {
    Event_CompleteWait(device);
  }
  Drv_IoDecrement(device);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Frees the pump's resources and signals BulkInIdle; BulkInActive keeps its value.
// DISPATCH_LEVEL with PortLock held; no transfer out.
VOID BulkIn_Release(PDEVICE_OBJECT DeviceObject) {
  PUMP pump;
  Pump_Of(Port_Extension(DeviceObject), PumpBulkIn, &pump);
  Pump_Release(&pump);
}

// Stops the pump: cancels a pending transfer, releases a paused pump itself, and returns once
// the pump holds nothing. PASSIVE_LEVEL; no lock held.
NTSTATUS BulkIn_Stop(PDEVICE_OBJECT DeviceObject) {
  PUMP pump;
  Pump_Of(Port_Extension(DeviceObject), PumpBulkIn, &pump);
  return Pump_Stop(DeviceObject, &pump);
}
