// The port's names: the \DosDevices link that applications open, the SERIALCOMM device-map
// value, the modem device interface; what a "PortName" value must be to make them, the
// failures that make none (and leave nothing behind), and their removal.
#include <optional>
#include <string>
#include <vector>

#include "kernel/faults.h"
#include "kernel/handles.h"
#include "kernel/names.h"
#include "kernel/pnp.h"
#include "kernel/pool.h"
#include "kernel/registry.h"
#include "testbed/testbed.h"

namespace korva::testbed {
namespace {

constexpr std::u16string_view kDeviceMap = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes(text.size() * sizeof(char16_t));
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

// A REG_SZ's data: the text and its NUL.
std::vector<uint8_t> StringData(std::u16string_view text) {
  return Utf16Bytes(std::u16string(text) + u'\0');
}

// Every name of one port as applications and the system see them.
struct Names {
  std::vector<std::u16string> links;                    // links to the PDO's name
  std::optional<kernel::RegistryValue> mapValue;        // SERIALCOMM value named after the PDO
  std::vector<kernel::DeviceInterfaceRecord> enabled;   // enabled interfaces of the PDO
  std::vector<kernel::DeviceInterfaceRecord> disabled;  // registered, not enabled
};

Names NamesOf(kernel::Kernel& kernel, PDEVICE_OBJECT pdo) {
  Names names;
  const std::u16string pdoName = kernel.objects().NameOf(pdo);
  for (const std::u16string& link : kernel.objects().Links()) {
    if (kernel.objects().LinkTarget(link) == pdoName) names.links.push_back(link);
  }
  names.mapValue = kernel.registry().GetValue(kDeviceMap, pdoName);
  for (const kernel::DeviceInterfaceRecord& record : kernel.objects().Interfaces()) {
    if (record.physicalDevice != pdo) continue;
    (record.enabled ? names.enabled : names.disabled).push_back(record);
  }
  return names;
}

std::u16string Text(const UNICODE_STRING& string) {
  if (string.Buffer == nullptr) return {};
  return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

// The port is started and serves an application: an open (by name when it has one) reaches
// it, and it closes.
void ExpectPortWorks(TestBed& bed, std::u16string_view name) {
  ASSERT_EQ(bed.startStatus(), STATUS_SUCCESS);
  app::Port port = name.empty() ? app::Port::OpenDevice(bed.port()) : app::Port::Open(name);
  ASSERT_EQ(port.OpenStatus(), STATUS_SUCCESS) << kernel::ToUtf8(name);
  EXPECT_EQ(bed.extension()->OpenCount, 1) << "the open reached the port";
  EXPECT_EQ(port.Close(), STATUS_SUCCESS);
  EXPECT_EQ(bed.extension()->OpenCount, 0);
}

// ---- Names made ------------------------------------------------------------------------------

TEST(Naming, Com5IsLinkedListedAndRegistered) {
  TestBed bed;
  kernel::Kernel& kernel = bed.kernel();
  const std::u16string pdoName = kernel.objects().NameOf(bed.pdo());
  ASSERT_FALSE(pdoName.empty());
  const Names names = NamesOf(kernel, bed.pdo());

  // The link points at the physical device object's name: the port's own is generated.
  EXPECT_EQ(kernel.objects().LinkTarget(u"\\DosDevices\\COM5"), pdoName);
  EXPECT_EQ(Text(bed.extension()->DosName), u"\\DosDevices\\COM5");
  ASSERT_EQ(names.links.size(), 1u);

  ASSERT_TRUE(names.mapValue.has_value());
  EXPECT_EQ(names.mapValue->type, (ULONG)REG_SZ);
  EXPECT_EQ(names.mapValue->data, StringData(u"COM5")) << "COM5 with its NUL";

  ASSERT_EQ(names.enabled.size(), 1u);
  EXPECT_TRUE(IsEqualGUID(names.enabled[0].interfaceClass, GUID_DEVINTERFACE_MODEM));
  EXPECT_EQ(Text(bed.extension()->InterfaceName), names.enabled[0].symbolicLinkName);
  EXPECT_TRUE(names.disabled.empty());
}

// Every spelling an application may use reaches the port through the link (or the interface).
TEST(Naming, OpeningByNameReachesThePort) {
  TestBed bed;
  const Names names = NamesOf(bed.kernel(), bed.pdo());
  ASSERT_EQ(names.enabled.size(), 1u);
  for (std::u16string_view name :
       {std::u16string_view(u"COM5"), std::u16string_view(u"\\\\.\\COM5"),
        std::u16string_view(u"\\DosDevices\\COM5"),
        std::u16string_view(names.enabled[0].symbolicLinkName)}) {
    SCOPED_TRACE(kernel::ToUtf8(name));
    ExpectPortWorks(bed, name);
  }
  // The test bed itself opens by name now.
  ASSERT_EQ(bed.Open(), STATUS_SUCCESS);
  EXPECT_EQ(bed.extension()->OpenCount, 1);
  EXPECT_EQ(bed.Close(), STATUS_SUCCESS);
}

// ---- What a "PortName" value must be ---------------------------------------------------------

struct PortNameCase {
  const char* name;
  ULONG type;
  std::vector<uint8_t> data;
  std::u16string accepted;  // the port name made; empty: no names
};
void PrintTo(const PortNameCase& c, std::ostream* os) {
  *os << c.name;
}

std::u16string Repeat(char16_t c, size_t count) {
  return std::u16string(count, c);
}

std::vector<PortNameCase> PortNameCases() {
  const std::u16string name79 = u"COM" + Repeat(u'9', 76);
  std::vector<PortNameCase> cases = {
      {"Com5", REG_SZ, StringData(u"COM5"), u"COM5"},
      {"SeventyNineCharacters", REG_SZ, StringData(name79), name79},
      // 162 bytes: more than the 160-byte port name, less than what the query buffer holds.
      {"EightyCharacters", REG_SZ, StringData(u"COM" + Repeat(u'8', 77)), u""},
      // 166 bytes: the most the query buffer holds.
      {"EightyTwoCharacters", REG_SZ, StringData(u"COM" + Repeat(u'8', 79)), u""},
      // 168 bytes: the query itself overflows.
      {"EightyThreeCharacters", REG_SZ, StringData(u"COM" + Repeat(u'8', 80)), u""},
      {"FarTooLong", REG_SZ, StringData(u"COM" + Repeat(u'1', 400)), u""},
      {"NotTerminated", REG_SZ, Utf16Bytes(u"COM7"), u""},
      // Fills the 160 bytes exactly with no NUL: a measure of it would read beyond the buffer.
      {"NotTerminatedFillingTheBuffer", REG_SZ, Utf16Bytes(u"COM" + Repeat(u'7', 77)), u""},
      {"EmptyString", REG_SZ, StringData(u""), u""},
      {"NoData", REG_SZ, {}, u""},
      {"OddLength", REG_SZ,
       [] {
         std::vector<uint8_t> data = StringData(u"COM5");
         data.push_back(0);
         return data;
       }(),
       u""},
      {"Dword", REG_DWORD, {5, 0, 0, 0}, u""},
      {"ExpandString", REG_EXPAND_SZ, StringData(u"COM5"), u""},
      {"Binary", REG_BINARY, StringData(u"COM5"), u""},
      // The string ends at its first NUL; what follows is not part of the name.
      {"TextAfterTheNul", REG_SZ, StringData(std::u16string(u"COM6\0XY", 7)), u"COM6"},
  };
  return cases;
}

class NamingPortName : public BedTest, public testing::WithParamInterface<PortNameCase> {};

TEST_P(NamingPortName, MakesNamesOnlyFromAWholeStringThatFits) {
  const PortNameCase& c = GetParam();
  BedOptions options;
  options.stage = Stage::Plugged;
  options.port.portName = u"";  // the value is written below
  TestBed& bed = Build(options);
  kernel::Kernel& kernel = bed.kernel();
  kernel.registry().SetValue(kernel.pnp().HardwareKeyPath(bed.pdo()), u"PortName", c.type, c.data);
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  EXPECT_EQ(kernel.handles().Count(kernel::HandleKind::RegistryKey), 0u) << "the key was closed";

  const Names names = NamesOf(kernel, bed.pdo());
  if (c.accepted.empty()) {
    EXPECT_EQ(bed.extension()->DosName.Buffer, nullptr);
    EXPECT_TRUE(names.links.empty());
    EXPECT_FALSE(names.mapValue.has_value());
    EXPECT_TRUE(names.enabled.empty());
    EXPECT_TRUE(names.disabled.empty());
    EXPECT_TRUE(kernel.registry().ValueNames(kDeviceMap).empty());
  } else {
    EXPECT_EQ(Text(bed.extension()->DosName), u"\\DosDevices\\" + c.accepted);
    ASSERT_EQ(names.links.size(), 1u);
    EXPECT_EQ(names.links[0], u"\\DosDevices\\" + c.accepted);
    ASSERT_TRUE(names.mapValue.has_value());
    EXPECT_EQ(names.mapValue->type, (ULONG)REG_SZ);
    EXPECT_EQ(names.mapValue->data, StringData(c.accepted));
    EXPECT_EQ(names.enabled.size(), 1u);
  }
  ExpectPortWorks(bed, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Values, NamingPortName, testing::ValuesIn(PortNameCases()),
                         [](const testing::TestParamInfo<PortNameCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Naming, NoPortNameMakesNoNamesAndThePortWorks) {
  BedOptions options;
  options.port.portName = u"";
  TestBed bed(options);
  const Names names = NamesOf(bed.kernel(), bed.pdo());
  EXPECT_EQ(bed.extension()->DosName.Buffer, nullptr);
  EXPECT_TRUE(bed.kernel().objects().Links().empty());
  EXPECT_FALSE(names.mapValue.has_value());
  EXPECT_TRUE(bed.kernel().objects().Interfaces().empty());
  ExpectPortWorks(bed, u"");
}

// ---- Failures: nothing is left, and the port works -------------------------------------------

struct FailureCase {
  const char* name;
  kernel::FaultPlan plan;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

const FailureCase kFailures[] = {
    // The three paged-pool blocks of naming, in the order they are taken.
    {"PoolForTheLinkName",
     {.target = {.kind = kernel::FaultKind::Pool, .tag = KORVA_POOL_TAG}, .nth = 1}},
    {"PoolForTheQuery",
     {.target = {.kind = kernel::FaultKind::Pool, .tag = KORVA_POOL_TAG}, .nth = 2}},
    {"PoolForTheDeviceName",
     {.target = {.kind = kernel::FaultKind::Pool, .tag = KORVA_POOL_TAG}, .nth = 3}},
    {"RegistryRead", {.target = {.kind = kernel::FaultKind::RegistryRead}, .nth = 1}},
    // The device-map value is written last: the link and the interface made before it are
    // undone, so that no stale COM link outlives the port.
    {"DeviceMapWrite", {.target = {.kind = kernel::FaultKind::RegistryWrite}, .nth = 1}},
};

class NamingFailure : public BedTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(NamingFailure, LeavesNothingAndThePortWorks) {
  BedOptions options;
  options.stage = Stage::Plugged;
  TestBed& bed = Build(options);
  kernel::Kernel& kernel = bed.kernel();
  kernel.faults().Arm(GetParam().plan);
  ASSERT_EQ(bed.Add(), STATUS_SUCCESS);
  kernel.faults().Disarm();
  EXPECT_EQ(kernel.faults().Failures(), 1u) << "the fault hit naming";

  EXPECT_EQ(bed.extension()->DosName.Buffer, nullptr);
  EXPECT_EQ(bed.extension()->InterfaceName.Buffer, nullptr);
  EXPECT_TRUE(kernel.objects().Links().empty());
  EXPECT_TRUE(kernel.registry().ValueNames(kDeviceMap).empty());
  EXPECT_TRUE(NamesOf(kernel, bed.pdo()).enabled.empty());
  EXPECT_EQ(kernel.handles().Count(kernel::HandleKind::RegistryKey), 0u);
  EXPECT_TRUE(kernel.pool().LiveBlocks(KORVA_POOL_TAG).empty()) << "naming freed its blocks";
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  ExpectPortWorks(bed, u"");

  // Nor does removal find anything to undo or leave anything behind.
  EXPECT_EQ(kernel.pnp().QueryRemoveAndRemove(bed.pdo()), STATUS_SUCCESS);
  EXPECT_TRUE(kernel.objects().Links().empty());
  EXPECT_TRUE(NamesOf(kernel, bed.pdo()).enabled.empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, NamingFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

// A device that the Plug and Play manager does not know has no hardware key to open: naming
// fails at once, with no handle to close.
TEST(Naming, AKeyThatCannotBeOpenedMakesNoNames) {
  TestBed bed;
  kernel::Kernel& kernel = bed.kernel();
  UNICODE_STRING dosName{};
  UNICODE_STRING interfaceName{};
  // The port's own device object is no physical device object.
  EXPECT_NE(Port_RegisterNames(bed.port(), TRUE, &dosName, &interfaceName), STATUS_SUCCESS);
  EXPECT_EQ(dosName.Buffer, nullptr);
  EXPECT_EQ(interfaceName.Buffer, nullptr);
  EXPECT_EQ(kernel.handles().Count(kernel::HandleKind::RegistryKey), 0u);
  EXPECT_EQ(kernel.objects().Links().size(), 1u) << "only the port's own COM5";
}

// A second modem given the name of the first gets no names of its own: the link is the first
// one's, and the second's removal must not take it away.
TEST(Naming, ANameInUseStaysWithItsOwner) {
  TestBed bed;
  kernel::Kernel& kernel = bed.kernel();
  auto second = std::make_shared<modem::ScriptedModem>(modem::CdcAcmOptions{});
  PDEVICE_OBJECT secondPdo = bed.bus().Plug(second, usb::PortOptions{});
  ASSERT_EQ(kernel.pnp().AddAndStart(secondPdo, bed.driver()), STATUS_SUCCESS);
  PPORT_EXTENSION secondPort = Port_Extension(secondPdo->AttachedDevice);

  EXPECT_EQ(secondPort->DosName.Buffer, nullptr);
  const Names names = NamesOf(kernel, secondPdo);
  EXPECT_TRUE(names.links.empty());
  EXPECT_FALSE(names.mapValue.has_value());
  EXPECT_TRUE(names.enabled.empty());

  EXPECT_EQ(kernel.pnp().QueryRemoveAndRemove(secondPdo), STATUS_SUCCESS);
  EXPECT_EQ(kernel.objects().LinkTarget(u"\\DosDevices\\COM5"), kernel.objects().NameOf(bed.pdo()));
  ExpectPortWorks(bed, u"COM5");
}

// Nothing in the driver asks for it, but the routine's other mode exists: it builds the link
// name and deletes the link of that name.
TEST(Naming, WithoutMakingNamesItDeletesTheLinkOfThatName) {
  TestBed bed;
  kernel::Kernel& kernel = bed.kernel();
  UNICODE_STRING dosName{};
  UNICODE_STRING interfaceName{};
  EXPECT_EQ(Port_RegisterNames(bed.pdo(), FALSE, &dosName, &interfaceName), STATUS_SUCCESS);
  ASSERT_NE(dosName.Buffer, nullptr);
  EXPECT_EQ(Text(dosName), u"\\DosDevices\\COM5");
  EXPECT_EQ(interfaceName.Buffer, nullptr);
  EXPECT_FALSE(kernel.objects().LinkTarget(u"\\DosDevices\\COM5").has_value());
  ExFreePoolWithTag(dosName.Buffer, 0);
}

// ---- Removal ---------------------------------------------------------------------------------

enum class Removal { Orderly, Surprise, SurpriseWhileOpen };

struct RemovalCase {
  const char* name;
  Removal removal;
};
void PrintTo(const RemovalCase& c, std::ostream* os) {
  *os << c.name;
}

class NamingRemoval : public BedTest, public testing::WithParamInterface<RemovalCase> {};

TEST_P(NamingRemoval, UndoesLinkAndInterfaceAndKeepsTheValue) {
  TestBed& bed = Build();
  kernel::Kernel& kernel = bed.kernel();
  PDEVICE_OBJECT pdo = bed.pdo();
  const std::u16string pdoName = kernel.objects().NameOf(pdo);
  const void* interfaceBuffer = bed.extension()->InterfaceName.Buffer;
  ASSERT_NE(interfaceBuffer, nullptr);

  switch (GetParam().removal) {
    case Removal::Orderly:
      EXPECT_EQ(kernel.pnp().QueryRemoveAndRemove(pdo), STATUS_SUCCESS);
      break;
    case Removal::Surprise:
      bed.Unplug();
      break;
    case Removal::SurpriseWhileOpen:
      // The names go with the surprise removal, while the application still holds the port.
      ASSERT_EQ(bed.Open(), STATUS_SUCCESS);
      bed.Unplug();
      break;
  }
  ASSERT_TRUE(kernel.pnp().WaitIdle(kBound));
  if (GetParam().removal == Removal::SurpriseWhileOpen) {
    EXPECT_FALSE(kernel.pnp().Removed(pdo)) << "REMOVE waits for the close";
  } else {
    EXPECT_TRUE(kernel.pnp().Removed(pdo));
  }

  const Names names = NamesOf(kernel, pdo);
  EXPECT_TRUE(kernel.objects().Links().empty());
  EXPECT_TRUE(names.enabled.empty());
  EXPECT_EQ(names.disabled.size(), 1u);
  EXPECT_FALSE(kernel.pool().BlockContaining(interfaceBuffer).has_value())
      << "the interface's name was released";
  ASSERT_TRUE(names.mapValue.has_value()) << "the device-map value stays";
  EXPECT_EQ(names.mapValue->data, StringData(u"COM5"));
  EXPECT_EQ(app::Port::Open(u"COM5").OpenStatus(), STATUS_OBJECT_NAME_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NamingRemoval,
    testing::Values(RemovalCase{"Orderly", Removal::Orderly},
                    RemovalCase{"Surprise", Removal::Surprise},
                    RemovalCase{"SurpriseWhileOpen", Removal::SurpriseWhileOpen}),
    [](const testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korva::testbed
