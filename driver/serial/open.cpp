// Open, close and cleanup of the port. For now an open is admitted by the gate and succeeds
// at once; close and cleanup always succeed.
#include "serial/serial.h"

// IRP_MJ_CREATE. PASSIVE_LEVEL, in the opening thread; no lock.
NTSTATUS NTAPI Port_Create(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  NTSTATUS status = Drv_AcceptRequest(DeviceObject, Irp);
  if (status != STATUS_SUCCESS) {
    return status;
  }
  Irp->IoStatus.Information = 0;
  Drv_CompleteRequest(DeviceObject, Irp, STATUS_SUCCESS);
  Drv_IoDecrement(DeviceObject);
  return STATUS_SUCCESS;
}

// Completes a request that took no reference. PASSIVE_LEVEL; no lock.
static NTSTATUS Port_CompleteUngated(PIRP Irp) {
  Irp->IoStatus.Information = 0;
  Irp->IoStatus.Status = STATUS_SUCCESS;
  IofCompleteRequest(Irp, IO_SERIAL_INCREMENT);
  return STATUS_SUCCESS;
}

// IRP_MJ_CLOSE: not gated, so a port being removed can still be closed. PASSIVE_LEVEL; no lock.
NTSTATUS NTAPI Port_Close(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UNREFERENCED_PARAMETER(DeviceObject);
  return Port_CompleteUngated(Irp);
}

// IRP_MJ_CLEANUP: not gated, as Port_Close. PASSIVE_LEVEL; no lock.
NTSTATUS NTAPI Port_Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UNREFERENCED_PARAMETER(DeviceObject);
  return Port_CompleteUngated(Irp);
}

// Not yet built: no queue holds anything yet. PASSIVE_LEVEL; no lock.
VOID Port_CancelAllQueues(PDEVICE_OBJECT DeviceObject) {
  UNREFERENCED_PARAMETER(DeviceObject);
}
