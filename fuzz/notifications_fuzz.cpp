// The interrupt pipe's bytes, through the notification pump and its decode, with a wait on the
// port's events pending: records of any length and content (SERIAL_STATE or not, short, long,
// empty), under each of the bus's completion modes. Afterwards a well-formed state still
// decodes into the modem status, the wait has completed at most once with a truthful length, the
// port's status requests answer within their buffers, the port still reads and writes, and the
// close leaves nothing behind.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "harness.h"
#include "kernel/serialapi.h"

namespace korva::fuzz {
namespace {

// One input: [bus mode][wait mask, 4 bytes][final state, 2 bytes][records: length byte, then
// that many bytes]...
void Run(FuzzedDataProvider& input) {
  testbed::BedOptions options = QuietOptions();
  options.stage = testbed::Stage::Opened;
  const auto& mode = testbed::kBusModes[input.ConsumeIntegralInRange<size_t>(
      0, std::size(testbed::kBusModes) - 1)];
  options.bus.completion = mode.completion;
  options.bus.cancel = mode.cancel;
  const ULONG mask = input.ConsumeIntegral<uint32_t>() & 0x1FFF;
  const uint16_t finalState = input.ConsumeIntegral<uint16_t>();
  std::vector<std::vector<uint8_t>> records;
  while (input.remaining_bytes() > 0 && records.size() < 64) {
    const size_t length = input.ConsumeIntegralInRange<size_t>(0, 48);
    records.push_back(input.ConsumeBytes<uint8_t>(length));
  }

  testbed::TestBed bed(options);
  app::Port& port = bed.app();
  Require(port.IsOpen(), "the port opens");
  Require(port.ControlIn(IOCTL_SERIAL_SET_WAIT_MASK, mask).ok(), "SET_WAIT_MASK");
  app::Pending wait = port.ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));

  for (auto& record : records) bed.scripted().PushNotification(std::move(record));
  // Whatever came before, the next well-formed state is framed and decoded on its own: a
  // zero-length packet ends any transfer a record left open, then the state follows.
  bed.scripted().PushNotification({});
  bed.scripted().PushSerialState(finalState);
  Require(bed.modem().WaitDrained(testbed::kBound), "the driver takes every notification");
  const ULONG expected = SERIAL_CTS_STATE |
                         ((finalState & modem::kStateTxCarrier) ? SERIAL_DSR_STATE : 0) |
                         ((finalState & modem::kStateRxCarrier) ? SERIAL_DCD_STATE : 0) |
                         ((finalState & modem::kStateRingSignal) ? SERIAL_RI_STATE : 0);
  const ULONG lineBits = SERIAL_CTS_STATE | SERIAL_DSR_STATE | SERIAL_DCD_STATE | SERIAL_RI_STATE;
  // The device has handed the record over; its decode follows in the transfer's completion.
  Require(testbed::Eventually([&] {
            ULONG lines = 0;
            return port.ControlOut(IOCTL_SERIAL_GET_MODEMSTATUS, &lines) == STATUS_SUCCESS &&
                   (lines & lineBits) == expected;
          }),
          "the modem status is the last state the device reported");

  for (ULONG code :
       {IOCTL_SERIAL_GET_MODEMSTATUS, IOCTL_SERIAL_GET_COMMSTATUS, IOCTL_SERIAL_GET_WAIT_MASK}) {
    const app::Result status = port.Control(code, {}, 64);
    Require(status.ok(), "a status request after the notifications");
    Require(status.information <= 64, "Information within the output buffer");
  }

  // The data path is untouched by whatever the interrupt pipe said.
  Require(port.Write("w").ok(), "a write after the notifications");
  Require(bed.scripted().WaitSent(1, testbed::kBound), "the written byte reaches the device");
  bed.scripted().PushReceived("r");
  const app::Result read = port.Read(1);
  Require(read.ok() && read.text() == "r", "a read after the notifications");

  // The close ends the wait if nothing did before.
  Require(port.Close() == STATUS_SUCCESS, "the close");
  Require(wait.Wait(testbed::kBound), "the wait completes by the close");
  if (wait.Status() == STATUS_SUCCESS) {
    Require(wait.Information() == sizeof(ULONG), "a satisfied wait reports its event mask");
    ULONG events = 0;
    const std::vector<uint8_t> data = wait.Data();
    std::memcpy(&events, data.data(), std::min(data.size(), sizeof(events)));
    Require((events & ~mask) == 0 || mask == 0, "a wait reports only events of its mask");
  } else {
    Require(wait.Information() == 0, "a failed wait reports no bytes");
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
