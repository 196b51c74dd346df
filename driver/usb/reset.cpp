// Recovery of halted pipes: the reset request, and the one work item that the pumps queue
// after a transfer error that halts their pipe. The item resets every pipe recorded since its
// last run and starts the pumps of those pipes again.
#include "usb/usb.h"

// Sends a reset request for Pipe and waits for it. Errors are reported by the fail message
// and the status; a success code of any kind gives STATUS_SUCCESS. PASSIVE_LEVEL; no lock.
NTSTATUS Usb_ResetPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe) {
  NTSTATUS status;
  DbgPrint("[KORVA] Usb_ResetPipe - start\n");
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, USB_URB_BLOCK_SIZE, KORVA_POOL_TAG);
  if (urb == NULL) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    // Zeroed so that the fields the bus driver fills in start clean rather than as stale pool.
    RtlZeroMemory(urb, USB_URB_BLOCK_SIZE);
    urb->UrbPipeRequest.Hdr.Length = (USHORT)sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_RESET_PIPE;
    urb->UrbPipeRequest.PipeHandle = Pipe->PipeHandle;
    status = Usb_SubmitUrbSync(DeviceObject, urb);
    ExFreePoolWithTag(urb, 0);
  }
  if (!NT_SUCCESS(status)) {
    DbgPrint("[KORVA] Usb_ResetPipe - fail\n");
    return status;
  }
  DbgPrint("[KORVA] Usb_ResetPipe - success\n");
  return STATUS_SUCCESS;
}

// Records the halted pipes, queueing nothing: the next start of their pumps resets them
// first (Usb_ResetBeforeStart). DISPATCH_LEVEL with PortLock held.
VOID Usb_RecordHalt(PPORT_EXTENSION Port, ULONG Pipes) {
  KORVA_ASSERT_LOCK_HELD(&Port->PortLock);
  Port->ResetPipes |= Pipes;
}

// Records the halted pipes and queues the work item, holding a request reference until it
// has run so that removal waits for it. DISPATCH_LEVEL with PortLock held (a pump's
// completion, after the pump released itself; the open).
BOOLEAN Usb_QueueReset(PDEVICE_OBJECT DeviceObject, ULONG Pipes) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KORVA_ASSERT_LOCK_HELD(&port->PortLock);
  Usb_RecordHalt(port, Pipes);
  if (port->ResetWorkItem == NULL) {
    // The item could not be allocated: the pipes are recorded and the pump stays released
    // until a start that may wait resets them itself (Usb_ResetBeforeStart): the write
    // thread's next tick for the receiving pumps, the next write for the bulk-out pump.
    port->RestartPipes |= Pipes & USB_RESET_RECEIVING;
    return FALSE;
  }
  // An item must not be queued again before its run has started. The queued run reads
  // ResetPipes when it starts, so it takes these pipes as well.
  if (InterlockedCompareExchange(&port->ResetQueued, 1, 0) != 0) {
    return FALSE;
  }
  Drv_IoIncrement(DeviceObject);
  IoQueueWorkItem(port->ResetWorkItem, WorkIem_ResetUSBPort, DelayedWorkQueue, NULL);
  return TRUE;
}

// Copies pipe Index of Interface into Pipe when the copy has it. PortLock held.
static BOOLEAN Usb_TakePipe(PUSBD_INTERFACE_INFORMATION Interface, ULONG Index,
                            PUSBD_PIPE_INFORMATION Pipe) {
  if (!Usb_HasPipes(Interface, Index + 1)) {
    return FALSE;
  }
  *Pipe = Interface->Pipes[Index];
  return TRUE;
}

// Resets one recorded pipe on the calling thread, for a port that has no work item, and takes
// it off the record when the reset worked. TRUE then. A reset that could not get its URB or
// IRP is left to the write thread's next tick; one the device refused or did not answer, to
// the next open. PASSIVE_LEVEL; takes PortLock to read the pipe, never across the reset.
static BOOLEAN Usb_ResetHere(PDEVICE_OBJECT DeviceObject, ULONG Pipe) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  USBD_PIPE_INFORMATION pipe;
  RtlZeroMemory(&pipe, sizeof(pipe));
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  BOOLEAN present =
      (Pipe == USB_RESET_INTERRUPT)
          ? Usb_TakePipe(port->CommInterface, 0, &pipe)
          : Usb_TakePipe(port->DataInterface, (Pipe == USB_RESET_BULK_IN) ? 0 : 1, &pipe);
  KfReleaseSpinLock(&port->PortLock, irql);
  if (!present) {
    return FALSE;
  }
  NTSTATUS status = Usb_ResetPipe(DeviceObject, &pipe);
  irql = KfAcquireSpinLock(&port->PortLock);
  if (NT_SUCCESS(status)) {
    port->ResetPipes &= ~Pipe;
  } else if (status == STATUS_INSUFFICIENT_RESOURCES) {
    port->RestartPipes |= Pipe & USB_RESET_RECEIVING;
  } else {
    port->ResetRefused |= Pipe;
  }
  KfReleaseSpinLock(&port->PortLock, irql);
  return NT_SUCCESS(status);
}

// The work item's routine: resets the recorded pipes, restarts their pumps, and drops the
// reference the queueing took. PASSIVE_LEVEL in a system worker thread; takes PortLock to read
// what to do, never while a reset waits or a pump sends.
VOID NTAPI WorkIem_ResetUSBPort(PDEVICE_OBJECT DeviceObject, PVOID Context) {
  UNREFERENCED_PARAMETER(Context);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KIRQL irql = KeGetCurrentIrql();
  DbgPrint("WorkIem_ResetUSBPort IRQL = %d\n", (unsigned int)irql);
  // The run has started: from here on the pumps may queue the item again.
  InterlockedExchange(&port->ResetQueued, 0);
  if (irql != PASSIVE_LEVEL) {
    Drv_IoDecrement(DeviceObject);
    return;
  }

  // Usb_Unconfigure withdraws the interface copies under PortLock before it frees them, so the
  // pipes are read under the lock and kept on the stack for the resets, which wait. A pipe
  // whose copy has gone is neither reset nor restarted.
  USBD_PIPE_INFORMATION pipes[3];
  RtlZeroMemory(pipes, sizeof(pipes));
  ULONG reset = 0;
  KIRQL oldIrql = KfAcquireSpinLock(&port->PortLock);
  ULONG asked = port->ResetPipes;
  // The bulk-out record goes now: a write may start that pump again while the reset runs, and
  // a new halt then records it for the next run. The receiving pipes stay recorded until their
  // reset has worked, so that a start meanwhile (an open) waits for the reset rather than
  // sending a transfer behind a halt that may outlast it.
  port->ResetPipes &= ~USB_RESET_BULK_OUT;
  if ((asked & USB_RESET_BULK_IN) != 0 && Usb_TakePipe(port->DataInterface, 0, &pipes[0])) {
    reset |= USB_RESET_BULK_IN;
  }
  if ((asked & USB_RESET_BULK_OUT) != 0 && Usb_TakePipe(port->DataInterface, 1, &pipes[1])) {
    reset |= USB_RESET_BULK_OUT;
  }
  if ((asked & USB_RESET_INTERRUPT) != 0 && Usb_TakePipe(port->CommInterface, 0, &pipes[2])) {
    reset |= USB_RESET_INTERRUPT;
  }
  KfReleaseSpinLock(&port->PortLock, oldIrql);

  // A pipe whose reset failed may still be halted, and a transfer sent to it would wait behind
  // the halt for ever: its pump stays released and the pipe recorded, and the pump's next
  // start asks for the reset again. That is the next tick or write when the reset could not
  // get its URB or IRP. A device that refused or did not answer within the second is asked
  // again at the next open only (ResetRefused), not at every tick; writes meanwhile fail
  // (Usb_CanSend). A pipe whose copy has gone is forgotten.
  ULONG failed = 0;
  ULONG shortOf = 0;
  for (ULONG i = 0; i < 3; i++) {  // pipes[i] is the pipe of bit 1 << i
    const ULONG pipe = (ULONG)1 << i;
    if ((reset & pipe) == 0) {
      continue;
    }
    NTSTATUS status = Usb_ResetPipe(DeviceObject, &pipes[i]);
    if (NT_SUCCESS(status)) {
      continue;
    }
    failed |= pipe;
    shortOf |= (status == STATUS_INSUFFICIENT_RESOURCES) ? pipe : 0;
  }
  reset &= ~failed;
  oldIrql = KfAcquireSpinLock(&port->PortLock);
  // Only the receiving pipes: the bulk-out record went at the start, and one there now is a
  // new halt (the chunk behind the old one failed as the reset cleared it), which the queued
  // next run must find.
  port->ResetPipes &= ~(asked & ~failed & USB_RESET_RECEIVING);
  port->ResetPipes |= failed & USB_RESET_BULK_OUT;
  port->ResetRefused |= failed & ~shortOf;
  port->RestartPipes |= shortOf & USB_RESET_RECEIVING;
  BOOLEAN open = port->OpenCount != 0;
  KfReleaseSpinLock(&port->PortLock, oldIrql);
  // The pumps take PortLock themselves and send outside it. The bulk-out pump goes on with
  // the rest of the transmit ring, open or not, as it would have without the error.
  if ((reset & USB_RESET_BULK_IN) != 0 && open) {
    BulkIn_Start(DeviceObject);
  }
  if ((reset & USB_RESET_BULK_OUT) != 0) {
    BulkOut_Start(DeviceObject);
  }
  if ((reset & USB_RESET_INTERRUPT) != 0 && open) {
    Notify_Start(DeviceObject);
  }
  Drv_IoDecrement(DeviceObject);
}

// TRUE when the pump of Pipe must not start yet: the pipe halted and its reset is still to run
// or has failed, so a transfer sent now could wait behind the halt for ever. The reset is then
// queued (unless it is already, or the device refused it since the last open), and its run
// starts the pump. A port without its work item resets the pipe here when the caller may wait
// (PASSIVE_LEVEL: an open, a start, a write, the write thread's tick) and starts as usual once
// that worked; otherwise the pump stays released for the next such start. FALSE: start as
// usual (also once removal has begun). Any IRQL up to DISPATCH_LEVEL with no spin lock held
// (the pumps' starts); takes PortLock.
BOOLEAN Usb_ResetBeforeStart(PDEVICE_OBJECT DeviceObject, ULONG Pipe) {
  KORVA_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  BOOLEAN recorded = (port->ResetPipes & Pipe) != 0 && !ReadBooleanNoFence(&port->Removed);
  // Refused: the pump waits for the next open, which asks once more.
  BOOLEAN ask = recorded && (port->ResetRefused & Pipe) == 0;
  BOOLEAN hasItem = port->ResetWorkItem != NULL;
  if (ask && hasItem) {
    Usb_QueueReset(DeviceObject, Pipe);
  }
  KfReleaseSpinLock(&port->PortLock, irql);
  BOOLEAN deferred = recorded;
  if (ask && !hasItem) {
    deferred = KeGetCurrentIrql() != PASSIVE_LEVEL || !Usb_ResetHere(DeviceObject, Pipe);
  }
  return deferred;
}

// The open: every pipe whose reset the device refused or left unanswered is asked once more.
// The receiving pumps' starts that follow queue theirs; the bulk-out pipe's is queued here, so
// that what the transmit ring still holds goes without waiting for a write. PASSIVE_LEVEL
// (the open, before it starts the pumps); takes PortLock.
VOID Usb_RetryRefusedResets(PDEVICE_OBJECT DeviceObject) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  ULONG refused = port->ResetRefused;
  port->ResetRefused = 0;
  if ((refused & USB_RESET_BULK_OUT) != 0 && !ReadBooleanNoFence(&port->Removed)) {
    Usb_QueueReset(DeviceObject, USB_RESET_BULK_OUT);
  }
  KfReleaseSpinLock(&port->PortLock, irql);
}
