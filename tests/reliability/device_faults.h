// Helpers of the device-fault suites: a bed on the scripted modem under one bus mode, the
// application's reads and writes through it, and what the bus's record says about a pipe.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/port.h"
#include "testbed/testbed.h"

namespace korva::test {

using testbed::kBound;

// The scripted modem under `mode`, with `modem` describing it, built up to `stage`.
inline testbed::BedOptions FaultBed(const testbed::BusMode& mode, modem::CdcAcmOptions modem = {},
                                    testbed::Stage stage = testbed::Stage::Opened) {
  testbed::BedOptions options;
  options.stage = stage;
  options.personality = testbed::Personality::Scripted;
  options.bus.completion = mode.completion;
  options.bus.cancel = mode.cancel;
  options.modem = std::move(modem);
  return options;
}

// Reads until `count` bytes have come or a read fails or returns nothing (the read time-out);
// what came.
inline std::string ReadUpTo(app::Port& port, size_t count) {
  std::string text;
  while (text.size() < count) {
    app::Result read = port.Read(static_cast<ULONG>(count - text.size()), kBound);
    if (read.status != STATUS_SUCCESS || read.information == 0) break;
    EXPECT_LE(read.information, count - text.size()) << "a read reported more than it asked";
    text += read.text();
  }
  return text;
}

// Reads give up after `ms` milliseconds with what they have (the driver applies 1 to 499).
inline void SetReadTimeout(app::Port& port, ULONG ms) {
  SERIAL_TIMEOUTS timeouts{};
  timeouts.ReadTotalTimeoutConstant = ms;
  ASSERT_EQ(port.ControlIn(IOCTL_SERIAL_SET_TIMEOUTS, timeouts).status, STATUS_SUCCESS);
}

// The bus's records of `kind` on `endpoint` (any endpoint for control kinds).
inline std::vector<usb::TransferRecord> Records(testbed::TestBed& bed,
                                                usb::TransferRecord::Kind kind, int endpoint = -1) {
  std::vector<usb::TransferRecord> out;
  for (const usb::TransferRecord& r : bed.bus().History(bed.pdo())) {
    if (r.kind == kind && (endpoint < 0 || r.endpoint == endpoint)) out.push_back(r);
  }
  return out;
}

// Pipe resets the driver sent for `endpoint`.
inline size_t Resets(testbed::TestBed& bed, uint8_t endpoint) {
  return Records(bed, usb::TransferRecord::Kind::ResetPipe, endpoint).size();
}

// Waits (bounded) until `count` transfers are at the bus beyond the two an open port keeps at
// rest (its bulk-in and its notification transfer, the open's DTR request answered).
inline bool WaitTransfersOut(testbed::TestBed& bed, size_t count) {
  return testbed::Eventually([&] { return bed.bus().PendingTransfers(bed.pdo()) == 2 + count; });
}

// No transfer of the bus ever moved more than it asked for.
inline void ExpectNothingMovedPastItsBuffer(testbed::TestBed& bed) {
  for (const usb::TransferRecord& r : bed.bus().History(bed.pdo())) {
    EXPECT_LE(r.moved, r.requested) << "a transfer on endpoint " << int(r.endpoint);
  }
}

}  // namespace korva::test
