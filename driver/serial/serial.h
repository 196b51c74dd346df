// Serial port emulation: the dispatch routines applications reach, the byte rings, the
// pending-request queues, the read and write paths, events and the control requests.
#pragma once

#include "frame/port.h"

// ---- Dispatch routines (open.cpp, read.cpp, write.cpp, control.cpp)
NTSTATUS NTAPI Port_Create(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI Port_Close(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI Port_Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI Port_Read(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI Port_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI Port_DeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- Receive path (read.cpp)
// Rx_PutBytes: the bulk-in completion hands over received bytes; DISPATCH_LEVEL, PortLock held.
VOID Rx_PutBytes(PDEVICE_OBJECT DeviceObject, const UCHAR* Buffer, ULONG Length);
// The read thread's steps, PASSIVE_LEVEL, no lock held (each takes PortLock): Read_StartNext
// makes the oldest queued read current when none is and serves it; Read_FillCurrent completes
// the current read once the ring holds data; Read_CompleteCurrent completes it with no data
// (the time-out).
VOID Read_StartNext(PDEVICE_OBJECT DeviceObject);
VOID Read_FillCurrent(PDEVICE_OBJECT DeviceObject);
VOID Read_CompleteCurrent(PDEVICE_OBJECT DeviceObject);
// The read thread, started by the open with the device object as its context: serves reads at
// each ReadKick and at the read time-out; ends once ReadThreadRun is clear and it is kicked,
// setting ReadThreadExited as its last act. PASSIVE_LEVEL.
VOID NTAPI Read_ThreadMain(PVOID StartContext);

// ---- Transmit path (write.cpp)
// Tx_PutBytes: copies into the transmit ring what fits; PortLock held. Returns the bytes taken.
ULONG Tx_PutBytes(PDEVICE_OBJECT DeviceObject, const UCHAR* Buffer, ULONG Length);
// Moves the oldest queued write into the transmit ring when the ring is empty, completes it
// and starts the bulk-out pump. PASSIVE_LEVEL, no lock held (takes PortLock).
VOID Write_StartNext(PDEVICE_OBJECT DeviceObject);
// The write thread, started by the open with the device object as its context: calls
// Write_StartNext and Pump_Restart every 10 ms; ends once WriteThreadRun is clear and it is
// kicked, setting WriteThreadExited as its last act. PASSIVE_LEVEL.
VOID NTAPI Write_ThreadMain(PVOID StartContext);

// ---- Open, close and cleanup (open.cpp)
// Cancels every queued and current read, write and wait-on-mask request (reads, then writes,
// then waits; each with STATUS_CANCELLED). Cleanup and the removal paths. PASSIVE_LEVEL; no
// lock held.
VOID Port_CancelAllQueues(PDEVICE_OBJECT DeviceObject);
// Stops the read thread, then the write thread (run flag cleared, kick event set, exited event
// waited for) and closes their handles: the one thread stop of close and of the removal paths.
// Returns at once for a thread that does not run; two paths may call it at the same time.
// PASSIVE_LEVEL (it waits); no lock held.
VOID Port_StopThreads(PDEVICE_OBJECT DeviceObject);

// ---- Byte ring (ring.cpp)
// A ring is a storage array with a producer and a consumer index, all fields of the record;
// the capacity is passed on every call. The caller holds PortLock and has checked the length
// against Ring_Count: the ring itself checks nothing.
ULONG Ring_Count(ULONG Producer, ULONG Consumer, ULONG Capacity);
VOID Ring_Write(PULONG Producer, PUCHAR Storage, const UCHAR* Source, ULONG Length, ULONG Capacity);
VOID Ring_Read(PULONG Consumer, PUCHAR Destination, const UCHAR* Storage, ULONG Length,
               ULONG Capacity);

// ---- Pending-request queues (queue.cpp)
// Shared by the read, write and wait queues: a list linked through Tail.Overlay.ListEntry and a
// current slot. A request taken off its list while its cancellation runs carries this marker in
// IoStatus.Information, so that Queue_CancelRoutine leaves the list alone.
#define QUEUE_CANCELLED_MARKER ((ULONG_PTR)STATUS_CANCELLED)
// All under PortLock. Queue_Insert returns FALSE for a request its issuer cancelled before it
// was queued: the caller releases PortLock and completes it with STATUS_CANCELLED. Queue_TakeNext
// returns the oldest request, its cancel routine removed, to be completed at once, or NULL
// (empty, or oldest being cancelled: call again on the next occasion to serve).
BOOLEAN Queue_Insert(PPORT_EXTENSION Port, PLIST_ENTRY Queue, PIRP Irp);
PIRP Queue_TakeNext(PPORT_EXTENSION Port, PLIST_ENTRY Queue);
// The current slots of reads and waits hold cancellable requests. Queue_SetCurrent puts a new
// request into an empty slot (FALSE, like Queue_Insert, for one cancelled already);
// Queue_MoveUp fills an empty slot with the oldest queued request; Queue_TakeCurrent takes the
// current request out for completion, or returns NULL when the slot is empty or its request's
// cancellation owns it. Whoever completes a current request takes it with Queue_TakeCurrent.
BOOLEAN Queue_SetCurrent(PPORT_EXTENSION Port, PIRP* Slot, PIRP Irp);
VOID Queue_MoveUp(PPORT_EXTENSION Port, PLIST_ENTRY Queue, PIRP* Slot);
PIRP Queue_TakeCurrent(PPORT_EXTENSION Port, PIRP* Slot);
VOID NTAPI Queue_CancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID Queue_CancelAll(PDEVICE_OBJECT DeviceObject, PLIST_ENTRY Queue, PIRP* CurrentSlot);

// ---- Modem status, serial events and wait-on-mask (event.cpp)
#define EVENT_WAIT_MASK_VALID ((ULONG)0x1FFF)  // every SERIAL_EV_ bit a wait mask may hold
BOOLEAN Notify_DecodeSerialState(PDEVICE_OBJECT DeviceObject, const UCHAR* Buffer, ULONG Length);
BOOLEAN Event_CompleteWait(PDEVICE_OBJECT DeviceObject);
// Makes the oldest queued wait current when no wait is. DISPATCH_LEVEL, PortLock held.
VOID Event_HandOver(PPORT_EXTENSION Port);
// Handlers of IOCTL_SERIAL_GET_WAIT_MASK, _SET_WAIT_MASK and _WAIT_ON_MASK, called by
// Port_DeviceControl after its gate; STATUS_PENDING means the request was left pending.
NTSTATUS Event_GetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS Event_SetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS Event_WaitOnMask(PDEVICE_OBJECT DeviceObject, PIRP Irp);
