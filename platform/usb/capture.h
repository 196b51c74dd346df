// A capture of the bus traffic: every URB the bus accepts, at its submission and at its
// completion, handed to sinks as a plain record. The pcap writer below stores them in the
// Linux usbmon form (LINKTYPE_USB_LINUX_MMAPPED, 220: a 64-byte header, then the data) that
// Wireshark and tshark decode, control requests, bulk and interrupt transfers alike; a tool
// may add a sink of its own (a trace printed as the traffic flows).
//
// The host controller calls Submitted (with its lock held, at DISPATCH_LEVEL) and Completed
// (no lock held, at DISPATCH_LEVEL or below, before the IRP goes back up). Sinks run inside
// those calls: they must be quick and must not call into the kernel model or the bus.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "usb/function.h"
#include "usb/usbapi.h"

namespace korva::usb {

struct Device;
struct Pipe;
struct Transfer;

// The usbmon transfer types.
enum class TransferType : uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };

struct UrbEvent {
  enum class Kind : uint8_t { Submit, Complete };
  Kind kind = Kind::Submit;
  uint64_t id = 0;       // the same for a URB's submission and completion
  ULONG device = 0;      // the device's number on the bus (its address)
  uint8_t endpoint = 0;  // address with the direction bit (control: 0x80 for device-to-host)
  TransferType type = TransferType::Control;
  bool in = false;
  bool shortOk = false;
  uint8_t interval = 0;   // interrupt endpoints
  bool hasSetup = false;  // control submissions
  SetupPacket setup;
  ULONG length = 0;               // requested (submission) or moved (completion)
  std::span<const uint8_t> data;  // OUT data at submission, IN data at completion
  USBD_STATUS usbd = USBD_STATUS_PENDING;
  NTSTATUS nt = STATUS_PENDING;
  LONGLONG systemTime = 0;  // KeQuerySystemTime when it happened
};

class BusCapture {
 public:
  using Sink = std::function<void(const UrbEvent&)>;

  // Sinks are added before the bus carries traffic (the capture is handed to the bus in its
  // options) and stay for the capture's life.
  void AddSink(Sink sink);

  // ---- The host controller's hooks
  // An accepted URB, before it runs; `pipe` is its pipe (bulk, interrupt, pipe reset).
  void Submitted(const Device& device, const Transfer& transfer, const Pipe* pipe);
  // The same URB as it completes, its outcome and moved bytes in the transfer.
  void Completed(const Transfer& transfer);

 private:
  struct Route {
    ULONG device = 0;
    uint8_t endpoint = 0;
    TransferType type = TransferType::Control;
    uint8_t interval = 0;
    bool shortOk = false;  // the submission's transfer flags, which its completion repeats
  };
  void Emit(const UrbEvent& event);

  std::vector<Sink> sinks_;
  std::mutex mutex_;  // guards routes_ and serialises the sinks; never held across a wait
  std::unordered_map<const void*, Route> routes_;  // by URB, from submission to completion
};

// Writes UrbEvents as a pcap file of link type 220. Thread-safe.
class PcapWriter {
 public:
  static constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;
  static constexpr size_t kUsbmonHeaderSize = 64;

  // Creates (truncates) `path` and writes the file header; nullptr with *error set on failure.
  static std::unique_ptr<PcapWriter> Open(const std::string& path, std::string* error);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  void Write(const UrbEvent& event);
  // Flushes and closes; false when a write failed along the way.
  bool Close();
  size_t records() const;

  // The 64-byte usbmon header and data of one event, as the file stores them after the
  // record header (host byte order, as the pcap header's magic tells readers).
  static std::vector<uint8_t> Packet(const UrbEvent& event);

 private:
  explicit PcapWriter(std::FILE* file) : file_(file) {}
  mutable std::mutex mutex_;
  std::FILE* file_;
  size_t records_ = 0;
  bool failed_ = false;
};

}  // namespace korva::usb
