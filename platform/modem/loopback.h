// The loopback plug: what a serial loopback connector does, as a CDC-ACM function. Bytes the
// host sends on bulk-out come back on bulk-in; DTR is wired to DSR and DCD, which the plug
// reports with a SERIAL_STATE notification whenever they change; a break the host sends
// (SEND_BREAK) comes back as a break detected, a SERIAL_STATE with bBreak set.
#pragma once

#include "modem/cdcacm.h"

namespace korva::modem {

class LoopbackPlug : public CdcAcmFunction {
 public:
  // The plug holds at most this many looped bytes not yet read back; beyond that it NAKs
  // bulk-out, so a host that does not read stops writing instead of losing bytes.
  static constexpr size_t kBacklogLimit = 16 * 1024;

  using CdcAcmFunction::CdcAcmFunction;

 protected:
  bool OnBulkOut(std::span<const uint8_t> bytes) override;
  void OnControlLineState(uint16_t value) override;
  void OnBreak(uint16_t duration) override;

 private:
  uint16_t state_ = 0;  // the SERIAL_STATE bitmap last reported; guarded by lock()
};

}  // namespace korva::modem
