// The loopback plug.
#include "modem/loopback.h"

namespace korva::modem {

bool LoopbackPlug::OnBulkOut(std::span<const uint8_t> bytes) {
  if (QueuedReceiveBytesLocked() + bytes.size() > kBacklogLimit) return false;
  QueueReceivedLocked(bytes);
  return true;
}

void LoopbackPlug::OnControlLineState(uint16_t value) {
  const uint16_t state = (value & kLineDtr) != 0 ? (kStateRxCarrier | kStateTxCarrier) : 0;
  if (state == state_) return;
  state_ = state;
  // Only the current state matters to the host; an older change not yet read is dropped.
  DropQueuedNotificationsLocked();
  QueueNotificationLocked(SerialStateNotification(state));
}

void LoopbackPlug::OnBreak(uint16_t duration) {
  // wValue 0 ends a break; any other value starts one. bBreak is an irregular signal: it is
  // sent once, with the current line state, and is not part of the state that later
  // notifications carry.
  if (duration == 0) return;
  QueueNotificationLocked(SerialStateNotification(state_ | kStateBreak));
}

}  // namespace korva::modem
