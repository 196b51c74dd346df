// A device whose device and configuration descriptors are the fuzzer's bytes, through plug,
// AddDevice and START under each of the bus's completion modes: the driver must refuse the
// start or come up with a port that opens, answers and closes, never read past what the device
// sent, and leave nothing behind at removal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "harness.h"
#include "kernel/serialapi.h"

namespace korva::fuzz {
namespace {

// A scripted modem that reports the given bytes as its device descriptor and as every
// configuration descriptor, cut to the length the host asks for, as a device does.
class DescriptorDevice : public modem::ScriptedModem {
 public:
  DescriptorDevice(const modem::CdcAcmOptions& options, std::vector<uint8_t> device)
      : ScriptedModem(options), device_(std::move(device)) {}

  usb::Answer Control(const usb::SetupPacket& setup, std::span<uint8_t> data) override {
    const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
    if (setup.bRequest != usb::kRequestGetDescriptor || !setup.DeviceToHost() ||
        (setup.bmRequestType & 0x60) != usb::kRequestTypeStandard ||
        type != USB_DEVICE_DESCRIPTOR_TYPE) {
      return ScriptedModem::Control(setup, data);
    }
    const size_t n = std::min(device_.size(), data.size());
    if (n != 0) std::memcpy(data.data(), device_.data(), n);
    return usb::Answer::Ack(n);
  }

 private:
  const std::vector<uint8_t> device_;
};

// One input: [bus mode][device descriptor length][device descriptor][configuration...]
void Run(FuzzedDataProvider& input) {
  testbed::BedOptions options = QuietOptions();
  options.stage = testbed::Stage::Started;
  const auto& mode = testbed::kBusModes[input.ConsumeIntegralInRange<size_t>(
      0, std::size(testbed::kBusModes) - 1)];
  options.bus.completion = mode.completion;
  options.bus.cancel = mode.cancel;
  std::vector<uint8_t> device =
      input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 32));
  options.modem.configuration = input.ConsumeRemainingBytes<uint8_t>();
  // An empty configuration would mean the model's standard one: report zero bytes instead.
  options.modem.configurationReportsZeroBytes = options.modem.configuration.empty();
  options.makeModem = [device](const modem::CdcAcmOptions& modemOptions) {
    return std::make_shared<DescriptorDevice>(modemOptions, device);
  };

  testbed::TestBed bed(options);
  if (std::getenv("KORVA_FUZZ_DEBUG") != nullptr) {
    std::fprintf(stderr, "start: 0x%08X\n", static_cast<unsigned>(bed.startStatus()));
  }
  if (!NT_SUCCESS(bed.startStatus())) return;  // refused: the bed checks the removal
  // Started: the port must serve an application, whatever pipes it found.
  Require(bed.Open() == STATUS_SUCCESS, "a started port opens");
  const app::Result status = bed.app().Control(IOCTL_SERIAL_GET_MODEMSTATUS, {}, sizeof(ULONG));
  Require(status.information <= sizeof(ULONG), "Information within the output buffer");
  Require(bed.Close() == STATUS_SUCCESS, "the close");
}

}  // namespace
}  // namespace korva::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  korva::fuzz::Run(input);
  korva::fuzz::RequireClean();
  return 0;
}
