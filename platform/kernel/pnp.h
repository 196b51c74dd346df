// The Plug and Play manager: loads drivers, builds device stacks above the physical device
// objects that bus drivers report, and sends Plug and Play requests in the order Windows does,
// one at a time at PASSIVE_LEVEL on its own thread. Tests may also send any single request.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "kernel/ntapi.h"

namespace korva::kernel {

// What a bus driver tells the Plug and Play manager about a new physical device object.
struct DeviceNodeInfo {
  // Device instance path, e.g. u"USB\\VID_1234&PID_5678\\5&1a2b3c&0&1"; the hardware key is
  // "\Registry\Machine\System\CurrentControlSet\Enum\<instance>\Device Parameters".
  std::u16string instanceId;
  std::u16string hardwareId;
  // The device's address on its bus, as the bus's IRP_MN_QUERY_CAPABILITIES gives it
  // (DEVICE_CAPABILITIES.Address; a USB hub's port number); 0xFFFFFFFF: the bus supplies none.
  // IoGetDeviceProperty(DevicePropertyAddress) answers it.
  ULONG address = 0xFFFFFFFF;
};

// What the installed INF (windows/korva.inf) gives a device node: its setup class and device
// description. The friendly name is the class installer's; empty: none was set, and
// IoGetDeviceProperty reports it missing.
struct DeviceNodeText {
  std::u16string classGuid = u"{4D36E978-E325-11CE-BFC1-08002BE10318}";
  std::u16string className = u"Ports";
  std::u16string deviceDescription = u"korva USB modem serial port";
  std::u16string friendlyName;
};

// Optional adjustment of a request before it is sent (parameters of the stack location).
using PnpSetup = std::function<void(PIRP irp, PIO_STACK_LOCATION stack)>;

class PnpManager {
 public:
  virtual ~PnpManager() = default;

  // Creates a DRIVER_OBJECT named "\Driver\<serviceName>" and calls entry(driver, registry
  // path) at PASSIVE_LEVEL. Returns the driver object, or NULL when the entry point failed.
  virtual PDRIVER_OBJECT LoadDriver(std::u16string_view serviceName, PDRIVER_INITIALIZE entry) = 0;
  // The same for a driver of the platform itself (the USB bus driver): it is exempt from the
  // pool-leak check that deleting a driver's last device object runs.
  virtual PDRIVER_OBJECT LoadPlatformDriver(std::u16string_view serviceName,
                                            PDRIVER_INITIALIZE entry) = 0;
  // Calls DriverUnload (if set) and deletes the driver object; its device objects must be gone.
  virtual void UnloadDriver(PDRIVER_OBJECT driver) = 0;

  // A bus driver reports a physical device object. Records its device node (instance path,
  // hardware key in the registry) without building a stack yet.
  virtual void ReportDevice(PDEVICE_OBJECT physicalDevice, const DeviceNodeInfo& info) = 0;
  // Registry path of the device's hardware key (PLUGPLAY_REGKEY_DEVICE).
  virtual std::u16string HardwareKeyPath(PDEVICE_OBJECT physicalDevice) const = 0;
  // The device's driver key name, "<class GUID>\\NNNN" (DevicePropertyDriverKeyName), numbered
  // in its class in the order devices were reported; its software key (PLUGPLAY_REGKEY_DRIVER)
  // is "\Registry\Machine\System\CurrentControlSet\Control\Class\<driver key name>".
  virtual std::u16string DriverKeyName(PDEVICE_OBJECT physicalDevice) const = 0;
  virtual std::u16string SoftwareKeyPath(PDEVICE_OBJECT physicalDevice) const = 0;
  // The installed texts of a reported device node (IoGetDeviceProperty), and a change of them.
  virtual DeviceNodeText NodeText(PDEVICE_OBJECT physicalDevice) const = 0;
  virtual void SetNodeText(PDEVICE_OBJECT physicalDevice, const DeviceNodeText& text) = 0;

  // ---- Sequences. Each runs on the Plug and Play thread, one request at a time, and waits for
  // the last answer. Tests (the driver's included) rely on these names and orders.

  // Builds the stack with functionDriver's AddDevice, then runs StartDevice. Returns AddDevice's
  // failure or START's status.
  virtual NTSTATUS AddAndStart(PDEVICE_OBJECT physicalDevice, PDRIVER_OBJECT functionDriver) = 0;
  // Only AddDevice (tests that start the device themselves).
  virtual NTSTATUS AddDevice(PDEVICE_OBJECT physicalDevice, PDRIVER_OBJECT functionDriver) = 0;
  // The start of a stack already built: the queries Windows sends to every stack before START
  // (IRP_MN_QUERY_LEGACY_BUS_INFORMATION, IRP_MN_QUERY_RESOURCE_REQUIREMENTS,
  // IRP_MN_FILTER_RESOURCE_REQUIREMENTS), then IRP_MN_START_DEVICE. When START fails,
  // IRP_MN_REMOVE_DEVICE follows to the whole stack; when it succeeds, IRP_MN_QUERY_CAPABILITIES,
  // IRP_MN_QUERY_PNP_DEVICE_STATE and IRP_MN_QUERY_DEVICE_RELATIONS (BusRelations). Returns
  // START's status. Files can be opened on the stack only once a START has succeeded.
  virtual NTSTATUS StartDevice(PDEVICE_OBJECT physicalDevice) = 0;
  // Resource rebalance: IRP_MN_QUERY_STOP_DEVICE; refused, IRP_MN_CANCEL_STOP_DEVICE follows and
  // the refusal is returned; accepted, IRP_MN_STOP_DEVICE, then StartDevice's sequence with the
  // new resources (a failed restart is followed by REMOVE). Returns the restart's status.
  virtual NTSTATUS Rebalance(PDEVICE_OBJECT physicalDevice) = 0;
  // A rebalance that another device refused: IRP_MN_QUERY_STOP_DEVICE, then
  // IRP_MN_CANCEL_STOP_DEVICE whatever the answer. Returns QUERY_STOP's status.
  virtual NTSTATUS QueryStopThenCancel(PDEVICE_OBJECT physicalDevice) = 0;
  // A removal that something else vetoed: IRP_MN_QUERY_REMOVE_DEVICE, then
  // IRP_MN_CANCEL_REMOVE_DEVICE whatever the answer. Returns QUERY_REMOVE's status.
  virtual NTSTATUS QueryRemoveThenCancel(PDEVICE_OBJECT physicalDevice) = 0;

  // Sends one Plug and Play request to the top of the stack on the Plug and Play thread and
  // waits for it. IoStatus.Status starts as STATUS_NOT_SUPPORTED, as Windows sets it.
  // *information receives IoStatus.Information when given. Nothing follows it (a failed START
  // sent this way is not followed by REMOVE); a successful START opens the stack to files.
  virtual NTSTATUS Send(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction,
                        const PnpSetup& setup = {}, ULONG_PTR* information = nullptr) = 0;

  // Orderly removal: IRP_MN_QUERY_REMOVE_DEVICE, then IRP_MN_REMOVE_DEVICE when the query
  // succeeded and no file is open on the stack, IRP_MN_CANCEL_REMOVE_DEVICE otherwise. An open
  // file vetoes the removal after the drivers agreed to the query (Windows' outstanding-open
  // veto), so the driver never sees REMOVE with a file open on this path; the veto returns
  // STATUS_DEVICE_BUSY. Otherwise returns the status of the last request sent.
  virtual NTSTATUS QueryRemoveAndRemove(PDEVICE_OBJECT physicalDevice) = 0;
  // The device has gone (the bus reports it unplugged), at any point of its life:
  // SURPRISE_REMOVAL now, on the Plug and Play thread; REMOVE as soon as every file opened on the
  // stack has been sent its CLOSE (after its CLEANUP and the completion of all its requests).
  // Does not wait.
  virtual void SurpriseRemoved(PDEVICE_OBJECT physicalDevice) = 0;
  // Waits until every request the manager queued (a surprise removal and its REMOVE
  // included) has been sent and answered, or the bound expires. True when idle.
  virtual bool WaitIdle(std::chrono::nanoseconds bound) = 0;

  // True once a START has succeeded and no REMOVE or STOP has been sent since.
  virtual bool Started(PDEVICE_OBJECT physicalDevice) const = 0;
  // True once REMOVE has been sent for the device (the stack above it is gone).
  virtual bool Removed(PDEVICE_OBJECT physicalDevice) const = 0;
};

}  // namespace korva::kernel
