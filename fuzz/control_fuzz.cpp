// Control requests on an open port: code (every serial control code, or any 32 bits), input
// and output lengths and contents, a few in a row, through the I/O manager to
// Port_DeviceControl under each of the bus's completion modes. Each request completes (only a
// wait on the event mask may stay pending) with an Information within the output buffer and
// none for a failure; afterwards the port, put back into a plain configuration, still serves
// a write and a read, and the close completes whatever was left pending.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "harness.h"
#include "kernel/serialapi.h"

namespace korva::fuzz {
namespace {

// Every serial control code, 1 to 39 (the input mostly picks from these).
constexpr ULONG kSerialCodes = 39;

// Largest input or output buffer an input asks for: room past every record's size.
constexpr size_t kMaxBuffer = 600;
constexpr size_t kMaxRequests = 8;

// One request: [code selector][raw code, 4 bytes, when the selector says so][input length,
// 2 bytes][output length, 2 bytes][input bytes].
struct Request {
  ULONG code;
  std::vector<uint8_t> input;
  ULONG outputLength;
};

Request NextRequest(FuzzedDataProvider& input) {
  Request request;
  const uint8_t selector = input.ConsumeIntegral<uint8_t>();
  request.code = selector < 2 * kSerialCodes ? SERIAL_CTL(1 + selector % kSerialCodes)
                                             : input.ConsumeIntegral<uint32_t>();
  const size_t inputLength = input.ConsumeIntegralInRange<size_t>(0, kMaxBuffer);
  request.outputLength = input.ConsumeIntegralInRange<ULONG>(0, kMaxBuffer);
  request.input = input.ConsumeBytes<uint8_t>(inputLength);
  request.input.resize(inputLength);  // the length as given, the rest zero
  return request;
}

// Settings that let a one-byte write and read through: no flow control holding either
// direction, no time-outs, nothing inserted into the received stream, queues empty.
void PlainConfiguration(app::Port& port) {
  const SERIAL_HANDFLOW handflow = {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
  const SERIAL_TIMEOUTS timeouts = {};
  const UCHAR noInsertion = 0;
  const ULONG purge =
      SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;
  Require(port.ControlIn(IOCTL_SERIAL_SET_HANDFLOW, handflow).ok(), "SET_HANDFLOW");
  Require(port.ControlIn(IOCTL_SERIAL_SET_TIMEOUTS, timeouts).ok(), "SET_TIMEOUTS");
  Require(port.ControlIn(IOCTL_SERIAL_LSRMST_INSERT, noInsertion).ok(), "LSRMST_INSERT");
  Require(port.Control(IOCTL_SERIAL_SET_XON).ok(), "SET_XON");
  Require(port.Control(IOCTL_SERIAL_SET_BREAK_OFF).ok(), "SET_BREAK_OFF");
  Require(port.ControlIn(IOCTL_SERIAL_PURGE, purge).ok(), "PURGE");
}

void Run(FuzzedDataProvider& input) {
  testbed::BedOptions options = QuietOptions();
  options.stage = testbed::Stage::Opened;
  const auto& mode = testbed::kBusModes[input.ConsumeIntegralInRange<size_t>(
      0, std::size(testbed::kBusModes) - 1)];
  options.bus.completion = mode.completion;
  options.bus.cancel = mode.cancel;
  std::vector<Request> requests;
  while (input.remaining_bytes() > 0 && requests.size() < kMaxRequests) {
    requests.push_back(NextRequest(input));
  }

  testbed::TestBed bed(options);
  app::Port& port = bed.app();
  Require(port.IsOpen(), "the port opens");
  std::vector<std::pair<app::Pending, ULONG>> waits;  // with their output lengths
  for (const Request& request : requests) {
    app::Pending pending = port.ControlAsync(request.code, request.input, request.outputLength);
    if (request.code == IOCTL_SERIAL_WAIT_ON_MASK && !pending.Done()) {
      waits.emplace_back(pending, request.outputLength);
      continue;
    }
    Require(pending.Wait(testbed::kBound), "a control request completes");
    Require(pending.Information() <= request.outputLength, "Information within the output buffer");
    // An error severity (the top two bits set) moves no data; warnings such as
    // STATUS_BUFFER_OVERFLOW may report what fitted.
    const bool failed = (static_cast<ULONG>(pending.Status()) >> 30) == 3;
    Require(!failed || pending.Information() == 0, "a failed request reports no bytes");
  }

  PlainConfiguration(port);
  Require(port.Write("w").ok(), "a write after the requests");
  Require(bed.scripted().WaitSent(1, testbed::kBound), "the written byte reaches the device");
  bed.scripted().PushReceived("r");
  const app::Result read = port.Read(1);
  Require(read.ok() && read.text() == "r", "a read after the requests");

  Require(port.Close() == STATUS_SUCCESS, "the close");
  for (const auto& [wait, outputLength] : waits) {
    Require(wait.Wait(testbed::kBound), "a pending wait completes by the close");
    Require(wait.Information() <= outputLength, "Information within the output buffer");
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
