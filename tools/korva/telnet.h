// The telnet stream of korva serve: a parser that splits what a client sends into data bytes,
// option negotiations and subnegotiations, and the encoder for the other way (IAC doubled in
// data and in subnegotiations). Pure: no I/O, no clock, so that any byte stream can be fed to
// it, whole or cut anywhere, and nothing it receives can make it grow without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korva::tool::telnet {

// Telnet commands and the options korva serve knows.
inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;
inline constexpr uint8_t kNop = 241;

inline constexpr uint8_t kOptionBinary = 0;
inline constexpr uint8_t kOptionEcho = 1;
inline constexpr uint8_t kOptionSga = 3;
inline constexpr uint8_t kOptionComPort = 44;

// The com port option's commands, as the client sends them; the server answers with the same
// command plus kServerOffset.
inline constexpr uint8_t kSignature = 0;
inline constexpr uint8_t kSetBaudRate = 1;
inline constexpr uint8_t kSetDataSize = 2;
inline constexpr uint8_t kSetParity = 3;
inline constexpr uint8_t kSetStopSize = 4;
inline constexpr uint8_t kSetControl = 5;
inline constexpr uint8_t kNotifyLineState = 6;
inline constexpr uint8_t kNotifyModemState = 7;
inline constexpr uint8_t kFlowControlSuspend = 8;
inline constexpr uint8_t kFlowControlResume = 9;
inline constexpr uint8_t kSetLineStateMask = 10;
inline constexpr uint8_t kSetModemStateMask = 11;
inline constexpr uint8_t kPurgeData = 12;
inline constexpr uint8_t kServerOffset = 100;

// SET-CONTROL values.
inline constexpr uint8_t kControlFlowQuery = 0;
inline constexpr uint8_t kControlFlowNone = 1;
inline constexpr uint8_t kControlFlowXonXoff = 2;
inline constexpr uint8_t kControlFlowHardware = 3;
inline constexpr uint8_t kControlBreakQuery = 4;
inline constexpr uint8_t kControlBreakOn = 5;
inline constexpr uint8_t kControlBreakOff = 6;
inline constexpr uint8_t kControlDtrQuery = 7;
inline constexpr uint8_t kControlDtrOn = 8;
inline constexpr uint8_t kControlDtrOff = 9;
inline constexpr uint8_t kControlRtsQuery = 10;
inline constexpr uint8_t kControlRtsOn = 11;
inline constexpr uint8_t kControlRtsOff = 12;
inline constexpr uint8_t kControlInFlowQuery = 13;
inline constexpr uint8_t kControlInFlowNone = 14;
inline constexpr uint8_t kControlInFlowXonXoff = 15;
inline constexpr uint8_t kControlInFlowHardware = 16;
inline constexpr uint8_t kControlFlowDcd = 17;
inline constexpr uint8_t kControlInFlowDtr = 18;
inline constexpr uint8_t kControlFlowDsr = 19;

// PURGE-DATA values.
inline constexpr uint8_t kPurgeReceive = 1;
inline constexpr uint8_t kPurgeTransmit = 2;
inline constexpr uint8_t kPurgeBoth = 3;

// NOTIFY-MODEMSTATE bits: the line states in the high nibble (the same bits as the serial
// port's modem status), their changes in the low one.
inline constexpr uint8_t kModemCd = 0x80;
inline constexpr uint8_t kModemRi = 0x40;
inline constexpr uint8_t kModemDsr = 0x20;
inline constexpr uint8_t kModemCts = 0x10;
inline constexpr uint8_t kModemCdDelta = 0x08;
inline constexpr uint8_t kModemRiTrailingEdge = 0x04;
inline constexpr uint8_t kModemDsrDelta = 0x02;
inline constexpr uint8_t kModemCtsDelta = 0x01;

// One thing the client said that is not data.
struct Command {
  enum class Kind { Negotiation, Subnegotiation };
  Kind kind = Kind::Negotiation;
  uint8_t verb = 0;     // Negotiation: kWill, kWont, kDo or kDont
  uint8_t option = 0;   // the option negotiated, or the subnegotiation's option
  std::string payload;  // Subnegotiation: its bytes after the option, IAC undoubled
};

// What one Feed found, in the order it came: the data bytes between commands are kept apart
// so that a command acts between the data that came before it and the data after.
struct Piece {
  std::string data;  // data bytes, IAC undoubled (empty for a command)
  bool isCommand = false;
  Command command;
};

class Parser {
 public:
  // A subnegotiation longer than this is cut here (its tail is skipped up to IAC SE): no
  // command of the com port option comes near it.
  static constexpr size_t kMaxSubnegotiation = 256;

  // Parses the next bytes of the stream; a sequence cut at the end is finished by the next
  // Feed. Adjacent data bytes come as one piece. Data passes as it is, whether or not BINARY
  // was negotiated: RFC 2217 clients send a serial line's bytes untranslated (a CR NUL of
  // network text would reach the port as it came).
  std::vector<Piece> Feed(const uint8_t* bytes, size_t length);
  // Subnegotiations that were cut at kMaxSubnegotiation, and stray bytes after IAC that no
  // command starts with (both dropped).
  size_t malformed() const { return malformed_; }

 private:
  enum class State { Data, Iac, Verb, SubOption, Sub, SubIac };
  void Emit(std::vector<Piece>* out, Piece piece);
  // The command byte after an IAC that is not a doubled IAC.
  void AfterIac(uint8_t b);

  State state_ = State::Data;
  uint8_t verb_ = 0;
  Command sub_;
  bool subOverflow_ = false;
  size_t malformed_ = 0;
};

// Data for the client with every IAC doubled (and nothing else changed).
std::string EscapeData(const uint8_t* bytes, size_t length);
// IAC verb option.
std::string Negotiation(uint8_t verb, uint8_t option);
// IAC SB COM-PORT-OPTION command payload IAC SE, IAC doubled in the payload.
std::string ComPortSubnegotiation(uint8_t command, const std::string& payload);

}  // namespace korva::tool::telnet
