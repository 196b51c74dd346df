// Read requests. For now a read admitted by the gate completes at once with no data.
#include "serial/serial.h"

// IRP_MJ_READ. PASSIVE_LEVEL, in the reading thread; no lock.
NTSTATUS NTAPI Port_Read(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  NTSTATUS status = Drv_AcceptRequest(DeviceObject, Irp);
  if (status != STATUS_SUCCESS) {
    return status;
  }
  Irp->IoStatus.Information = 0;
  Drv_CompleteRequest(DeviceObject, Irp, STATUS_SUCCESS);
  Drv_IoDecrement(DeviceObject);
  return STATUS_SUCCESS;
}

// Not yet built: received bytes are discarded. DISPATCH_LEVEL, PortLock held.
VOID Rx_PutBytes(PDEVICE_OBJECT DeviceObject, const UCHAR* Buffer, ULONG Length) {
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Buffer);
  UNREFERENCED_PARAMETER(Length);
}
