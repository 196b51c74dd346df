// Open, close and cleanup of the port, and the start and stop of its two worker threads. The
// port is open for one handle at a time: the open starts what an open port needs (the
// notification pump, the bulk-in pump if it stopped, the read and write threads) and raises
// DTR; cleanup cancels every pending request; close drops DTR and stops the threads and the
// notification pump.
#include "serial/serial.h"
#include "usb/usb.h"

// What the open sets: CTS and DSR, the other lines clear until the modem reports them.
#define OPEN_MODEM_STATUS (SERIAL_CTS_STATE | SERIAL_DSR_STATE)

// Starts one worker thread unless its run flag says it runs. On failure the flag and the
// exited event are put back, so that nobody waits for a thread that does not exist.
// PASSIVE_LEVEL; no lock held.
static NTSTATUS Port_StartThread(PDEVICE_OBJECT DeviceObject, BOOLEAN* Run, PKEVENT Kick,
                                 PKEVENT Exited, HANDLE* Handle, PKSTART_ROUTINE Main) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  if (ReadBooleanNoFence(Run)) {
    return STATUS_SUCCESS;
  }
  WriteBooleanNoFence(Run, TRUE);
  KeClearEvent(Exited);
  KeClearEvent(Kick);

  // A kernel handle: the open runs in the application's process, whose handle table it must
  // not land in.
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
  HANDLE handle = NULL;
  NTSTATUS status =
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, Main, DeviceObject);
  if (!NT_SUCCESS(status)) {
    WriteBooleanNoFence(Run, FALSE);
    KeSetEvent(Exited, IO_NO_INCREMENT, FALSE);
    return status;
  }
  // Exchanged, as the stop takes it: a stop running meanwhile then finds either nothing or
  // this handle, never half of one.
  HANDLE stale = (HANDLE)InterlockedExchangePointer((PVOID volatile*)Handle, handle);
  if (stale != NULL) {
    ZwClose(stale);
  }
  return STATUS_SUCCESS;
}

// Stops one worker thread: clears its run flag, kicks it and waits until it has exited, then
// closes its handle. Returns at once when the thread does not run (its exited event stays set
// from its last exit). PASSIVE_LEVEL; no lock held.
static VOID Port_StopThread(BOOLEAN* Run, PKEVENT Kick, PKEVENT Exited, HANDLE* Handle) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  WriteBooleanNoFence(Run, FALSE);
  KeSetEvent(Kick, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(Exited, Executive, KernelMode, FALSE, NULL);
  // Close and removal may stop the threads at the same time; the one that takes the handle
  // closes it.
  HANDLE handle = (HANDLE)InterlockedExchangePointer((PVOID volatile*)Handle, NULL);
  if (handle == NULL) {
    return;
  }
  // The exited event is the thread's last act but one: wait for the thread object as well,
  // so that nothing of the thread still runs in this driver's code once the stop returns.
  PVOID thread = NULL;
  if (NT_SUCCESS(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread,
                                           NULL))) {
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(thread);
  }
  ZwClose(handle);
}

// Starts the read thread, then the write thread. On failure neither runs any more, and the
// failure of the thread creation is returned. PASSIVE_LEVEL; no lock held.
static NTSTATUS Port_StartThreads(PDEVICE_OBJECT DeviceObject) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  NTSTATUS status =
      Port_StartThread(DeviceObject, &port->ReadThreadRun, &port->ReadKick, &port->ReadThreadExited,
                       &port->ReadThreadHandle, Read_ThreadMain);
  if (NT_SUCCESS(status)) {
    status = Port_StartThread(DeviceObject, &port->WriteThreadRun, &port->WriteKick,
                              &port->WriteThreadExited, &port->WriteThreadHandle, Write_ThreadMain);
  }
  if (!NT_SUCCESS(status)) {
    Port_StopThreads(DeviceObject);
  }
  return status;
}

// Stops the read thread, then the write thread, and closes their handles; the one stop of the
// close and of the removal paths. Safe when they do not run, and from two paths at once.
// PASSIVE_LEVEL (it waits); no lock held.
VOID Port_StopThreads(PDEVICE_OBJECT DeviceObject) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  Port_StopThread(&port->ReadThreadRun, &port->ReadKick, &port->ReadThreadExited,
                  &port->ReadThreadHandle);
  Port_StopThread(&port->WriteThreadRun, &port->WriteKick, &port->WriteThreadExited,
                  &port->WriteThreadHandle);
}

// Takes back the count of an open: OpenCount never goes below 0, so that a stray close cannot
// make the next open look like a second one. PASSIVE_LEVEL; takes PortLock.
static VOID Port_DropOpen(PPORT_EXTENSION Port) {
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  if (Port->OpenCount > 0) {
    Port->OpenCount--;
  }
  KfReleaseSpinLock(&Port->PortLock, irql);
}

// IRP_MJ_CREATE: admits the single opener and starts what an open port needs. A second opener
// is refused with STATUS_ACCESS_DENIED but still raises DTR and resets the handshake settings.
// An open whose threads cannot be created fails with the creation's status and leaves the
// port closed. PASSIVE_LEVEL, in the opening thread; takes PortLock.
NTSTATUS NTAPI Port_Create(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  if (ReadBooleanNoFence(&port->Removed)) {
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_DEVICE_REMOVED;
    IofCompleteRequest(Irp, IO_SERIAL_INCREMENT);
    return STATUS_DEVICE_REMOVED;
  }
  NTSTATUS status = Drv_AcceptRequest(DeviceObject, Irp);
  if (status != STATUS_SUCCESS) {
    return status;
  }

  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  port->OpenCount++;
  if (port->OpenCount != 1) {
    port->OpenCount--;
    status = STATUS_ACCESS_DENIED;
  } else {
    // Readers take no lock: the word is written whole.
    WriteULongNoFence(&port->ModemStatus, OPEN_MODEM_STATUS);
    // A new session's waits see only its own events, not those the last one left untaken
    // (SERIAL_EV_TXEMPTY of a ring that emptied after the close, say).
    port->EventHistory = 0;
  }
  KfReleaseSpinLock(&port->PortLock, irql);

  if (status == STATUS_SUCCESS) {
    // Started with PortLock released: a transfer the bus completes inside IofCallDriver runs
    // its completion routine, which takes PortLock, on this thread. Each start takes PortLock
    // itself and does nothing when its pump runs already; an open works without them.
    // A device that refused a pipe's reset since the last open is asked once more now.
    Usb_RetryRefusedResets(DeviceObject);
    BulkIn_Start(DeviceObject);
    Notify_Start(DeviceObject);
    status = Port_StartThreads(DeviceObject);
    if (!NT_SUCCESS(status)) {
      // Without its threads the port would take reads and writes it never serves: the open
      // fails and the port is closed again, as a close would leave it but for DTR, which
      // this open never raised.
      Port_DropOpen(port);
      Notify_Stop(DeviceObject);
    }
  }

  Irp->IoStatus.Information = 0;
  Drv_CompleteRequest(DeviceObject, Irp, status);
  if (status == STATUS_SUCCESS || status == STATUS_ACCESS_DENIED) {
    Usb_SetControlLine(DeviceObject, TRUE);
    // A refused open runs beside the opener's SET_HANDFLOW and GET_HANDFLOW, which take
    // PortLock for the four values, so the defaults are stored whole under it too.
    irql = KfAcquireSpinLock(&port->PortLock);
    port->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE;
    port->HandFlow.FlowReplace = SERIAL_RTS_HANDSHAKE;
    port->HandFlow.XonLimit = 10;
    port->HandFlow.XoffLimit = 10;
    KfReleaseSpinLock(&port->PortLock, irql);
  }
  // The dispatch routine's own reference is dropped last: until then a removal waits, so the
  // control-line request above never meets a port on its way out.
  Drv_IoDecrement(DeviceObject);
  return status;
}

// IRP_MJ_CLEANUP, the opener's last handle closing: cancels every pending request. Not gated
// and no reference: it works in any state of the device. PASSIVE_LEVEL; no lock held.
NTSTATUS NTAPI Port_Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  Port_CancelAllQueues(DeviceObject);
  Irp->IoStatus.Information = 0;
  Irp->IoStatus.Status = STATUS_SUCCESS;
  IofCompleteRequest(Irp, IO_SERIAL_INCREMENT);
  return STATUS_SUCCESS;
}

// Completes every queued and current request of the three queues with STATUS_CANCELLED: the
// reads, then the writes, then the wait-on-mask requests. Cleanup and the removal paths.
// PASSIVE_LEVEL; no lock held (each queue takes PortLock and the cancel spin lock).
VOID Port_CancelAllQueues(PDEVICE_OBJECT DeviceObject) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  Queue_CancelAll(DeviceObject, &port->ReadQueue, &port->CurrentReadIrp);
  Queue_CancelAll(DeviceObject, &port->WriteQueue, &port->CurrentWriteIrp);
  Queue_CancelAll(DeviceObject, &port->WaitQueue, &port->CurrentWaitIrp);
}

// IRP_MJ_CLOSE: drops DTR, stops the threads and the notification pump, then lets the next
// opener in. Not gated and no reference: it also runs after removal began. The bulk-in pump
// keeps running and the bulk-out pump finishes the transmit ring. PASSIVE_LEVEL (it waits);
// takes PortLock.
NTSTATUS NTAPI Port_Close(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  WriteULongNoFence(&port->ModemStatus, port->ModemStatus & ~SERIAL_DTR_STATE);
  KfReleaseSpinLock(&port->PortLock, irql);
  Usb_SetControlLine(DeviceObject, FALSE);

  Port_StopThreads(DeviceObject);
  // Stopped while the port still counts as open: a reopen that came in during the stop would
  // find the pump still holding its run, start nothing, and be left without notifications
  // once the stop ended (or have its new run stopped by this close).
  Notify_Stop(DeviceObject);
  Port_DropOpen(port);

  Irp->IoStatus.Information = 0;
  Irp->IoStatus.Status = STATUS_SUCCESS;
  IofCompleteRequest(Irp, IO_SERIAL_INCREMENT);
  return STATUS_SUCCESS;
}
