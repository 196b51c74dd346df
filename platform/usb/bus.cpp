// The bus driver's face to the Plug and Play manager: its driver object, the physical device
// objects of plugged devices, and their Plug and Play and power requests.
#include "usb/bus.h"

#include <cstdio>

#include "kernel/pnp.h"
#include "kernel/registry.h"
#include "usb/hc.h"

namespace korva::usb {
namespace {

constexpr ULONG kFirstPdoNumber = 5;

Device* DeviceOfPdo(PDEVICE_OBJECT pdo) {
  return static_cast<PdoExtension*>(pdo->DeviceExtension)->device;
}

NTSTATUS NTAPI DispatchPnpEntry(PDEVICE_OBJECT pdo, PIRP irp) {
  Device* device = DeviceOfPdo(pdo);
  return device->hc->DispatchPnp(device, irp);
}

NTSTATUS NTAPI DispatchPowerEntry(PDEVICE_OBJECT pdo, PIRP irp) {
  Device* device = DeviceOfPdo(pdo);
  return device->hc->DispatchPower(device, irp);
}

NTSTATUS NTAPI DispatchInternalEntry(PDEVICE_OBJECT pdo, PIRP irp) {
  Device* device = DeviceOfPdo(pdo);
  return device->hc->DispatchInternalControl(device, irp);
}

// The bottom of the stack has no one to pass WMI requests to: they complete as they came.
NTSTATUS NTAPI DispatchSystemControlEntry(PDEVICE_OBJECT, PIRP irp) {
  const NTSTATUS status = irp->IoStatus.Status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

VOID NTAPI BusUnload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnpEntry;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPowerEntry;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalEntry;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControlEntry;
  driver->DriverUnload = BusUnload;
  return STATUS_SUCCESS;
}

std::u16string Hex4(uint16_t value) {
  char text[5];
  std::snprintf(text, sizeof(text), "%04X", value);
  return kernel::ToUtf16(text);
}

}  // namespace

// ---- UsbBus ---------------------------------------------------------------------------------

UsbBus::UsbBus(kernel::Kernel& kernel, BusOptions options)
    : kernel_(kernel), options_(std::move(options)) {
  hc_ = std::make_unique<HostController>(kernel_, options_);
}

UsbBus::~UsbBus() {
  hc_->Shutdown();
}

PDEVICE_OBJECT UsbBus::Plug(std::shared_ptr<UsbFunction> device, const PortOptions& options) {
  return hc_->Plug(std::move(device), options);
}

void UsbBus::Unplug(PDEVICE_OBJECT pdo) {
  hc_->Unplug(hc_->DeviceOf(pdo));
}

void UsbBus::SetStartAnswer(PDEVICE_OBJECT pdo, StartAnswer answer) {
  hc_->SetStartAnswer(hc_->DeviceOf(pdo), answer);
}

void UsbBus::SetCompletion(Completion completion) {
  hc_->completion.store(completion);
}

void UsbBus::SetCancelCompletion(CancelCompletion cancel) {
  hc_->cancelCompletion.store(cancel);
}

PDRIVER_OBJECT UsbBus::driver() const {
  return hc_->driver();
}

size_t UsbBus::PendingTransfers(PDEVICE_OBJECT pdo) const {
  return hc_->PendingTransfers(hc_->DeviceOf(pdo));
}

std::vector<TransferRecord> UsbBus::History(PDEVICE_OBJECT pdo) const {
  return hc_->History(hc_->DeviceOf(pdo));
}

BusCounters UsbBus::counters() const {
  return {hc_->refused.load(), hc_->completed.load(), hc_->cancelled.load()};
}

// ---- HostController: devices ----------------------------------------------------------------

HostController::HostController(kernel::Kernel& kernel, const BusOptions& options)
    : completion(options.completion),
      cancelCompletion(options.cancel),
      kernel_(kernel),
      timing_(options.timing),
      historyLimit_(options.historyLimit),
      wake_(kernel.dispatcher(), SynchronizationEvent, false) {
  driver_ = kernel_.pnp().LoadPlatformDriver(options.serviceName, BusDriverEntry);
  if (driver_ == nullptr) kernel::VerifierStop("USB_BUS_LOAD", "the USB bus driver did not load");
  capture_ = options.capture;
  epoch_ = KeQueryInterruptTime();
  thread_ = kernel_.StartThread("usb-host-controller", [this] { Run(); });
}

HostController::~HostController() = default;

PDEVICE_OBJECT HostController::Plug(std::shared_ptr<UsbFunction> function,
                                    const PortOptions& options) {
  auto owned = std::make_unique<Device>(this);
  Device* device = owned.get();
  {
    SpinLockGuard guard(lock_);
    device->number = kFirstPdoNumber + static_cast<ULONG>(devices_.size());
  }
  device->function = std::move(function);
  device->options = options;

  std::u16string name = u"\\Device\\USBPDO-" + kernel::ToUtf16(std::to_string(device->number));
  UNICODE_STRING unicodeName;
  unicodeName.Buffer = name.data();
  unicodeName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  unicodeName.MaximumLength = unicodeName.Length;
  PDEVICE_OBJECT pdo = nullptr;
  const NTSTATUS status = IoCreateDevice(driver_, sizeof(PdoExtension), &unicodeName,
                                         FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
  if (!NT_SUCCESS(status)) {
    kernel::VerifierStop("USB_BUS_PDO", "IoCreateDevice for %s failed: 0x%08X",
                         kernel::ToUtf8(name).c_str(), static_cast<unsigned>(status));
  }
  static_cast<PdoExtension*>(pdo->DeviceExtension)->device = device;
  pdo->Flags |= DO_POWER_PAGABLE;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  device->pdo = pdo;
  {
    SpinLockGuard guard(lock_);
    devices_.push_back(std::move(owned));
  }

  const USB_DEVICE_DESCRIPTOR descriptor = device->function->DeviceDescriptor();
  kernel::DeviceNodeInfo node;
  node.hardwareId =
      u"USB\\VID_" + Hex4(descriptor.idVendor) + u"&PID_" + Hex4(descriptor.idProduct);
  node.instanceId =
      node.hardwareId + u"\\5&1a2b3c&0&" + kernel::ToUtf16(std::to_string(device->number));
  node.address = device->number;  // the port, as the capabilities answer it
  kernel_.pnp().ReportDevice(pdo, node);
  if (!options.portName.empty()) {
    kernel_.registry().SetString(kernel_.pnp().HardwareKeyPath(pdo), u"PortName", options.portName);
  }
  device->function->Connect(&device->link);
  return pdo;
}

Device* HostController::DeviceOf(PDEVICE_OBJECT pdo) const {
  if (pdo == nullptr || pdo->DriverObject != driver_) {
    kernel::VerifierStop("USB_BUS_NOT_A_PDO", "device object %p is not a PDO of this bus",
                         static_cast<void*>(pdo));
  }
  return DeviceOfPdo(pdo);
}

void HostController::Unplug(Device* device) {
  {
    SpinLockGuard guard(lock_);
    if (device->gone) return;
    device->gone = true;
    FlushDeviceLocked(*device, USBD_STATUS_DEVICE_GONE);
  }
  device->function->Connect(nullptr);
  Kick();
  kernel_.pnp().SurpriseRemoved(device->pdo);
}

void HostController::SetStartAnswer(Device* device, StartAnswer answer) {
  SpinLockGuard guard(lock_);
  device->options.start = answer;
}

size_t HostController::PendingTransfers(Device* device) const {
  SpinLockGuard guard(lock_);
  size_t count = device->control.size() + device->orphans.size();
  for (const auto& pipe : device->pipes) count += pipe->queue.size();
  return count;
}

std::vector<TransferRecord> HostController::History(Device* device) const {
  SpinLockGuard guard(lock_);
  return {device->history.begin(), device->history.end()};
}

void HostController::Shutdown() {
  {
    SpinLockGuard guard(lock_);
    for (auto& device : devices_) FlushDeviceLocked(*device, USBD_STATUS_DEVICE_GONE);
  }
  stopping_.store(true, std::memory_order_release);
  Kick();
  thread_->Join();
  thread_.reset();

  bool stacksGone = true;
  for (auto& device : devices_) {
    device->function->Connect(nullptr);
    // A PDO with a stack still on it stays; the kernel's teardown reports it.
    if (device->pdo->AttachedDevice != nullptr) {
      stacksGone = false;
      continue;
    }
    IoDeleteDevice(device->pdo);
  }
  if (driver_ != nullptr && stacksGone) kernel_.pnp().UnloadDriver(driver_);
}

// ---- HostController: Plug and Play and power ------------------------------------------------

NTSTATUS HostController::DispatchPnp(Device* device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      StartAnswer answer;
      {
        SpinLockGuard guard(lock_);
        answer = device->options.start;
        device->removed = false;
      }
      if (answer.pending) {
        IoMarkIrpPending(irp);
        {
          SpinLockGuard guard(lock_);
          pnpDone_.emplace_back(irp, answer.status);
        }
        Kick();
        return STATUS_PENDING;
      }
      status = answer.status;
      break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      SpinLockGuard guard(lock_);
      caps->DeviceD1 = 0;
      caps->DeviceD2 = 0;
      caps->Removable = 1;
      caps->SurpriseRemovalOK = 0;
      caps->UniqueID = 0;
      caps->Address = device->number;
      caps->UINumber = device->number;
      for (int i = 0; i < POWER_SYSTEM_MAXIMUM; ++i) {
        caps->DeviceState[i] = device->options.deviceStates[i];
      }
      caps->SystemWake = PowerSystemUnspecified;
      caps->DeviceWake = PowerDeviceUnspecified;
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE: {
      // The function driver above has stopped its transfers; whatever is left fails now.
      SpinLockGuard guard(lock_);
      device->removed = true;
      FlushDeviceLocked(*device, USBD_STATUS_DEVICE_GONE);
      status = STATUS_SUCCESS;
      break;
    }
    default:  // requests a PDO does not answer keep the status they came with
      break;
  }
  if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) Kick();
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS HostController::DispatchPower(Device*, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  // Set-power and query-power succeed; wait-wake (no wake support) and power-sequence requests
  // keep their status.
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
    status = STATUS_SUCCESS;
  }
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace korva::usb
