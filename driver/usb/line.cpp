// Control-line requests: DTR through the class request SET_CONTROL_LINE_STATE. Each request is
// sent and forgotten: it owns its IRP, URB and context, and its completion routine frees them,
// so any number may be in flight and nothing ever waits for one.
#include "usb/usb.h"

// What the completion routine of one control-line request needs; non-paged, freed there.
typedef struct _CONTROL_LINE_CONTEXT {
  PIRP Irp;
  PURB Urb;
  UCHAR State;  // the wValue sent: 0 or 1
  PDEVICE_OBJECT DeviceObject;
} CONTROL_LINE_CONTEXT, *PCONTROL_LINE_CONTEXT;

// Frees the three resources of one request (any of them NULL) and drops the reference the
// request held. Any IRQL up to DISPATCH_LEVEL; no lock.
static VOID Usb_ReleaseControlLine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PURB Urb,
                                   PCONTROL_LINE_CONTEXT Context) {
  if (Irp != NULL) {
    IoFreeIrp(Irp);
  }
  if (Urb != NULL) {
    ExFreePoolWithTag(Urb, 0);
  }
  if (Context != NULL) {
    ExFreePoolWithTag(Context, 0);
  }
  Drv_IoDecrement(DeviceObject);
}

// Raises DTR (any non-zero Value) or drops it, holding a reference of its own for the length of
// the call. Any IRQL up to DISPATCH_LEVEL; never waits; the caller holds no spin lock, as the
// request may complete inside IofCallDriver.
VOID Usb_SetControlLine(PDEVICE_OBJECT DeviceObject, USHORT Value) {
  KORVA_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
  Drv_IoIncrement(DeviceObject);
  // Nobody learns the outcome: a lost request changes nothing the driver keeps.
  Usb_SendControlLineState(DeviceObject, (UCHAR)(Value != 0 ? 1 : 0));
  Drv_IoDecrement(DeviceObject);
}

// Sends one SET_CONTROL_LINE_STATE with wValue State (bit 0 DTR; RTS is never signalled) to
// the communications interface. TRUE when the request went to the bus driver, FALSE when
// nothing was sent (removed, or no pool or IRP). Any IRQL up to DISPATCH_LEVEL: it allocates
// from non-paged pool only and never waits. No spin lock held: the bus may complete the
// request inside IofCallDriver, and no IRP may complete under one.
BOOLEAN Usb_SendControlLineState(PDEVICE_OBJECT DeviceObject, UCHAR State) {
  KORVA_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  // Held until the completion routine has run, so that removal waits for the request. Taken
  // before Removed is read, as the gate does: a removal that begins just after the test
  // still waits for this request, and so still finds LowerDevice attached.
  Drv_IoIncrement(DeviceObject);
  if (ReadBooleanNoFence(&port->Removed)) {
    Drv_IoDecrement(DeviceObject);
    return FALSE;
  }

  const ULONG urbSize = (ULONG)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, urbSize, KORVA_POOL_TAG);
  PCONTROL_LINE_CONTEXT context = (PCONTROL_LINE_CONTEXT)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(CONTROL_LINE_CONTEXT), KORVA_POOL_TAG);
  PIRP irp = NULL;
  if (urb != NULL && context != NULL) {
    irp = IoAllocateIrp((CCHAR)(port->LowerDevice->StackSize + 1), FALSE);
  }
  if (irp == NULL) {
    Usb_ReleaseControlLine(DeviceObject, NULL, urb, context);
    return FALSE;
  }

  // Zeroed so that the header and the host controller's area the bus driver fills in start
  // clean rather than as stale pool.
  RtlZeroMemory(urb, urbSize);
  struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* request = &urb->UrbControlVendorClassRequest;
  request->Hdr.Length = (USHORT)urbSize;
  request->Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
  request->TransferFlags = 0;  // host to device; no data stage
  request->TransferBufferLength = 0;
  request->TransferBuffer = NULL;
  request->TransferBufferMDL = NULL;
  request->UrbLink = NULL;
  request->RequestTypeReservedBits = 0;
  request->Request = 0x22;  // SET_CONTROL_LINE_STATE
  request->Value = (USHORT)(State & 0x01);
  request->Index = 0;  // the communications interface

  context->Irp = irp;
  context->Urb = urb;
  context->State = State;
  context->DeviceObject = DeviceObject;

  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  next->DeviceObject = port->LowerDevice;
  IoSetCompletionRoutine(irp, Usb_ControlLineDone, context, TRUE, TRUE, TRUE);

  // A refusal has completed the IRP already; either way the completion routine cleans up.
  IofCallDriver(port->LowerDevice, irp);
  return TRUE;
}

// Completion routine of a control-line request: whatever its outcome, frees the request and
// drops its reference. At or below DISPATCH_LEVEL in any context; takes no lock.
NTSTATUS NTAPI Usb_ControlLineDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  PCONTROL_LINE_CONTEXT context = (PCONTROL_LINE_CONTEXT)Context;
  // The context names the port: the device-object argument of a routine the driver set in
  // the next stack location of an IRP it allocated is not the port's.
  Usb_ReleaseControlLine(context->DeviceObject, Irp, context->Urb, context);
  return STATUS_MORE_PROCESSING_REQUIRED;
}
