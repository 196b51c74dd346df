// The port device record and the request-accounting operations: the chief header of the
// driver. One PORT_EXTENSION per modem, the device extension of its port device object; the
// driver has no other state.
#pragma once

#include "ddk.h"

// Every pool block of the driver carries this tag ("Ddk " in memory); frees pass tag 0.
#define KORVA_POOL_TAG ((ULONG)0x206B6444)

#define RX_RING_SIZE 10240
#define TX_RING_SIZE 5120

// Completion context of a pump's transfer: a non-paged block naming the port device object.
typedef struct _PUMP_CONTEXT {
  PDEVICE_OBJECT DeviceObject;
} PUMP_CONTEXT, *PPUMP_CONTEXT;

// Transfer state of one pump beside its four resources; every field under PortLock
// (usb/pump.cpp says how they are used).
typedef struct _PUMP_STATE {
  // The IRP is with the bus: from the moment it is readied for a transfer until its completion
  // routine takes it back. While set, nobody frees or reuses it.
  BOOLEAN Out;
  // A thread is inside IofCallDriver for this pump; it sends whatever is readied meanwhile.
  BOOLEAN Sending;
  // The IRP was readied again while Sending: the sending thread passes it down next.
  BOOLEAN SendAgain;
  // A stop is under way: nothing more is sent, and the returning IRP ends the run.
  BOOLEAN Stopping;
  // Stops cancelling the IRP outside PortLock; while not 0, only the stop frees the run.
  ULONG Cancels;
} PUMP_STATE, *PPUMP_STATE;

typedef struct _PORT_EXTENSION {
  // ---- Identity and device stack
  KSPIN_LOCK PortLock;                  // guards what the "PortLock" notes below say
  PDEVICE_OBJECT PhysicalDeviceObject;  // written once, by Drv_AddDevice
  PDEVICE_OBJECT LowerDevice;           // written at creation and removal only
  UNICODE_STRING InterfaceName;         // Plug and Play only
  UNICODE_STRING DosName;               // Plug and Play only; Buffer non-NULL: names made

  // ---- Request accounting and Plug and Play state
  LONG OutstandingIo;  // interlocked operations only; 1 is the device's own reference
  LONG OpenCount;      // changed under PortLock
  BOOLEAN Removed;     // single byte, written by the Plug and Play handler only
  BOOLEAN Started;     // as Removed
  KEVENT RemoveEvent;  // notification; set when OutstandingIo falls to 0

  // ---- Serial settings
  SERIALPERF_STATS PerfStats;       // the two counts grow under PortLock; requests take no lock
  ULONG BaudRate;                   // PortLock
  SERIAL_LINE_CONTROL LineControl;  // PortLock; 8 data bits, no parity, 1 stop bit at creation
  ULONG ModemStatus;                // PortLock for every change; readers take no lock
  SERIAL_HANDFLOW HandFlow;         // PortLock, so that the four values go together

  // ---- Power
  DEVICE_POWER_STATE DeviceStateMap[PowerSystemMaximum];  // Plug and Play and power only

  // ---- Receive side
  PIRP CurrentReadIrp;           // PortLock
  LIST_ENTRY ReadQueue;          // PortLock and the cancel spin lock
  UCHAR RxBuffer[RX_RING_SIZE];  // PortLock
  ULONG RxHead;                  // PortLock; producer index
  ULONG RxTail;                  // PortLock; consumer index
  PUCHAR BulkInBuffer;           // bulk-in pump
  PIRP BulkInIrp;                // bulk-in pump; read under PortLock when stopped
  PURB BulkInUrb;                // bulk-in pump
  PPUMP_CONTEXT BulkInContext;   // bulk-in pump
  KEVENT BulkInIdle;             // notification; signalled while the pump holds nothing

  // ---- Transmit side
  PIRP CurrentWriteIrp;          // PortLock
  LIST_ENTRY WriteQueue;         // PortLock and the cancel spin lock
  UCHAR TxBuffer[TX_RING_SIZE];  // PortLock
  ULONG TxHead;                  // PortLock; producer index
  ULONG TxTail;                  // PortLock; consumer index
  PUCHAR BulkOutBuffer;          // bulk-out pump
  PIRP BulkOutIrp;               // bulk-out pump
  PURB BulkOutUrb;               // bulk-out pump
  PPUMP_CONTEXT BulkOutContext;  // bulk-out pump
  KEVENT BulkOutIdle;            // notification, as BulkInIdle

  // ---- Notification pipe and serial events
  PUCHAR NotifyBuffer;          // notification pump
  PIRP NotifyIrp;               // notification pump
  PURB NotifyUrb;               // notification pump
  PPUMP_CONTEXT NotifyContext;  // notification pump
  KEVENT NotifyIdle;            // notification, as BulkInIdle
  SERIAL_CHARS SpecialChars;    // PortLock
  PIRP CurrentWaitIrp;          // PortLock and the cancel spin lock
  LIST_ENTRY WaitQueue;         // PortLock and the cancel spin lock
  ULONG WaitMask;               // PortLock for changes; GET_WAIT_MASK reads it without
  ULONG EventHistory;           // PortLock
  SERIAL_TIMEOUTS Timeouts;     // PortLock for setting and for the read side's use

  // ---- Worker threads
  HANDLE ReadThreadHandle;   // open and close only
  BOOLEAN ReadThreadRun;     // single byte, no lock
  KEVENT ReadThreadExited;   // notification; set by the read thread as it ends
  KEVENT ReadKick;           // synchronization; wakes the read thread
  HANDLE WriteThreadHandle;  // open and close only
  BOOLEAN WriteThreadRun;    // single byte, no lock
  KEVENT WriteThreadExited;  // notification
  KEVENT WriteKick;          // synchronization; wakes the write thread

  // ---- USB configuration and the rest
  PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;         // start and removal only
  PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor;  // start and removal only
  PUSBD_INTERFACE_INFORMATION CommInterface;       // start and removal only; pipe 0: notification
  PUSBD_INTERFACE_INFORMATION DataInterface;       // as CommInterface; pipe 0: bulk-in, 1: bulk-out
  // Drv_AddDevice and removal only. NULL when its allocation failed: the threads that start
  // the pumps then reset halted pipes themselves (usb/reset.cpp), so queue or free it only when
  // non-NULL.
  PIO_WORKITEM ResetWorkItem;
  // Interlocked only: 1 from the queueing of ResetWorkItem until its routine starts, so that
  // the item is never queued twice (usb/reset.cpp).
  LONG ResetQueued;
  BOOLEAN BulkInActive;  // PortLock (every start takes it, the one at IRP_MN_START_DEVICE too)
  // Transfer state of the three pumps (usb/pump.cpp). PortLock.
  PUMP_STATE BulkInPump;
  PUMP_STATE BulkOutPump;
  PUMP_STATE NotifyPump;
  // USB_RESET_* bits of the pipes that halted and wait for WorkIem_ResetUSBPort (usb/reset.cpp).
  // PortLock.
  ULONG ResetPipes;
  // The recorded pipes whose last reset the device refused or left unanswered (USB_RESET_*
  // bits): nothing asks for their reset again until the next open (usb/reset.cpp). PortLock.
  ULONG ResetRefused;
  // USB_RESET_* bits of the receiving pumps that the write thread's tick starts again: their
  // run, or their pipe's reset, could not get its resources (usb/pump.cpp). PortLock.
  ULONG RestartPipes;
} PORT_EXTENSION, *PPORT_EXTENSION;

inline PPORT_EXTENSION Port_Extension(PDEVICE_OBJECT DeviceObject) {
  return (PPORT_EXTENSION)DeviceObject->DeviceExtension;
}

// ---- Entry point, device creation (frame/entry.cpp)
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID NTAPI Drv_Unload(PDRIVER_OBJECT DriverObject);
NTSTATUS NTAPI Drv_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);

// ---- Request accounting and forwarding (frame/request.cpp)
NTSTATUS Drv_AcceptRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID Drv_CompleteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
VOID Drv_IoIncrement(PDEVICE_OBJECT DeviceObject);
VOID Drv_IoDecrement(PDEVICE_OBJECT DeviceObject);
NTSTATUS NTAPI Drv_DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS Drv_PassDown(PDEVICE_OBJECT LowerDevice, PIRP Irp);
NTSTATUS NTAPI Drv_SignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS Drv_ForwardAndWait(PDEVICE_OBJECT LowerDevice, PIRP Irp, PKEVENT Event);
NTSTATUS Drv_ForwardAndWaitStart(PDEVICE_OBJECT LowerDevice, PIRP Irp, PKEVENT Event);

// ---- Plug and Play and power (frame/pnp.cpp, frame/power.cpp)
NTSTATUS NTAPI Drv_DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// IRP_MJ_POWER. PASSIVE_LEVEL (the port carries the lower device's DO_POWER_PAGABLE); it may
// wait while it stops the bulk-in and notification pumps. No lock, no reference.
NTSTATUS NTAPI Drv_DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Completion function of the device power requests that a system request asks for; nothing
// waits for them, so it does nothing. Any IRQL up to DISPATCH_LEVEL.
VOID NTAPI Drv_PowerIrpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                            POWER_STATE PowerState, PVOID Context, PIO_STATUS_BLOCK IoStatus);

// ---- The port's names (frame/naming.cpp). PASSIVE_LEVEL, pageable, no lock.
// Copies the REG_SZ value ValueName (ValueNameSize bytes with its NUL) of an open key into
// Buffer. STATUS_SUCCESS only when the value is a REG_SZ whose data fits BufferSize bytes and
// holds a NUL; then Buffer holds a terminated string. Otherwise nothing is copied and the status
// says why (ZwQueryValueKey's failure, STATUS_BUFFER_OVERFLOW, STATUS_OBJECT_TYPE_MISMATCH).
NTSTATUS Reg_QueryStringValue(HANDLE Key, PCWSTR ValueName, ULONG ValueNameSize, PVOID Buffer,
                              ULONG BufferSize);
// Makes the port's names from "PortName" of the device's hardware key: the \DosDevices link to
// the physical device object's name, the enabled GUID_DEVINTERFACE_MODEM interface and the
// value under the SERIALCOMM device map. All or nothing: on any failure nothing is left and
// DosName->Buffer is NULL; on success DosName->Buffer is set and Port_UndoNames undoes the link
// and the interface (the device-map value stays). With MakeNames FALSE it only builds the link
// name and deletes that link, leaving DosName with its buffer for the caller to free.
NTSTATUS Port_RegisterNames(PDEVICE_OBJECT PhysicalDeviceObject, BOOLEAN MakeNames,
                            PUNICODE_STRING DosName, PUNICODE_STRING InterfaceName);
// The removal paths (IRP_MN_SURPRISE_REMOVAL and IRP_MN_REMOVE_DEVICE) both call this one
// routine to undo the port's names: disables the interface and releases InterfaceName, deletes
// the link and releases DosName. Does nothing when DosName.Buffer is NULL (no names made, or
// undone already), so calling it from both paths is safe. Leaves the SERIALCOMM value.
// PASSIVE_LEVEL, Plug and Play thread; pageable; no lock.
VOID Port_UndoNames(PDEVICE_OBJECT DeviceObject);
