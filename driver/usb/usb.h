// USB transport: configuration, synchronous requests and the pipe reset, the three pumps and
// the control-line requests.
#pragma once

#include "frame/port.h"

// The block every small request of the driver is built in (a descriptor request, a pipe
// reset): the size of a descriptor request, 80 bytes on x86, which holds the pipe request too.
#define USB_URB_BLOCK_SIZE ((ULONG)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST))

// The first read of the configuration descriptor takes this many bytes; a descriptor whose
// wTotalLength is larger is read again at exactly that length.
#define USB_CONFIG_FIRST_READ_SIZE ((ULONG)1033)

// MaximumTransferSize asked for on every pipe of the communications and data interfaces.
#define USB_PIPE_MAXIMUM_TRANSFER_SIZE ((ULONG)4096)

// A synchronous request that the bus driver has not finished after this long is cancelled:
// one second, relative, in 100 ns units.
#define USB_SYNC_TIMEOUT_100NS ((LONGLONG)-10000000)

// ---- Configuration (config.cpp). PASSIVE_LEVEL, Plug and Play thread.
// Usb_Configure reads the descriptors and selects the first configuration, keeping copies of
// interfaces 0 and 1; it first undoes whatever an earlier start left (a START after a STOP).
// STATUS_SUCCESS or STATUS_UNSUCCESSFUL; a failure leaves what was obtained for
// Usb_Unconfigure. Usb_Unconfigure stops the pumps and frees the copies; it may run any
// number of times, also on a port that never started.
NTSTATUS Usb_Configure(PDEVICE_OBJECT DeviceObject);
NTSTATUS Usb_GetDeviceDescriptor(PDEVICE_OBJECT DeviceObject);
NTSTATUS Usb_GetConfigDescriptor(PDEVICE_OBJECT DeviceObject);
NTSTATUS Usb_SelectConfiguration(PDEVICE_OBJECT DeviceObject);
NTSTATUS Usb_Unconfigure(PDEVICE_OBJECT DeviceObject);

// TRUE when Interface (CommInterface or DataInterface, or NULL) is present and its copy holds
// at least Count pipe entries. Every NumberOfPipes entries of a kept copy lie inside it, so a
// pump that gets TRUE may index pipes 0 to Count - 1. The pumps call it under PortLock before
// every submission (bulk-in: DataInterface, 1; bulk-out: DataInterface, 2; notification:
// CommInterface, 1) and refuse to start, or release themselves, on FALSE: Usb_Unconfigure
// clears both pointers under PortLock before it stops the pumps. Any IRQL up to
// DISPATCH_LEVEL.
BOOLEAN Usb_HasPipes(PUSBD_INTERFACE_INFORMATION Interface, ULONG Count);
// TRUE when a write's bytes can reach the device: DataInterface has a second pipe, an OUT
// pipe of a kind that carries bulk transfers, and its reset has not been refused since the
// last open. The write path fails writes on FALSE rather than fill a ring nothing drains.
// DISPATCH_LEVEL with PortLock held.
BOOLEAN Usb_CanSend(PPORT_EXTENSION Port);

// ---- Synchronous requests (sync.cpp)
// Sends Urb to the bus driver and waits for it, cancelling it after one second (then
// STATUS_IO_TIMEOUT, once the bus driver has given the IRP back). PASSIVE_LEVEL; no lock held.
NTSTATUS Usb_SubmitUrbSync(PDEVICE_OBJECT DeviceObject, PURB Urb);
NTSTATUS NTAPI Usb_SyncDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// ---- Pipe reset (reset.cpp)
// Resets one pipe; Pipe is a pipe entry of an interface copy, or a copy of one. PASSIVE_LEVEL.
NTSTATUS Usb_ResetPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe);
// The pipes a reset can be asked for (bits of ResetPipes).
#define USB_RESET_BULK_IN ((ULONG)0x1)    // DataInterface pipe 0; restarts the bulk-in pump
#define USB_RESET_BULK_OUT ((ULONG)0x2)   // DataInterface pipe 1; restarts the bulk-out pump
#define USB_RESET_INTERRUPT ((ULONG)0x4)  // CommInterface pipe 0; restarts the notification pump
// The pipes whose pumps receive. A shortage that stops them is retried by the write thread's
// tick (RestartPipes); the bulk-out pump's retry is the transmit ring's own (Write_StartNext
// starts it while bytes wait).
#define USB_RESET_RECEIVING (USB_RESET_BULK_IN | USB_RESET_INTERRUPT)
// Records that the pipes in Pipes halted, queueing nothing: the next start of their pumps
// resets them first. A pump's completion on a closed port. PortLock held.
VOID Usb_RecordHalt(PPORT_EXTENSION Port, ULONG Pipes);
// Records that the pipes in Pipes halted and queues WorkIem_ResetUSBPort, with a reference
// held until it has run, unless a run is queued already (that run resets them too). A pump's
// completion calls it with PortLock held, after the pump released itself. FALSE when nothing
// was queued: the port has no work item, or a queued run will take these pipes as well.
BOOLEAN Usb_QueueReset(PDEVICE_OBJECT DeviceObject, ULONG Pipes);
// The work item's routine: resets every pipe recorded since its last run, then restarts the
// pumps of those pipes whose reset worked (bulk-in and notification only while the port is
// open; bulk-out to finish the transmit ring). A pipe whose reset failed stays recorded, its
// pump released; one the device refused or left unanswered waits for the next open.
// PASSIVE_LEVEL in a system worker thread; takes PortLock only to read and record what to do,
// never while a reset waits or a pump sends.
VOID NTAPI WorkIem_ResetUSBPort(PDEVICE_OBJECT DeviceObject, PVOID Context);
// TRUE when the pump of Pipe (one USB_RESET_* bit) must wait for a reset of its pipe, which it
// has queued; the reset's run starts the pump. Any IRQL up to DISPATCH_LEVEL with no spin lock
// held; takes PortLock.
BOOLEAN Usb_ResetBeforeStart(PDEVICE_OBJECT DeviceObject, ULONG Pipe);
// The open, before it starts the pumps: asks once more for the reset of every pipe the device
// refused since the last open. PASSIVE_LEVEL; no spin lock held; takes PortLock.
VOID Usb_RetryRefusedResets(PDEVICE_OBJECT DeviceObject);

// ---- The pipe pumps (pump.cpp; bulkin.cpp, bulkout.cpp, notify.cpp)
// Each pump keeps at most one transfer at the bus on its own IRP, URB, buffer and PumpContext,
// allocated once per run and released when the run ends (its idle event is then signalled).
//
// LOCKING CONTRACT. The pumps decide under PortLock, but pass an IRP down (IofCallDriver) and
// cancel it (IoCancelIrp) only after releasing it: the bus may complete the transfer inside
// either call, and no IRP may be completed on a thread that holds a spin lock (the completion
// routine would take PortLock again on the same thread). So every pump entry point below is
// called with NO spin lock held and takes PortLock itself. A caller that decides under
// PortLock that a pump should start or resume (the open, the read and write paths) releases
// PortLock first and then calls the pump; the pump tests again under its lock what it needs.
// Called with PortLock held, the verifier stops on the spin lock taken twice.
//
// Starts: STATUS_SUCCESS when a transfer went to the bus or the pump was running already;
// STATUS_INSUFFICIENT_RESOURCES when pool or an IRP is short; STATUS_INVALID_DEVICE_STATE
// when the configuration has no pipe for the pump (nothing is allocated or sent);
// STATUS_DEVICE_NOT_CONNECTED when the bus refused the transfer (its completion has dealt with
// it). Any IRQL up to DISPATCH_LEVEL, no spin lock held. Stops: PASSIVE_LEVEL, no lock held;
// they return once the pump holds nothing.

// Bulk-in receive pump (bulkin.cpp). Runs from device start; pauses when the receive ring
// holds 9216 bytes or more. BulkIn_Start also reports STATUS_DEVICE_REMOVED once removal began.
NTSTATUS BulkIn_Start(PDEVICE_OBJECT DeviceObject);
// Resumes a paused pump: sends its next transfer when it holds its resources with no transfer
// out (BulkInActive FALSE) and the receive ring holds fewer than 1024 bytes; otherwise does
// nothing. The read and write paths call it for every request, after releasing PortLock.
// Any IRQL up to DISPATCH_LEVEL; no spin lock held.
VOID BulkIn_Resume(PDEVICE_OBJECT DeviceObject);
// Readies the next bulk-in transfer on the pump's own Urb, Irp and Context: STATUS_PENDING
// when it is ready to be sent with Pump_Send, else the pump was released (removed, or no pipe)
// and the result is STATUS_DEVICE_NOT_CONNECTED. PortLock held.
NTSTATUS BulkIn_Submit(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP Irp, PPUMP_CONTEXT Context);
NTSTATUS NTAPI BulkIn_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID BulkIn_Release(PDEVICE_OBJECT DeviceObject);  // PortLock held; no transfer out
NTSTATUS BulkIn_Stop(PDEVICE_OBJECT DeviceObject);

// Bulk-out transmit pump (bulkout.cpp). Sends the transmit ring in chunks of up to 64 bytes
// and releases itself when it finds the ring empty. BulkOut_Start: the write path calls it
// after it moved a write's bytes into the ring and released PortLock; STATUS_INSUFFICIENT_
// RESOURCES also once removal began.
NTSTATUS BulkOut_Start(PDEVICE_OBJECT DeviceObject);
// As BulkIn_Submit, taking the next chunk from the ring; with the ring empty the pump releases
// itself and the result is STATUS_PENDING with nothing to send (the caller tests BulkOutIrp).
NTSTATUS BulkOut_Submit(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP Irp, PPUMP_CONTEXT Context);
// Moves up to 64 bytes from the transmit ring into BulkOutBuffer; returns the count. With the
// ring empty and no write queued it records SERIAL_EV_TXEMPTY (masked by WaitMask). PortLock held.
ULONG Tx_TakeBytes(PDEVICE_OBJECT DeviceObject);
NTSTATUS NTAPI BulkOut_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID BulkOut_Release(PDEVICE_OBJECT DeviceObject);  // PortLock held; no transfer out
NTSTATUS BulkOut_Stop(PDEVICE_OBJECT DeviceObject);

// Notification pump (notify.cpp). Runs while the port is open: the open starts it (after
// releasing PortLock), the close, power-down and unconfiguration stop it. Notify_Start also
// reports STATUS_INSUFFICIENT_RESOURCES once removal began.
NTSTATUS Notify_Start(PDEVICE_OBJECT DeviceObject);
NTSTATUS Notify_Submit(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP Irp, PPUMP_CONTEXT Context);
NTSTATUS NTAPI Notify_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID Notify_Release(PDEVICE_OBJECT DeviceObject);  // PortLock held; no transfer out
NTSTATUS Notify_Stop(PDEVICE_OBJECT DeviceObject);

// The mechanism the three pumps share (pump.cpp). A PUMP names one pump's fields in the
// record: its four resources, its idle event and its transfer state.
typedef struct _PUMP {
  ULONG Pipe;  // its USB_RESET_* bit
  PUCHAR* Buffer;
  PIRP* Irp;
  PURB* Urb;
  PPUMP_CONTEXT* Context;
  PKEVENT Idle;
  PPUMP_STATE State;
} PUMP, *PPUMP;
typedef enum _PUMP_KIND { PumpBulkIn, PumpBulkOut, PumpNotify } PUMP_KIND;
VOID Pump_Of(PPORT_EXTENSION Port, PUMP_KIND Kind, PPUMP Pump);
// Begins a run: allocates BufferSize bytes, the IRP, the URB and the context, and clears Idle.
// On any shortage it frees what it got, signals Idle and returns STATUS_INSUFFICIENT_RESOURCES.
// The pump holds nothing on entry. PortLock held.
NTSTATUS Pump_Acquire(PDEVICE_OBJECT DeviceObject, PPUMP Pump, ULONG BufferSize);
// Ends a run: frees what is held and signals Idle. PortLock held (or the pump is unreachable);
// its IRP is not out. May be called when nothing is held.
VOID Pump_Release(PPUMP Pump);
// Readies a pump's first transfer of a run (BulkIn_Submit, BulkOut_Submit, Notify_Submit).
typedef NTSTATUS (*PUMP_SUBMIT)(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP Irp,
                                PPUMP_CONTEXT Context);
// Starts a run of the pump, deciding under PortLock and sending after it: a removed port gets
// RemovedStatus, a pump that holds its resources is left as it is (STATUS_SUCCESS), a missing
// interface or one with fewer than Pipes pipes gets STATUS_INVALID_DEVICE_STATE; otherwise the
// run's resources are acquired and Submit readies the first transfer. *Ended (may be NULL)
// tells whether Submit ended the run without a transfer (nothing to send, or refused). Any
// IRQL up to DISPATCH_LEVEL with no spin lock held; takes PortLock.
NTSTATUS Pump_Start(PDEVICE_OBJECT DeviceObject, PUMP_KIND Kind,
                    PUSBD_INTERFACE_INFORMATION* Interface, ULONG Pipes, ULONG BufferSize,
                    NTSTATUS RemovedStatus, PUMP_SUBMIT Submit, BOOLEAN* Ended);
// Readies the pump's IRP for one transfer of its URB with Routine as completion routine, and
// marks it out. PortLock held.
VOID Pump_Prepare(PDEVICE_OBJECT DeviceObject, PPUMP Pump, PIO_COMPLETION_ROUTINE Routine);
// Sends the prepared IRP. Entered with PortLock held (acquired at Irql), returns with it
// released. A transfer that completes while a thread is inside IofCallDriver for this pump
// (inline, or on another thread) and asks for the next one leaves that one to the sending
// thread, which sends it when IofCallDriver returns: no recursion, no lost transfer. Returns
// what IofCallDriver returned for the first IRP, or STATUS_PENDING when another thread sends.
NTSTATUS Pump_Send(PDEVICE_OBJECT DeviceObject, PPUMP Pump, KIRQL Irql);
// The end of a completion routine's decisions: sends the next transfer it readied (Send TRUE)
// or just releases PortLock (acquired at Irql). Returns with PortLock released.
VOID Pump_Finish(PDEVICE_OBJECT DeviceObject, PPUMP Pump, KIRQL Irql, BOOLEAN Send);
// In a completion routine, PortLock held: takes the IRP back. FALSE when a stop is under way:
// the pump has then been released (or the cancelling stop will release it) and the caller
// sends nothing more. TRUE: the caller goes on with the run or ends it with Pump_End.
BOOLEAN Pump_TakeBack(PPUMP Pump);
// Ends a run from its completion routine. PortLock held; the IRP has been taken back.
VOID Pump_End(PPUMP Pump);
// Stops the pump: a run with its IRP out is cancelled (outside PortLock; the IRP cannot be
// freed before IoCancelIrp has returned), a run with no transfer out is released at once;
// then waits for Idle. PASSIVE_LEVEL; no lock held.
NTSTATUS Pump_Stop(PDEVICE_OBJECT DeviceObject, PPUMP Pump);
// Starts again the receiving pumps recorded in RestartPipes, which a shortage of pool, an IRP
// or the work item stopped. The write thread's tick: PASSIVE_LEVEL (a reset without the work
// item runs on this thread); no lock held.
VOID Pump_Restart(PDEVICE_OBJECT DeviceObject);

// ---- Control-line requests (line.cpp)
// Usb_SetControlLine: DTR on (non-zero) or off, holding a reference while it sends; the
// outcome is not reported. Usb_SendControlLineState sends wValue State (0 or 1) and forgets
// the request, whose reference its completion routine Usb_ControlLineDone drops; FALSE when
// nothing was sent (removed, or no pool or IRP). Both: any IRQL up to DISPATCH_LEVEL; they
// never wait and take no lock. The bus may complete the request inside IofCallDriver (at once,
// or refused), and no IRP may complete under a spin lock: call them with none held.
VOID Usb_SetControlLine(PDEVICE_OBJECT DeviceObject, USHORT Value);
BOOLEAN Usb_SendControlLineState(PDEVICE_OBJECT DeviceObject, UCHAR State);
NTSTATUS NTAPI Usb_ControlLineDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
