// Port_DeviceControl: the port's IRP_MJ_DEVICE_CONTROL dispatch routine. It admits the request
// through the gate, selects the handler by control code and completes the request unless the
// handler left it pending. All serial control codes are METHOD_BUFFERED: one system buffer
// carries the input and receives the output. The port has no UART behind it, so most settings
// are only stored and handed back; what acts is DTR, the read time-outs, the special
// characters (at reception), purge and the status reports. Every request that succeeds with
// a record to return returns it whole.
#include "serial/serial.h"
#include "usb/usb.h"

// Purge drains the receive ring through a buffer of this size on the stack when pool for a
// buffer of the whole content cannot be had.
#define CONTROL_PURGE_CHUNK 64

// SET_TIMEOUTS with a ReadTotalTimeoutConstant of this or more is ignored.
#define CONTROL_READ_TIMEOUT_IGNORED ((ULONG)100000)

// TRUE when the request carries at least Length bytes of input.
// Any IRQL; no lock.
static BOOLEAN Control_InputHolds(PIO_STACK_LOCATION Stack, ULONG Length) {
  return Stack->Parameters.DeviceIoControl.InputBufferLength >= Length;
}

// TRUE when the caller's output buffer takes at least Length bytes.
// Any IRQL; no lock.
static BOOLEAN Control_OutputHolds(PIO_STACK_LOCATION Stack, ULONG Length) {
  return Stack->Parameters.DeviceIoControl.OutputBufferLength >= Length;
}

// IOCTL_SERIAL_SET_BAUD_RATE: stored and handed back only; any value, 0 included.
// PASSIVE_LEVEL; takes PortLock.
static NTSTATUS Control_SetBaudRate(PPORT_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack) {
  if (!Control_InputHolds(Stack, sizeof(SERIAL_BAUD_RATE))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  ULONG baudRate = ((PSERIAL_BAUD_RATE)Irp->AssociatedIrp.SystemBuffer)->BaudRate;
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  Port->BaudRate = baudRate;
  KfReleaseSpinLock(&Port->PortLock, irql);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_GET_BAUD_RATE: 0 until the first SET_BAUD_RATE.
// PASSIVE_LEVEL; takes PortLock.
static NTSTATUS Control_GetBaudRate(PPORT_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack) {
  if (!Control_OutputHolds(Stack, sizeof(SERIAL_BAUD_RATE))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  ULONG baudRate = Port->BaudRate;
  KfReleaseSpinLock(&Port->PortLock, irql);
  ((PSERIAL_BAUD_RATE)Irp->AssociatedIrp.SystemBuffer)->BaudRate = baudRate;
  Irp->IoStatus.Information = sizeof(SERIAL_BAUD_RATE);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_SET_TIMEOUTS: the read time-outs govern reads, so the read thread is woken to
// take them up. A ReadTotalTimeoutConstant of 100000 or more is ignored with success.
// PASSIVE_LEVEL; takes PortLock for the copy and sets ReadKick after releasing it.
static NTSTATUS Control_SetTimeouts(PPORT_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack) {
  if (!Control_InputHolds(Stack, sizeof(SERIAL_TIMEOUTS))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  SERIAL_TIMEOUTS timeouts = *(PSERIAL_TIMEOUTS)Irp->AssociatedIrp.SystemBuffer;
  if (timeouts.ReadTotalTimeoutConstant >= CONTROL_READ_TIMEOUT_IGNORED) {
    return STATUS_SUCCESS;
  }
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  Port->Timeouts = timeouts;
  KfReleaseSpinLock(&Port->PortLock, irql);
  KeSetEvent(&Port->ReadKick, IO_NO_INCREMENT, FALSE);
  // The request reports the record it stored (still in the system buffer), but the I/O
  // manager copies Information bytes into the caller's output buffer: a caller with a shorter
  // one (SetCommTimeouts passes none) gets none.
  Irp->IoStatus.Information =
      Control_OutputHolds(Stack, sizeof(SERIAL_TIMEOUTS)) ? sizeof(SERIAL_TIMEOUTS) : 0;
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_GET_TIMEOUTS. PASSIVE_LEVEL; takes PortLock, under which the read side uses them.
static NTSTATUS Control_GetTimeouts(PPORT_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack) {
  if (!Control_OutputHolds(Stack, sizeof(SERIAL_TIMEOUTS))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  SERIAL_TIMEOUTS timeouts = Port->Timeouts;
  KfReleaseSpinLock(&Port->PortLock, irql);
  *(PSERIAL_TIMEOUTS)Irp->AssociatedIrp.SystemBuffer = timeouts;
  Irp->IoStatus.Information = sizeof(SERIAL_TIMEOUTS);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_SET_LINE_CONTROL: stored and handed back only; the framing never reaches the
// device. Values outside the published ranges (5 to 8 data bits, the five parities, the three
// stop-bit settings) are refused. PASSIVE_LEVEL; takes PortLock.
static NTSTATUS Control_SetLineControl(PPORT_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack) {
  if (!Control_InputHolds(Stack, sizeof(SERIAL_LINE_CONTROL))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  SERIAL_LINE_CONTROL line = *(PSERIAL_LINE_CONTROL)Irp->AssociatedIrp.SystemBuffer;
  if (line.WordLength < 5 || line.WordLength > 8 || line.Parity > SPACE_PARITY ||
      line.StopBits > STOP_BITS_2) {
    return STATUS_INVALID_PARAMETER;
  }
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  Port->LineControl = line;
  KfReleaseSpinLock(&Port->PortLock, irql);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_GET_LINE_CONTROL: the last framing set, 8N1 until one is.
// PASSIVE_LEVEL; takes PortLock so that the three bytes are those of one SET_LINE_CONTROL.
static NTSTATUS Control_GetLineControl(PPORT_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack) {
  if (!Control_OutputHolds(Stack, sizeof(SERIAL_LINE_CONTROL))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  SERIAL_LINE_CONTROL line = Port->LineControl;
  KfReleaseSpinLock(&Port->PortLock, irql);
  *(PSERIAL_LINE_CONTROL)Irp->AssociatedIrp.SystemBuffer = line;
  Irp->IoStatus.Information = sizeof(SERIAL_LINE_CONTROL);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_GET_PROPERTIES: what the port is and takes, as a modem port without a UART.
// The queue sizes are the most each ring holds; the settable values are those the SET
// requests accept (stored, not applied: the device has no line settings). Any IRQL; no lock.
static NTSTATUS Control_GetProperties(PIRP Irp, PIO_STACK_LOCATION Stack) {
  if (!Control_OutputHolds(Stack, sizeof(SERIAL_COMMPROP))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  PSERIAL_COMMPROP properties = (PSERIAL_COMMPROP)Irp->AssociatedIrp.SystemBuffer;
  RtlZeroMemory(properties, sizeof(SERIAL_COMMPROP));
  properties->PacketLength = (USHORT)sizeof(SERIAL_COMMPROP);
  properties->PacketVersion = 2;
  properties->ServiceMask = SERIAL_SP_SERIALCOMM;
  // A write puts at most TX_RING_SIZE - 1 bytes in the transmit ring; a transfer is stored only
  // while two bytes of the receive ring stay free.
  properties->MaxTxQueue = TX_RING_SIZE - 1;
  properties->MaxRxQueue = RX_RING_SIZE - 2;
  properties->CurrentTxQueue = properties->MaxTxQueue;
  properties->CurrentRxQueue = properties->MaxRxQueue;
  properties->MaxBaud = SERIAL_BAUD_USER;
  properties->ProvSubType = SERIAL_SP_MODEM;
  properties->ProvCapabilities = SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_CD;
  properties->SettableParams = SERIAL_SP_PARITY | SERIAL_SP_BAUD | SERIAL_SP_DATABITS |
                               SERIAL_SP_STOPBITS | SERIAL_SP_HANDSHAKING;
  properties->SettableBaud =
      SERIAL_BAUD_075 | SERIAL_BAUD_110 | SERIAL_BAUD_134_5 | SERIAL_BAUD_150 | SERIAL_BAUD_300 |
      SERIAL_BAUD_600 | SERIAL_BAUD_1200 | SERIAL_BAUD_1800 | SERIAL_BAUD_2400 | SERIAL_BAUD_4800 |
      SERIAL_BAUD_7200 | SERIAL_BAUD_9600 | SERIAL_BAUD_14400 | SERIAL_BAUD_19200 |
      SERIAL_BAUD_38400 | SERIAL_BAUD_56K | SERIAL_BAUD_128K | SERIAL_BAUD_115200 |
      SERIAL_BAUD_57600 | SERIAL_BAUD_USER;
  properties->SettableData =
      SERIAL_DATABITS_5 | SERIAL_DATABITS_6 | SERIAL_DATABITS_7 | SERIAL_DATABITS_8;
  properties->SettableStopParity = SERIAL_STOPBITS_10 | SERIAL_STOPBITS_15 | SERIAL_STOPBITS_20 |
                                   SERIAL_PARITY_NONE | SERIAL_PARITY_ODD | SERIAL_PARITY_EVEN |
                                   SERIAL_PARITY_MARK | SERIAL_PARITY_SPACE;
  Irp->IoStatus.Information = sizeof(SERIAL_COMMPROP);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_CONFIG_SIZE: the port has no provider configuration to hand out, so its size is
// 0. Any IRQL; no lock.
static NTSTATUS Control_ConfigSize(PIRP Irp, PIO_STACK_LOCATION Stack) {
  if (!Control_OutputHolds(Stack, sizeof(ULONG))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  *(PULONG)Irp->AssociatedIrp.SystemBuffer = 0;
  Irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

// SET_DTR, SET_RTS, CLR_RTS: changes the line bits of ModemStatus only; nothing reaches the
// device. The notification decode changes the other bits from a completion routine, hence
// the lock. PASSIVE_LEVEL; takes PortLock.
static NTSTATUS Control_ChangeLineBits(PPORT_EXTENSION Port, ULONG Set, ULONG Clear) {
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  // Readers take no lock: one whole-word store.
  WriteULongNoFence(&Port->ModemStatus, (Port->ModemStatus & ~Clear) | Set);
  KfReleaseSpinLock(&Port->PortLock, irql);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_CLR_DTR: ModemStatus reports DTR off, while the device sees a short drop of DTR
// and keeps it raised (it is dropped only at close). The two control-line requests go out
// after PortLock is released: the bus driver may complete a request inside IofCallDriver, and
// no request may be completed by a thread holding a spin lock. Sent one after the other from
// this thread, they reach the device's control pipe in this order. PASSIVE_LEVEL; takes
// PortLock for the bit.
static NTSTATUS Control_ClearDtr(PDEVICE_OBJECT DeviceObject, PPORT_EXTENSION Port) {
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  WriteULongNoFence(&Port->ModemStatus, Port->ModemStatus & ~SERIAL_DTR_STATE);
  KfReleaseSpinLock(&Port->PortLock, irql);
  Usb_SetControlLine(DeviceObject, 0);
  Usb_SetControlLine(DeviceObject, 1);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_GET_CHARS. PASSIVE_LEVEL; takes PortLock.
static NTSTATUS Control_GetChars(PPORT_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack) {
  if (!Control_OutputHolds(Stack, sizeof(SERIAL_CHARS))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  SERIAL_CHARS chars = Port->SpecialChars;
  KfReleaseSpinLock(&Port->PortLock, irql);
  *(PSERIAL_CHARS)Irp->AssociatedIrp.SystemBuffer = chars;
  Irp->IoStatus.Information = sizeof(SERIAL_CHARS);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_SET_CHARS: no value is validated; reception reads EventChar under PortLock.
// PASSIVE_LEVEL; takes PortLock.
static NTSTATUS Control_SetChars(PPORT_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack) {
  if (!Control_InputHolds(Stack, sizeof(SERIAL_CHARS))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  SERIAL_CHARS chars = *(PSERIAL_CHARS)Irp->AssociatedIrp.SystemBuffer;
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  Port->SpecialChars = chars;
  KfReleaseSpinLock(&Port->PortLock, irql);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_GET_HANDFLOW. PASSIVE_LEVEL; takes PortLock so that the four values read are
// the ones one SET_HANDFLOW stored.
static NTSTATUS Control_GetHandFlow(PPORT_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack) {
  if (!Control_OutputHolds(Stack, sizeof(SERIAL_HANDFLOW))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  SERIAL_HANDFLOW handFlow = Port->HandFlow;
  KfReleaseSpinLock(&Port->PortLock, irql);
  *(PSERIAL_HANDFLOW)Irp->AssociatedIrp.SystemBuffer = handFlow;
  Irp->IoStatus.Information = sizeof(SERIAL_HANDFLOW);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_SET_HANDFLOW: stored and handed back only, once the bits are known ones and
// DTR is not both controlled and a handshake. The limits are not validated.
// PASSIVE_LEVEL; takes PortLock.
static NTSTATUS Control_SetHandFlow(PPORT_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack) {
  if (!Control_InputHolds(Stack, sizeof(SERIAL_HANDFLOW))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  SERIAL_HANDFLOW handFlow = *(PSERIAL_HANDFLOW)Irp->AssociatedIrp.SystemBuffer;
  if ((handFlow.ControlHandShake & SERIAL_CONTROL_INVALID) != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  if ((handFlow.FlowReplace & SERIAL_FLOW_INVALID) != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  if ((handFlow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK) {
    return STATUS_INVALID_PARAMETER;
  }
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  Port->HandFlow = handFlow;
  KfReleaseSpinLock(&Port->PortLock, irql);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_GET_MODEMSTATUS (the whole word, DTR and RTS included), and
// IOCTL_SERIAL_GET_DTRRTS and IOCTL_SERIAL_GET_MODEM_CONTROL (those two bits only; the modem
// control register's DTR and RTS bits have the same values). PASSIVE_LEVEL; no lock: one word
// is read.
static NTSTATUS Control_GetModemBits(PPORT_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack,
                                     ULONG Mask) {
  if (!Control_OutputHolds(Stack, sizeof(ULONG))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  *(PULONG)Irp->AssociatedIrp.SystemBuffer = ReadULongNoFence(&Port->ModemStatus) & Mask;
  Irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_GET_COMMSTATUS: the fill levels of both rings; no errors or hold reasons are
// ever reported. PASSIVE_LEVEL; takes PortLock for the ring indices.
static NTSTATUS Control_GetCommStatus(PPORT_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack) {
  if (!Control_OutputHolds(Stack, sizeof(SERIAL_STATUS))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  SERIAL_STATUS status;
  RtlZeroMemory(&status, sizeof(status));
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  status.AmountInInQueue = Ring_Count(Port->RxHead, Port->RxTail, RX_RING_SIZE);
  status.AmountInOutQueue = Ring_Count(Port->TxHead, Port->TxTail, TX_RING_SIZE);
  KfReleaseSpinLock(&Port->PortLock, irql);
  RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &status, sizeof(status));
  Irp->IoStatus.Information = sizeof(SERIAL_STATUS);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_GET_STATS: the error counters are never counted and read 0.
// PASSIVE_LEVEL; takes PortLock, under which the two counts grow.
static NTSTATUS Control_GetStats(PPORT_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack) {
  if (!Control_OutputHolds(Stack, sizeof(SERIALPERF_STATS))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  SERIALPERF_STATS stats = Port->PerfStats;
  KfReleaseSpinLock(&Port->PortLock, irql);
  *(PSERIALPERF_STATS)Irp->AssociatedIrp.SystemBuffer = stats;
  Irp->IoStatus.Information = sizeof(SERIALPERF_STATS);
  return STATUS_SUCCESS;
}

// IOCTL_SERIAL_CLEAR_STATS. PASSIVE_LEVEL; takes PortLock, under which the two counts grow.
static NTSTATUS Control_ClearStats(PPORT_EXTENSION Port) {
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  RtlZeroMemory(&Port->PerfStats, sizeof(Port->PerfStats));
  KfReleaseSpinLock(&Port->PortLock, irql);
  return STATUS_SUCCESS;
}

// Discards every byte of the receive ring. The bytes are consumed into a pool buffer of the
// whole content; when none can be had they are consumed a chunk at a time through a small
// buffer on the stack instead, so the purge never depends on pool and never reads into a
// missing buffer. Runs at DISPATCH_LEVEL with PortLock held.
static VOID Control_DiscardReceived(PPORT_EXTENSION Port) {
  KORVA_ASSERT_LOCK_HELD(&Port->PortLock);
  ULONG count = Ring_Count(Port->RxHead, Port->RxTail, RX_RING_SIZE);
  if (count == 0) {
    return;
  }
  PUCHAR scratch = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, count, KORVA_POOL_TAG);
  if (scratch != NULL) {
    Ring_Read(&Port->RxTail, scratch, Port->RxBuffer, count, RX_RING_SIZE);
    ExFreePoolWithTag(scratch, 0);
    return;
  }
  UCHAR chunk[CONTROL_PURGE_CHUNK];
  while (count != 0) {
    ULONG take = (count < CONTROL_PURGE_CHUNK) ? count : CONTROL_PURGE_CHUNK;
    Ring_Read(&Port->RxTail, chunk, Port->RxBuffer, take, RX_RING_SIZE);
    count -= take;
  }
}

// IOCTL_SERIAL_PURGE: SERIAL_PURGE_RXCLEAR discards the received data; SERIAL_PURGE_RXABORT
// discards it too and cancels every read, queued ones oldest first, then the current one. The
// transmit ring and the writes are never purged. A bulk-in pump paused by the full ring goes
// on. PASSIVE_LEVEL; takes PortLock and the cancel spin lock inside it, and completes the reads
// and resumes the pump with neither held.
static NTSTATUS Control_Purge(PDEVICE_OBJECT DeviceObject, PPORT_EXTENSION Port, PIRP Irp,
                              PIO_STACK_LOCATION Stack) {
  if (!Control_InputHolds(Stack, sizeof(ULONG))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  ULONG mask = *(PULONG)Irp->AssociatedIrp.SystemBuffer;
  if ((mask & (SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR)) == 0) {
    return STATUS_SUCCESS;
  }

  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  Control_DiscardReceived(Port);
  if ((mask & SERIAL_PURGE_RXABORT) == 0) {
    KfReleaseSpinLock(&Port->PortLock, irql);
    BulkIn_Resume(DeviceObject);
    return STATUS_SUCCESS;
  }
  // A read whose issuer is cancelling it comes back as NULL with the marker set; its cancel
  // routine completes it, and the next one is taken.
  while (!IsListEmpty(&Port->ReadQueue)) {
    PIRP read = Queue_TakeNext(Port, &Port->ReadQueue);
    if (read == NULL) {
      continue;
    }
    KfReleaseSpinLock(&Port->PortLock, irql);
    read->IoStatus.Information = 0;
    Drv_CompleteRequest(DeviceObject, read, STATUS_CANCELLED);
    irql = KfAcquireSpinLock(&Port->PortLock);
  }
  // NULL also while the current read's cancellation runs: that completes it.
  PIRP current = Queue_TakeCurrent(Port, &Port->CurrentReadIrp);
  KfReleaseSpinLock(&Port->PortLock, irql);
  if (current != NULL) {
    current->IoStatus.Information = 0;
    Drv_CompleteRequest(DeviceObject, current, STATUS_CANCELLED);
  }
  BulkIn_Resume(DeviceObject);
  return STATUS_SUCCESS;
}

// Selects the handler of one admitted request by its whole control code, so that a code that
// differs from a serial one only in its device type, transfer type or access bits is unknown.
// Returns the request's status; STATUS_PENDING when the handler left it pending.
// PASSIVE_LEVEL; the handlers take PortLock as they need it.
static NTSTATUS Control_Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
      return Control_SetBaudRate(port, Irp, stack);
    case IOCTL_SERIAL_GET_BAUD_RATE:
      return Control_GetBaudRate(port, Irp, stack);
    case IOCTL_SERIAL_SET_TIMEOUTS:
      return Control_SetTimeouts(port, Irp, stack);
    case IOCTL_SERIAL_GET_TIMEOUTS:
      return Control_GetTimeouts(port, Irp, stack);
    case IOCTL_SERIAL_SET_DTR:
      return Control_ChangeLineBits(port, SERIAL_DTR_STATE, 0);
    case IOCTL_SERIAL_CLR_DTR:
      return Control_ClearDtr(DeviceObject, port);
    case IOCTL_SERIAL_SET_RTS:
      return Control_ChangeLineBits(port, SERIAL_RTS_STATE, 0);
    case IOCTL_SERIAL_CLR_RTS:
      return Control_ChangeLineBits(port, 0, SERIAL_RTS_STATE);
    case IOCTL_SERIAL_GET_WAIT_MASK:
      return Event_GetWaitMask(DeviceObject, Irp);
    case IOCTL_SERIAL_SET_WAIT_MASK:
      return Event_SetWaitMask(DeviceObject, Irp);
    case IOCTL_SERIAL_WAIT_ON_MASK:
      return Event_WaitOnMask(DeviceObject, Irp);
    case IOCTL_SERIAL_PURGE:
      return Control_Purge(DeviceObject, port, Irp, stack);
    case IOCTL_SERIAL_GET_CHARS:
      return Control_GetChars(port, Irp, stack);
    case IOCTL_SERIAL_SET_CHARS:
      return Control_SetChars(port, Irp, stack);
    case IOCTL_SERIAL_GET_HANDFLOW:
      return Control_GetHandFlow(port, Irp, stack);
    case IOCTL_SERIAL_SET_HANDFLOW:
      return Control_SetHandFlow(port, Irp, stack);
    case IOCTL_SERIAL_GET_MODEMSTATUS:
      return Control_GetModemBits(port, Irp, stack, (ULONG)~0);
    case IOCTL_SERIAL_GET_DTRRTS:
      return Control_GetModemBits(port, Irp, stack, SERIAL_DTR_STATE | SERIAL_RTS_STATE);
    case IOCTL_SERIAL_GET_MODEM_CONTROL:
      return Control_GetModemBits(port, Irp, stack, SERIAL_IOC_MCR_DTR | SERIAL_IOC_MCR_RTS);
    case IOCTL_SERIAL_SET_LINE_CONTROL:
      return Control_SetLineControl(port, Irp, stack);
    case IOCTL_SERIAL_GET_LINE_CONTROL:
      return Control_GetLineControl(port, Irp, stack);
    case IOCTL_SERIAL_GET_PROPERTIES:
      return Control_GetProperties(Irp, stack);
    case IOCTL_SERIAL_CONFIG_SIZE:
      return Control_ConfigSize(Irp, stack);
    case IOCTL_SERIAL_GET_COMMSTATUS:
      return Control_GetCommStatus(port, Irp, stack);
    case IOCTL_SERIAL_GET_STATS:
      return Control_GetStats(port, Irp, stack);
    case IOCTL_SERIAL_CLEAR_STATS:
      return Control_ClearStats(port);
    // Accepted with no effect and no data: the device has no UART, break, flow-control
    // characters, FIFO or modem-control register to act on.
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
    case IOCTL_SERIAL_RESET_DEVICE:
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_SET_XON:
    case IOCTL_SERIAL_XOFF_COUNTER:
    case IOCTL_SERIAL_LSRMST_INSERT:
    case IOCTL_SERIAL_SET_MODEM_CONTROL:
    case IOCTL_SERIAL_SET_FIFO_CONTROL:
      return STATUS_SUCCESS;
    // The port keeps no communications configuration to hand out or take.
    case IOCTL_SERIAL_GET_COMMCONFIG:
    case IOCTL_SERIAL_SET_COMMCONFIG:
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// Dispatches one serial control request. Runs at PASSIVE_LEVEL in the caller's thread; no
// lock held on entry or return.
NTSTATUS NTAPI Port_DeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  NTSTATUS status = Drv_AcceptRequest(DeviceObject, Irp);
  if (status != STATUS_SUCCESS) {
    return status;  // the gate has completed the request
  }
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  // Removal may have begun after the gate let the request in.
  if (ReadBooleanNoFence(&port->Removed)) {
    Drv_CompleteRequest(DeviceObject, Irp, STATUS_DEVICE_REMOVED);
    Drv_IoDecrement(DeviceObject);
    return STATUS_DEVICE_REMOVED;
  }

  status = Control_Dispatch(DeviceObject, Irp);

  // A pending request may be completed by another thread already: it is not touched again.
  if (status != STATUS_PENDING) {
    Drv_CompleteRequest(DeviceObject, Irp, status);
  }
  Drv_IoDecrement(DeviceObject);
  return status;
}
