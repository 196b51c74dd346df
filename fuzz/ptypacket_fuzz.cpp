// The pseudo-terminal packet parser of korva pty: reads of any length and content. A read
// is one packet: nothing for an empty read, data (every byte after the leading zero, as it is)
// or a status byte, with anything after a status counted as malformed and never taken as data.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ptypacket.h"

namespace korva::fuzz {
namespace {

namespace ptypacket = tool::ptypacket;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "*** FUZZ CHECK FAILED: %s\n", what);
  std::abort();
}

void Run(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  ptypacket::Parser parser;
  size_t malformed = 0;
  while (input.remaining_bytes() > 0) {
    const std::vector<uint8_t> read =
        input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 300));
    const ptypacket::Packet packet = parser.Feed(read.data(), read.size());
    Require(packet.empty == read.empty(), "an empty read, and only that, is no packet");
    if (read.empty()) continue;
    if (read[0] == ptypacket::kData) {
      Require(packet.isData && packet.status == 0, "a data packet");
      Require(packet.data == std::string(read.begin() + 1, read.end()),
              "a data packet's bytes as they came");
    } else {
      Require(!packet.isData && packet.data.empty(), "a status packet carries no data");
      Require(packet.status == read[0], "the status byte as it came");
      if (read.size() > 1) ++malformed;
    }
    Require(parser.malformed() == malformed, "bytes after a status are counted");
  }
}

}  // namespace
}  // namespace korva::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korva::fuzz::Run(data, size);
  return 0;
}
