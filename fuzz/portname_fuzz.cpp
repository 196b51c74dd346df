// The hardware key's "PortName" value: any type, length, termination and content, through
// AddDevice's naming and START. A value that is a terminated, non-empty REG_SZ of at most 80
// units names the port: its link "\DosDevices\<name>" leads to the port, the device map lists
// that name, an application opens it by it; any other value names nothing, and the port still
// starts. The removal takes the link away again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "kernel/names.h"
#include "kernel/pnp.h"
#include "kernel/registry.h"

namespace korva::fuzz {
namespace {

constexpr ULONG kTypes[] = {REG_SZ,       REG_SZ,     REG_SZ,    REG_EXPAND_SZ,
                            REG_MULTI_SZ, REG_BINARY, REG_DWORD, REG_NONE};
// The room the driver gives the name, its NUL included.
constexpr size_t kNameBytes = 160;

// The name the value gives, when it gives one.
std::optional<std::u16string> NameOf(ULONG type, const std::vector<uint8_t>& data) {
  if (type != REG_SZ || data.empty() || data.size() % 2 != 0 || data.size() > kNameBytes) {
    return std::nullopt;
  }
  std::u16string units(data.size() / 2, u'\0');
  std::memcpy(units.data(), data.data(), data.size());
  const size_t end = units.find(u'\0');
  if (end == std::u16string::npos || end == 0) return std::nullopt;
  return units.substr(0, end);
}

// One input: [type selector][absent when odd][data...]
void Run(FuzzedDataProvider& input) {
  testbed::BedOptions options = QuietOptions();
  options.stage = testbed::Stage::Plugged;
  options.port.portName.clear();  // the value is the input's
  const uint8_t selector = input.ConsumeIntegral<uint8_t>();
  const ULONG type = selector < 2 * std::size(kTypes) ? kTypes[selector % std::size(kTypes)]
                                                      : input.ConsumeIntegral<uint32_t>();
  const bool present = (input.ConsumeIntegral<uint8_t>() & 1) == 0;
  const std::vector<uint8_t> data = input.ConsumeRemainingBytes<uint8_t>();

  testbed::TestBed bed(options);
  auto& kernel = bed.kernel();
  if (present)
    kernel.registry().SetValue(kernel.pnp().HardwareKeyPath(bed.pdo()), u"PortName", type, data);
  Require(NT_SUCCESS(bed.Start()), "the port starts whatever its name");

  const std::optional<std::u16string> name = present ? NameOf(type, data) : std::nullopt;
  const std::u16string deviceName = kernel.objects().NameOf(bed.pdo());
  std::vector<std::u16string> dosLinks;
  for (const std::u16string& link : kernel.objects().Links()) {
    if (link.starts_with(u"\\DosDevices\\") || link.starts_with(u"\\??\\"))
      dosLinks.push_back(link);
  }
  const auto listed = kernel.registry().GetValue(
      u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", deviceName);
  if (!name) {
    Require(dosLinks.empty(), "a value that names nothing makes no link");
    Require(!listed.has_value(), "a value that names nothing is not listed");
  } else if (!dosLinks.empty()) {
    // Made, then exactly as named; the object manager may refuse some names (a separator).
    Require(dosLinks.size() == 1, "one link");
    const auto target = kernel.objects().LinkTarget(u"\\DosDevices\\" + *name);
    Require(target.has_value() && *target == deviceName, "the link leads to the port");
    Require(listed.has_value() && listed->type == REG_SZ, "the device map lists the port");
    std::u16string value(listed->data.size() / 2, u'\0');
    if (!value.empty()) std::memcpy(value.data(), listed->data.data(), value.size() * 2);
    Require(value == *name + u'\0', "the device map lists the name with its NUL");
  }
  const bool plain =
      name && std::all_of(name->begin(), name->end(), [](char16_t c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
      });
  if (plain) {
    Require(!dosLinks.empty(), "a plain name is linked");
    app::Port port = app::Port::Open(std::u16string_view(*name));
    Require(port.IsOpen(), "the port opens by its name");
    Require(port.Close() == STATUS_SUCCESS, "the close");
  }

  kernel.pnp().QueryRemoveAndRemove(bed.pdo());
  Require(kernel.pnp().Removed(bed.pdo()), "the port is removed");
  for (const std::u16string& link : dosLinks) {
    Require(!kernel.objects().LinkTarget(link).has_value(), "the removal deletes the link");
  }
}

}  // namespace
}  // namespace korva::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  korva::fuzz::Run(input);
  korva::fuzz::RequireClean();
  return 0;
}
