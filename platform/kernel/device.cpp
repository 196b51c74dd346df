// Device and driver objects: creation with an extension and a name, device stacks, references,
// deletion (deferred until the last reference goes), and the default dispatch routine.
#include <cstdio>
#include <cstring>

#include "kernel/dispatcher.h"
#include "kernel/faults.h"
#include "kernel/iocore.h"
#include "kernel/kernel.h"
#include "kernel/names.h"
#include "kernel/pool.h"
#include "kernel/thread.h"
#include "kernel/verifier.h"
#include "kernel/workitem.h"

namespace korva::kernel {

// Implemented in names.cpp: the object manager's side of device names.
NTSTATUS RegisterDeviceName(PDEVICE_OBJECT device, std::u16string name);
void UnregisterDeviceName(PDEVICE_OBJECT device);

namespace {

constexpr size_t kExtensionAlignment = 16;

size_t ExtensionOffset() {
  return (sizeof(DEVICE_OBJECT) + kExtensionAlignment - 1) & ~(kExtensionAlignment - 1);
}

PDEVICE_OBJECT TopLocked(IoCore& core, PDEVICE_OBJECT device) {
  core.DeviceLocked(device, "IoGetAttachedDevice");
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  return device;
}

// IRPs counted at the device that the calling thread is dispatching itself (a REMOVE handler
// deleting its own device object) do not count as left behind.
int OwnDispatchesAtLocked(IoCore& core, PDEVICE_OBJECT device) {
  int own = 0;
  const auto self = std::this_thread::get_id();
  for (const DispatchFrame* frame : core.frames) {
    if (frame->thread != self || frame->device != device) continue;
    auto it = core.irps.find(frame->irp);
    if (it == core.irps.end()) continue;
    const PIRP irp = frame->irp;
    const int index =
        static_cast<int>(frame->location - reinterpret_cast<PIO_STACK_LOCATION>(irp + 1));
    if (index >= 0 && index < static_cast<int>(it->second.counted.size()) &&
        it->second.counted[index] == device) {
      ++own;
    }
  }
  return own;
}

}  // namespace

// ---- IoCore: the device table -----------------------------------------------------------------

IoCore::IoCore(Kernel& owner) : kernel(owner) {
  KeInitializeSpinLock(&cancelLock);
}

IoCore::~IoCore() {
  // Device objects nobody deleted (a test that stopped half-way) go with the kernel.
  for (auto& [device, state] : devices) {
    kernel.dispatcher().ForgetRange(state->block, state->blockSize);
    kernel.verifier().ForgetRange(reinterpret_cast<uintptr_t>(state->block), state->blockSize);
    SystemFree(state->block);
  }
  devices.clear();
}

DeviceState* IoCore::FindDeviceLocked(PDEVICE_OBJECT device) {
  auto it = devices.find(device);
  return it == devices.end() ? nullptr : it->second.get();
}

DeviceState& IoCore::DeviceLocked(PDEVICE_OBJECT device, const char* routine) {
  DeviceState* state = FindDeviceLocked(device);
  if (state == nullptr) {
    VerifierStop(rule::kDeviceUnknown, "%s: %p is not a device object of this kernel", routine,
                 static_cast<void*>(device));
  }
  return *state;
}

void IoCore::UncountLocked(IrpRecord& record, int location) {
  if (location < 1 || location > static_cast<int>(record.counted.size())) return;
  PDEVICE_OBJECT& at = record.counted[location - 1];
  if (at == nullptr) return;
  if (DeviceState* state = FindDeviceLocked(at)) --state->irpsAt;
  at = nullptr;
}

void IoCore::FreeDeviceLocked(DeviceState& state) {
  PDEVICE_OBJECT device = state.device;
  // No IRP record may keep pointing at the freed device (its address may come back).
  for (auto& [irp, record] : irps) {
    for (auto& at : record.counted) {
      if (at == device) at = nullptr;
    }
  }
  void* block = state.block;
  const size_t size = state.blockSize;
  devices.erase(device);
  kernel.dispatcher().ForgetRange(block, size);
  kernel.verifier().ForgetRange(reinterpret_cast<uintptr_t>(block), size);
  SystemFree(block);
}

// ---- Driver objects ---------------------------------------------------------------------------

NTSTATUS DefaultDispatch(PDEVICE_OBJECT device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

void InitializeDriverObject(PDRIVER_OBJECT driver, PDRIVER_EXTENSION extension,
                            PUNICODE_STRING name) {
  std::memset(driver, 0, sizeof(*driver));
  std::memset(extension, 0, sizeof(*extension));
  driver->Type = kIoTypeDriver;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverExtension = extension;
  extension->DriverObject = driver;
  if (name != nullptr) driver->DriverName = *name;
  for (auto& entry : driver->MajorFunction) entry = DefaultDispatch;
}

void MarkPlatformDriver(PDRIVER_OBJECT driver) {
  IoCore& core = Core();
  std::lock_guard lock(core.mutex);
  core.platformDrivers.insert(driver);
}

PDEVICE_OBJECT LowerDeviceOf(PDEVICE_OBJECT device) {
  IoCore& core = Core();
  std::lock_guard lock(core.mutex);
  return core.DeviceLocked(device, "LowerDeviceOf").attachedTo;
}

PDEVICE_OBJECT BottomOf(PDEVICE_OBJECT device) {
  IoCore& core = Core();
  std::lock_guard lock(core.mutex);
  for (;;) {
    PDEVICE_OBJECT lower = core.DeviceLocked(device, "BottomOf").attachedTo;
    if (lower == nullptr) return device;
    device = lower;
  }
}

bool IsDeleted(PDEVICE_OBJECT device) {
  IoCore& core = Core();
  std::lock_guard lock(core.mutex);
  DeviceState* state = core.FindDeviceLocked(device);
  return state == nullptr || state->deleted;
}

}  // namespace korva::kernel

using namespace korva::kernel;

// ---- Device objects ---------------------------------------------------------------------------

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject) {
  RequirePassive("IoCreateDevice");
  *DeviceObject = nullptr;
  IoCore& core = Core();
  if (Kernel::Current().faults().ShouldFail(FaultKind::DeviceObject, 0,
                                            __builtin_return_address(0))) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  std::u16string name;
  if (DeviceName != nullptr && DeviceName->Buffer != nullptr && DeviceName->Length != 0) {
    name.assign(DeviceName->Buffer, DeviceName->Length / sizeof(WCHAR));
  } else if (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME) {
    ULONG number;
    {
      std::lock_guard lock(core.mutex);
      number = core.nextDeviceNumber++;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "\\Device\\%08x", number);
    name = ToUtf16(text);
  }

  const size_t size = ExtensionOffset() + DeviceExtensionSize;
  void* block = SystemAllocate(NonPagedPool, size, kKernelTag);
  std::memset(block, 0, size);
  auto device = static_cast<PDEVICE_OBJECT>(block);
  device->Type = kIoTypeDevice;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  device->DriverObject = DriverObject;
  device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
  device->Characteristics = DeviceCharacteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
  device->DeviceType = DeviceType;
  device->StackSize = 1;
  device->DeviceExtension =
      DeviceExtensionSize != 0 ? static_cast<char*>(block) + ExtensionOffset() : nullptr;

  auto state = std::make_unique<DeviceState>();
  state->device = device;
  state->block = block;
  state->blockSize = size;
  {
    std::lock_guard lock(core.mutex);
    device->DeviceObjectExtension = state.get();
    core.devices.emplace(device, std::move(state));
  }

  if (!name.empty()) {
    const NTSTATUS status = RegisterDeviceName(device, std::move(name));
    if (!NT_SUCCESS(status)) {
      std::lock_guard lock(core.mutex);
      core.FreeDeviceLocked(core.DeviceLocked(device, "IoCreateDevice"));
      return status;
    }
  }

  // New device objects go at the head of the driver's list, as the kernel links them.
  if (DriverObject != nullptr) {
    std::lock_guard lock(core.mutex);
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
  }
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  IoCore& core = Core();
  if (CurrentIrql() > APC_LEVEL && core.kernel.verifier().enabled()) {
    VerifierStop(rule::kIrqlTooHigh,
                 "IoDeleteDevice: called at IRQL %d (device %p), allowed up to APC_LEVEL",
                 CurrentIrql(), static_cast<void*>(DeviceObject));
  }
  // A queued work item of the device does not stop the deletion: IoQueueWorkItem took a
  // reference on the device object, which stays until the item's routine has returned.
  const bool itemsQueued = core.kernel.work().Busy(DeviceObject);
  PDRIVER_OBJECT driver = nullptr;
  bool lastOfDriver = false;
  {
    std::lock_guard lock(core.mutex);
    DeviceState& state = core.DeviceLocked(DeviceObject, "IoDeleteDevice");
    if (state.deleted) {
      VerifierStop(rule::kDeviceUnknown, "IoDeleteDevice: device object %p deleted twice",
                   static_cast<void*>(DeviceObject));
    }
    const int left = state.irpsAt - OwnDispatchesAtLocked(core, DeviceObject);
    if (core.kernel.verifier().enabled() && left > 0) {
      VerifierStop(rule::kIrpsLeftOnDelete,
                   "IoDeleteDevice: device object %p (driver %p) still has %d IRP(s) in flight",
                   static_cast<void*>(DeviceObject), static_cast<void*>(DeviceObject->DriverObject),
                   left);
    }
    state.deleted = true;
    driver = DeviceObject->DriverObject;
    if (driver != nullptr) {
      for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr;
           link = &(*link)->NextDevice) {
        if (*link == DeviceObject) {
          *link = DeviceObject->NextDevice;
          break;
        }
      }
      lastOfDriver = driver->DeviceObject == nullptr && !core.platformDrivers.contains(driver);
    }
  }
  UnregisterDeviceName(DeviceObject);
  DeviceObjectDeleted(DeviceObject);
  PowerDeviceDeleted(DeviceObject);
  {
    std::lock_guard lock(core.mutex);
    DeviceState& state = core.DeviceLocked(DeviceObject, "IoDeleteDevice");
    if (__atomic_load_n(&DeviceObject->ReferenceCount, __ATOMIC_ACQUIRE) == 0) {
      core.FreeDeviceLocked(state);
    }
  }
  // With an item still queued its routine has yet to run and may free the item (or pool it
  // owns), so the driver's leak check waits for the kernel's shutdown check.
  if (lastOfDriver && !itemsQueued && core.kernel.verifier().enabled()) {
    core.kernel.verifier().CheckDriverLeaks(driver);
  }
}

PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                 PDEVICE_OBJECT TargetDevice) {
  IoCore& core = Core();
  std::lock_guard lock(core.mutex);
  DeviceState& source = core.DeviceLocked(SourceDevice, "IoAttachDeviceToDeviceStack");
  PDEVICE_OBJECT top = TopLocked(core, TargetDevice);
  if (core.DeviceLocked(top, "IoAttachDeviceToDeviceStack").deleted) return nullptr;
  top->AttachedDevice = SourceDevice;
  source.attachedTo = top;
  SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
  return top;
}

VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  RequirePassive("IoDetachDevice");
  IoCore& core = Core();
  std::lock_guard lock(core.mutex);
  core.DeviceLocked(TargetDevice, "IoDetachDevice");
  PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
  if (above == nullptr) return;
  if (DeviceState* state = core.FindDeviceLocked(above)) state->attachedTo = nullptr;
  TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  IoCore& core = Core();
  std::lock_guard lock(core.mutex);
  PDEVICE_OBJECT top = TopLocked(core, DeviceObject);
  __atomic_add_fetch(&top->ReferenceCount, 1, __ATOMIC_ACQ_REL);
  return top;
}

VOID NTAPI ObDereferenceObject(PVOID Object) {
  // A thread object from ObReferenceObjectByHandle, or else a device object.
  if (Kernel::Current().dispatcher().threads().Dereference(Object)) return;
  IoCore& core = Core();
  std::lock_guard lock(core.mutex);
  auto device = static_cast<PDEVICE_OBJECT>(Object);
  DeviceState* state = core.FindDeviceLocked(device);
  if (state == nullptr) {
    VerifierStop(rule::kDeviceUnknown, "ObDereferenceObject: %p is not an object of this kernel",
                 Object);
  }
  const LONG left = __atomic_sub_fetch(&device->ReferenceCount, 1, __ATOMIC_ACQ_REL);
  if (left < 0) {
    VerifierStop(rule::kDeviceUnknown, "ObDereferenceObject: device object %p has no reference",
                 Object);
  }
  if (left == 0 && state->deleted) core.FreeDeviceLocked(*state);
}
