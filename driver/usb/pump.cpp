// The mechanism the three pipe pumps share: the resources of a run, the sending of a transfer
// outside PortLock, the taking back of a completed transfer, and the stop that cancels.
//
// A pump decides everything under PortLock: whether to send, what, whether its run ends. It
// passes the IRP down and cancels it only after releasing PortLock, because the bus may
// complete the transfer inside IofCallDriver or inside IoCancelIrp, and the completion routine
// takes PortLock itself (no IRP may be completed on a thread that holds a spin lock).
//
// Transfer state (PUMP_STATE, under PortLock):
// - Out: the IRP is readied or with the bus. Only the completion routine clears it (taking
//   the IRP back), and nothing frees or reuses the IRP while it is set.
// - Sending/SendAgain: one thread at a time is the pump's sender. A completion that wants the
//   next transfer while a sender is inside IofCallDriver readies the IRP and leaves the call
//   to the sender, which loops: a synchronous bus never recurses, and no transfer is lost.
// - Stopping/Cancels: a stop marks the run, then cancels outside PortLock. The completion of a
//   stopped run ends it, unless a stop is still inside IoCancelIrp: that stop ends it when the
//   call has returned, so the IRP is never freed under IoCancelIrp.
// Every outcome of a transfer, a refusal by the bus included, is dealt with in the completion
// routine alone: a refused IRP has already been completed when IofCallDriver returns, and the
// run it belonged to may have been released and a newer one begun.
#include "usb/usb.h"

// Names the fields of one pump in the record. Any IRQL; no lock.
VOID Pump_Of(PPORT_EXTENSION Port, PUMP_KIND Kind, PPUMP Pump) {
  switch (Kind) {
    case PumpBulkIn:
      Pump->Pipe = USB_RESET_BULK_IN;
      Pump->Buffer = &Port->BulkInBuffer;
      Pump->Irp = &Port->BulkInIrp;
      Pump->Urb = &Port->BulkInUrb;
      Pump->Context = &Port->BulkInContext;
      Pump->Idle = &Port->BulkInIdle;
      Pump->State = &Port->BulkInPump;
      return;
    case PumpBulkOut:
      Pump->Pipe = USB_RESET_BULK_OUT;
      Pump->Buffer = &Port->BulkOutBuffer;
      Pump->Irp = &Port->BulkOutIrp;
      Pump->Urb = &Port->BulkOutUrb;
      Pump->Context = &Port->BulkOutContext;
      Pump->Idle = &Port->BulkOutIdle;
      Pump->State = &Port->BulkOutPump;
      return;
    case PumpNotify:
      Pump->Pipe = USB_RESET_INTERRUPT;
      Pump->Buffer = &Port->NotifyBuffer;
      Pump->Irp = &Port->NotifyIrp;
      Pump->Urb = &Port->NotifyUrb;
      Pump->Context = &Port->NotifyContext;
      Pump->Idle = &Port->NotifyIdle;
      Pump->State = &Port->NotifyPump;
      return;
  }
}

// Allocates the four resources of a new run, in the order buffer, IRP, URB, context; all or
// nothing. DISPATCH_LEVEL with PortLock held.
NTSTATUS Pump_Acquire(PDEVICE_OBJECT DeviceObject, PPUMP Pump, ULONG BufferSize) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KORVA_ASSERT_LOCK_HELD(&port->PortLock);
  KeClearEvent(Pump->Idle);
  Pump->State->Stopping = FALSE;
  Pump->State->Out = FALSE;
  *Pump->Buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, BufferSize, KORVA_POOL_TAG);
  *Pump->Irp = IoAllocateIrp((CCHAR)(port->LowerDevice->StackSize + 1), FALSE);
  *Pump->Urb = (PURB)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), KORVA_POOL_TAG);
  *Pump->Context =
      (PPUMP_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(PUMP_CONTEXT), KORVA_POOL_TAG);
  if (*Pump->Buffer == NULL || *Pump->Irp == NULL || *Pump->Urb == NULL || *Pump->Context == NULL) {
    Pump_Release(Pump);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(*Pump->Buffer, BufferSize);
  RtlZeroMemory(*Pump->Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
  (*Pump->Context)->DeviceObject = DeviceObject;
  return STATUS_SUCCESS;
}

// Frees what the run holds and signals Idle. DISPATCH_LEVEL with PortLock held, or a context
// that alone reaches the pump; the IRP is not out.
VOID Pump_Release(PPUMP Pump) {
  if (*Pump->Buffer != NULL) {
    ExFreePoolWithTag(*Pump->Buffer, 0);
  }
  if (*Pump->Irp != NULL) {
    IoFreeIrp(*Pump->Irp);
  }
  if (*Pump->Urb != NULL) {
    ExFreePoolWithTag(*Pump->Urb, 0);
  }
  if (*Pump->Context != NULL) {
    ExFreePoolWithTag(*Pump->Context, 0);
  }
  *Pump->Buffer = NULL;
  *Pump->Irp = NULL;
  *Pump->Urb = NULL;
  *Pump->Context = NULL;
  // Sending and SendAgain belong to the sending thread, which may still be inside IofCallDriver
  // and will send a newer run's IRP if one is readied meanwhile.
  Pump->State->Out = FALSE;
  Pump->State->Stopping = FALSE;
  KeSetEvent(Pump->Idle, IO_NO_INCREMENT, FALSE);
}

// Starts a run: the decisions under PortLock, the first transfer sent after it. Any IRQL up to
// DISPATCH_LEVEL with no spin lock held; takes PortLock.
NTSTATUS Pump_Start(PDEVICE_OBJECT DeviceObject, PUMP_KIND Kind,
                    PUSBD_INTERFACE_INFORMATION* Interface, ULONG Pipes, ULONG BufferSize,
                    NTSTATUS RemovedStatus, PUMP_SUBMIT Submit, BOOLEAN* Ended) {
  KORVA_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  PUMP pump;
  Pump_Of(port, Kind, &pump);
  if (Ended != NULL) {
    *Ended = FALSE;
  }
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  if (ReadBooleanNoFence(&port->Removed)) {
    KfReleaseSpinLock(&port->PortLock, irql);
    return RemovedStatus;
  }
  // Pending, paused, or being stopped: a second start never makes a second run.
  if (*pump.Irp != NULL) {
    KfReleaseSpinLock(&port->PortLock, irql);
    return STATUS_SUCCESS;
  }
  // A failed configuration leaves no pipe: fail before anything is allocated.
  if (!Usb_HasPipes(*Interface, Pipes)) {
    KfReleaseSpinLock(&port->PortLock, irql);
    return STATUS_INVALID_DEVICE_STATE;
  }
  NTSTATUS status = Pump_Acquire(DeviceObject, &pump, BufferSize);
  if (status != STATUS_SUCCESS) {
    // Whoever started it (an open, a reset, the start of the device) does not try again.
    port->RestartPipes |= pump.Pipe & USB_RESET_RECEIVING;
    KfReleaseSpinLock(&port->PortLock, irql);
    return status;
  }
  status = Submit(DeviceObject, *pump.Urb, *pump.Irp, *pump.Context);
  if (status != STATUS_PENDING || *pump.Irp == NULL) {
    // The run ended in Submit: refused, or nothing to send.
    KfReleaseSpinLock(&port->PortLock, irql);
    if (Ended != NULL) {
      *Ended = TRUE;
    }
    return status == STATUS_PENDING ? STATUS_SUCCESS : status;
  }
  status = Pump_Send(DeviceObject, &pump, irql);
  return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
}

// Readies the IRP for a transfer of the pump's URB (already filled in by the pump) to
// LowerDevice, completing to Routine with the pump's context on success, error and cancel.
// DISPATCH_LEVEL with PortLock held; the IRP is back (not out).
VOID Pump_Prepare(PDEVICE_OBJECT DeviceObject, PPUMP Pump, PIO_COMPLETION_ROUTINE Routine) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KORVA_ASSERT_LOCK_HELD(&port->PortLock);
  PIRP irp = *Pump->Irp;
  // Also clears a Cancel flag left by a stop of the run before: a new transfer starts clean.
  IoReuseIrp(irp, STATUS_SUCCESS);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = *Pump->Urb;
  next->DeviceObject = port->LowerDevice;
  IoSetCompletionRoutine(irp, Routine, *Pump->Context, TRUE, TRUE, TRUE);
  Pump->State->Out = TRUE;
}

// Sends the readied IRP, or leaves it to the thread that is sending for this pump already.
// Entered at DISPATCH_LEVEL with PortLock held (taken at Irql); returns with it released.
NTSTATUS Pump_Send(PDEVICE_OBJECT DeviceObject, PPUMP Pump, KIRQL Irql) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KORVA_ASSERT_LOCK_HELD(&port->PortLock);
  PPUMP_STATE state = Pump->State;
  if (state->Sending) {
    state->SendAgain = TRUE;
    KfReleaseSpinLock(&port->PortLock, Irql);
    return STATUS_PENDING;
  }
  state->Sending = TRUE;
  PDEVICE_OBJECT lower = port->LowerDevice;
  PIRP irp = *Pump->Irp;
  KfReleaseSpinLock(&port->PortLock, Irql);
  // The outcome is the completion routine's, refusals included; the result only tells the
  // caller whether the bus took the first transfer.
  NTSTATUS first = IofCallDriver(lower, irp);
  for (;;) {
    KIRQL irql = KfAcquireSpinLock(&port->PortLock);
    if (!state->SendAgain) {
      state->Sending = FALSE;
      KfReleaseSpinLock(&port->PortLock, irql);
      return first;
    }
    // Read afresh: the run may have ended and a newer one readied its own IRP.
    state->SendAgain = FALSE;
    irp = *Pump->Irp;
    KfReleaseSpinLock(&port->PortLock, irql);
    IofCallDriver(lower, irp);
  }
}

// Sends the readied next transfer, or releases PortLock when the completion readied none.
// Entered at DISPATCH_LEVEL with PortLock held (taken at Irql); returns with it released.
VOID Pump_Finish(PDEVICE_OBJECT DeviceObject, PPUMP Pump, KIRQL Irql, BOOLEAN Send) {
  if (Send) {
    Pump_Send(DeviceObject, Pump, Irql);
    return;
  }
  KfReleaseSpinLock(&Port_Extension(DeviceObject)->PortLock, Irql);
}

// Takes the completed IRP back. FALSE when a stop is under way: the run is then ended here,
// or by the stop still inside IoCancelIrp. DISPATCH_LEVEL with PortLock held.
BOOLEAN Pump_TakeBack(PPUMP Pump) {
  PPUMP_STATE state = Pump->State;
  state->Out = FALSE;
  if (!state->Stopping) {
    return TRUE;
  }
  if (state->Cancels == 0) {
    Pump_Release(Pump);
  }
  return FALSE;
}

// Ends a run whose IRP is back, not stopping. DISPATCH_LEVEL with PortLock held.
VOID Pump_End(PPUMP Pump) {
  Pump_Release(Pump);
}

// Stops the pump and waits until it holds nothing. PASSIVE_LEVEL; takes PortLock around the
// decisions, never around IoCancelIrp.
NTSTATUS Pump_Stop(PDEVICE_OBJECT DeviceObject, PPUMP Pump) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  PPUMP_STATE state = Pump->State;
  PIRP cancel = NULL;
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  // A stopped pump stays stopped until its next start: no retry of a failed one either.
  port->RestartPipes &= ~Pump->Pipe;
  if (*Pump->Irp != NULL) {
    state->Stopping = TRUE;
    if (state->Out) {
      // Counted, so that the completion leaves the IRP to this stop until IoCancelIrp returns.
      state->Cancels++;
      cancel = *Pump->Irp;
    } else if (state->Cancels == 0) {
      // No transfer out (a paused pump): nothing will complete, so the stop ends the run
      // itself. With a count, another stop is inside IoCancelIrp and ends the run after it.
      Pump_Release(Pump);
    }
  }
  KfReleaseSpinLock(&port->PortLock, irql);

  if (cancel != NULL) {
    // The bus may complete the transfer right here, on this thread; PortLock is not held.
    IoCancelIrp(cancel);
    irql = KfAcquireSpinLock(&port->PortLock);
    state->Cancels--;
    // Back already (the completion saw the count and left the run): end it now.
    if (state->Cancels == 0 && state->Stopping && !state->Out && *Pump->Irp == cancel) {
      Pump_Release(Pump);
    }
    KfReleaseSpinLock(&port->PortLock, irql);
  }
  KeWaitForSingleObject(Pump->Idle, Executive, KernelMode, FALSE, NULL);
  return STATUS_SUCCESS;
}

// Starts again the receiving pumps a shortage stopped. PASSIVE_LEVEL; takes PortLock to take
// the record, calls the starts without it. A start that still finds no resources records
// itself for the next tick.
VOID Pump_Restart(PDEVICE_OBJECT DeviceObject) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  ULONG pipes = port->RestartPipes;
  port->RestartPipes = 0;
  KfReleaseSpinLock(&port->PortLock, irql);
  if ((pipes & USB_RESET_BULK_IN) != 0) {
    BulkIn_Start(DeviceObject);
  }
  if ((pipes & USB_RESET_INTERRUPT) != 0) {
    Notify_Start(DeviceObject);
  }
}
