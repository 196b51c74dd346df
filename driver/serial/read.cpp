// The receive path: received bytes from the bulk-in pump into the receive ring, and from the
// ring into read requests. Reads wait in the read queue and are served one at a time by the read
// thread, which also applies the read time-out. A read completes as soon as the ring holds a
// byte; it never waits to be filled. PortLock guards the ring, the read queue and its current
// slot, EventHistory and the reading of Timeouts.
#include "serial/serial.h"
#include "usb/usb.h"

// Bytes of the receive ring that stay free after a transfer has been stored.
#define RX_KEEP_FREE ((ULONG)2)

// 100-nanosecond units per millisecond, for the read thread's relative time-out.
#define TIMEOUT_UNITS_PER_MS ((LONGLONG)10000)

// ReadIntervalTimeout of the documented return-at-once setting (MAXULONG).
#define READ_INTERVAL_RETURN_AT_ONCE ((ULONG)0xFFFFFFFF)

// TRUE while the timeouts ask reads to return at once with what has been received (interval
// MAXULONG, both total values 0): a read served in that setting never waits.
// Any IRQL; PortLock held.
static BOOLEAN Read_ReturnsAtOnce(PPORT_EXTENSION Port) {
  KORVA_ASSERT_LOCK_HELD(&Port->PortLock);
  return Port->Timeouts.ReadIntervalTimeout == READ_INTERVAL_RETURN_AT_ONCE &&
         Port->Timeouts.ReadTotalTimeoutMultiplier == 0 &&
         Port->Timeouts.ReadTotalTimeoutConstant == 0;
}

// Copies what the ring holds, up to the read's length, into the read and sets its Information
// to the count, which it returns.
// Any IRQL; PortLock held.
static ULONG Read_CopyFromRing(PPORT_EXTENSION Port, PIRP Irp) {
  KORVA_ASSERT_LOCK_HELD(&Port->PortLock);
  ULONG held = Ring_Count(Port->RxHead, Port->RxTail, RX_RING_SIZE);
  ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
  ULONG n = (length < held) ? length : held;
  if (n != 0) {
    Ring_Read(&Port->RxTail, (PUCHAR)Irp->AssociatedIrp.SystemBuffer, Port->RxBuffer, n,
              RX_RING_SIZE);
    Port->PerfStats.ReceivedCount += n;
  }
  Irp->IoStatus.Information = n;
  return n;
}

// Stores one bulk-in transfer's bytes in the receive ring while the port is open and they fit
// with two bytes to spare (otherwise the whole transfer is dropped, silently), and records
// SERIAL_EV_RXCHAR, and SERIAL_EV_RXFLAG on any non-zero special character, within WaitMask.
// Runs at DISPATCH_LEVEL with PortLock held (the bulk-in completion); takes no lock.
VOID Rx_PutBytes(PDEVICE_OBJECT DeviceObject, const UCHAR* Buffer, ULONG Length) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KORVA_ASSERT_LOCK_HELD(&port->PortLock);

  // A closed port has no reader: what arrives meanwhile is discarded.
  if (port->OpenCount != 1 || Length == 0) {
    return;
  }
  ULONG held = Ring_Count(port->RxHead, port->RxTail, RX_RING_SIZE);
  ULONG room = RX_RING_SIZE - held;
  if (Length + RX_KEEP_FREE > room) {
    return;
  }
  Ring_Write(&port->RxHead, port->RxBuffer, Buffer, Length, RX_RING_SIZE);
  port->EventHistory |= SERIAL_EV_RXCHAR;

  if (port->WaitMask & SERIAL_EV_RXFLAG) {
    // Every special character counts, not only EventChar; a character of 0 is not set.
    const SERIAL_CHARS* chars = &port->SpecialChars;
    const UCHAR special[6] = {chars->EofChar,   chars->ErrorChar, chars->BreakChar,
                              chars->EventChar, chars->XonChar,   chars->XoffChar};
    BOOLEAN found = FALSE;
    for (ULONG i = 0; i < Length && !found; i++) {
      for (ULONG c = 0; c < 6; c++) {
        if (special[c] != 0 && Buffer[i] == special[c]) {
          found = TRUE;
          break;
        }
      }
    }
    if (found) {
      port->EventHistory |= SERIAL_EV_RXFLAG;
    }
  }
  port->EventHistory &= port->WaitMask;
}

// IRP_MJ_READ: queues the read for the read thread and resumes a paused bulk-in pump once the
// ring has drained. Returns STATUS_PENDING for a queued read.
// Runs at PASSIVE_LEVEL in the reading thread; takes PortLock (and the cancel spin lock in it)
// and calls BulkIn_Resume after releasing it.
NTSTATUS NTAPI Port_Read(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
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
  // Return-at-once with no read ahead of it: served here and now, so that it is complete when
  // the dispatch routine returns, as ReadFile expects in this setting.
  if (Read_ReturnsAtOnce(port) && port->CurrentReadIrp == NULL && IsListEmpty(&port->ReadQueue)) {
    Read_CopyFromRing(port, Irp);
    KfReleaseSpinLock(&port->PortLock, irql);
    Drv_CompleteRequest(DeviceObject, Irp, STATUS_SUCCESS);
    BulkIn_Resume(DeviceObject);
    Drv_IoDecrement(DeviceObject);
    return STATUS_SUCCESS;
  }
  if (!Queue_Insert(port, &port->ReadQueue, Irp)) {
    KfReleaseSpinLock(&port->PortLock, irql);
    Drv_CompleteRequest(DeviceObject, Irp, STATUS_CANCELLED);
    Drv_IoDecrement(DeviceObject);
    return STATUS_CANCELLED;  // its issuer cancelled it before it could be queued
  }
  // Marked while PortLock is held: nobody can complete the read before that.
  Irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(Irp);
  KeSetEvent(&port->ReadKick, IO_NO_INCREMENT, FALSE);
  BOOLEAN atOnce = Read_ReturnsAtOnce(port);
  KfReleaseSpinLock(&port->PortLock, irql);
  // From here the read may be completed on another thread at any moment: it is not touched.

  // A pump paused by a full ring goes on once reading has drained it.
  BulkIn_Resume(DeviceObject);
  // Return-at-once behind older reads: they and this one are served in queue order now rather
  // than at the read thread's next wake-up.
  if (atOnce) {
    Read_StartNext(DeviceObject);
  }
  // The dispatch routine's reference goes last: until then it still uses the port.
  Drv_IoDecrement(DeviceObject);
  return STATUS_PENDING;
}

// Makes the oldest queued read current when none is, then serves the current read from the
// ring. One newly current read per call, except in the return-at-once setting, where no read
// waits and the reads behind are served too.
// Runs at PASSIVE_LEVEL (the read thread, or Port_Read); takes PortLock.
VOID Read_StartNext(PDEVICE_OBJECT DeviceObject) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  for (;;) {
    KIRQL irql = KfAcquireSpinLock(&port->PortLock);
    // Stays empty when the queue is empty or its oldest read is being cancelled (left to its
    // cancel routine).
    Queue_MoveUp(port, &port->ReadQueue, &port->CurrentReadIrp);
    KfReleaseSpinLock(&port->PortLock, irql);

    Read_FillCurrent(DeviceObject);

    irql = KfAcquireSpinLock(&port->PortLock);
    BOOLEAN again =
        Read_ReturnsAtOnce(port) && port->CurrentReadIrp == NULL && !IsListEmpty(&port->ReadQueue);
    KfReleaseSpinLock(&port->PortLock, irql);
    if (!again) {
      return;
    }
  }
}

// Completes the current read with what the ring holds, up to its length, once it holds a byte
// (or at once, with possibly nothing, in the return-at-once setting), then resumes a paused
// bulk-in pump if the ring has drained.
// Runs at PASSIVE_LEVEL; takes PortLock, and completes and resumes with no lock held.
VOID Read_FillCurrent(PDEVICE_OBJECT DeviceObject) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  ULONG held = Ring_Count(port->RxHead, port->RxTail, RX_RING_SIZE);
  // NULL also while the current read's cancellation runs: that completes it.
  PIRP irp = (held != 0 || Read_ReturnsAtOnce(port))
                 ? Queue_TakeCurrent(port, &port->CurrentReadIrp)
                 : NULL;
  if (irp == NULL) {
    KfReleaseSpinLock(&port->PortLock, irql);
    return;
  }
  ULONG n = Read_CopyFromRing(port, irp);
  KfReleaseSpinLock(&port->PortLock, irql);

  Drv_CompleteRequest(DeviceObject, irp, STATUS_SUCCESS);
  // A pump paused by a full ring must not wait for the next request to find it drained: an
  // application that reads only once SERIAL_EV_RXCHAR is reported would wait for ever.
  if (n != 0) {
    BulkIn_Resume(DeviceObject);
  }
}

// The read time-out: completes the current read, if any, with no bytes and STATUS_SUCCESS.
// Runs at PASSIVE_LEVEL; takes PortLock and completes with no lock held.
VOID Read_CompleteCurrent(PDEVICE_OBJECT DeviceObject) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  // NULL also while the current read's cancellation runs: that completes it.
  PIRP irp = Queue_TakeCurrent(port, &port->CurrentReadIrp);
  KfReleaseSpinLock(&port->PortLock, irql);
  if (irp == NULL) {
    return;
  }
  irp->IoStatus.Information = 0;

  Drv_CompleteRequest(DeviceObject, irp, STATUS_SUCCESS);
}

// The read thread: waits for ReadKick, with ReadTotalTimeoutConstant as its time-out unless it
// is 0 (SET_TIMEOUTS keeps it below 100000 ms), and serves reads at each wake-up. Since every kick
// ends the wait, the time-out runs from the last wake-up. Ends when ReadThreadRun is cleared.
// System thread at PASSIVE_LEVEL; takes PortLock to read Timeouts.
VOID NTAPI Read_ThreadMain(PVOID StartContext) {
  KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
  PDEVICE_OBJECT deviceObject = (PDEVICE_OBJECT)StartContext;
  PPORT_EXTENSION port = Port_Extension(deviceObject);
  for (;;) {
    if (!ReadBooleanNoFence(&port->ReadThreadRun)) {
      // The last touch of the port: its stopper may delete it once this is set.
      KeSetEvent(&port->ReadThreadExited, IO_NO_INCREMENT, FALSE);
      PsTerminateSystemThread(STATUS_SUCCESS);
    }
    KIRQL irql = KfAcquireSpinLock(&port->PortLock);
    ULONG constant = port->Timeouts.ReadTotalTimeoutConstant;
    KfReleaseSpinLock(&port->PortLock, irql);

    LARGE_INTEGER timeout;
    PLARGE_INTEGER wait = NULL;
    if (constant > 0) {
      timeout.QuadPart = -(LONGLONG)constant * TIMEOUT_UNITS_PER_MS;
      wait = &timeout;
    }
    NTSTATUS status = KeWaitForSingleObject(&port->ReadKick, Executive, KernelMode, FALSE, wait);

    Read_StartNext(deviceObject);
    if (status == STATUS_TIMEOUT) {
      Read_CompleteCurrent(deviceObject);
    }
  }
}
