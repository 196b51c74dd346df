// The registry and the object namespace as a driver's naming code uses them: the value query's
// buffer-size behaviour, hardware keys, the device map, device properties, symbolic links and
// device interfaces.
#include <cstring>

#include "io_test_driver.h"

namespace korva::iotest {
namespace {

constexpr const char16_t* kInstance = u"USB\\VID_1234&PID_5678\\5&1a2b3c&0&1";

class RegistryTest : public IoTest {
 protected:
  RegistryTest() : pdo(Create(u"\\Device\\USBPDO-5")) {
    kernel.pnp().ReportDevice(pdo.device, DeviceNodeInfo{kInstance, u"USB\\VID_1234&PID_5678"});
    kernel.registry().SetString(kernel.pnp().HardwareKeyPath(pdo.device), u"PortName", u"COM5");
  }

  HANDLE OpenHardwareKey() {
    HANDLE key = nullptr;
    EXPECT_EQ(
        IoOpenDeviceRegistryKey(pdo.device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_READ, &key),
        STATUS_SUCCESS);
    return key;
  }

  TestDevice& pdo;
};

TEST_F(RegistryTest, HardwareKeyIsTheDeviceParametersKeyOfTheInstance) {
  EXPECT_EQ(kernel.pnp().HardwareKeyPath(pdo.device),
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678\\5&"
            u"1a2b3c&0&1\\Device Parameters");
  HANDLE key = OpenHardwareKey();
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"portname");  // names compare case-insensitively
  alignas(8) uint8_t buffer[128];
  ULONG length = 0;
  ASSERT_EQ(
      ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
      STATUS_SUCCESS);
  auto partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  EXPECT_EQ(partial->Type, static_cast<ULONG>(REG_SZ));
  EXPECT_EQ(partial->DataLength, 10u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(partial->Data), 4), u"COM5");
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryTest, OnlyReportedDevicesHaveKeysAndProperties) {
  TestDevice& other = Create();
  HANDLE key = nullptr;
  EXPECT_EQ(IoOpenDeviceRegistryKey(other.device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
            STATUS_INVALID_DEVICE_REQUEST);
  ULONG length = 0;
  WCHAR text[64];
  EXPECT_EQ(IoGetDeviceProperty(other.device, DevicePropertyPhysicalDeviceObjectName, sizeof(text),
                                text, &length),
            STATUS_INVALID_DEVICE_REQUEST);
}

struct QueryCase {
  const char* name;
  KEY_VALUE_INFORMATION_CLASS cls;
  int extra;  // buffer length relative to the anchor below
  enum Anchor { Zero, Header, Required } anchor;
  NTSTATUS status;
};

class ValueQueryTest : public RegistryTest, public ::testing::WithParamInterface<QueryCase> {};

// "PortName" holds u"COM5" (10 bytes with its NUL); the name is 16 bytes.
TEST_P(ValueQueryTest, BufferSizeDecidesStatusAndResultLengthIsAlwaysTheFullSize) {
  const QueryCase& c = GetParam();
  const bool full = c.cls == KeyValueFullInformation;
  const ULONG header = full ? FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name)
                            : FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
  const ULONG required = full ? ((header + 16 + 3) & ~3u) + 10 : header + 10;
  const ULONG anchor = c.anchor == QueryCase::Zero     ? 0
                       : c.anchor == QueryCase::Header ? header
                                                       : required;
  const ULONG length = anchor + c.extra;

  HANDLE key = OpenHardwareKey();
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"PortName");
  alignas(8) uint8_t buffer[256];
  std::memset(buffer, 0xCC, sizeof(buffer));
  ULONG result = 0xDEAD;
  EXPECT_EQ(ZwQueryValueKey(key, &name, c.cls, buffer, length, &result), c.status);
  EXPECT_EQ(result, required);
  if (c.status == STATUS_BUFFER_TOO_SMALL) {
    EXPECT_EQ(buffer[0], 0xCC);  // nothing written
  } else if (full) {
    auto info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
    EXPECT_EQ(info->Type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(info->DataLength, 10u);
    EXPECT_EQ(info->NameLength, 16u);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer + info->DataOffset)),
                u"COM5");
      EXPECT_EQ(std::u16string(info->Name, 8), u"PortName");
    }
  } else {
    auto info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    EXPECT_EQ(info->DataLength, 10u);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info->Data)), u"COM5");
    }
  }
  ZwClose(key);
}

INSTANTIATE_TEST_SUITE_P(
    Io, ValueQueryTest,
    ::testing::Values(
        QueryCase{"FullEmpty", KeyValueFullInformation, 0, QueryCase::Zero,
                  STATUS_BUFFER_TOO_SMALL},
        QueryCase{"FullShortOfHeader", KeyValueFullInformation, -1, QueryCase::Header,
                  STATUS_BUFFER_TOO_SMALL},
        QueryCase{"FullHeaderOnly", KeyValueFullInformation, 0, QueryCase::Header,
                  STATUS_BUFFER_OVERFLOW},
        QueryCase{"FullShortOfData", KeyValueFullInformation, -1, QueryCase::Required,
                  STATUS_BUFFER_OVERFLOW},
        QueryCase{"FullExact", KeyValueFullInformation, 0, QueryCase::Required, STATUS_SUCCESS},
        QueryCase{"FullRoomy", KeyValueFullInformation, 40, QueryCase::Required, STATUS_SUCCESS},
        QueryCase{"PartialShortOfHeader", KeyValuePartialInformation, -1, QueryCase::Header,
                  STATUS_BUFFER_TOO_SMALL},
        QueryCase{"PartialHeaderOnly", KeyValuePartialInformation, 0, QueryCase::Header,
                  STATUS_BUFFER_OVERFLOW},
        QueryCase{"PartialShortOfData", KeyValuePartialInformation, -1, QueryCase::Required,
                  STATUS_BUFFER_OVERFLOW},
        QueryCase{"PartialExact", KeyValuePartialInformation, 0, QueryCase::Required,
                  STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, MissingValuesStaleHandlesAndInjectedFailures) {
  HANDLE key = OpenHardwareKey();
  UNICODE_STRING missing;
  RtlInitUnicodeString(&missing, u"NoSuchValue");
  uint8_t buffer[64];
  ULONG length = 0;
  EXPECT_EQ(
      ZwQueryValueKey(key, &missing, KeyValueFullInformation, buffer, sizeof(buffer), &length),
      STATUS_OBJECT_NAME_NOT_FOUND);

  UNICODE_STRING portName;
  RtlInitUnicodeString(&portName, u"PortName");
  FaultPlan plan;
  plan.target.kind = FaultKind::RegistryRead;
  plan.nth = 1;
  kernel.faults().Arm(plan);
  EXPECT_FALSE(NT_SUCCESS(
      ZwQueryValueKey(key, &portName, KeyValueFullInformation, buffer, sizeof(buffer), &length)));
  kernel.faults().Disarm();
  EXPECT_EQ(
      ZwQueryValueKey(key, &portName, KeyValueFullInformation, buffer, sizeof(buffer), &length),
      STATUS_SUCCESS);

  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  EXPECT_EQ(
      ZwQueryValueKey(key, &portName, KeyValueFullInformation, buffer, sizeof(buffer), &length),
      STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, DeviceMapAndSetValueWriteWhereTestsLook) {
  const char16_t port[] = u"COM5";
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\USBPDO-5",
                                  REG_SZ, const_cast<char16_t*>(port), sizeof(port)),
            STATUS_SUCCESS);
  std::optional<RegistryValue> value = kernel.registry().GetValue(
      u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", u"\\Device\\USBPDO-5");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type, static_cast<ULONG>(REG_SZ));
  EXPECT_EQ(value->data.size(), sizeof(port));

  HANDLE key = OpenHardwareKey();
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Count");
  ULONG count = 3;
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &count, sizeof(count)), STATUS_SUCCESS);
  ZwClose(key);
  value = kernel.registry().GetValue(kernel.pnp().HardwareKeyPath(pdo.device), u"COUNT");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type, static_cast<ULONG>(REG_DWORD));
}

TEST_F(RegistryTest, PhysicalDeviceObjectNameIsReturnedWithItsNul) {
  WCHAR text[64];
  ULONG length = 0;
  ASSERT_EQ(IoGetDeviceProperty(pdo.device, DevicePropertyPhysicalDeviceObjectName, sizeof(text),
                                text, &length),
            STATUS_SUCCESS);
  EXPECT_EQ(length, sizeof(u"\\Device\\USBPDO-5"));
  EXPECT_EQ(std::u16string(text), u"\\Device\\USBPDO-5");
  length = 0;
  EXPECT_EQ(
      IoGetDeviceProperty(pdo.device, DevicePropertyPhysicalDeviceObjectName, 8, text, &length),
      STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, sizeof(u"\\Device\\USBPDO-5"));
  EXPECT_EQ(IoGetDeviceProperty(pdo.device, static_cast<DEVICE_REGISTRY_PROPERTY>(0x7FFF),
                                sizeof(text), text, &length),
            STATUS_INVALID_PARAMETER_2);
}

// The properties a function driver asks for, as the installed device node answers them.
struct PropertyCase {
  const char* name;
  DEVICE_REGISTRY_PROPERTY property;
  NTSTATUS status;
  std::u16string text;  // with the status STATUS_SUCCESS: the value without its NUL
};

class PropertyTest : public RegistryTest, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(PropertyTest, AnswersTheDocumentedPropertiesWithTheirNul) {
  const PropertyCase& c = GetParam();
  WCHAR text[128] = {};
  ULONG length = 0;
  EXPECT_EQ(IoGetDeviceProperty(pdo.device, c.property, sizeof(text), text, &length), c.status);
  if (c.status != STATUS_SUCCESS) return;
  EXPECT_EQ(length, (c.text.size() + 1) * sizeof(WCHAR));
  EXPECT_EQ(text[c.text.size()], 0);
  EXPECT_EQ(std::u16string(text), c.text);
  EXPECT_EQ(IoGetDeviceProperty(pdo.device, c.property, 2, text, &length), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, (c.text.size() + 1) * sizeof(WCHAR));
}

INSTANTIATE_TEST_SUITE_P(
    Io, PropertyTest,
    ::testing::Values(PropertyCase{"DeviceDescription", DevicePropertyDeviceDescription,
                                   STATUS_SUCCESS, u"korva USB modem serial port"},
                      PropertyCase{"ClassGuid", DevicePropertyClassGuid, STATUS_SUCCESS,
                                   u"{4D36E978-E325-11CE-BFC1-08002BE10318}"},
                      PropertyCase{"ClassName", DevicePropertyClassName, STATUS_SUCCESS, u"Ports"},
                      PropertyCase{"DriverKeyName", DevicePropertyDriverKeyName, STATUS_SUCCESS,
                                   u"{4D36E978-E325-11CE-BFC1-08002BE10318}\\0000"},
                      PropertyCase{"FriendlyNameNeverSet", DevicePropertyFriendlyName,
                                   STATUS_OBJECT_NAME_NOT_FOUND, u""},
                      PropertyCase{"NotKept", DevicePropertyBusNumber, STATUS_INVALID_PARAMETER_2,
                                   u""}),
    [](const auto& info) { return std::string(info.param.name); });

// A ULONG; a bus driver that supplied no address leaves 0xFFFFFFFF, which says so.
TEST_F(RegistryTest, AddressIsAnsweredAsAUlongAndNoneIsAllOnes) {
  ULONG address = 0;
  ULONG length = 0;
  ASSERT_EQ(
      IoGetDeviceProperty(pdo.device, DevicePropertyAddress, sizeof(address), &address, &length),
      STATUS_SUCCESS);
  EXPECT_EQ(length, sizeof(ULONG));
  EXPECT_EQ(address, 0xFFFFFFFFu);
  EXPECT_EQ(IoGetDeviceProperty(pdo.device, DevicePropertyAddress, 2, &address, &length),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, sizeof(ULONG));

  TestDevice& other = Create(u"\\Device\\USBPDO-6");
  DeviceNodeInfo info{u"USB\\VID_1234&PID_5678\\5&1a2b3c&0&3", u"USB\\VID_1234&PID_5678"};
  info.address = 3;
  kernel.pnp().ReportDevice(other.device, info);
  ASSERT_EQ(
      IoGetDeviceProperty(other.device, DevicePropertyAddress, sizeof(address), &address, &length),
      STATUS_SUCCESS);
  EXPECT_EQ(address, 3u);
}

TEST_F(RegistryTest, AFriendlyNameOnceSetIsAnswered) {
  DeviceNodeText installed = kernel.pnp().NodeText(pdo.device);
  installed.friendlyName = u"korva USB modem serial port (COM5)";
  kernel.pnp().SetNodeText(pdo.device, installed);
  WCHAR text[64] = {};
  ULONG length = 0;
  ASSERT_EQ(
      IoGetDeviceProperty(pdo.device, DevicePropertyFriendlyName, sizeof(text), text, &length),
      STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(text), installed.friendlyName);
}

TEST_F(RegistryTest, DriverKeyIsTheSoftwareKeyOfTheDeviceClass) {
  const std::u16string path = kernel.pnp().SoftwareKeyPath(pdo.device);
  EXPECT_EQ(path,
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E978-"
            u"E325-11CE-BFC1-08002BE10318}\\0000");
  HANDLE key = nullptr;
  ASSERT_EQ(IoOpenDeviceRegistryKey(pdo.device, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
            STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Setting");
  ULONG one = 1;
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &one, sizeof(one)), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  EXPECT_TRUE(kernel.registry().GetValue(path, u"Setting").has_value());
  EXPECT_FALSE(kernel.registry().GetValue(kernel.pnp().HardwareKeyPath(pdo.device), u"Setting"));
  EXPECT_EQ(IoOpenDeviceRegistryKey(pdo.device, PLUGPLAY_REGKEY_CURRENT_HWPROFILE, KEY_READ, &key),
            STATUS_INVALID_PARAMETER);

  // A second device of the class gets the next instance number.
  TestDevice& second = Create(u"\\Device\\USBPDO-6");
  kernel.pnp().ReportDevice(second.device, DeviceNodeInfo{u"USB\\VID_1234&PID_5678\\5&1a2b3c&0&2",
                                                          u"USB\\VID_1234&PID_5678"});
  EXPECT_EQ(kernel.pnp().DriverKeyName(second.device),
            u"{4D36E978-E325-11CE-BFC1-08002BE10318}\\0001");
}

TEST_F(RegistryTest, DeleteValueRemovesWhatWasWrittenOnce) {
  const ULONG one = 1;
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\USBPDO-5",
                                  REG_DWORD, const_cast<ULONG*>(&one), sizeof(one)),
            STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\device\\usbpdo-5"),
            STATUS_SUCCESS);
  EXPECT_FALSE(
      kernel.registry()
          .GetValue(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", u"\\Device\\USBPDO-5")
          .has_value());
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\USBPDO-5"),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(RtlDeleteRegistryValue(99, u"SERIALCOMM", u"x"), STATUS_INVALID_PARAMETER);
}

// Registry writes fail by call site like the other failable kinds: a sweep lists the sites,
// then fails exactly one of them.
TEST_F(RegistryTest, InjectedWriteFailuresHitTheChosenSiteOnly) {
  const ULONG one = 1;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Count");
  HANDLE key = OpenHardwareKey();
  const std::u16string map = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
  std::vector<const void*> sites;
  for (int pass = 0; pass < 3; ++pass) {
    if (pass == 1) {
      sites = kernel.faults().Sites(FaultKind::RegistryWrite);
      ASSERT_EQ(sites.size(), 3u);
      kernel.faults().Arm(
          {.target = {.kind = FaultKind::RegistryWrite, .site = sites[0]}, .nth = 1});
    } else if (pass == 2) {
      kernel.faults().Arm(
          {.target = {.kind = FaultKind::RegistryWrite, .site = sites[2]}, .nth = 1});
    }
    kernel.registry().DeleteValue(map, u"Port");
    const NTSTATUS written =
        RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"Port", REG_DWORD,
                              const_cast<ULONG*>(&one), sizeof(one));
    const NTSTATUS set =
        ZwSetValueKey(key, &name, 0, REG_DWORD, const_cast<ULONG*>(&one), sizeof(one));
    const NTSTATUS deleted = RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"Port");
    EXPECT_EQ(written, pass == 1 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS) << pass;
    EXPECT_EQ(set, STATUS_SUCCESS) << pass;
    EXPECT_EQ(deleted, pass == 2   ? STATUS_INSUFFICIENT_RESOURCES
                       : pass == 1 ? STATUS_OBJECT_NAME_NOT_FOUND
                                   : STATUS_SUCCESS)
        << pass;
    EXPECT_EQ(kernel.registry().GetValue(map, u"Port").has_value(), pass == 2)
        << "a failed write stores nothing, a failed delete removes nothing";
  }
  EXPECT_EQ(kernel.faults().Failures(), 1u) << "since the last Arm";
  kernel.faults().Disarm();
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryTest, SymbolicLinksAreOneDirectoryUnderBothNames) {
  UNICODE_STRING link;
  UNICODE_STRING target;
  RtlInitUnicodeString(&link, u"\\DosDevices\\COM5");
  RtlInitUnicodeString(&target, u"\\Device\\USBPDO-5");
  EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
  EXPECT_EQ(kernel.objects().LinkTarget(u"\\??\\COM5"), u"\\Device\\USBPDO-5");
  UNICODE_STRING same;
  RtlInitUnicodeString(&same, u"\\??\\com5");
  EXPECT_EQ(IoCreateSymbolicLink(&same, &target), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(kernel.objects().Links(), (std::vector<std::u16string>{u"\\DosDevices\\COM5"}));
  EXPECT_EQ(IoDeleteSymbolicLink(&same), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(kernel.objects().Links().empty());
}

TEST_F(RegistryTest, DeviceInterfaceIsRegisteredOnceAndEnabledAndDisabled) {
  UNICODE_STRING name{};
  ASSERT_EQ(IoRegisterDeviceInterface(pdo.device, &GUID_DEVINTERFACE_MODEM, nullptr, &name),
            STATUS_SUCCESS);
  const std::u16string text(name.Buffer, name.Length / sizeof(WCHAR));
  EXPECT_EQ(text,
            u"\\??\\USB#VID_1234&PID_5678#5&1a2b3c&0&1#{2c7089aa-2e0e-11d1-b114-00c04fc2aae4}");
  EXPECT_EQ(name.Buffer[name.Length / sizeof(WCHAR)], 0);

  auto enabled = [this] {
    std::vector<DeviceInterfaceRecord> all = kernel.objects().Interfaces();
    EXPECT_EQ(all.size(), 1u);
    EXPECT_TRUE(!all.empty() && IsEqualGUID(all[0].interfaceClass, GUID_DEVINTERFACE_MODEM));
    EXPECT_TRUE(!all.empty() && all[0].physicalDevice == pdo.device);
    return !all.empty() && all[0].enabled;
  };
  EXPECT_FALSE(enabled());
  EXPECT_EQ(IoSetDeviceInterfaceState(&name, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(IoSetDeviceInterfaceState(&name, TRUE), STATUS_SUCCESS);
  EXPECT_TRUE(enabled());
  EXPECT_EQ(IoSetDeviceInterfaceState(&name, TRUE), STATUS_OBJECT_NAME_EXISTS);  // informational
  EXPECT_TRUE(enabled());

  UNICODE_STRING again{};
  ASSERT_EQ(IoRegisterDeviceInterface(pdo.device, &GUID_DEVINTERFACE_MODEM, nullptr, &again),
            STATUS_SUCCESS);
  EXPECT_TRUE(enabled());
  RtlFreeUnicodeString(&again);

  EXPECT_EQ(IoSetDeviceInterfaceState(&name, FALSE), STATUS_SUCCESS);
  EXPECT_FALSE(enabled());
  EXPECT_EQ(IoSetDeviceInterfaceState(&name, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
  RtlFreeUnicodeString(&name);
  EXPECT_EQ(name.Buffer, nullptr);
  UNICODE_STRING unknown;
  RtlInitUnicodeString(&unknown, u"\\??\\nothing");
  EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace korva::iotest
