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

// ---- Synchronous requests (sync.cpp)
// Sends Urb to the bus driver and waits for it, cancelling it after one second (then
// STATUS_IO_TIMEOUT, once the bus driver has given the IRP back). PASSIVE_LEVEL; no lock held.
NTSTATUS Usb_SubmitUrbSync(PDEVICE_OBJECT DeviceObject, PURB Urb);
NTSTATUS NTAPI Usb_SyncDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// ---- Pipe reset (reset.cpp)
// Resets one pipe; Pipe is a pipe entry of DataInterface or a copy of one. PASSIVE_LEVEL.
NTSTATUS Usb_ResetPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe);
// Queues WorkIem_ResetUSBPort with a reference held until it has run. The bulk-in completion
// calls it with PortLock held, after the pump has released itself. FALSE when nothing was
// queued: the port has no work item, or a reset is queued and has not started yet (that one
// restarts the pump).
BOOLEAN Usb_QueueReset(PDEVICE_OBJECT DeviceObject);
// The work item's routine: resets the bulk-in pipe and restarts the pump when the port is
// open. PASSIVE_LEVEL in a system worker thread; takes PortLock around the restart only.
VOID NTAPI WorkIem_ResetUSBPort(PDEVICE_OBJECT DeviceObject, PVOID Context);

// ---- Bulk-in receive pump (bulkin.cpp)
NTSTATUS BulkIn_Start(PDEVICE_OBJECT DeviceObject);
NTSTATUS BulkIn_Stop(PDEVICE_OBJECT DeviceObject);

// ---- Bulk-out transmit pump (bulkout.cpp)
// BulkOut_Start: PortLock held (the write path, after moving a write into the ring).
NTSTATUS BulkOut_Start(PDEVICE_OBJECT DeviceObject);
NTSTATUS BulkOut_Stop(PDEVICE_OBJECT DeviceObject);

// ---- Notification pump (notify.cpp)
// Notify_Start: PortLock held (the first open). Notify_Stop: PASSIVE_LEVEL, no lock.
NTSTATUS Notify_Start(PDEVICE_OBJECT DeviceObject);
NTSTATUS Notify_Stop(PDEVICE_OBJECT DeviceObject);

// ---- Control-line requests (line.cpp)
// Usb_SetControlLine: DTR on (non-zero) or off, holding a reference while it sends; the
// outcome is not reported. Usb_SendControlLineState sends wValue State (0 or 1) and forgets
// the request, whose reference its completion routine Usb_ControlLineDone drops; FALSE when
// nothing was sent (removed, or no pool or IRP). Both: any IRQL up to DISPATCH_LEVEL,
// PortLock held or not; they never wait and take no lock.
VOID Usb_SetControlLine(PDEVICE_OBJECT DeviceObject, USHORT Value);
BOOLEAN Usb_SendControlLineState(PDEVICE_OBJECT DeviceObject, UCHAR State);
NTSTATUS NTAPI Usb_ControlLineDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
