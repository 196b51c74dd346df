// Bulk-out transmit pump.
#include "usb/usb.h"

// The pump comes with its own issue; with nothing started there is nothing to wait for.
// PASSIVE_LEVEL; no lock held.
NTSTATUS BulkOut_Stop(PDEVICE_OBJECT DeviceObject) {
  UNREFERENCED_PARAMETER(DeviceObject);
  return STATUS_SUCCESS;
}

// Not yet built: nothing is sent. PortLock held.
NTSTATUS BulkOut_Start(PDEVICE_OBJECT DeviceObject) {
  UNREFERENCED_PARAMETER(DeviceObject);
  return STATUS_SUCCESS;
}
