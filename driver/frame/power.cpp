// IRP_MJ_POWER: a system set-power becomes a device set-power by the map that
// IRP_MN_QUERY_CAPABILITIES filled; a device set-power is reported to the power manager; both
// stop the bulk-in and notification pumps when they leave the working state. Every query is
// agreed to and every request goes on to the lower driver, except once removal has begun.
// Nothing is restarted on the way back to working: the next open starts the pumps again.
#include "usb/usb.h"

// The device state a system state asks for. Before IRP_MN_QUERY_CAPABILITIES the map holds
// PowerDeviceUnspecified, which is never asked for: working then needs D0 and every sleeping
// state D3, the one state every device supports beside D0. PowerDeviceUnspecified for a system
// state outside the map, or PowerSystemUnspecified before the map is filled: nothing is asked.
// Any IRQL; no lock (the map is written by the Plug and Play handler only).
static DEVICE_POWER_STATE Power_DeviceStateFor(PPORT_EXTENSION Port, SYSTEM_POWER_STATE State) {
  if ((LONG)State < (LONG)PowerSystemUnspecified || (LONG)State >= (LONG)PowerSystemMaximum) {
    return PowerDeviceUnspecified;
  }
  DEVICE_POWER_STATE mapped = Port->DeviceStateMap[State];
  if (mapped != PowerDeviceUnspecified || State == PowerSystemUnspecified) {
    return mapped;
  }
  return (State == PowerSystemWorking) ? PowerDeviceD0 : PowerDeviceD3;
}

// TRUE once IRP_MN_START_DEVICE has configured the port: Usb_Configure initialises the pumps'
// idle events before it keeps any descriptor copy, no pump runs without the copies, and
// Usb_Unconfigure frees them only after stopping the pumps. Before that the idle events may be
// all zero and no pump holds anything, so there is nothing to stop or wait for. PASSIVE_LEVEL;
// no lock: the copies are written by the Plug and Play handler only.
static BOOLEAN Power_PortConfigured(PPORT_EXTENSION Port) {
  return (Port->DeviceDescriptor != NULL || Port->ConfigDescriptor != NULL) ? TRUE : FALSE;
}

// IRP_MN_SET_POWER of either type, before it goes down. PASSIVE_LEVEL; no lock held; waits
// while the pumps stop.
static VOID Power_SetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  POWER_STATE state = Stack->Parameters.Power.State;
  const BOOLEAN system = (Stack->Parameters.Power.Type == SystemPowerState) ? TRUE : FALSE;
  if (system) {
    // The device request is sent after this one; the system request does not wait for it.
    POWER_STATE deviceState;
    deviceState.DeviceState = Power_DeviceStateFor(port, state.SystemState);
    if (deviceState.DeviceState != PowerDeviceUnspecified) {
      PoRequestPowerIrp(port->PhysicalDeviceObject, IRP_MN_SET_POWER, deviceState, Drv_PowerIrpDone,
                        Irp, NULL);
    }
  } else {
    PoSetPowerState(port->PhysicalDeviceObject, DevicePowerState, state);
  }

  // Beyond PowerSystemWorking or PowerDeviceD0 (both 1). The system request and the device
  // request it asks for both get here; the second finds the pumps stopped and returns at once.
  const LONG level = system ? (LONG)state.SystemState : (LONG)state.DeviceState;
  if (level > 1 && Power_PortConfigured(port)) {
    KORVA_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
    BulkIn_Stop(DeviceObject);
    Notify_Stop(DeviceObject);
  }
}

// Dispatch routine of IRP_MJ_POWER. PASSIVE_LEVEL: the port carries the lower device's
// DO_POWER_PAGABLE. No lock, no reference. Every path starts the next power request before
// this one leaves, so that the power manager can send the next.
NTSTATUS NTAPI Drv_DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PPORT_EXTENSION port = Port_Extension(DeviceObject);
  if (ReadBooleanNoFence(&port->Removed)) {
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = STATUS_DEVICE_REMOVED;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_DEVICE_REMOVED;
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      Power_SetPower(DeviceObject, Irp, stack);
      break;
    case IRP_MN_QUERY_POWER:
      // Nothing here keeps the device from any state.
      Irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    default:
      // IRP_MN_WAIT_WAKE, IRP_MN_POWER_SEQUENCE and the rest are the lower driver's.
      break;
  }
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(port->LowerDevice, Irp);
}

// Completion function of the device set-power that a system set-power asked for. Nothing
// waits for it and the port keeps no power state. Any IRQL up to DISPATCH_LEVEL.
VOID NTAPI Drv_PowerIrpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                            POWER_STATE PowerState, PVOID Context, PIO_STATUS_BLOCK IoStatus) {
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(MinorFunction);
  UNREFERENCED_PARAMETER(PowerState);
  UNREFERENCED_PARAMETER(Context);
  UNREFERENCED_PARAMETER(IoStatus);
}
