// The telnet stream parser of korva serve: any bytes, fed whole and again cut into the pieces
// the input chooses. Both ways must give the same data and the same commands in the same
// order (a sequence cut between reads is finished by the next), no subnegotiation may pass its
// bound, and what the encoders write must parse back to exactly what they were given.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "telnet.h"

namespace korva::fuzz {
namespace {

namespace telnet = tool::telnet;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "*** FUZZ CHECK FAILED: %s\n", what);
  std::abort();
}

// Pieces with adjacent data merged: how the stream reads whatever its cuts.
std::vector<telnet::Piece> Normal(const std::vector<telnet::Piece>& pieces) {
  std::vector<telnet::Piece> out;
  for (const telnet::Piece& piece : pieces) {
    Require(piece.isCommand || !piece.data.empty(), "no empty data piece");
    if (!piece.isCommand && !out.empty() && !out.back().isCommand) {
      out.back().data += piece.data;
    } else {
      out.push_back(piece);
    }
  }
  return out;
}

bool Same(const telnet::Piece& a, const telnet::Piece& b) {
  return a.isCommand == b.isCommand && a.data == b.data &&
         (!a.isCommand ||
          (a.command.kind == b.command.kind && a.command.verb == b.command.verb &&
           a.command.option == b.command.option && a.command.payload == b.command.payload));
}

void Append(std::vector<telnet::Piece>* to, std::vector<telnet::Piece> pieces) {
  for (auto& piece : pieces) to->push_back(std::move(piece));
}

void Run(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // The cuts come from the end of the input, the stream from its front.
  const std::vector<uint8_t> cuts = input.ConsumeBytes<uint8_t>(input.ConsumeIntegral<uint8_t>());
  const std::vector<uint8_t> stream = input.ConsumeRemainingBytes<uint8_t>();

  telnet::Parser whole;
  std::vector<telnet::Piece> once = whole.Feed(stream.data(), stream.size());
  telnet::Parser cut;
  std::vector<telnet::Piece> parts;
  size_t at = 0;
  for (uint8_t c : cuts) {
    const size_t n = std::min<size_t>(c % 17, stream.size() - at);
    Append(&parts, cut.Feed(stream.data() + at, n));
    at += n;
  }
  Append(&parts, cut.Feed(stream.data() + at, stream.size() - at));

  const auto a = Normal(once);
  const auto b = Normal(parts);
  Require(a.size() == b.size(), "the same pieces whole and cut");
  for (size_t i = 0; i < a.size(); ++i) Require(Same(a[i], b[i]), "the same piece whole and cut");
  Require(whole.malformed() == cut.malformed(), "the same malformed count whole and cut");
  size_t dataBytes = 0;
  for (const auto& piece : a) {
    dataBytes += piece.data.size();
    if (piece.isCommand && piece.command.kind == telnet::Command::Kind::Subnegotiation) {
      Require(piece.command.payload.size() <= telnet::Parser::kMaxSubnegotiation,
              "a subnegotiation within its bound");
    }
  }
  Require(dataBytes <= stream.size(), "no more data out than bytes in");

  // The encoders' output parses back to what they were given.
  const std::string escaped = telnet::EscapeData(stream.data(), stream.size());
  telnet::Parser back;
  const auto data_ =
      Normal(back.Feed(reinterpret_cast<const uint8_t*>(escaped.data()), escaped.size()));
  Require(stream.empty() ? data_.empty()
                         : data_.size() == 1 && !data_[0].isCommand &&
                               data_[0].data == std::string(stream.begin(), stream.end()),
          "escaped data parses back as the same data");
  Require(back.malformed() == 0, "escaped data is well formed");
  // The encoder doubles IAC in the payload only: its commands are the option's (0-12, and
  // those plus 100 for the server's answers), never IAC.
  if (!stream.empty() && stream[0] != telnet::kIac &&
      stream.size() < telnet::Parser::kMaxSubnegotiation) {
    const std::string payload(stream.begin() + 1, stream.end());
    const std::string sub = telnet::ComPortSubnegotiation(stream[0], payload);
    telnet::Parser subParser;
    const auto subs = subParser.Feed(reinterpret_cast<const uint8_t*>(sub.data()), sub.size());
    Require(subs.size() == 1 && subs[0].isCommand &&
                subs[0].command.kind == telnet::Command::Kind::Subnegotiation &&
                subs[0].command.option == telnet::kOptionComPort &&
                subs[0].command.payload == std::string(1, static_cast<char>(stream[0])) + payload,
            "a com port subnegotiation parses back to its command and payload");
  }
}

}  // namespace
}  // namespace korva::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korva::fuzz::Run(data, size);
  return 0;
}
