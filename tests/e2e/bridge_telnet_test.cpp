// The bridges' stream parsers as units: the telnet parser and encoder of korva serve, and the
// packet parser of korva pty's master. Cases by table; then random and truncated streams,
// which must parse the same however they are cut, never grow a subnegotiation past its
// bound, and never crash or hang.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ptypacket.h"
#include "telnet.h"

namespace korva::e2e {
namespace {

using namespace std::string_literals;
namespace tn = korva::tool::telnet;
namespace pp = korva::tool::ptypacket;

std::vector<tn::Piece> Parse(const std::string& bytes) {
  tn::Parser parser;
  return parser.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A readable account of what was parsed: data as D"..", negotiations as N<verb>,<option>,
// subnegotiations as S<option>"..".
std::string Describe(const std::vector<tn::Piece>& pieces) {
  std::string text;
  for (const tn::Piece& p : pieces) {
    if (!p.isCommand) {
      text += "D\"" + p.data + "\" ";
    } else if (p.command.kind == tn::Command::Kind::Negotiation) {
      text += "N" + std::to_string(p.command.verb) + "," + std::to_string(p.command.option) + " ";
    } else {
      text += "S" + std::to_string(p.command.option) + "\"" + p.command.payload + "\" ";
    }
  }
  return text;
}

TEST(BridgeTelnet, ParsesEachKindOfSequence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string parsed;
  };
  const Case cases[] = {
      {"plain data", "hello"s, "D\"hello\" "s},
      {"doubled IAC is one data byte",
       "a\xFF\xFF"
       "b"s,
       "D\"a\xFF"
       "b\" "s},
      {"negotiation between data", "x\xFF\xFB\x2Cy"s, "D\"x\" N251,44 D\"y\" "s},
      {"each verb", "\xFF\xFB\x00\xFF\xFC\x01\xFF\xFD\x03\xFF\xFE\x2C"s,
       "N251,0 N252,1 N253,3 N254,44 "s},
      {"subnegotiation", "\xFF\xFA\x2C\x01\x00\x00\x25\x80\xFF\xF0"s,
       "S44\"\x01\x00\x00\x25\x80\" "s},
      {"doubled IAC inside a subnegotiation", "\xFF\xFA\x2C\x00\xFF\xFF\xFF\xF0"s,
       "S44\"\x00\xFF\" "s},
      {"other commands are dropped",
       "a\xFF\xF1"
       "b\xFF\xF9"
       "c"s,
       "D\"abc\" "s},
      {"a byte after IAC that starts no command is dropped",
       "a\xFF\x41"
       "b"s,
       "D\"ab\" "s},
      {"an unterminated subnegotiation ends at the next command", "\xFF\xFA\x2C\x05\xFF\xFB\x03z"s,
       "N251,3 D\"z\" "s},
      {"a stray SE is nothing", "\xFF\xF0q"s, "D\"q\" "s},
      // Data is a serial line's bytes, untranslated, whether or not BINARY was agreed.
      {"CR NUL passes as it is", "AT\r\0X"s, "D\"AT\r\0X\" "s},
      {"so does CR LF", "AT\r\n"s, "D\"AT\r\n\" "s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(Parse(c.bytes)), c.parsed);
  }
}

TEST(BridgeTelnet, AnOverlongSubnegotiationIsDroppedAndTheStreamGoesOn) {
  std::string bytes = "\xFF\xFA\x2C\x00";
  bytes += std::string(10000, 'x');
  bytes +=
      "\xFF\xF0"
      "after";
  tn::Parser parser;
  const auto pieces = parser.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(Describe(pieces), "D\"after\" ");
  EXPECT_EQ(parser.malformed(), 1u);
}

TEST(BridgeTelnet, TheEncoderDoublesIacAndTheParserUndoesIt) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string escaped =
      tn::EscapeData(reinterpret_cast<const uint8_t*>(all.data()), all.size());
  EXPECT_EQ(escaped.size(), 257u);
  // The parser in binary mode gives back every byte as it was.
  tn::Parser parser;
  const std::string stream = tn::Negotiation(tn::kWill, tn::kOptionBinary) + escaped;
  const auto pieces = parser.Feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].data, all);

  const std::string answer = tn::ComPortSubnegotiation(101, "\x00\x00\xFF\xFF"s);
  EXPECT_EQ(answer, "\xFF\xFA\x2C\x65\x00\x00\xFF\xFF\xFF\xFF\xFF\xF0"s);
  EXPECT_EQ(Describe(Parse(answer)), "S44\"\x65\x00\x00\xFF\xFF\" "s);
}

// Random streams built from telnet's own bytes, fed whole and cut at random points: the
// same result either way, every subnegotiation within its bound, and no crash (the
// sanitizer builds watch for reads and writes out of bounds).
TEST(BridgeTelnet, RandomAndTruncatedStreamsParseTheSameHoweverCut) {
  std::mt19937 random(2217);
  const uint8_t kAlphabet[] = {tn::kIac, tn::kSb,   tn::kSe,  tn::kWill,          tn::kWont,
                               tn::kDo,  tn::kDont, tn::kNop, tn::kOptionComPort, 0,
                               '\r',     'a',       0x41};
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const size_t length = random() % 600;
    for (size_t i = 0; i < length; ++i) {
      bytes.push_back(
          static_cast<char>(random() % 4 == 0 ? random() % 256 : kAlphabet[random() % 13]));
    }
    const std::string whole = Describe(Parse(bytes));
    tn::Parser parser;
    std::vector<tn::Piece> cut;
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = std::min(bytes.size() - at, static_cast<size_t>(random() % 7));
      for (tn::Piece& piece : parser.Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at, n)) {
        EXPECT_LE(piece.command.payload.size(), tn::Parser::kMaxSubnegotiation);
        // Data pieces of two feeds come apart; join them to compare with the whole.
        if (!piece.isCommand && !cut.empty() && !cut.back().isCommand) {
          cut.back().data += piece.data;
        } else {
          cut.push_back(std::move(piece));
        }
      }
      at += n;
    }
    ASSERT_EQ(Describe(cut), whole) << "round " << round;
  }
  // Every prefix of a stream of complete commands parses without error.
  const std::string stream = tn::Negotiation(tn::kWill, tn::kOptionComPort) +
                             tn::ComPortSubnegotiation(1, "\x00\x01\xC2\x00"s) + "data\xFF\xFF";
  for (size_t n = 0; n <= stream.size(); ++n) {
    tn::Parser parser;
    parser.Feed(reinterpret_cast<const uint8_t*>(stream.data()), n);
    EXPECT_EQ(parser.malformed(), 0u) << n;
  }
}

TEST(BridgePtyPacket, SplitsDataFromStatus) {
  struct Case {
    const char* name;
    std::string bytes;
    bool empty;
    bool isData;
    std::string data;
    uint8_t status;
    size_t malformed;
  };
  const Case cases[] = {
      {"nothing read", "", true, false, "", 0, 0},
      {"data", "\0hello"s, false, true, "hello", 0, 0},
      {"data with a zero byte", "\0a\0"s, false, true, "a\0"s, 0, 0},
      {"an empty data packet", "\0"s, false, true, "", 0, 0},
      {"settings changed", "\x40", false, false, "", pp::kIoctl, 0},
      {"both queues flushed", "\x03", false, false, "", pp::kFlushRead | pp::kFlushWrite, 0},
      {"a status with bytes after it", "\x01xyz", false, false, "", pp::kFlushRead, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pp::Parser parser;
    const pp::Packet packet =
        parser.Feed(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(packet.empty, c.empty);
    EXPECT_EQ(packet.isData, c.isData);
    EXPECT_EQ(packet.data, c.data);
    EXPECT_EQ(packet.status, c.status);
    EXPECT_EQ(parser.malformed(), c.malformed);
  }
}

}  // namespace
}  // namespace korva::e2e
