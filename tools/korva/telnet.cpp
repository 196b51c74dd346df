// The telnet stream of korva serve.
#include "telnet.h"

namespace korva::tool::telnet {

void Parser::Emit(std::vector<Piece>* out, Piece piece) {
  if (!piece.isCommand && !out->empty() && !out->back().isCommand) {
    out->back().data += piece.data;
    return;
  }
  out->push_back(std::move(piece));
}

void Parser::AfterIac(uint8_t b) {
  state_ = State::Data;
  if (b >= kWill && b <= kDont) {
    verb_ = b;
    state_ = State::Verb;
  } else if (b == kSb) {
    state_ = State::SubOption;
  } else if (b < kSe) {
    ++malformed_;  // no command starts with it: the byte is dropped
  }
  // Other commands (NOP, GA, AYT, a stray SE...) mean nothing to a serial port.
}

std::vector<Piece> Parser::Feed(const uint8_t* bytes, size_t length) {
  std::vector<Piece> out;
  std::string data;
  auto flushData = [&] {
    if (data.empty()) return;
    Piece piece;
    piece.data.swap(data);
    Emit(&out, std::move(piece));
  };
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = bytes[i];
    switch (state_) {
      case State::Data:
        if (b == kIac) {
          state_ = State::Iac;
        } else {
          data.push_back(static_cast<char>(b));
        }
        break;
      case State::Iac:
        if (b == kIac) {
          data.push_back(static_cast<char>(b));
          state_ = State::Data;
        } else {
          AfterIac(b);
        }
        break;
      case State::Verb: {
        flushData();
        Piece piece;
        piece.isCommand = true;
        piece.command.kind = Command::Kind::Negotiation;
        piece.command.verb = verb_;
        piece.command.option = b;
        Emit(&out, std::move(piece));
        state_ = State::Data;
        break;
      }
      case State::SubOption:
        sub_ = Command();
        sub_.kind = Command::Kind::Subnegotiation;
        sub_.option = b;
        subOverflow_ = false;
        state_ = b == kIac ? State::SubIac : State::Sub;
        break;
      case State::Sub:
        if (b == kIac) {
          state_ = State::SubIac;
        } else if (sub_.payload.size() < kMaxSubnegotiation) {
          sub_.payload.push_back(static_cast<char>(b));
        } else {
          subOverflow_ = true;
        }
        break;
      case State::SubIac:
        if (b == kIac) {
          if (sub_.payload.size() < kMaxSubnegotiation) {
            sub_.payload.push_back(static_cast<char>(b));
          } else {
            subOverflow_ = true;
          }
          state_ = State::Sub;
        } else if (b == kSe) {
          state_ = State::Data;
          if (subOverflow_) {
            ++malformed_;
          } else {
            flushData();
            Piece piece;
            piece.isCommand = true;
            piece.command = std::move(sub_);
            Emit(&out, std::move(piece));
          }
          sub_ = Command();
        } else {
          // An unterminated subnegotiation: it is dropped and the byte read as the command
          // after an IAC, so that the stream picks up again at once.
          ++malformed_;
          sub_ = Command();
          AfterIac(b);
        }
        break;
    }
  }
  flushData();
  return out;
}

std::string EscapeData(const uint8_t* bytes, size_t length) {
  std::string out;
  out.reserve(length + length / 64 + 1);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(static_cast<char>(bytes[i]));
    if (bytes[i] == kIac) out.push_back(static_cast<char>(kIac));
  }
  return out;
}

std::string Negotiation(uint8_t verb, uint8_t option) {
  return std::string{static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

std::string ComPortSubnegotiation(uint8_t command, const std::string& payload) {
  std::string out{static_cast<char>(kIac), static_cast<char>(kSb),
                  static_cast<char>(kOptionComPort), static_cast<char>(command)};
  out += EscapeData(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  out.push_back(static_cast<char>(kIac));
  out.push_back(static_cast<char>(kSe));
  return out;
}

}  // namespace korva::tool::telnet
