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

// ---- Transmit path (write.cpp)
// Tx_PutBytes: copies into the transmit ring what fits; PortLock held. Returns the bytes taken.
ULONG Tx_PutBytes(PDEVICE_OBJECT DeviceObject, const UCHAR* Buffer, ULONG Length);

// ---- Open, close and cleanup (open.cpp)
// Cancels every queued and current read, write and wait-on-mask request. PASSIVE_LEVEL; no lock.
VOID Port_CancelAllQueues(PDEVICE_OBJECT DeviceObject);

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
// Both under PortLock. Queue_Insert returns FALSE for a request its issuer cancelled before it
// was queued: the caller releases PortLock and completes it with STATUS_CANCELLED. Queue_TakeNext
// returns the oldest request ready to be made current, or NULL (empty, or oldest being
// cancelled: call again on the next occasion to serve).
BOOLEAN Queue_Insert(PPORT_EXTENSION Port, PLIST_ENTRY Queue, PIRP Irp);
PIRP Queue_TakeNext(PPORT_EXTENSION Port, PLIST_ENTRY Queue);
VOID NTAPI Queue_CancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID Queue_CancelAll(PDEVICE_OBJECT DeviceObject, PLIST_ENTRY Queue, PIRP* CurrentSlot);

// ---- Modem status, serial events and wait-on-mask (event.cpp)
#define EVENT_WAIT_MASK_VALID ((ULONG)0x1FFF)  // every SERIAL_EV_ bit a wait mask may hold
BOOLEAN Notify_DecodeSerialState(PDEVICE_OBJECT DeviceObject, const UCHAR* Buffer, ULONG Length);
BOOLEAN Event_CompleteWait(PDEVICE_OBJECT DeviceObject);
// Handlers of IOCTL_SERIAL_GET_WAIT_MASK, _SET_WAIT_MASK and _WAIT_ON_MASK, called by
// Port_DeviceControl after its gate; STATUS_PENDING means the request was left pending.
NTSTATUS Event_GetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS Event_SetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS Event_WaitOnMask(PDEVICE_OBJECT DeviceObject, PIRP Irp);
