// Pending-request queues: one mechanism for the read, write and wait-on-mask requests. A queue
// is a list of requests that their issuers may still cancel, plus a current slot for the one
// being served. A current read or wait may be held for as long as no data or event comes, so
// it keeps its cancel routine too; whoever completes it first takes the routine away, and a
// request whose routine is gone already belongs to its cancellation. PortLock guards the
// links, the slots and the cancelled marker; the cancel spin lock guards each request's
// CancelRoutine and Cancel. Lock order: PortLock first, the cancel spin lock inside it, never
// the reverse. Requests are completed with no spin lock held.
#include "serial/serial.h"

// Installs Queue_CancelRoutine; FALSE when the issuer has cancelled the request already.
// Runs at DISPATCH_LEVEL with PortLock held; takes the cancel spin lock inside it.
static BOOLEAN Queue_ArmCancel(PPORT_EXTENSION Port, PIRP Irp) {
  KORVA_ASSERT_LOCK_HELD(&Port->PortLock);
  // A request cancelled before it got here had no routine for IoCancelIrp to call, and the
  // dequeue step would forget it on seeing Cancel, so it is refused now; the caller completes
  // it with STATUS_CANCELLED once PortLock is released. Testing Cancel in the same hold of the
  // cancel spin lock as the install leaves no window for an IoCancelIrp in between.
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  if (Irp->Cancel) {
    IoReleaseCancelSpinLock(cancelIrql);
    return FALSE;
  }
  IoSetCancelRoutine(Irp, Queue_CancelRoutine);
  IoReleaseCancelSpinLock(cancelIrql);
  return TRUE;
}

// Enqueue step: links the request at the tail of Queue with Queue_CancelRoutine installed;
// FALSE, unlinked, when its issuer has cancelled it already (the caller completes it).
// Runs at DISPATCH_LEVEL with PortLock held; takes the cancel spin lock inside it.
BOOLEAN Queue_Insert(PPORT_EXTENSION Port, PLIST_ENTRY Queue, PIRP Irp) {
  if (!Queue_ArmCancel(Port, Irp)) {
    return FALSE;
  }
  // Linked inside the same PortLock hold as the install, so a cancellation that starts now
  // waits in Queue_CancelRoutine for PortLock and finds the request linked.
  InsertTailList(Queue, &Irp->Tail.Overlay.ListEntry);
  return TRUE;
}

// Makes Irp the current request of an empty slot, cancellable; FALSE, and the slot left
// empty, when its issuer has cancelled it already (the caller completes it).
// Runs at DISPATCH_LEVEL with PortLock held; takes the cancel spin lock inside it.
BOOLEAN Queue_SetCurrent(PPORT_EXTENSION Port, PIRP* Slot, PIRP Irp) {
  KORVA_ASSERT_LOCK_HELD(&Port->PortLock);
  if (!Queue_ArmCancel(Port, Irp)) {
    return FALSE;
  }
  // Set inside the same PortLock hold: a cancellation that starts now finds it in the slot.
  *Slot = Irp;
  return TRUE;
}

// Moves the oldest queued request into an empty slot, keeping its cancel routine. One being
// cancelled is marked and left to its routine, and the slot stays empty.
// Runs at DISPATCH_LEVEL with PortLock held; takes the cancel spin lock inside it.
VOID Queue_MoveUp(PPORT_EXTENSION Port, PLIST_ENTRY Queue, PIRP* Slot) {
  KORVA_ASSERT_LOCK_HELD(&Port->PortLock);
  if (*Slot != NULL || IsListEmpty(Queue)) {
    return;
  }
  PIRP irp = CONTAINING_RECORD(RemoveHeadList(Queue), IRP, Tail.Overlay.ListEntry);
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  if (irp->Cancel) {
    irp->IoStatus.Information = QUEUE_CANCELLED_MARKER;
  } else {
    // Its routine stays installed: Queue_CancelRoutine looks for it in the slot first.
    *Slot = irp;
  }
  IoReleaseCancelSpinLock(cancelIrql);
}

// Takes the current request out of its slot for completion, its cancel routine removed; NULL
// when the slot is empty or its request is being cancelled, in which case it stays in the slot
// for Queue_CancelRoutine, which completes it.
// Runs at DISPATCH_LEVEL with PortLock held; takes the cancel spin lock inside it.
PIRP Queue_TakeCurrent(PPORT_EXTENSION Port, PIRP* Slot) {
  KORVA_ASSERT_LOCK_HELD(&Port->PortLock);
  PIRP irp = *Slot;
  if (irp == NULL) {
    return NULL;
  }
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);
  IoReleaseCancelSpinLock(cancelIrql);
  if (routine == NULL) {
    return NULL;
  }
  *Slot = NULL;
  return irp;
}

// Dequeue step: unlinks the oldest request and returns it without its cancel routine; NULL
// when the list is empty or that request is being cancelled (marked, left to its routine).
// Runs at DISPATCH_LEVEL with PortLock held; takes the cancel spin lock inside it.
PIRP Queue_TakeNext(PPORT_EXTENSION Port, PLIST_ENTRY Queue) {
  KORVA_ASSERT_LOCK_HELD(&Port->PortLock);
  if (IsListEmpty(Queue)) {
    return NULL;
  }
  PIRP irp = CONTAINING_RECORD(RemoveHeadList(Queue), IRP, Tail.Overlay.ListEntry);
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  if (irp->Cancel) {
    irp->IoStatus.Information = QUEUE_CANCELLED_MARKER;
    IoReleaseCancelSpinLock(cancelIrql);
    return NULL;
  }
  IoSetCancelRoutine(irp, NULL);
  IoReleaseCancelSpinLock(cancelIrql);
  return irp;
}

// Cancel routine of every queued and current request, whichever queue: empties its slot when
// it is current, else unlinks it unless a dequeuer has (the marker), then completes it with
// STATUS_CANCELLED. The read or wait behind a cancelled current one moves up as after any
// completion. Entered at DISPATCH_LEVEL holding the cancel spin lock; releases it before
// taking PortLock.
VOID NTAPI Queue_CancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  IoReleaseCancelSpinLock(Irp->CancelIrql);

  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  BOOLEAN wasCurrentWait = FALSE;
  if (port->CurrentReadIrp == Irp) {
    port->CurrentReadIrp = NULL;
    // The read thread makes the next read current and starts its time-out afresh.
    KeSetEvent(&port->ReadKick, IO_NO_INCREMENT, FALSE);
  } else if (port->CurrentWaitIrp == Irp) {
    port->CurrentWaitIrp = NULL;
    Event_HandOver(port);
    wasCurrentWait = TRUE;
  } else if (Irp->IoStatus.Information != QUEUE_CANCELLED_MARKER) {
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
  }
  KfReleaseSpinLock(&port->PortLock, irql);

  // Events that came while this wait's cancellation held it belong to the wait moved up. Done
  // while this request still holds its reference on the port, which its completion drops.
  if (wasCurrentWait) {
    Event_CompleteWait(DeviceObject);
  }
  Irp->IoStatus.Information = 0;
  Drv_CompleteRequest(DeviceObject, Irp, STATUS_CANCELLED);
}

// Completes every request of one queue with STATUS_CANCELLED: queued ones newest first, then
// the current one (but never CurrentWriteIrp, which Write_StartNext is busy completing).
// Runs at or below DISPATCH_LEVEL with no lock held; takes PortLock and the cancel spin lock.
VOID Queue_CancelAll(PDEVICE_OBJECT DeviceObject, PLIST_ENTRY Queue, PIRP* CurrentSlot) {
  KORVA_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);

  for (;;) {
    KIRQL irql = KfAcquireSpinLock(&port->PortLock);
    if (IsListEmpty(Queue)) {
      KfReleaseSpinLock(&port->PortLock, irql);
      break;
    }
    PIRP irp = CONTAINING_RECORD(RemoveTailList(Queue), IRP, Tail.Overlay.ListEntry);
    irp->IoStatus.Information = QUEUE_CANCELLED_MARKER;
    // The routine is taken away before PortLock is released: once the request is off the
    // list, an IoCancelIrp that already owns it can complete it as soon as PortLock is free,
    // after which this routine must not touch it again.
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);
    IoReleaseCancelSpinLock(cancelIrql);
    KfReleaseSpinLock(&port->PortLock, irql);

    if (routine == NULL) {
      continue;  // the issuer's cancellation is running and completes the request
    }
    // The request is ours alone now; cancel it exactly as the I/O manager would.
    IoAcquireCancelSpinLock(&cancelIrql);
    irp->CancelIrql = cancelIrql;
    irp->Cancel = TRUE;
    routine(DeviceObject, irp);
  }

  if (CurrentSlot == &port->CurrentWriteIrp) {
    return;
  }
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  // NULL also when its issuer's cancellation runs: that completes it.
  PIRP current = Queue_TakeCurrent(port, CurrentSlot);
  KfReleaseSpinLock(&port->PortLock, irql);
  if (current != NULL) {
    current->IoStatus.Information = 0;
    Drv_CompleteRequest(DeviceObject, current, STATUS_CANCELLED);
  }
}
