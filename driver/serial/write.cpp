// Write requests. For now a write admitted by the gate completes at once, taking no bytes.
#include "serial/serial.h"

// IRP_MJ_WRITE. PASSIVE_LEVEL, in the writing thread; no lock.
NTSTATUS NTAPI Port_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  NTSTATUS status = Drv_AcceptRequest(DeviceObject, Irp);
  if (status != STATUS_SUCCESS) {
    return status;
  }
  Irp->IoStatus.Information = 0;
  Drv_CompleteRequest(DeviceObject, Irp, STATUS_SUCCESS);
  Drv_IoDecrement(DeviceObject);
  return STATUS_SUCCESS;
}

// Not yet built: nothing is taken. PortLock held.
ULONG Tx_PutBytes(PDEVICE_OBJECT DeviceObject, const UCHAR* Buffer, ULONG Length) {
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Buffer);
  UNREFERENCED_PARAMETER(Length);
  return 0;
}
