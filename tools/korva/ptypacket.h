// What the master side of a pseudo-terminal in packet mode reads: each read is one packet,
// either data (a zero byte, then the bytes the slave wrote) or a status byte saying what
// happened on the slave (its queues flushed, its output stopped or started, its settings
// changed). Pure: no I/O, so that any buffer can be fed to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korva::tool::ptypacket {

// The first byte of a packet (the values of the pseudo-terminal's packet mode).
inline constexpr uint8_t kData = 0;
inline constexpr uint8_t kFlushRead = 0x01;   // the slave's input queue was flushed
inline constexpr uint8_t kFlushWrite = 0x02;  // the slave's output queue was flushed
inline constexpr uint8_t kStop = 0x04;        // the slave's output was stopped (^S)
inline constexpr uint8_t kStart = 0x08;       // ... and restarted
inline constexpr uint8_t kNoStop = 0x10;      // the stop and start characters are not ^S ^Q
inline constexpr uint8_t kDoStop = 0x20;      // ... they are again
inline constexpr uint8_t kIoctl = 0x40;       // the slave's settings changed

struct Packet {
  bool empty = true;    // nothing was read
  bool isData = false;  // data: `data` holds the slave's bytes
  std::string data;
  uint8_t status = 0;  // status: the bits above
};

class Parser {
 public:
  // One read's bytes as one packet. A status byte followed by more bytes (no pseudo-terminal
  // sends that) keeps the status and counts the rest as malformed.
  Packet Feed(const uint8_t* bytes, size_t length);
  size_t malformed() const { return malformed_; }

 private:
  size_t malformed_ = 0;
};

// What of the slave's settings reaches the port.
struct LineSettings {
  uint32_t baud = 0;    // 0: the hang-up speed (B0)
  bool rtsCts = false;  // CRTSCTS
  bool ixon = false;    // output stops on XOFF received
  bool ixoff = false;   // XOFF sent when the input fills
  bool operator==(const LineSettings&) const = default;
  bool SameFlow(const LineSettings& o) const {
    return rtsCts == o.rtsCts && ixon == o.ixon && ixoff == o.ixoff;
  }
};

}  // namespace korva::tool::ptypacket
