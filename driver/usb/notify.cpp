// Notification pump.
#include "usb/usb.h"

// The pump comes with its own issue; with nothing started there is nothing to wait for.
// PASSIVE_LEVEL; no lock held.
NTSTATUS Notify_Stop(PDEVICE_OBJECT DeviceObject) {
  UNREFERENCED_PARAMETER(DeviceObject);
  return STATUS_SUCCESS;
}

// Not yet built: nothing is listened to. PortLock held.
NTSTATUS Notify_Start(PDEVICE_OBJECT DeviceObject) {
  UNREFERENCED_PARAMETER(DeviceObject);
  return STATUS_SUCCESS;
}
