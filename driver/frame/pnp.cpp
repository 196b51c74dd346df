// IRP_MJ_PNP: starting the port after the lower drivers, recording its power capabilities,
// keeping the Started and Removed flags that gate every request, refusing a stop while the
// port is open, and tearing the port down at surprise removal and removal. Every request goes
// on to the lower driver but a refused IRP_MN_QUERY_STOP_DEVICE.
//
// Only Drv_DispatchPnp is pageable; the routines below it that take PortLock stay resident,
// since code that runs at DISPATCH_LEVEL must not be paged out.
#include "serial/serial.h"
#include "usb/usb.h"

// TRUE while an application has the port open. Any IRQL up to DISPATCH_LEVEL; takes PortLock.
static BOOLEAN Pnp_PortIsOpen(PPORT_EXTENSION Port) {
  KIRQL irql = KfAcquireSpinLock(&Port->PortLock);
  BOOLEAN open = (Port->OpenCount != 0) ? TRUE : FALSE;
  KfReleaseSpinLock(&Port->PortLock, irql);
  return open;
}

// After the configuration was (re)selected: the bulk-in pump runs from start on; a port that
// stayed open across a stop gets its notification pump back, the transmit ring a pump that
// finishes it, and DTR raised as the open left it. A closed port has DTR dropped until it is
// opened. PASSIVE_LEVEL; takes PortLock to look, calls the pumps with no lock held.
static VOID Pnp_RunPort(PDEVICE_OBJECT DeviceObject) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  BulkIn_Start(DeviceObject);

  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  BOOLEAN open = (port->OpenCount != 0) ? TRUE : FALSE;
  BOOLEAN toSend = (Ring_Count(port->TxHead, port->TxTail, TX_RING_SIZE) != 0) ? TRUE : FALSE;
  KfReleaseSpinLock(&port->PortLock, irql);
  if (open) {
    Notify_Start(DeviceObject);
  }
  if (toSend) {
    BulkOut_Start(DeviceObject);
  }
  Usb_SetControlLine(DeviceObject, open ? 1 : 0);
}

// IRP_MN_START_DEVICE: the lower drivers start the device first, and the request is completed
// before any USB work. Only a device the lower drivers started is configured: a failed start
// leaves the port unconfigured (REMOVE then has nothing to stop) and a later START configures
// it as a first one would. A START after a STOP selects the configuration again; Usb_Configure
// first stops the pumps of the earlier start and frees its copies. PASSIVE_LEVEL; no lock held.
static NTSTATUS Pnp_StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  KEVENT startDone;
  KeInitializeEvent(&startDone, SynchronizationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  NTSTATUS status = Drv_ForwardAndWaitStart(port->LowerDevice, Irp, &startDone);
  if (status == STATUS_SUCCESS) {
    WriteBooleanNoFence(&port->Started, TRUE);
  }
  Irp->IoStatus.Information = 0;
  Irp->IoStatus.Status = status;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  if (status != STATUS_SUCCESS) {
    return status;
  }

  // Their results are not examined: the pumps refuse to run on a configuration they cannot
  // use, and the port then serves requests without data.
  Usb_Configure(DeviceObject);
  Pnp_RunPort(DeviceObject);
  return status;
}

// IRP_MN_QUERY_CAPABILITIES: the bus driver fills the capabilities first; the port records the
// device state of each system state from them, and reports itself removable with no warning
// on surprise removal. PASSIVE_LEVEL; no lock.
static NTSTATUS Pnp_QueryCapabilities(PPORT_EXTENSION Port, PIRP Irp) {
  KEVENT done;
  KeInitializeEvent(&done, SynchronizationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  NTSTATUS status = Drv_ForwardAndWait(Port->LowerDevice, Irp, &done);

  PDEVICE_CAPABILITIES capabilities =
      IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
  for (ULONG state = 0; state < PowerSystemMaximum; state++) {
    Port->DeviceStateMap[state] = PowerDeviceD3;
  }
  // Working and the three sleeping states as reported; hibernate and shutdown stay D3.
  for (ULONG state = PowerSystemWorking; state <= PowerSystemSleeping3; state++) {
    Port->DeviceStateMap[state] = capabilities->DeviceState[state];
  }
  // The port works only in D0, whatever the bus driver said.
  Port->DeviceStateMap[PowerSystemWorking] = PowerDeviceD0;
  capabilities->SurpriseRemovalOK = TRUE;
  capabilities->Removable = TRUE;

  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

// IRP_MN_QUERY_STOP_DEVICE: an open port cannot be stopped, so the query ends here; otherwise
// requests are refused from now on and the query goes down. PASSIVE_LEVEL; takes PortLock.
static NTSTATUS Pnp_QueryStop(PPORT_EXTENSION Port, PIRP Irp) {
  if (Pnp_PortIsOpen(Port)) {
    Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_UNSUCCESSFUL;
  }
  WriteBooleanNoFence(&Port->Started, FALSE);
  return Drv_PassDown(Port->LowerDevice, Irp);
}

// IRP_MN_STOP_DEVICE: DTR dropped and requests refused. The pumps, threads and configuration
// stay as they are; the next START configures again. PASSIVE_LEVEL; no lock.
static NTSTATUS Pnp_StopDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  Usb_SetControlLine(DeviceObject, 0);
  WriteBooleanNoFence(&port->Started, FALSE);
  return Drv_PassDown(port->LowerDevice, Irp);
}

// IRP_MN_SURPRISE_REMOVAL: the modem is gone. The producers of work stop in order: the
// worker threads (waited for), the names, every pending request, then the pumps. The device
// object stays, refusing requests, until the REMOVE that follows. PASSIVE_LEVEL; may wait.
static NTSTATUS Pnp_SurpriseRemoval(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  WriteBooleanNoFence(&port->Removed, TRUE);
  // Whether or not they run: a thread that never ran, or was stopped by the close, has its
  // exited event signalled and no handle left, so this returns at once.
  Port_StopThreads(DeviceObject);
  Port_UndoNames(DeviceObject);
  Port_CancelAllQueues(DeviceObject);
  Usb_Unconfigure(DeviceObject);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  return Drv_PassDown(port->LowerDevice, Irp);
}

// IRP_MN_REMOVE_DEVICE: tears the port down in the order of a surprise removal (each step
// finds nothing to do when one came first, or when the port never started), passes the
// removal down, waits until the last reference is gone, then detaches and deletes the port.
// PASSIVE_LEVEL; no lock; may wait.
static NTSTATUS Pnp_RemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  Port_UndoNames(DeviceObject);
  WriteBooleanNoFence(&port->Removed, TRUE);
  // After a surprise removal the threads are stopped already and this waits on nothing.
  Port_StopThreads(DeviceObject);
  Port_CancelAllQueues(DeviceObject);
  Usb_Unconfigure(DeviceObject);

  IoCopyCurrentIrpStackLocationToNext(Irp);
  NTSTATUS status = IofCallDriver(port->LowerDevice, Irp);

  // The device's own reference: once it is gone, the count reaches 0 with the last request.
  if (InterlockedDecrement(&port->OutstandingIo) != 0) {
    KeWaitForSingleObject(&port->RemoveEvent, Executive, KernelMode, FALSE, NULL);
  }
  // Freed only now: a queued pipe reset holds a reference from its queueing until its routine
  // has finished with the item, and with the pumps stopped no reset can be queued again. A
  // port whose item could not be allocated has none to free.
  if (port->ResetWorkItem != NULL) {
    IoFreeWorkItem(port->ResetWorkItem);
    port->ResetWorkItem = NULL;
  }
  IoDetachDevice(port->LowerDevice);
  port->LowerDevice = NULL;
  IoDeleteDevice(DeviceObject);
  return status;
}

// Dispatch routine of IRP_MJ_PNP. PASSIVE_LEVEL, one request at a time from the Plug and Play
// manager; pageable; no lock, no reference (removal must not wait on its own request).
KORVA_PAGED_CODE NTSTATUS NTAPI Drv_DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PAGED_CODE();
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return Pnp_StartDevice(DeviceObject, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
      return Pnp_QueryCapabilities(port, Irp);
    case IRP_MN_QUERY_STOP_DEVICE:
      return Pnp_QueryStop(port, Irp);
    case IRP_MN_STOP_DEVICE:
      return Pnp_StopDevice(DeviceObject, Irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
      WriteBooleanNoFence(&port->Started, TRUE);
      return Drv_PassDown(port->LowerDevice, Irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      WriteBooleanNoFence(&port->Removed, FALSE);
      return Drv_PassDown(port->LowerDevice, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
      return Pnp_SurpriseRemoval(DeviceObject, Irp);
    case IRP_MN_REMOVE_DEVICE:
      return Pnp_RemoveDevice(DeviceObject, Irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      IoCopyCurrentIrpStackLocationToNext(Irp);
      return IofCallDriver(port->LowerDevice, Irp);
    // IRP_MN_QUERY_REMOVE_DEVICE included: an open port may be removed.
    default:
      return Drv_PassDown(port->LowerDevice, Irp);
  }
}
