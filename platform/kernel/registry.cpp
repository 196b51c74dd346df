// The registry model and the kernel routines over it: IoOpenDeviceRegistryKey (a handle in the
// kernel's handle table, closed with ZwClose), ZwQueryValueKey with the published
// buffer-size behaviour, ZwSetValueKey and RtlWriteRegistryValue.
#include "kernel/registry.h"

#include <map>
#include <mutex>

#include "kernel/faults.h"
#include "kernel/handles.h"
#include "kernel/iocore.h"
#include "kernel/pnp.h"

namespace korva::kernel {
namespace {

// Relative-to flags of RtlWriteRegistryValue beside the RTL_REGISTRY_ values.
constexpr ULONG kRtlRegistryHandle = 0x40000000;
constexpr ULONG kRtlRegistryOptional = 0x80000000;

std::u16string TrimKeyPath(std::u16string_view path) {
  while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  return std::u16string(path);
}

class RegistryImpl final : public Registry {
 public:
  void SetValue(std::u16string_view keyPath, std::u16string_view name, ULONG type,
                std::vector<uint8_t> data) override {
    std::lock_guard lock(mutex_);
    Key& key = KeyLocked(keyPath);
    Named& value = key.values[FoldCase(name)];
    value.name = std::u16string(name);
    value.value = RegistryValue{type, std::move(data)};
  }

  void SetString(std::u16string_view keyPath, std::u16string_view name,
                 std::u16string_view text) override {
    std::vector<uint8_t> data((text.size() + 1) * sizeof(char16_t), 0);
    std::memcpy(data.data(), text.data(), text.size() * sizeof(char16_t));
    SetValue(keyPath, name, REG_SZ, std::move(data));
  }

  std::optional<RegistryValue> GetValue(std::u16string_view keyPath,
                                        std::u16string_view name) const override {
    std::lock_guard lock(mutex_);
    auto key = keys_.find(FoldCase(TrimKeyPath(keyPath)));
    if (key == keys_.end()) return std::nullopt;
    auto value = key->second.values.find(FoldCase(name));
    if (value == key->second.values.end()) return std::nullopt;
    return value->second.value;
  }

  void DeleteValue(std::u16string_view keyPath, std::u16string_view name) override {
    std::lock_guard lock(mutex_);
    auto key = keys_.find(FoldCase(TrimKeyPath(keyPath)));
    if (key != keys_.end()) key->second.values.erase(FoldCase(name));
  }

  std::vector<std::u16string> ValueNames(std::u16string_view keyPath) const override {
    std::lock_guard lock(mutex_);
    std::vector<std::u16string> names;
    auto key = keys_.find(FoldCase(TrimKeyPath(keyPath)));
    if (key == keys_.end()) return names;
    for (const auto& [folded, value] : key->second.values) names.push_back(value.name);
    return names;
  }

  void CreateKey(std::u16string_view keyPath) {
    std::lock_guard lock(mutex_);
    KeyLocked(keyPath);
  }

 private:
  struct Named {
    std::u16string name;
    RegistryValue value;
  };
  struct Key {
    std::u16string path;
    std::map<std::u16string, Named> values;  // by folded name
  };

  Key& KeyLocked(std::u16string_view keyPath) {
    std::u16string path = TrimKeyPath(keyPath);
    Key& key = keys_[FoldCase(path)];
    if (key.path.empty()) key.path = std::move(path);
    return key;
  }

  mutable std::mutex mutex_;            // guards keys_; never held across a call out
  std::map<std::u16string, Key> keys_;  // by folded full path
};

RegistryImpl& Reg() {
  return static_cast<RegistryImpl&>(Kernel::Current().registry());
}

// An open registry key behind a kernel handle.
class KeyHandle final : public HandleObject {
 public:
  explicit KeyHandle(std::u16string path) : path_(std::move(path)) {}
  HandleKind Kind() const override { return HandleKind::RegistryKey; }
  std::string Describe() const override { return "registry key " + ToUtf8(path_); }
  const std::u16string& path() const { return path_; }

 private:
  const std::u16string path_;
};

std::optional<std::u16string> KeyPathOf(HANDLE handle) {
  auto key = Kernel::Current().handles().LookupAs<KeyHandle>(handle);
  if (!key) return std::nullopt;
  return key->path();
}

std::optional<std::u16string> RelativeBase(ULONG relativeTo) {
  switch (relativeTo) {
    case RTL_REGISTRY_ABSOLUTE:
      return u"";
    case RTL_REGISTRY_SERVICES:
      return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
    case RTL_REGISTRY_CONTROL:
      return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
    case RTL_REGISTRY_WINDOWS_NT:
      return u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
    case RTL_REGISTRY_DEVICEMAP:
      return u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP";
    case RTL_REGISTRY_USER:
      return u"\\Registry\\User\\.Default";
    default:
      return std::nullopt;
  }
}

std::u16string NullTerminated(PCWSTR text) {
  return text == nullptr ? std::u16string() : std::u16string(text, wcslen(text));
}

// The key RtlWriteRegistryValue and RtlDeleteRegistryValue name by RelativeTo and Path.
NTSTATUS ResolveRelative(ULONG relativeTo, PCWSTR pathText, std::u16string* key) {
  const ULONG relative = relativeTo & ~kRtlRegistryOptional;
  if (relative & kRtlRegistryHandle) {
    const std::optional<std::u16string> path =
        KeyPathOf(reinterpret_cast<HANDLE>(const_cast<PWSTR>(pathText)));
    if (!path) return STATUS_INVALID_HANDLE;
    *key = *path;
    return STATUS_SUCCESS;
  }
  const std::optional<std::u16string> base = RelativeBase(relative);
  if (!base) return STATUS_INVALID_PARAMETER;
  const std::u16string path = NullTerminated(pathText);
  if (relative == RTL_REGISTRY_ABSOLUTE) {
    if (path.empty() || path.front() != u'\\') return STATUS_OBJECT_PATH_NOT_FOUND;
    *key = path;
  } else {
    *key = *base;
    if (!path.empty()) *key += (path.front() == u'\\' ? u"" : u"\\") + path;
  }
  return STATUS_SUCCESS;
}

// Registry writes are failable by call site, so that a failed write of the device map (or any
// other value a driver stores) can be tested.
bool WriteFails(const void* site) {
  return Kernel::Current().faults().ShouldFail(FaultKind::RegistryWrite, 0, site);
}

}  // namespace

std::unique_ptr<Registry> MakeRegistry(Kernel& kernel) {
  UNREFERENCED_PARAMETER(kernel);
  return std::make_unique<RegistryImpl>();
}

}  // namespace korva::kernel

using namespace korva::kernel;

NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                       ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey) {
  UNREFERENCED_PARAMETER(DesiredAccess);  // kernel-mode callers pass every access check
  RequirePassive("IoOpenDeviceRegistryKey");
  if (!NodeOf(DeviceObject)) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string path;
  if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
    path = Kernel::Current().pnp().HardwareKeyPath(DeviceObject);
  } else if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER) {
    path = Kernel::Current().pnp().SoftwareKeyPath(DeviceObject);
  } else {
    // The current hardware profile's keys (and combinations) are not kept by this model.
    return STATUS_INVALID_PARAMETER;
  }
  Reg().CreateKey(path);
  *DevInstRegKey = Kernel::Current().handles().Insert(std::make_shared<KeyHandle>(std::move(path)));
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  RequirePassive("ZwQueryValueKey");
  const void* site = __builtin_return_address(0);
  *ResultLength = 0;
  if (Kernel::Current().faults().ShouldFail(FaultKind::RegistryRead, 0, site)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const std::optional<std::u16string> path = KeyPathOf(KeyHandle);
  if (!path) return STATUS_INVALID_HANDLE;
  const std::u16string name = TextOf(ValueName);
  const std::optional<RegistryValue> value = Reg().GetValue(*path, name);
  if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;

  const ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  const ULONG dataBytes = static_cast<ULONG>(value->data.size());
  auto out = static_cast<uint8_t*>(KeyValueInformation);
  auto put = [&](size_t offset, ULONG field) { std::memcpy(out + offset, &field, sizeof(field)); };

  // Each class is a fixed header followed by the name and/or the data. A buffer short of the
  // header gets nothing; one short of the rest gets the header (and what fits of the name).
  ULONG fixed = 0;
  ULONG required = 0;
  ULONG nameOffset = 0;
  ULONG dataOffset = 0;
  switch (KeyValueInformationClass) {
    case KeyValueBasicInformation:  // TitleIndex, Type, NameLength, Name
      fixed = 3 * sizeof(ULONG);
      nameOffset = fixed;
      required = fixed + nameBytes;
      break;
    case KeyValueFullInformation:
      fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
      nameOffset = fixed;
      dataOffset = (fixed + nameBytes + sizeof(ULONG) - 1) & ~static_cast<ULONG>(sizeof(ULONG) - 1);
      required = dataOffset + dataBytes;
      break;
    case KeyValuePartialInformation:
      fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
      dataOffset = fixed;
      required = fixed + dataBytes;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  *ResultLength = required;
  if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;

  put(0, 0);  // TitleIndex
  put(4, value->type);
  switch (KeyValueInformationClass) {
    case KeyValueBasicInformation:
      put(8, nameBytes);
      break;
    case KeyValueFullInformation:
      put(8, dataOffset);
      put(12, dataBytes);
      put(16, nameBytes);
      break;
    default:
      put(8, dataBytes);
      break;
  }
  const bool fits = Length >= required;
  if (nameOffset != 0) {
    const ULONG nameCopy = fits ? nameBytes : std::min(nameBytes, Length - nameOffset);
    if (nameCopy != 0) std::memcpy(out + nameOffset, name.data(), nameCopy);
  }
  if (!fits) return STATUS_BUFFER_OVERFLOW;
  // An empty value has no storage to copy from.
  if (dataOffset != 0 && dataBytes != 0) {
    std::memcpy(out + dataOffset, value->data.data(), dataBytes);
  }
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                             ULONG Type, PVOID Data, ULONG DataSize) {
  UNREFERENCED_PARAMETER(TitleIndex);
  RequirePassive("ZwSetValueKey");
  if (WriteFails(__builtin_return_address(0))) return STATUS_INSUFFICIENT_RESOURCES;
  const std::optional<std::u16string> path = KeyPathOf(KeyHandle);
  if (!path) return STATUS_INVALID_HANDLE;
  auto bytes = static_cast<const uint8_t*>(Data);
  Reg().SetValue(*path, TextOf(ValueName), Type,
                 std::vector<uint8_t>(bytes, bytes + (bytes ? DataSize : 0)));
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName,
                                     ULONG ValueType, PVOID ValueData, ULONG ValueLength) {
  RequirePassive("RtlWriteRegistryValue");
  if (WriteFails(__builtin_return_address(0))) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string key;
  const NTSTATUS status = ResolveRelative(RelativeTo, Path, &key);
  if (!NT_SUCCESS(status)) return status;
  auto bytes = static_cast<const uint8_t*>(ValueData);
  Reg().SetValue(key, NullTerminated(ValueName), ValueType,
                 std::vector<uint8_t>(bytes, bytes + (bytes ? ValueLength : 0)));
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
  RequirePassive("RtlDeleteRegistryValue");
  if (WriteFails(__builtin_return_address(0))) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string key;
  const NTSTATUS status = ResolveRelative(RelativeTo, Path, &key);
  if (!NT_SUCCESS(status)) return status;
  const std::u16string name = NullTerminated(ValueName);
  if (!Reg().GetValue(key, name)) return STATUS_OBJECT_NAME_NOT_FOUND;
  Reg().DeleteValue(key, name);
  return STATUS_SUCCESS;
}
