// The transmit path: write requests into the transmit ring, from which the bulk-out pump sends
// them. Writes wait in the write queue; one is moved only onto an empty ring, in one piece of
// at most 5119 bytes, and is completed as soon as its bytes are in the ring. The move runs in
// the writing thread at once, or from the write thread's 10 ms tick. PortLock guards the
// ring, the write queue and its current slot and TransmittedCount.
#include "serial/serial.h"
#include "usb/usb.h"

// The write thread's period: 10 ms, relative, in 100-nanosecond units.
#define WRITE_TICK_100NS ((LONGLONG)-100000)

// IRP_MJ_WRITE: queues the write, resumes a paused bulk-in pump once the receive ring has
// drained, and moves the write into the transmit ring at once if the ring is empty. Returns
// STATUS_PENDING for a queued write.
// Runs at PASSIVE_LEVEL in the writing thread; takes PortLock (and the cancel spin lock in it)
// and calls the pumps after releasing it.
NTSTATUS NTAPI Port_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  if (ReadBooleanNoFence(&port->Removed)) {
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_DEVICE_REMOVED;
    IofCompleteRequest(Irp, IO_SERIAL_INCREMENT);
    return STATUS_DEVICE_REMOVED;
  }
  Irp->IoStatus.Information = 0;
  NTSTATUS status = Drv_AcceptRequest(DeviceObject, Irp);
  if (status != STATUS_SUCCESS) {
    return status;  // the gate has completed the request
  }

  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  if (!Queue_Insert(port, &port->WriteQueue, Irp)) {
    KfReleaseSpinLock(&port->PortLock, irql);
    Drv_CompleteRequest(DeviceObject, Irp, STATUS_CANCELLED);
    Drv_IoDecrement(DeviceObject);
    return STATUS_CANCELLED;  // its issuer cancelled it before it could be queued
  }
  // Marked while PortLock is held: nobody can complete the write before that.
  Irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(Irp);
  KfReleaseSpinLock(&port->PortLock, irql);
  // From here the write may be completed on another thread at any moment: it is not touched.

  // A bulk-in pump paused by a full receive ring goes on once reading has drained it.
  BulkIn_Resume(DeviceObject);
  Write_StartNext(DeviceObject);
  // The dispatch routine's reference goes last: until then it still uses the port.
  Drv_IoDecrement(DeviceObject);
  return STATUS_PENDING;
}

// Fails the queued writes, oldest first, while the port's bytes cannot reach the device
// (Usb_CanSend: a configuration without a usable bulk-out pipe, or a bulk-out pipe whose reset
// the device refused since the last open): nothing goes into the transmit ring, and no write
// waits for a pump that will not run. TRUE when the port cannot send. PASSIVE_LEVEL; takes
// PortLock, completes each write without it.
static BOOLEAN Write_FailUnsendable(PDEVICE_OBJECT DeviceObject) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  for (;;) {
    KIRQL irql = KfAcquireSpinLock(&port->PortLock);
    if (Usb_CanSend(port)) {
      KfReleaseSpinLock(&port->PortLock, irql);
      return FALSE;
    }
    // CurrentWriteIrp set: a write taken just before is being completed; its caller goes on.
    PIRP irp = (port->CurrentWriteIrp == NULL) ? Queue_TakeNext(port, &port->WriteQueue) : NULL;
    KfReleaseSpinLock(&port->PortLock, irql);
    if (irp == NULL) {
      return TRUE;  // none queued, or the oldest is being cancelled
    }
    irp->IoStatus.Information = 0;
    Drv_CompleteRequest(DeviceObject, irp, STATUS_UNSUCCESSFUL);
  }
}

// Moves the oldest queued write into the transmit ring when the ring is empty, completes it
// (STATUS_SUCCESS when taken whole, STATUS_UNSUCCESSFUL when longer than the ring takes) and
// starts the bulk-out pump; with bytes left in the ring, starts the pump only. At most one
// write per call; later ones wait for the ring to empty. A port that cannot send fails them.
// Runs at PASSIVE_LEVEL (Port_Write, the write thread); takes PortLock, and completes the
// write and starts the pump without it.
VOID Write_StartNext(PDEVICE_OBJECT DeviceObject) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  if (Write_FailUnsendable(DeviceObject)) {
    return;
  }

  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  // CurrentWriteIrp set: another caller is completing a write and has yet to start the pump.
  if (Ring_Count(port->TxHead, port->TxTail, TX_RING_SIZE) != 0 || port->CurrentWriteIrp != NULL ||
      IsListEmpty(&port->WriteQueue)) {
    BOOLEAN unsent =
        Ring_Count(port->TxHead, port->TxTail, TX_RING_SIZE) != 0 && port->CurrentWriteIrp == NULL;
    KfReleaseSpinLock(&port->PortLock, irql);
    // A pump that could not start (no pool for its run) leaves completed writes' bytes in the
    // ring with nothing to send them: started again here, so the write thread's tick retries.
    // A running pump ignores the start.
    if (unsent) {
      BulkOut_Start(DeviceObject);
    }
    return;
  }
  PIRP irp = Queue_TakeNext(port, &port->WriteQueue);
  if (irp == NULL) {
    KfReleaseSpinLock(&port->PortLock, irql);
    return;  // the oldest is being cancelled; the next one goes at a later call
  }
  port->CurrentWriteIrp = irp;
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  ULONG taken = Tx_PutBytes(DeviceObject, (const UCHAR*)irp->AssociatedIrp.SystemBuffer, length);
  irp->IoStatus.Information = taken;
  KfReleaseSpinLock(&port->PortLock, irql);

  Drv_CompleteRequest(DeviceObject, irp, (taken == length) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);

  // The slot only ever meets NULL tests now: the write is gone.
  irql = KfAcquireSpinLock(&port->PortLock);
  port->CurrentWriteIrp = NULL;
  KfReleaseSpinLock(&port->PortLock, irql);
  // Started with no lock held: a transfer may complete inside the call, and its completion
  // takes PortLock. A pump already running carries on with the new bytes.
  BulkOut_Start(DeviceObject);
}

// Copies into the transmit ring as much of Buffer as fits with one byte to spare and counts it
// in TransmittedCount. Returns the number of bytes taken.
// Any IRQL; PortLock held.
ULONG Tx_PutBytes(PDEVICE_OBJECT DeviceObject, const UCHAR* Buffer, ULONG Length) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KORVA_ASSERT_LOCK_HELD(&port->PortLock);
  ULONG room = TX_RING_SIZE - Ring_Count(port->TxHead, port->TxTail, TX_RING_SIZE);
  if (Length == 0 || room <= 1) {
    return 0;
  }
  // A full ring would read as empty, so one byte always stays free.
  ULONG taken = (Length < room - 1) ? Length : room - 1;
  port->PerfStats.TransmittedCount += taken;
  Ring_Write(&port->TxHead, port->TxBuffer, Buffer, taken, TX_RING_SIZE);
  return taken;
}

// The write thread: every 10 ms, moves the next queued write into the transmit ring once the
// bulk-out pump has emptied it, and starts again a receiving pump that a shortage stopped
// (Pump_Restart). WriteKick only ends the wait early, for a stop. Ends when WriteThreadRun is
// cleared.
// System thread at PASSIVE_LEVEL; no lock held between ticks.
VOID NTAPI Write_ThreadMain(PVOID StartContext) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PDEVICE_OBJECT deviceObject = (PDEVICE_OBJECT)StartContext;
  PPORT_EXTENSION port = Port_Extension(deviceObject);
  for (;;) {
    if (!ReadBooleanNoFence(&port->WriteThreadRun)) {
      // The last touch of the port: its stopper may delete it once this is set.
      KeSetEvent(&port->WriteThreadExited, IO_NO_INCREMENT, FALSE);
      PsTerminateSystemThread(STATUS_SUCCESS);
    }
    LARGE_INTEGER tick;
    tick.QuadPart = WRITE_TICK_100NS;
    KeWaitForSingleObject(&port->WriteKick, Executive, KernelMode, FALSE, &tick);
    Write_StartNext(deviceObject);
    // A receiving pump that a shortage stopped while open is not left stopped until a reopen.
    Pump_Restart(deviceObject);
  }
}
