// Control-line requests: DTR through the class request SET_CONTROL_LINE_STATE.
#include "usb/usb.h"

// Not yet built: nothing reaches the bus. Any IRQL up to DISPATCH_LEVEL.
VOID Usb_SetControlLine(PDEVICE_OBJECT DeviceObject, USHORT Value) {
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Value);
}

// Not yet built: nothing is sent. Any IRQL up to DISPATCH_LEVEL.
BOOLEAN Usb_SendControlLineState(PDEVICE_OBJECT DeviceObject, UCHAR State) {
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(State);
  return FALSE;
}
