# The mutants tests/reliability/mutate.py applies to driver/, one at a time: small single
# faults a careful reviewer fears. Each entry names the file, an exact snippet of it (it must
# occur exactly once), its replacement, and what the reviewer fears.
#
#   kind "race": a concurrency window; besides the suites (free and deterministic) it gets a
#                seeded search over `search` (a ctest regex of free-running tests) and the
#                ThreadSanitizer build.
#   kind "plain": the suites only (free and deterministic); --tsan adds the ThreadSanitizer
#                build for these too.
#   equivalent:  a line saying why the mutant cannot change behaviour; the script still runs
#                it, to show that nothing catches it.

MUTANTS = [
    # ---- Locks released one statement early, and the windows they open
    dict(
        name="cancel-unlinks-after-release",
        kind="race",
        file="driver/serial/queue.cpp",
        find="""  BOOLEAN wasCurrentWait = FALSE;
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
""",
        replace="""  BOOLEAN wasCurrentWait = FALSE;
  BOOLEAN linked = FALSE;
  if (port->CurrentReadIrp == Irp) {
    port->CurrentReadIrp = NULL;
    // The read thread makes the next read current and starts its time-out afresh.
    KeSetEvent(&port->ReadKick, IO_NO_INCREMENT, FALSE);
  } else if (port->CurrentWaitIrp == Irp) {
    port->CurrentWaitIrp = NULL;
    Event_HandOver(port);
    wasCurrentWait = TRUE;
  } else {
    linked = Irp->IoStatus.Information != QUEUE_CANCELLED_MARKER;
  }
  KfReleaseSpinLock(&port->PortLock, irql);
  if (linked) {
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
  }
""",
        fear="the cancel routine unlinks its request after releasing PortLock: the read thread "
        "or cleanup changes the same list at the same time and the queue is corrupted",
        search=r"^(MutationRace|QueueTest|BusModes/ReadRace|Cancellation)",
    ),
    dict(
        name="wait-marked-pending-after-release",
        kind="race",
        file="driver/serial/event.cpp",
        find="""  Irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(Irp);
  KfReleaseSpinLock(&port->PortLock, irql);
  return STATUS_PENDING;
""",
        replace="""  KfReleaseSpinLock(&port->PortLock, irql);
  Irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(Irp);
  return STATUS_PENDING;
""",
        fear="WAIT_ON_MASK releases PortLock before it marks the request pending: a SET_WAIT_MASK "
        "or an event completes the wait first, and the dispatch then marks and overwrites a "
        "completed request",
        search=r"^(MutationRace|WaitTest|Cases/WaitMaskControl)",
    ),
    dict(
        name="write-marked-pending-after-release",
        kind="race",
        file="driver/serial/write.cpp",
        find="""  Irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(Irp);
  KfReleaseSpinLock(&port->PortLock, irql);
  // From here the write may be completed on another thread at any moment: it is not touched.
""",
        replace="""  KfReleaseSpinLock(&port->PortLock, irql);
  Irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(Irp);
  // From here the write may be completed on another thread at any moment: it is not touched.
""",
        fear="the write is marked pending after PortLock is released: the write thread may have "
        "completed it in between",
        search=r"^(MutationRace|BusModes/WriteRace|WriteTest)",
    ),
    dict(
        name="cancel-all-clears-routine-after-release",
        kind="race",
        file="driver/serial/queue.cpp",
        find="""    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);
    IoReleaseCancelSpinLock(cancelIrql);
    KfReleaseSpinLock(&port->PortLock, irql);
""",
        replace="""    KfReleaseSpinLock(&port->PortLock, irql);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);
    IoReleaseCancelSpinLock(cancelIrql);
""",
        fear="cleanup takes the cancel routine away only after releasing PortLock: an "
        "application's cancel that owns the request completes it meanwhile, and cleanup then "
        "touches a completed request",
        search=r"^(MutationRace|QueueTest|Cancellation|BusModes/ReadRace)",
    ),
    dict(
        name="read-timeout-ignores-the-cancel-routine",
        kind="race",
        file="driver/serial/read.cpp",
        find="""  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  // NULL also while the current read's cancellation runs: that completes it.
  PIRP irp = Queue_TakeCurrent(port, &port->CurrentReadIrp);
  KfReleaseSpinLock(&port->PortLock, irql);
  if (irp == NULL) {
    return;
  }
""",
        replace="""  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  PIRP irp = port->CurrentReadIrp;
  port->CurrentReadIrp = NULL;
  KfReleaseSpinLock(&port->PortLock, irql);
  if (irp == NULL) {
    return;
  }
""",
        fear="the time-out takes the current read out of its slot without taking its cancel "
        "routine: the issuer's cancel meanwhile completes the same read too, or the read is "
        "completed with its routine still set",
        search=r"^(MutationRace|BusModes/ReadRace|ReadTest|Purge|Cases/ReadTimeoutMeets)",
    ),
    dict(
        name="wait-mask-stored-after-release",
        kind="race",
        file="driver/serial/event.cpp",
        find="""  WriteULongNoFence(&port->WaitMask, mask);
  port->EventHistory = 0;
  // The request reports 4 bytes, but the I/O manager copies Information bytes into the
  // caller's output buffer: a caller with a shorter one (SetCommMask passes none) gets none.
  Irp->IoStatus.Information =
      (stack->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(ULONG)) ? sizeof(ULONG) : 0;
  KfReleaseSpinLock(&port->PortLock, irql);
""",
        replace="""  port->EventHistory = 0;
  // The request reports 4 bytes, but the I/O manager copies Information bytes into the
  // caller's output buffer: a caller with a shorter one (SetCommMask passes none) gets none.
  Irp->IoStatus.Information =
      (stack->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(ULONG)) ? sizeof(ULONG) : 0;
  KfReleaseSpinLock(&port->PortLock, irql);
  WriteULongNoFence(&port->WaitMask, mask);
""",
        fear="the new wait mask is stored outside PortLock: a completion that matches events "
        "against the mask meanwhile sees the old one",
        search=r"^(MutationRace|WaitTest|Cases/WaitMaskControl)",
    ),
    dict(
        name="pump-sender-claimed-after-release",
        kind="race",
        file="driver/usb/pump.cpp",
        find="""  state->Sending = TRUE;
  PDEVICE_OBJECT lower = port->LowerDevice;
  PIRP irp = *Pump->Irp;
  KfReleaseSpinLock(&port->PortLock, Irql);
""",
        replace="""  PDEVICE_OBJECT lower = port->LowerDevice;
  PIRP irp = *Pump->Irp;
  KfReleaseSpinLock(&port->PortLock, Irql);
  state->Sending = TRUE;
""",
        fear="a pump's sender claims the send after releasing PortLock: a completion meanwhile "
        "sends the same IRP a second time",
        search=r"^(MutationRace|Modes/BulkInTest|Modes/BulkOutTest|Modes/NotifyTest)",
        equivalent="nothing else can send or complete the pump's IRP before this thread passes it "
        "down: it was readied under PortLock with Out set, which turns every other start and "
        "resume away, and Sending is read only in Pump_Send, under PortLock, after that transfer "
        "has completed",
    ),
    dict(
        name="event-history-taken-after-release",
        kind="race",
        file="driver/serial/event.cpp",
        find="""    Event_TakeHistory(port, wait);
    KfReleaseSpinLock(&port->PortLock, irql);
""",
        replace="""    KfReleaseSpinLock(&port->PortLock, irql);
    Event_TakeHistory(port, wait);
""",
        fear="the completed wait takes its events outside PortLock: an event recorded by another "
        "completion in between is cleared without being reported",
        search=r"^(MutationRace|WaitTest|Cases/RxEvents)",
    ),
    # ---- References taken or dropped once too few
    dict(
        name="removed-control-keeps-reference",
        kind="race",
        file="driver/serial/control.cpp",
        find="""    Drv_CompleteRequest(DeviceObject, Irp, STATUS_DEVICE_REMOVED);
    Drv_IoDecrement(DeviceObject);
    return STATUS_DEVICE_REMOVED;
""",
        replace="""    Drv_CompleteRequest(DeviceObject, Irp, STATUS_DEVICE_REMOVED);
    return STATUS_DEVICE_REMOVED;
""",
        fear="a control request that meets a removal begun after the gate keeps the dispatch "
        "routine's reference: REMOVE then waits for ever",
        search=r"^(MutationRace|ControlGate|Buses/PnpSurpriseRemoval)",
    ),
    dict(
        name="gate-takes-one-reference",
        kind="plain",
        file="driver/frame/request.cpp",
        find="""    return STATUS_UNSUCCESSFUL;
  }
  Drv_IoIncrement(DeviceObject);
  return STATUS_SUCCESS;
""",
        replace="""    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
""",
        fear="an admitted request holds one reference for two releases: the count falls to 0 "
        "while requests are in flight",
    ),
    dict(
        name="bulkin-completion-without-reference",
        kind="race",
        file="driver/usb/bulkin.cpp",
        find="""  PPORT_EXTENSION port = Port_Extension(device);
  Drv_IoIncrement(device);
  NTSTATUS status = Irp->IoStatus.Status;
  PUMP pump;
  Pump_Of(port, PumpBulkIn, &pump);
""",
        replace="""  PPORT_EXTENSION port = Port_Extension(device);
  NTSTATUS status = Irp->IoStatus.Status;
  PUMP pump;
  Pump_Of(port, PumpBulkIn, &pump);
""",
        fear="the bulk-in completion drops a reference it never took",
        search=r"^(MutationRace|Modes/BulkInTest)",
    ),
    dict(
        name="reset-queued-without-reference",
        kind="plain",
        file="driver/usb/reset.cpp",
        find="""  Drv_IoIncrement(DeviceObject);
  IoQueueWorkItem(port->ResetWorkItem, WorkIem_ResetUSBPort, DelayedWorkQueue, NULL);
""",
        replace="""  IoQueueWorkItem(port->ResetWorkItem, WorkIem_ResetUSBPort, DelayedWorkQueue, NULL);
""",
        fear="the pipe reset is queued without a reference: removal does not wait for it and "
        "frees the item under it",
    ),
    dict(
        name="control-line-keeps-reference",
        kind="plain",
        file="driver/usb/line.cpp",
        find="""  Usb_SendControlLineState(DeviceObject, (UCHAR)(Value != 0 ? 1 : 0));
  Drv_IoDecrement(DeviceObject);
""",
        replace="""  Usb_SendControlLineState(DeviceObject, (UCHAR)(Value != 0 ? 1 : 0));
""",
        fear="every DTR change leaks a reference",
    ),
    dict(
        name="removed-control-line-keeps-reference",
        kind="plain",
        file="driver/usb/line.cpp",
        find="""  if (ReadBooleanNoFence(&port->Removed)) {
    Drv_IoDecrement(DeviceObject);
    return FALSE;
  }
""",
        replace="""  if (ReadBooleanNoFence(&port->Removed)) {
    return FALSE;
  }
""",
        fear="a DTR request refused on a removed port (the close after an unplug) keeps its "
        "reference",
    ),
    dict(
        name="sync-request-no-irp-keeps-reference",
        kind="plain",
        file="driver/usb/sync.cpp",
        find="""  if (irp == NULL) {
    Drv_IoDecrement(DeviceObject);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
""",
        replace="""  if (irp == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
""",
        fear="a synchronous request that gets no IRP keeps its reference: the next REMOVE hangs",
    ),
    dict(
        name="read-at-once-keeps-reference",
        kind="plain",
        file="driver/serial/read.cpp",
        find="""    Drv_CompleteRequest(DeviceObject, Irp, STATUS_SUCCESS);
    BulkIn_Resume(DeviceObject);
    Drv_IoDecrement(DeviceObject);
    return STATUS_SUCCESS;
""",
        replace="""    Drv_CompleteRequest(DeviceObject, Irp, STATUS_SUCCESS);
    BulkIn_Resume(DeviceObject);
    return STATUS_SUCCESS;
""",
        fear="a return-at-once read keeps the dispatch routine's reference",
    ),
    dict(
        name="remove-does-not-wait-for-references",
        kind="plain",
        file="driver/frame/pnp.cpp",
        find="""  if (InterlockedDecrement(&port->OutstandingIo) != 0) {
    KeWaitForSingleObject(&port->RemoveEvent, Executive, KernelMode, FALSE, NULL);
  }
""",
        replace="""  InterlockedDecrement(&port->OutstandingIo);
""",
        fear="REMOVE deletes the port while requests still hold references",
    ),
    # ---- Cancel routines left set
    dict(
        name="dequeue-leaves-cancel-routine",
        kind="plain",
        file="driver/serial/queue.cpp",
        find="""  IoSetCancelRoutine(irp, NULL);
  IoReleaseCancelSpinLock(cancelIrql);
  return irp;
""",
        replace="""  IoReleaseCancelSpinLock(cancelIrql);
  return irp;
""",
        fear="a request made current keeps its cancel routine: it is completed with one set, "
        "or cancelled while being served",
    ),
    dict(
        name="cancel-all-leaves-cancel-routine",
        kind="plain",
        file="driver/serial/queue.cpp",
        find="""    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);""",
        replace="""    PDRIVER_CANCEL routine = irp->CancelRoutine;""",
        fear="cleanup calls the cancel routine with it still set in the request",
    ),
    dict(
        name="refused-wait-clears-no-routine",
        kind="plain",
        file="driver/serial/event.cpp",
        find="""    *(PULONG)Irp->AssociatedIrp.SystemBuffer = 0;
    IoSetCancelRoutine(Irp, NULL);
    KfReleaseSpinLock(&port->PortLock, irql);
""",
        replace="""    *(PULONG)Irp->AssociatedIrp.SystemBuffer = 0;
    KfReleaseSpinLock(&port->PortLock, irql);
""",
        fear="a wait refused for an empty mask is completed without clearing a cancel routine",
        equivalent="the refused WAIT_ON_MASK was never queued, so it never had a cancel routine: "
        "clearing one that is NULL does nothing",
    ),
    # ---- Status codes changed
    dict(
        name="removed-read-reports-unsuccessful",
        kind="plain",
        file="driver/serial/read.cpp",
        find="""    Irp->IoStatus.Status = STATUS_DEVICE_REMOVED;
    IofCompleteRequest(Irp, IO_SERIAL_INCREMENT);
    return STATUS_DEVICE_REMOVED;""",
        replace="""    Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    IofCompleteRequest(Irp, IO_SERIAL_INCREMENT);
    return STATUS_UNSUCCESSFUL;""",
        fear="a read on a removed port no longer says the device is gone",
    ),
    dict(
        name="sync-timeout-reports-cancelled",
        kind="plain",
        file="driver/usb/sync.cpp",
        find="""      result = STATUS_IO_TIMEOUT;""",
        replace="""      result = irpStatus;""",
        fear="a synchronous request cancelled at its one-second limit reports the cancel, not "
        "the time-out",
    ),
    dict(
        name="truncated-write-reports-success",
        kind="plain",
        file="driver/serial/write.cpp",
        find="""(taken == length) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL""",
        replace="""STATUS_SUCCESS""",
        fear="a write longer than the transmit ring reports success for bytes it never took",
    ),
    dict(
        name="second-open-granted",
        kind="plain",
        file="driver/serial/open.cpp",
        find="""    port->OpenCount--;
    status = STATUS_ACCESS_DENIED;""",
        replace="""    port->OpenCount--;
    status = STATUS_SUCCESS;""",
        fear="a second opener is told it has the port",
    ),
    dict(
        name="query-stop-of-open-port-agreed",
        kind="plain",
        file="driver/frame/pnp.cpp",
        find="""  if (Pnp_PortIsOpen(Port)) {
    Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_UNSUCCESSFUL;
  }""",
        replace="""  if (Pnp_PortIsOpen(Port)) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }""",
        fear="an open port agrees to be stopped",
    ),
    dict(
        name="cancelled-request-reports-success",
        kind="plain",
        file="driver/serial/queue.cpp",
        find="""  Irp->IoStatus.Information = 0;
  Drv_CompleteRequest(DeviceObject, Irp, STATUS_CANCELLED);
}""",
        replace="""  Irp->IoStatus.Information = 0;
  Drv_CompleteRequest(DeviceObject, Irp, STATUS_SUCCESS);
}""",
        fear="a cancelled read, write or wait reports success",
    ),
    # ---- Off by one at a documented limit
    dict(
        name="receive-ring-keeps-one-free",
        kind="plain",
        file="driver/serial/read.cpp",
        find="""#define RX_KEEP_FREE ((ULONG)2)""",
        replace="""#define RX_KEEP_FREE ((ULONG)1)""",
        fear="the receive ring is filled to one byte short of full instead of two",
    ),
    dict(
        name="transmit-ring-filled-whole",
        kind="plain",
        file="driver/serial/write.cpp",
        find="""  ULONG taken = (Length < room - 1) ? Length : room - 1;""",
        replace="""  ULONG taken = (Length < room) ? Length : room;""",
        fear="the transmit ring is filled to the last byte, which reads as empty",
    ),
    dict(
        name="read-timeout-capped-below-500",
        kind="plain",
        file="driver/serial/read.cpp",
        find="""    if (constant > 0) {""",
        replace="""    if (constant > 0 && constant < 500) {""",
        fear="a read time-out of 500 ms or more (a program's one second) is not applied, and "
        "the read waits for ever",
    ),
    dict(
        name="bulkin-pauses-one-transfer-late",
        kind="plain",
        file="driver/usb/bulkin.cpp",
        find="""      if (Ring_Count(port->RxHead, port->RxTail, RX_RING_SIZE) < BULKIN_PAUSE_AT) {""",
        replace="""      if (Ring_Count(port->RxHead, port->RxTail, RX_RING_SIZE) <= BULKIN_PAUSE_AT) {""",
        fear="the bulk-in pump pauses at 9216 bytes plus a transfer instead of at 9216",
    ),
    dict(
        name="bulkin-resumes-at-limit",
        kind="plain",
        file="driver/usb/bulkin.cpp",
        find="""      Ring_Count(port->RxHead, port->RxTail, RX_RING_SIZE) >= BULKIN_RESUME_BELOW) {""",
        replace="""      Ring_Count(port->RxHead, port->RxTail, RX_RING_SIZE) > BULKIN_RESUME_BELOW) {""",
        fear="a paused pump resumes with 1024 bytes still in the ring",
    ),
    dict(
        name="ring-count-wrapped-off-by-one",
        kind="plain",
        file="driver/serial/ring.cpp",
        find="""  return Producer + Capacity - Consumer;""",
        replace="""  return Producer + Capacity - Consumer - 1;""",
        fear="a wrapped ring counts one byte too few",
    ),
    dict(
        name="ring-write-exact-fit-wraps",
        kind="plain",
        file="driver/serial/ring.cpp",
        find="""  ULONG index = *Producer;
  if (index + Length <= Capacity) {""",
        replace="""  ULONG index = *Producer;
  if (index + Length < Capacity) {""",
        fear="a write that ends exactly at the end of the storage takes the wrapping path",
        equivalent="the wrapping path copies all Length bytes up to the end, then 0 bytes at the "
        "start, and sets the producer to 0: what the straight path does for an exact fit",
    ),
    dict(
        name="bulkout-chunk-cap-at-limit",
        kind="plain",
        file="driver/usb/bulkout.cpp",
        find="""  if (count > BULKOUT_TRANSFER_SIZE) {""",
        replace="""  if (count >= BULKOUT_TRANSFER_SIZE) {""",
        fear="the bulk-out chunk cap is taken at 64 bytes as well as above",
        equivalent="a count of exactly 64 is capped to 64: the same value either way",
    ),
    dict(
        name="config-read-again-at-equal-length",
        kind="plain",
        file="driver/usb/config.cpp",
        find="""        buffer->wTotalLength <= size) {""",
        replace="""        buffer->wTotalLength < size) {""",
        fear="a configuration descriptor whose wTotalLength equals what was read is read again, "
        "for ever",
    ),
    dict(
        name="port-name-exact-fit-refused",
        kind="plain",
        file="driver/frame/naming.cpp",
        find="""    } else if (dataLength > BufferSize) {""",
        replace="""    } else if (dataLength >= BufferSize) {""",
        fear="a PortName of exactly the longest length (79 characters and the NUL) is refused",
    ),
    dict(
        name="power-light-sleep-keeps-pumps",
        kind="plain",
        file="driver/frame/power.cpp",
        find="""  if (level > 1 && Power_PortConfigured(port)) {""",
        replace="""  if (level > 2 && Power_PortConfigured(port)) {""",
        fear="S1 or D1 leaves the bulk-in and notification pumps running",
    ),
    dict(
        name="capabilities-map-stops-before-s3",
        kind="plain",
        file="driver/frame/pnp.cpp",
        find="""  for (ULONG state = PowerSystemWorking; state <= PowerSystemSleeping3; state++) {""",
        replace="""  for (ULONG state = PowerSystemWorking; state < PowerSystemSleeping3; state++) {""",
        fear="the device state reported for S3 is ignored",
    ),
    # ---- A bit of a mask swapped
    dict(
        name="carrier-bits-swapped",
        kind="plain",
        file="driver/serial/event.cpp",
        find="""#define CDC_UART_RX_CARRIER 0x0001   // bRxCarrier: DCD
#define CDC_UART_TX_CARRIER 0x0002   // bTxCarrier: DSR""",
        replace="""#define CDC_UART_RX_CARRIER 0x0002   // bRxCarrier: DCD
#define CDC_UART_TX_CARRIER 0x0001   // bTxCarrier: DSR""",
        fear="DCD and DSR are read from each other's bit",
    ),
    dict(
        name="ring-bit-is-break",
        kind="plain",
        file="driver/serial/event.cpp",
        find="""#define CDC_UART_RING_SIGNAL 0x0008  // bRingSignal: RI""",
        replace="""#define CDC_UART_RING_SIGNAL 0x0004  // bRingSignal: RI""",
        fear="RI is read from the break bit",
    ),
    dict(
        name="dtr-sent-in-rts-bit",
        kind="plain",
        file="driver/usb/line.cpp",
        find="""  request->Value = (USHORT)(State & 0x01);""",
        replace="""  request->Value = (USHORT)((State & 0x01) << 1);""",
        fear="DTR goes to the device in the RTS bit",
    ),
    dict(
        name="dtrrts-drops-rts",
        kind="plain",
        file="driver/serial/control.cpp",
        find="""      return Control_GetModemBits(port, Irp, stack, SERIAL_DTR_STATE | SERIAL_RTS_STATE);""",
        replace="""      return Control_GetModemBits(port, Irp, stack, SERIAL_DTR_STATE);""",
        fear="GET_DTRRTS never reports RTS",
    ),
    dict(
        name="wait-mask-refuses-event2",
        kind="plain",
        file="driver/serial/serial.h",
        find="""#define EVENT_WAIT_MASK_VALID ((ULONG)0x1FFF)""",
        replace="""#define EVENT_WAIT_MASK_VALID ((ULONG)0x0FFF)""",
        fear="a wait mask with SERIAL_EV_EVENT2 is refused",
    ),
    dict(
        name="events-outside-mask-kept",
        kind="plain",
        file="driver/serial/read.cpp",
        find="""      port->EventHistory |= SERIAL_EV_RXFLAG;
    }
  }
  port->EventHistory &= port->WaitMask;
}""",
        replace="""      port->EventHistory |= SERIAL_EV_RXFLAG;
    }
  }
}""",
        fear="received-data events outside the wait mask are kept and match a later mask",
    ),
    # ---- Blocks not freed
    dict(
        name="pump-urb-not-freed",
        kind="plain",
        file="driver/usb/pump.cpp",
        find="""  if (*Pump->Urb != NULL) {
    ExFreePoolWithTag(*Pump->Urb, 0);
  }""",
        replace="""  if (*Pump->Urb != NULL) {
  }""",
        fear="every pump run leaks its URB",
    ),
    dict(
        name="config-retry-buffer-not-freed",
        kind="plain",
        file="driver/usb/config.cpp",
        find="""    size = buffer->wTotalLength;
    port->ConfigDescriptor = NULL;
    ExFreePoolWithTag(buffer, 0);""",
        replace="""    size = buffer->wTotalLength;
    port->ConfigDescriptor = NULL;""",
        fear="the short first read of a long configuration descriptor is leaked",
    ),
    dict(
        name="purge-scratch-not-freed",
        kind="plain",
        file="driver/serial/control.cpp",
        find="""    Ring_Read(&Port->RxTail, scratch, Port->RxBuffer, count, RX_RING_SIZE);
    ExFreePoolWithTag(scratch, 0);""",
        replace="""    Ring_Read(&Port->RxTail, scratch, Port->RxBuffer, count, RX_RING_SIZE);""",
        fear="a purge of received data leaks its scratch buffer",
    ),
    dict(
        name="reset-urb-not-freed",
        kind="plain",
        file="driver/usb/reset.cpp",
        find="""    status = Usb_SubmitUrbSync(DeviceObject, urb);
    ExFreePoolWithTag(urb, 0);""",
        replace="""    status = Usb_SubmitUrbSync(DeviceObject, urb);""",
        fear="every pipe reset leaks its URB",
    ),
    dict(
        name="reset-item-not-freed",
        kind="plain",
        file="driver/frame/pnp.cpp",
        find="""    IoFreeWorkItem(port->ResetWorkItem);
    port->ResetWorkItem = NULL;""",
        replace="""    port->ResetWorkItem = NULL;""",
        fear="REMOVE leaks the pipe-reset work item",
    ),
    dict(
        name="registry-query-buffer-not-freed",
        kind="plain",
        file="driver/frame/naming.cpp",
        find="""  ExFreePoolWithTag(info, 0);
  return status;""",
        replace="""  return status;""",
        fear="every registry string query leaks its buffer",
    ),
    # ---- Waits without their time-out
    dict(
        name="sync-request-waits-for-ever",
        kind="plain",
        file="driver/usb/sync.cpp",
        find="""    if (KeWaitForSingleObject(&done, Suspended, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {""",
        replace="""    (void)timeout;
    if (KeWaitForSingleObject(&done, Suspended, KernelMode, FALSE, NULL) == STATUS_TIMEOUT) {""",
        fear="a synchronous request the device never answers hangs the start or the reset",
    ),
    dict(
        name="read-thread-waits-without-timeout",
        kind="plain",
        file="driver/serial/read.cpp",
        find="""      wait = &timeout;""",
        replace="""      (void)timeout;""",
        fear="reads never time out",
    ),
    dict(
        name="write-thread-waits-without-tick",
        kind="plain",
        file="driver/serial/write.cpp",
        find="""    KeWaitForSingleObject(&port->WriteKick, Executive, KernelMode, FALSE, &tick);""",
        replace="""    (void)tick;
    KeWaitForSingleObject(&port->WriteKick, Executive, KernelMode, FALSE, NULL);""",
        fear="writes queued behind a full transmit ring wait for the next write instead of the "
        "10 ms tick",
    ),
    # ---- The earlier survivors and the rest a reviewer fears
    # The port's contract with programs: current requests cancellable, events kept until a
    # wait takes them, purges and records that do what they say.
    dict(
        name="current-taken-despite-its-cancel",
        kind="race",
        file="driver/serial/queue.cpp",
        find="""  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);
  IoReleaseCancelSpinLock(cancelIrql);
  if (routine == NULL) {
    return NULL;
  }
""",
        replace="""  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);
  IoReleaseCancelSpinLock(cancelIrql);
  (void)routine;
""",
        fear="a current read or wait is taken for completion while its issuer's cancel routine "
        "runs: both complete it",
        search=r"^(MutationRace|QueueTest|BusModes/ReadRace|WaitTest|Purge)",
    ),
    dict(
        name="current-request-not-cancellable",
        kind="plain",
        file="driver/serial/queue.cpp",
        find="""  if (!Queue_ArmCancel(Port, Irp)) {
    return FALSE;
  }
  // Set inside the same PortLock hold: a cancellation that starts now finds it in the slot.
""",
        replace="""  // Set inside the same PortLock hold: a cancellation that starts now finds it in the slot.
""",
        fear="a wait made current at once gets no cancel routine: CancelIoEx on it does nothing "
        "and the program that waits for it hangs",
    ),
    dict(
        name="cancelled-current-wait-moves-nothing-up",
        kind="plain",
        file="driver/serial/queue.cpp",
        find="""    port->CurrentWaitIrp = NULL;
    Event_HandOver(port);
    wasCurrentWait = TRUE;""",
        replace="""    port->CurrentWaitIrp = NULL;
    wasCurrentWait = TRUE;""",
        fear="the wait queued behind a cancelled current wait stays queued and is never "
        "completed by an event",
    ),
    dict(
        name="wait-on-mask-ignores-the-history",
        kind="plain",
        file="driver/serial/event.cpp",
        find="""    if (Event_TakeHistory(port, Irp)) {
      KfReleaseSpinLock(&port->PortLock, irql);
      return STATUS_SUCCESS;
    }
""",
        replace="",
        fear="an awaited event that came between two waits does not complete the next one: the "
        "WaitCommEvent loop waits for ever with the bytes in the ring",
    ),
    dict(
        name="decode-clears-unchanged-line-events",
        kind="plain",
        file="driver/serial/event.cpp",
        find="""    if ((lines ^ oldStatus) & lineBits[i]) {
      port->EventHistory |= lineEvents[i];
    }""",
        replace="""    if ((lines ^ oldStatus) & lineBits[i]) {
      port->EventHistory |= lineEvents[i];
    } else {
      port->EventHistory &= ~lineEvents[i];
    }""",
        fear="a notification for another line erases a pending carrier event before a wait "
        "takes it",
    ),
    dict(
        name="foreign-notification-decoded",
        kind="plain",
        file="driver/serial/event.cpp",
        find="""      Buffer[0] != CDC_NOTIFICATION_REQUEST_TYPE || Buffer[1] != CDC_NOTIFICATION_SERIAL_STATE ||""",
        replace="""      Buffer[0] != CDC_NOTIFICATION_REQUEST_TYPE ||""",
        fear="a notification that is no SERIAL_STATE is read as line states: a false loss of "
        "carrier",
    ),
    dict(
        name="events-outside-the-mask-kept",
        kind="plain",
        file="driver/serial/event.cpp",
        find="""  for (;;) {
    // Masked at every pass: an event outside the mask that another completion recorded while
    // PortLock was released must not make a wait be taken that no awaited event completes.
    port->EventHistory &= port->WaitMask;
""",
        replace="""  for (;;) {
""",
        fear="line events outside the wait mask pile up in the history instead of being dropped",
    ),
    dict(
        name="rxclear-ignored",
        kind="plain",
        file="driver/serial/control.cpp",
        find="""  if ((mask & (SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR)) == 0) {""",
        replace="""  if ((mask & SERIAL_PURGE_RXABORT) == 0) {""",
        fear="PURGE_RXCLEAR reports success and clears nothing: the next session reads the last "
        "one's bytes",
    ),
    dict(
        name="rxclear-leaves-the-pump-paused",
        kind="plain",
        file="driver/serial/control.cpp",
        find="""  if ((mask & SERIAL_PURGE_RXABORT) == 0) {
    KfReleaseSpinLock(&Port->PortLock, irql);
    BulkIn_Resume(DeviceObject);
    return STATUS_SUCCESS;
  }""",
        replace="""  if ((mask & SERIAL_PURGE_RXABORT) == 0) {
    KfReleaseSpinLock(&Port->PortLock, irql);
    return STATUS_SUCCESS;
  }""",
        fear="a purge that emptied a full ring leaves the bulk-in pump paused until a read comes",
    ),
    dict(
        name="line-control-not-stored",
        kind="plain",
        file="driver/serial/control.cpp",
        find="""  Port->LineControl = line;
""",
        replace="",
        fear="GetCommState after SetCommState(7E2) reports 8N1",
    ),
    dict(
        name="copy-caps-pipes-in-the-urb",
        kind="plain",
        file="driver/usb/config.cpp",
        find="""  RtlCopyMemory(copy, (PUCHAR)Urb + Offset, Length);
  ULONG room = (Length - FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) /
               (ULONG)sizeof(USBD_PIPE_INFORMATION);
  if (copy->NumberOfPipes > room) {
    copy->NumberOfPipes = room;
  }""",
        replace="""  RtlCopyMemory(copy, (PUCHAR)Urb + Offset, Length);
  ULONG room = (Length - FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) /
               (ULONG)sizeof(USBD_PIPE_INFORMATION);
  PUSBD_INTERFACE_INFORMATION entry = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)Urb + Offset);
  if (entry->NumberOfPipes > room) {
    entry->NumberOfPipes = room;
  }""",
        fear="the pipe count is capped in the URB after the copy was taken: a bus that answers "
        "with more pipes than the entry holds leaves a copy whose count reaches past it",
        equivalent="the bus refuses an entry shorter than its interface's pipes "
        "(USBD_STATUS_BUFFER_TOO_SMALL) and otherwise writes a NumberOfPipes the entry holds, "
        "so the count never exceeds the room and the cap, wherever it is, changes nothing",
    ),
    dict(
        name="reset-flag-cleared-at-end",
        kind="plain",
        file="driver/usb/reset.cpp",
        find="""  // The run has started: from here on the pumps may queue the item again.
  InterlockedExchange(&port->ResetQueued, 0);
  if (irql != PASSIVE_LEVEL) {
    Drv_IoDecrement(DeviceObject);
    return;
  }""",
        replace="""  if (irql != PASSIVE_LEVEL) {
    InterlockedExchange(&port->ResetQueued, 0);
    Drv_IoDecrement(DeviceObject);
    return;
  }""",
        fear="the reset-queued flag is cleared at the end of the reset instead of its start: a "
        "pipe that halts again while the reset runs is never reset",
        also=dict(
            find="""    Notify_Start(DeviceObject);
  }
  Drv_IoDecrement(DeviceObject);
}""",
            replace="""    Notify_Start(DeviceObject);
  }
  InterlockedExchange(&port->ResetQueued, 0);
  Drv_IoDecrement(DeviceObject);
}""",
        ),
    ),
    dict(
        name="reset-end-forgets-new-bulk-out-halt",
        kind="race",
        file="driver/usb/reset.cpp",
        find="""  port->ResetPipes &= ~(asked & ~failed & USB_RESET_RECEIVING);""",
        replace="""  port->ResetPipes &= ~(asked & ~failed);""",
        fear="the end of a reset run clears every pipe it was asked for: a bulk-out halt recorded "
        "while the run reset the pipe before is lost, and the rest of the write waits behind "
        "the halt for ever",
        search=r"^(Modes/ResetRace|Faults/PipeFaults)",
    ),
    dict(
        name="pump-shortage-not-retried",
        kind="plain",
        file="driver/usb/pump.cpp",
        find="""    port->RestartPipes |= pump.Pipe & USB_RESET_RECEIVING;
""",
        replace="",
        fear="a receiving pump whose run could not get its pool or IRP is not started again: the "
        "open port hears nothing more until a reopen",
    ),
    dict(
        name="pump-stop-keeps-retry",
        kind="plain",
        file="driver/usb/pump.cpp",
        find="""  port->RestartPipes &= ~Pump->Pipe;
""",
        replace="",
        fear="a stop leaves a pending retry of a shortage in place: the write thread's tick starts "
        "a pump that a sleep or a close has just stopped",
    ),
    dict(
        name="bulk-out-reset-shortage-restarts",
        kind="plain",
        file="driver/usb/reset.cpp",
        find="""  port->ResetPipes |= failed & USB_RESET_BULK_OUT;
""",
        replace="",
        fear="a bulk-out reset that found no pool is forgotten: the next write sends behind the "
        "halt and waits there until close",
    ),
    dict(
        name="bulk-out-start-ignores-halt",
        kind="plain",
        file="driver/usb/bulkout.cpp",
        find="""  if (Usb_ResetBeforeStart(DeviceObject, USB_RESET_BULK_OUT)) {
    return STATUS_SUCCESS;
  }
""",
        replace="",
        fear="the bulk-out pump starts on a pipe still recorded as halted: without the reset work "
        "item nothing resets it, and every write after a transfer error waits for ever",
    ),
    dict(
        name="removed-power-no-start-next",
        kind="plain",
        file="driver/frame/power.cpp",
        find="""  if (ReadBooleanNoFence(&port->Removed)) {
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = STATUS_DEVICE_REMOVED;""",
        replace="""  if (ReadBooleanNoFence(&port->Removed)) {
    Irp->IoStatus.Status = STATUS_DEVICE_REMOVED;""",
        fear="a power request refused after removal does not start the next one: the power "
        "manager holds every later request of that type",
    ),
    dict(
        name="start-waits-only-on-pending",
        kind="plain",
        file="driver/frame/request.cpp",
        find="""  if (Drv_SendWithSignal(LowerDevice, Irp, Event) != STATUS_SUCCESS) {""",
        replace="""  if (Drv_SendWithSignal(LowerDevice, Irp, Event) == STATUS_PENDING) {""",
        fear="the start forwarder waits only on STATUS_PENDING: a lower driver that returns a "
        "failure while it still holds the START is completed under it",
        equivalent="a lower driver that returns anything but STATUS_PENDING has "
        "completed the START, its completion routine (which sets the event) included, so the "
        "extra wait ends at once; only a lower driver that breaks that rule tells them apart",
    ),
    dict(
        name="start-marks-started-on-failure",
        kind="plain",
        file="driver/frame/pnp.cpp",
        find="""  if (status == STATUS_SUCCESS) {
    WriteBooleanNoFence(&port->Started, TRUE);
  }
  Irp->IoStatus.Information = 0;""",
        replace="""  WriteBooleanNoFence(&port->Started, TRUE);
  Irp->IoStatus.Information = 0;""",
        fear="a port whose lower drivers failed START admits requests",
    ),
    dict(
        name="stop-forgets-cancel-count",
        kind="plain",
        file="driver/usb/pump.cpp",
        find="""    irql = KfAcquireSpinLock(&port->PortLock);
    state->Cancels--;""",
        replace="""    irql = KfAcquireSpinLock(&port->PortLock);""",
        fear="a pump stop never takes back its cancel count: the run is never released and the "
        "stop waits for ever",
    ),
    dict(
        name="stopped-transfer-gets-reset",
        kind="plain",
        file="driver/usb/bulkin.cpp",
        find="""  return Status == STATUS_DEVICE_NOT_CONNECTED || Status == STATUS_CANCELLED ||
         Status == STATUS_DEVICE_POWERED_OFF || Status == STATUS_INVALID_PARAMETER;
}

// Completion routine of every bulk-in transfer.""",
        replace="""  return Status == STATUS_DEVICE_NOT_CONNECTED || Status == STATUS_DEVICE_POWERED_OFF ||
         Status == STATUS_INVALID_PARAMETER;
}

// Completion routine of every bulk-in transfer.""",
        fear="a bulk-in transfer cancelled by a stop (sleep with the port open) queues a pipe "
        "reset that starts the pump again",
    ),
    dict(
        name="surprise-removal-leaves-requests",
        kind="plain",
        file="driver/frame/pnp.cpp",
        find="""  Port_UndoNames(DeviceObject);
  Port_CancelAllQueues(DeviceObject);
  Usb_Unconfigure(DeviceObject);
  Irp->IoStatus.Status = STATUS_SUCCESS;""",
        replace="""  Port_UndoNames(DeviceObject);
  Usb_Unconfigure(DeviceObject);
  Irp->IoStatus.Status = STATUS_SUCCESS;""",
        fear="requests pending at an unplug stay pending until the application closes the port",
    ),
    dict(
        name="insert-ignores-early-cancel",
        kind="plain",
        file="driver/serial/queue.cpp",
        find="""  if (Irp->Cancel) {
    IoReleaseCancelSpinLock(cancelIrql);
    return FALSE;
  }
  IoSetCancelRoutine(Irp, Queue_CancelRoutine);""",
        replace="""  IoSetCancelRoutine(Irp, Queue_CancelRoutine);""",
        fear="a request cancelled before it was queued is queued anyway and waits with nobody to "
        "cancel it",
    ),
    # ---- What the issue-29 scenarios guard: requests cancelled before they arrive, a read's
    # time-out meeting a purge or a cleanup, and the hangs the test bed now names
    dict(
        name="issuer-cancelled-read-keeps-reference",
        kind="plain",
        file="driver/serial/read.cpp",
        find="""    Drv_CompleteRequest(DeviceObject, Irp, STATUS_CANCELLED);
    Drv_IoDecrement(DeviceObject);
    return STATUS_CANCELLED;  // its issuer cancelled it before it could be queued""",
        replace="""    Drv_CompleteRequest(DeviceObject, Irp, STATUS_CANCELLED);
    return STATUS_CANCELLED;  // its issuer cancelled it before it could be queued""",
        fear="a read its issuer cancelled before it arrived keeps the dispatch routine's "
        "reference: the next REMOVE waits for ever",
    ),
    dict(
        name="issuer-cancelled-write-reports-its-bytes",
        kind="plain",
        file="driver/serial/write.cpp",
        find="""    KfReleaseSpinLock(&port->PortLock, irql);
    Drv_CompleteRequest(DeviceObject, Irp, STATUS_CANCELLED);
    Drv_IoDecrement(DeviceObject);
    return STATUS_CANCELLED;  // its issuer cancelled it before it could be queued""",
        replace="""    KfReleaseSpinLock(&port->PortLock, irql);
    Irp->IoStatus.Information = IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length;
    Drv_CompleteRequest(DeviceObject, Irp, STATUS_CANCELLED);
    Drv_IoDecrement(DeviceObject);
    return STATUS_CANCELLED;  // its issuer cancelled it before it could be queued""",
        fear="a write its issuer cancelled before it arrived reports its bytes as taken: the "
        "application believes they went out",
    ),
    dict(
        name="purge-takes-current-read-in-a-second-hold",
        kind="race",
        file="driver/serial/control.cpp",
        find="""  PIRP current = Queue_TakeCurrent(Port, &Port->CurrentReadIrp);
  KfReleaseSpinLock(&Port->PortLock, irql);
  if (current != NULL) {
    current->IoStatus.Information = 0;""",
        replace="""  PIRP current = Port->CurrentReadIrp;
  KfReleaseSpinLock(&Port->PortLock, irql);
  if (current != NULL) {
    irql = KfAcquireSpinLock(&Port->PortLock);
    Queue_TakeCurrent(Port, &Port->CurrentReadIrp);
    KfReleaseSpinLock(&Port->PortLock, irql);
    current->IoStatus.Information = 0;""",
        fear="a purge looks at the current read in one hold of PortLock and takes it in a "
        "second: a time-out in between completes the same read, and the purge completes it again",
        search=r"^(Cases/ReadTimeoutMeets|MutationRace|BusModes/ReadRace|Purge)",
    ),
    dict(
        name="cleanup-takes-current-in-a-second-hold",
        kind="race",
        file="driver/serial/queue.cpp",
        find="""  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  // NULL also when its issuer's cancellation runs: that completes it.
  PIRP current = Queue_TakeCurrent(port, CurrentSlot);
  KfReleaseSpinLock(&port->PortLock, irql);
  if (current != NULL) {""",
        replace="""  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  PIRP current = *CurrentSlot;
  KfReleaseSpinLock(&port->PortLock, irql);
  if (current != NULL) {
    irql = KfAcquireSpinLock(&port->PortLock);
    Queue_TakeCurrent(port, CurrentSlot);
    KfReleaseSpinLock(&port->PortLock, irql);""",
        fear="a cleanup looks at the current read in one hold of PortLock and takes it in a "
        "second: a time-out in between completes the same read, and the cleanup completes it "
        "again",
        search=r"^(Cases/ReadTimeoutMeets|MutationRace|BusModes/ReadRace|Cleanup)",
    ),
    dict(
        name="set-power-no-start-next",
        kind="plain",
        file="driver/frame/power.cpp",
        find="""      break;
  }
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);""",
        replace="""      break;
  }
  IoSkipCurrentIrpStackLocation(Irp);""",
        fear="the power handler passes every request on without PoStartNextPowerIrp: the next "
        "request of the same type is held at the power manager's gate for ever",
    ),
    dict(
        name="thread-stop-forgets-the-kick",
        kind="plain",
        file="driver/serial/open.cpp",
        find="""  WriteBooleanNoFence(Run, FALSE);
  KeSetEvent(Kick, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(Exited, Executive, KernelMode, FALSE, NULL);""",
        replace="""  WriteBooleanNoFence(Run, FALSE);
  UNREFERENCED_PARAMETER(Kick);
  KeWaitForSingleObject(Exited, Executive, KernelMode, FALSE, NULL);""",
        fear="a worker's stop clears its run flag but never wakes it: the read thread, asleep "
        "without a time-out, is waited for for ever by close and removal",
    ),
    # ---- Halts, refused resets and ports that cannot send
    dict(
        name="closed-bulkin-halt-forgotten",
        kind="plain",
        file="driver/usb/bulkin.cpp",
        find="""      if (port->OpenCount != 0) {
        Usb_QueueReset(device, USB_RESET_BULK_IN);
      } else {
        Usb_RecordHalt(port, USB_RESET_BULK_IN);
      }""",
        replace="""      if (port->OpenCount != 0) {
        Usb_QueueReset(device, USB_RESET_BULK_IN);
      }""",
        fear="a bulk-in halt while the port is closed is not recorded: the next open sends its "
        "transfer behind the halt and the port never receives again",
    ),
    dict(
        name="send-ignores-the-pipe-kind",
        kind="plain",
        file="driver/usb/config.cpp",
        find="""  return (USB_ENDPOINT_DIRECTION_OUT(pipe->EndpointAddress) &&
          (pipe->PipeType == UsbdPipeTypeBulk || pipe->PipeType == UsbdPipeTypeInterrupt))
             ? TRUE
             : FALSE;""",
        replace="""  return (pipe != NULL) ? TRUE : FALSE;""",
        fear="a port whose second data pipe is no bulk-out pipe takes writes into a ring "
        "nothing drains: the first reports success unsent, the later ones wait for ever",
    ),
    dict(
        name="bulkout-refusal-forgotten",
        kind="plain",
        file="driver/usb/reset.cpp",
        find="""  port->ResetRefused |= failed & ~shortOf;""",
        replace="""  port->ResetRefused |= failed & ~shortOf & USB_RESET_RECEIVING;""",
        fear="a bulk-out reset the device refused is asked for again at every tick, and "
        "writes meanwhile are reported as sent behind the halt",
    ),
    dict(
        name="refused-reset-asked-at-every-start",
        kind="plain",
        file="driver/usb/reset.cpp",
        find="""  BOOLEAN ask = recorded && (port->ResetRefused & Pipe) == 0;""",
        replace="""  BOOLEAN ask = recorded;""",
        fear="a pipe whose reset the device refused is asked again by every start, a hundred "
        "times a second for the bulk-out pipe, instead of once per open",
        equivalent="no start reaches a refused pipe's pump while the port stays open: the write "
        "path fails its writes before it would start the bulk-out pump (Write_FailUnsendable), "
        "only the open starts the receiving pumps, and the tick restarts only pumps a shortage "
        "stopped; the test stays as the rule's second line behind those callers",
    ),
    dict(
        name="reopen-keeps-the-refusal",
        kind="plain",
        file="driver/usb/reset.cpp",
        find="""  ULONG refused = port->ResetRefused;
  port->ResetRefused = 0;""",
        replace="""  ULONG refused = port->ResetRefused;""",
        fear="the next open does not ask again for a reset the device refused: the pipe stays "
        "halted and the port never carries that traffic again",
    ),
    dict(
        name="second-stop-frees-under-the-cancel",
        kind="race",
        file="driver/usb/pump.cpp",
        find="""    } else if (state->Cancels == 0) {
      // No transfer out (a paused pump)""",
        replace="""    } else {
      // No transfer out (a paused pump)""",
        fear="a second stop of a pump whose transfer came back inside the first stop's "
        "IoCancelIrp frees the run's IRP while that IoCancelIrp has not returned",
        search=r"^(Modes/StopRace|MutationRace)",
    ),
]
