// Modem status and serial events: the decode of the modem's SERIAL_STATE notifications into
// the line bits of ModemStatus and line-change events, and the wait-on-mask requests that hand
// collected events to the application. An event within WaitMask stays in EventHistory until a
// wait takes it, so that none is lost between two waits; SET_WAIT_MASK starts the history
// afresh. PortLock guards ModemStatus changes, EventHistory, WaitMask changes, CurrentWaitIrp
// and WaitQueue.
#include "serial/serial.h"

// The notification record of the communications class: bmRequestType, bNotification,
// wValue, wIndex, wLength (little-endian), then for SERIAL_STATE a 16-bit UART state bitmap.
#define CDC_NOTIFICATION_LENGTH 10
#define CDC_NOTIFICATION_REQUEST_TYPE 0xA1  // device to host, class, interface
#define CDC_NOTIFICATION_SERIAL_STATE 0x20
#define CDC_UART_RX_CARRIER 0x0001   // bRxCarrier: DCD
#define CDC_UART_TX_CARRIER 0x0002   // bTxCarrier: DSR
#define CDC_UART_RING_SIGNAL 0x0008  // bRingSignal: RI

// Reads a little-endian 16-bit field of a notification record.
// Any IRQL; no locks.
static USHORT Notify_Word(const UCHAR* Field) {
  return (USHORT)(Field[0] | (Field[1] << 8));
}

// Decodes one SERIAL_STATE record into ModemStatus and EventHistory; FALSE when the record is
// refused (port not open, wrong length, type, notification or header) and nothing changed.
// Runs at DISPATCH_LEVEL with PortLock held by the notification pump; takes no lock.
BOOLEAN Notify_DecodeSerialState(PDEVICE_OBJECT DeviceObject, const UCHAR* Buffer, ULONG Length) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KORVA_ASSERT_LOCK_HELD(&port->PortLock);

  // A record of another kind (10 bytes of some other notification, say) says nothing about
  // the lines: reading it as every line dropped would report a loss of carrier that never was.
  if (port->OpenCount != 1 || Length != CDC_NOTIFICATION_LENGTH ||
      Buffer[0] != CDC_NOTIFICATION_REQUEST_TYPE || Buffer[1] != CDC_NOTIFICATION_SERIAL_STATE ||
      Notify_Word(Buffer + 2) != 0 || Notify_Word(Buffer + 6) != 2) {
    return FALSE;
  }
  ULONG lines = 0;
  USHORT uartState = Notify_Word(Buffer + 8);
  if (uartState & CDC_UART_TX_CARRIER) lines |= SERIAL_DSR_STATE;
  if (uartState & CDC_UART_RX_CARRIER) lines |= SERIAL_DCD_STATE;
  if (uartState & CDC_UART_RING_SIGNAL) lines |= SERIAL_RI_STATE;
  // The device reports no CTS; it always reads as asserted.
  lines |= SERIAL_CTS_STATE;

  // Each line raises its event on every change, either way. An unchanged line leaves its event
  // alone: a change reported by the record before is still waiting for a wait to take it.
  const ULONG lineBits[4] = {SERIAL_CTS_STATE, SERIAL_DSR_STATE, SERIAL_DCD_STATE, SERIAL_RI_STATE};
  const ULONG lineEvents[4] = {SERIAL_EV_CTS, SERIAL_EV_DSR, SERIAL_EV_RLSD, SERIAL_EV_RING};
  ULONG oldStatus = port->ModemStatus;
  ULONG newStatus = oldStatus;
  for (ULONG i = 0; i < 4; i++) {
    newStatus = (newStatus & ~lineBits[i]) | (lines & lineBits[i]);
    if ((lines ^ oldStatus) & lineBits[i]) {
      port->EventHistory |= lineEvents[i];
    }
  }
  // Readers of ModemStatus take no lock: one whole-word store.
  WriteULongNoFence(&port->ModemStatus, newStatus);
  return TRUE;
}

// Hand-over: makes the oldest queued wait current when the slot is empty. A wait found
// cancelled is left to its cancel routine and the slot stays empty.
// Runs at DISPATCH_LEVEL with PortLock held; takes the cancel spin lock.
VOID Event_HandOver(PPORT_EXTENSION Port) {
  KORVA_ASSERT_LOCK_HELD(&Port->PortLock);
  // A WAIT_ON_MASK that found the slot empty while PortLock was released is current already
  // and keeps its place.
  Queue_MoveUp(Port, &Port->WaitQueue, &Port->CurrentWaitIrp);
}

// Takes the pending events within WaitMask for a wait: writes them as its event mask, sets its
// Information and clears them from the history. Returns FALSE, with nothing changed, when none
// is pending. DISPATCH_LEVEL, PortLock held.
static BOOLEAN Event_TakeHistory(PPORT_EXTENSION Port, PIRP Wait) {
  KORVA_ASSERT_LOCK_HELD(&Port->PortLock);
  ULONG matched = Port->WaitMask & Port->EventHistory & EVENT_WAIT_MASK_VALID;
  if (matched == 0) {
    return FALSE;
  }
  *(PULONG)Wait->AssociatedIrp.SystemBuffer = matched;
  Wait->IoStatus.Information = sizeof(ULONG);
  Port->EventHistory &= ~matched;
  return TRUE;
}

// Completes the current wait when one of its events is pending and moves the next queued wait
// up. Events outside WaitMask are dropped; those within it stay until a wait takes them.
// Always TRUE. Runs at or below DISPATCH_LEVEL with PortLock not held; takes PortLock.
BOOLEAN Event_CompleteWait(PDEVICE_OBJECT DeviceObject) {
  KORVA_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);

  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  for (;;) {
    // Masked at every pass: an event outside the mask that another completion recorded while
    // PortLock was released must not make a wait be taken that no awaited event completes.
    port->EventHistory &= port->WaitMask;
    // NULL also while the current wait's cancellation runs: the events stay for the next wait.
    PIRP wait = (port->EventHistory != 0) ? Queue_TakeCurrent(port, &port->CurrentWaitIrp) : NULL;
    if (wait == NULL) {
      break;
    }
    // Every event pending is the completed wait's (the history is within WaitMask): the wait
    // moved up next is matched only by events raised after this point, which another
    // completion may have recorded while PortLock was released (it found no current wait).
    Event_TakeHistory(port, wait);
    KfReleaseSpinLock(&port->PortLock, irql);
    Drv_CompleteRequest(DeviceObject, wait, STATUS_SUCCESS);
    irql = KfAcquireSpinLock(&port->PortLock);
    Event_HandOver(port);
  }
  KfReleaseSpinLock(&port->PortLock, irql);
  return TRUE;
}

// IOCTL_SERIAL_GET_WAIT_MASK: returns WaitMask.
// Runs at PASSIVE_LEVEL; reads WaitMask without PortLock (a single word).
NTSTATUS Event_GetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  *(PULONG)Irp->AssociatedIrp.SystemBuffer = ReadULongNoFence(&port->WaitMask);
  Irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_SET_WAIT_MASK: stores a new mask, empties the history and completes the current
// wait with an event mask of 0; with a nonzero mask the oldest queued wait becomes current.
// Runs at PASSIVE_LEVEL; takes PortLock (and the cancel spin lock inside it).
NTSTATUS Event_SetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  ULONG mask = *(PULONG)Irp->AssociatedIrp.SystemBuffer;
  if (mask & ~EVENT_WAIT_MASK_VALID) {
    return STATUS_INVALID_PARAMETER;
  }

  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  // NULL also while the current wait's cancellation runs; that completes it.
  PIRP superseded = Queue_TakeCurrent(port, &port->CurrentWaitIrp);
  if (mask != 0) {
    Event_HandOver(port);
  }
  WriteULongNoFence(&port->WaitMask, mask);
  port->EventHistory = 0;
  // The request reports 4 bytes, but the I/O manager copies Information bytes into the
  // caller's output buffer: a caller with a shorter one (SetCommMask passes none) gets none.
  Irp->IoStatus.Information =
      (stack->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(ULONG)) ? sizeof(ULONG) : 0;
  KfReleaseSpinLock(&port->PortLock, irql);

  if (superseded != NULL) {
    *(PULONG)superseded->AssociatedIrp.SystemBuffer = 0;
    superseded->IoStatus.Information = sizeof(ULONG);
    Drv_CompleteRequest(DeviceObject, superseded, STATUS_SUCCESS);
  }
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_WAIT_ON_MASK: completes at once with the pending events when there are some and
// no wait is current; otherwise becomes the current wait, or is queued behind it; refused
// while WaitMask is 0. STATUS_PENDING when left pending; the caller completes any other result.
// Runs at PASSIVE_LEVEL; takes PortLock (and the cancel spin lock inside it).
NTSTATUS Event_WaitOnMask(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
    return STATUS_BUFFER_TOO_SMALL;
  }

  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  if (port->WaitMask == 0) {
    Irp->IoStatus.Information = 0;
    *(PULONG)Irp->AssociatedIrp.SystemBuffer = 0;
    IoSetCancelRoutine(Irp, NULL);
    KfReleaseSpinLock(&port->PortLock, irql);
    return STATUS_UNSUCCESSFUL;
  }
  BOOLEAN held;
  if (port->CurrentWaitIrp == NULL) {
    // Events that came while no wait was current are this wait's.
    if (Event_TakeHistory(port, Irp)) {
      KfReleaseSpinLock(&port->PortLock, irql);
      return STATUS_SUCCESS;
    }
    held = Queue_SetCurrent(port, &port->CurrentWaitIrp, Irp);
  } else {
    held = Queue_Insert(port, &port->WaitQueue, Irp);
  }
  if (!held) {
    KfReleaseSpinLock(&port->PortLock, irql);
    Irp->IoStatus.Information = 0;
    return STATUS_CANCELLED;  // its issuer cancelled it before it could be held
  }
  // Marked while PortLock is held: no one can complete the request before that.
  Irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(Irp);
  KfReleaseSpinLock(&port->PortLock, irql);
  return STATUS_PENDING;
}
