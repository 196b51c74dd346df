// The object namespace: device object names, symbolic links ("\DosDevices" and "\??" are one
// directory), device interfaces with their enabled state, and IoGetDeviceProperty.
#include "kernel/names.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "kernel/iocore.h"
#include "kernel/pool.h"
#include "kernel/verifier.h"

namespace korva::kernel {
namespace {

constexpr std::u16string_view kDosDevices = u"\\DosDevices\\";
constexpr std::u16string_view kQuestionMarks = u"\\??\\";
constexpr std::u16string_view kGlobalQuestionMarks = u"\\GLOBAL??\\";

bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() &&
         FoldCase(text.substr(0, prefix.size())) == FoldCase(prefix);
}

// "\??\COM5" and "\GLOBAL??\COM5" are the same link as "\DosDevices\COM5".
std::u16string CanonicalLink(std::u16string_view name) {
  for (std::u16string_view prefix : {kQuestionMarks, kGlobalQuestionMarks, kDosDevices}) {
    if (StartsWithFolded(name, prefix)) {
      return std::u16string(kDosDevices) + std::u16string(name.substr(prefix.size()));
    }
  }
  return std::u16string(name);
}

std::string GuidText(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

// A counted string in pool that the caller frees with RtlFreeUnicodeString.
void MakePoolString(std::u16string_view text, PUNICODE_STRING out) {
  const size_t bytes = text.size() * sizeof(WCHAR);
  auto buffer = static_cast<PWSTR>(SystemAllocate(PagedPool, bytes + sizeof(WCHAR), kKernelTag));
  std::memcpy(buffer, text.data(), bytes);
  buffer[text.size()] = 0;
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(bytes);
  out->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

class ObjectManagerImpl final : public ObjectManager {
 public:
  PDEVICE_OBJECT FindDevice(std::u16string_view name) const override {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(FoldCase(name));
    return it == devices_.end() ? nullptr : it->second;
  }

  std::optional<std::u16string> LinkTarget(std::u16string_view linkName) const override {
    std::lock_guard lock(mutex_);
    auto it = links_.find(FoldCase(CanonicalLink(linkName)));
    if (it == links_.end()) return std::nullopt;
    return it->second.target;
  }

  std::vector<std::u16string> Links() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::u16string> names;
    for (const auto& [key, link] : links_) names.push_back(link.name);
    return names;
  }

  std::vector<DeviceInterfaceRecord> Interfaces() const override {
    std::lock_guard lock(mutex_);
    return interfaces_;
  }

  std::u16string NameOf(PDEVICE_OBJECT device) const override {
    std::lock_guard lock(mutex_);
    auto it = names_.find(device);
    return it == names_.end() ? std::u16string() : it->second;
  }

  NTSTATUS AddDevice(PDEVICE_OBJECT device, std::u16string name) {
    std::lock_guard lock(mutex_);
    if (!devices_.emplace(FoldCase(name), device).second) return STATUS_OBJECT_NAME_COLLISION;
    names_[device] = std::move(name);
    return STATUS_SUCCESS;
  }

  void RemoveDevice(PDEVICE_OBJECT device) {
    std::lock_guard lock(mutex_);
    auto it = names_.find(device);
    if (it == names_.end()) return;
    devices_.erase(FoldCase(it->second));
    names_.erase(it);
  }

  NTSTATUS AddLink(std::u16string_view name, std::u16string target) {
    std::u16string canonical = CanonicalLink(name);
    std::lock_guard lock(mutex_);
    Link link{canonical, std::move(target)};
    if (!links_.emplace(FoldCase(canonical), std::move(link)).second) {
      return STATUS_OBJECT_NAME_COLLISION;
    }
    return STATUS_SUCCESS;
  }

  NTSTATUS RemoveLink(std::u16string_view name) {
    std::lock_guard lock(mutex_);
    return links_.erase(FoldCase(CanonicalLink(name))) != 0 ? STATUS_SUCCESS
                                                            : STATUS_OBJECT_NAME_NOT_FOUND;
  }

  std::u16string RegisterInterface(PDEVICE_OBJECT physicalDevice, const GUID& guid,
                                   std::u16string_view instanceId, std::u16string_view reference) {
    std::u16string name = u"\\??\\";
    for (char16_t c : instanceId) name.push_back(c == u'\\' ? u'#' : c);
    name += u"#" + ToUtf16(GuidText(guid));
    if (!reference.empty()) name += u"\\" + std::u16string(reference);
    std::lock_guard lock(mutex_);
    for (const auto& record : interfaces_) {
      if (FoldCase(record.symbolicLinkName) == FoldCase(name)) return record.symbolicLinkName;
    }
    interfaces_.push_back(DeviceInterfaceRecord{name, guid, physicalDevice, false});
    return name;
  }

  // Enabling an enabled interface is only informational; disabling one that is not enabled
  // fails, as the published routine reports them.
  NTSTATUS SetInterfaceState(std::u16string_view name, bool enable) {
    std::lock_guard lock(mutex_);
    for (auto& record : interfaces_) {
      if (FoldCase(record.symbolicLinkName) != FoldCase(name)) continue;
      if (record.enabled == enable) {
        return enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
      }
      record.enabled = enable;
      return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }

 private:
  struct Link {
    std::u16string name;  // as "\DosDevices\..."
    std::u16string target;
  };
  mutable std::mutex mutex_;  // guards the tables below; never held across a call out
  std::map<std::u16string, PDEVICE_OBJECT> devices_;  // by folded name
  std::map<PDEVICE_OBJECT, std::u16string> names_;
  std::map<std::u16string, Link> links_;  // by folded canonical name
  std::vector<DeviceInterfaceRecord> interfaces_;
};

ObjectManagerImpl& Objects() {
  return static_cast<ObjectManagerImpl&>(Kernel::Current().objects());
}

}  // namespace

std::u16string FoldCase(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return folded;
}

std::u16string TextOf(PCUNICODE_STRING string) {
  if (string == nullptr || string->Buffer == nullptr) return {};
  return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

NTSTATUS RegisterDeviceName(PDEVICE_OBJECT device, std::u16string name) {
  return Objects().AddDevice(device, std::move(name));
}

void UnregisterDeviceName(PDEVICE_OBJECT device) {
  Objects().RemoveDevice(device);
}

void RequirePassive(const char* routine) {
  if (CurrentIrql() != PASSIVE_LEVEL && Kernel::Current().verifier().enabled()) {
    VerifierStop(rule::kIrqlTooHigh, "%s: called at IRQL %d, allowed only at PASSIVE_LEVEL",
                 routine, CurrentIrql());
  }
}

std::unique_ptr<ObjectManager> MakeObjectManager(Kernel& kernel) {
  UNREFERENCED_PARAMETER(kernel);
  return std::make_unique<ObjectManagerImpl>();
}

}  // namespace korva::kernel

using namespace korva::kernel;

NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
  RequirePassive("IoCreateSymbolicLink");
  const std::u16string link = TextOf(SymbolicLinkName);
  if (link.empty() || link.front() != u'\\') return STATUS_OBJECT_NAME_INVALID;
  return Objects().AddLink(link, TextOf(DeviceName));
}

NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  RequirePassive("IoDeleteSymbolicLink");
  return Objects().RemoveLink(TextOf(SymbolicLinkName));
}

NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                         const GUID* InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString,
                                         PUNICODE_STRING SymbolicLinkName) {
  RequirePassive("IoRegisterDeviceInterface");
  const std::optional<DeviceNodeInfo> node = NodeOf(PhysicalDeviceObject);
  if (!node) return STATUS_INVALID_DEVICE_REQUEST;
  const std::u16string name = Objects().RegisterInterface(
      PhysicalDeviceObject, *InterfaceClassGuid, node->instanceId, TextOf(ReferenceString));
  MakePoolString(name, SymbolicLinkName);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  RequirePassive("IoSetDeviceInterfaceState");
  return Objects().SetInterfaceState(TextOf(SymbolicLinkName), Enable != FALSE);
}

NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                   DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                   PVOID PropertyBuffer, PULONG ResultLength) {
  RequirePassive("IoGetDeviceProperty");
  const std::optional<DeviceNodeInfo> node = NodeOf(DeviceObject);
  if (!node) return STATUS_INVALID_DEVICE_REQUEST;
  if (DeviceProperty == DevicePropertyAddress) {
    // A ULONG, 0xFFFFFFFF when the bus driver supplied no address.
    *ResultLength = sizeof(ULONG);
    if (BufferLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, &node->address, sizeof(ULONG));
    return STATUS_SUCCESS;
  }
  const DeviceNodeText installed = Kernel::Current().pnp().NodeText(DeviceObject);
  std::u16string value;  // with its terminating NUL(s)
  switch (DeviceProperty) {
    case DevicePropertyPhysicalDeviceObjectName:
      value = Objects().NameOf(DeviceObject);
      value.push_back(0);
      break;
    case DevicePropertyHardwareID:
      value = node->hardwareId;
      value.push_back(0);
      value.push_back(0);
      break;
    case DevicePropertyEnumeratorName:
      value = node->instanceId.substr(0, node->instanceId.find(u'\\'));
      value.push_back(0);
      break;
    case DevicePropertyDeviceDescription:
      value = installed.deviceDescription;
      break;
    case DevicePropertyFriendlyName:
      value = installed.friendlyName;
      break;
    case DevicePropertyClassGuid:
      value = installed.classGuid;
      break;
    case DevicePropertyClassName:
      value = installed.className;
      break;
    case DevicePropertyDriverKeyName:
      value = Kernel::Current().pnp().DriverKeyName(DeviceObject);
      break;
    default:  // not a property this model keeps
      return STATUS_INVALID_PARAMETER_2;
  }
  switch (DeviceProperty) {
    case DevicePropertyDeviceDescription:
    case DevicePropertyFriendlyName:
    case DevicePropertyClassGuid:
    case DevicePropertyClassName:
    case DevicePropertyDriverKeyName:
      // Kept as REG_SZ values of the device node: one that was never set is not found.
      if (value.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
      value.push_back(0);
      break;
    default:
      break;
  }
  const ULONG bytes = static_cast<ULONG>(value.size() * sizeof(WCHAR));
  *ResultLength = bytes;
  if (BufferLength < bytes) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(PropertyBuffer, value.data(), bytes);
  return STATUS_SUCCESS;
}
