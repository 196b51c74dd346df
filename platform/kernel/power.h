// The power manager: the kernel routines drivers use for power requests (PoRequestPowerIrp,
// PoSetPowerState, PoStartNextPowerIrp, PoCallDriver) and the calls tests use to put a device
// stack through system and device power transitions. Power requests are sent one at a time on
// the power manager's own platform thread, at PASSIVE_LEVEL, to the top of the device's stack;
// at each device object one set/query request of each type is in the drivers at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "kernel/ntapi.h"

namespace korva::kernel {

class PowerManager {
 public:
  virtual ~PowerManager() = default;

  // IRP_MN_SET_POWER of type SystemPowerState (ShutdownType PowerActionSleep for the sleeping
  // states, PowerActionShutdown for PowerSystemShutdown, PowerActionNone for working), sent to
  // the top of physicalDevice's stack on the power thread; waits for it and returns its final
  // status. Device requests that drivers ask for meanwhile with PoRequestPowerIrp are sent
  // after it, in order; WaitIdle waits for them.
  virtual NTSTATUS SetSystemPower(PDEVICE_OBJECT physicalDevice, SYSTEM_POWER_STATE state) = 0;
  // IRP_MN_SET_POWER of type DevicePowerState, as above.
  virtual NTSTATUS SetDevicePower(PDEVICE_OBJECT physicalDevice, DEVICE_POWER_STATE state) = 0;
  // IRP_MN_QUERY_POWER of either type, as above.
  virtual NTSTATUS QueryPower(PDEVICE_OBJECT physicalDevice, POWER_STATE_TYPE type,
                              POWER_STATE state) = 0;

  // The device power state last reported for this device object with PoSetPowerState (none
  // until the first report).
  virtual std::optional<DEVICE_POWER_STATE> ReportedDeviceState(PDEVICE_OBJECT device) const = 0;
  // Number of PoSetPowerState calls for this device object.
  virtual size_t PowerStateReports(PDEVICE_OBJECT device) const = 0;
  // Number of PoStartNextPowerIrp calls seen since the kernel started.
  virtual size_t StartNextPowerIrpCalls() const = 0;
  // Set-power and query-power requests PoCallDriver holds at this device object until
  // PoStartNextPowerIrp releases the one of their type that is active there.
  virtual size_t HeldAt(PDEVICE_OBJECT device) const = 0;

  // Waits until every power request queued so far (those of PoRequestPowerIrp included) has
  // been sent and its completion function has run, or the bound expires. True when idle.
  virtual bool WaitIdle(std::chrono::nanoseconds bound) = 0;
};

}  // namespace korva::kernel
