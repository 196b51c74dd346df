// The master side of a pseudo-terminal in packet mode.
#include "ptypacket.h"

namespace korva::tool::ptypacket {

Packet Parser::Feed(const uint8_t* bytes, size_t length) {
  Packet packet;
  if (length == 0) return packet;
  packet.empty = false;
  if (bytes[0] == kData) {
    packet.isData = true;
    packet.data.assign(reinterpret_cast<const char*>(bytes + 1), length - 1);
    return packet;
  }
  packet.status = bytes[0];
  if (length > 1) ++malformed_;
  return packet;
}

}  // namespace korva::tool::ptypacket
