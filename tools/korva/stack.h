// The whole stack in one process, as the korva command runs it: the kernel model, the USB bus
// with a simulated modem plugged in under a port name, the driver loaded and started on it,
// and optionally the bus traffic captured to a pcap file and traced as it flows. Torn down in
// the order Windows would (close, removal or unplug, unload), so that the verifier's final
// checks run when the kernel model goes.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "kernel/kernel.h"
#include "modem/atmodem.h"
#include "modem/cdcacm.h"
#include "usb/bus.h"
#include "usb/capture.h"

namespace korva::tool {

enum class ModemKind { At, Loopback };

struct StackOptions {
  ModemKind modem = ModemKind::At;
  std::string portName = "COM5";  // the name the modem's port gets
  modem::AtModemOptions at;
  std::string capturePath;     // empty: no capture
  std::FILE* trace = nullptr;  // where the URB flow is printed; nullptr: not traced
  // The modem answers the start of its device with a failure (to see that path).
  bool failStart = false;
};

// Seconds since the stack came up, for transcripts.
class Clock {
 public:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class Stack {
 public:
  // Builds the stack up to a started port. nullptr, with *error a sentence for the user, when
  // a step fails (the capture file cannot be written, the driver does not load, the modem does
  // not start); whatever was built is taken down again.
  static std::unique_ptr<Stack> Start(const StackOptions& options, std::string* error);
  // Takes down what is left (see Finish).
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // The modem goes away (surprise removal; REMOVE follows once the port is closed).
  void Unplug();
  // Removes the device (unless unplugged), unloads the driver, closes the capture and destroys
  // the kernel model (the verifier's leak checks). False, with *error, when a step failed.
  bool Finish(std::string* error);

  kernel::Kernel& kernel() { return *kernel_; }
  modem::CdcAcmFunction& modem() { return *modem_; }
  // The AT modem, or nullptr for another personality.
  modem::AtModem* at();
  const std::string& portName() const { return options_.portName; }
  std::string hardwareId() const;
  size_t captureRecords() const { return writer_ != nullptr ? writer_->records() : 0; }
  const Clock& clock() const { return clock_; }

 private:
  explicit Stack(const StackOptions& options) : options_(options) {}

  StackOptions options_;
  Clock clock_;
  std::unique_ptr<kernel::Kernel> kernel_;
  std::unique_ptr<usb::PcapWriter> writer_;
  std::unique_ptr<usb::UsbBus> bus_;
  std::shared_ptr<modem::CdcAcmFunction> modem_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  bool added_ = false;
  bool unplugged_ = false;
  bool finished_ = false;
};

// One line of the URB flow for --trace.
std::string DescribeUrbEvent(const usb::UrbEvent& event);

// Text with controls shown as \r, \n, \xNN (for transcripts).
std::string Printable(std::string_view text);

}  // namespace korva::tool
