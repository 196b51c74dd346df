// The interface between the bus and a USB function plugged into it: what the bus asks of a
// device behind one of its ports. The device models (platform/modem) implement it; the bus
// never includes them. The bus is the host controller; it talks to the device one transaction
// at a time, as the wire does: a control request with its setup packet and data stage on the
// default endpoint, and packets on the other endpoints. The device answers each the way a device
// does (data, NAK, STALL) or, through a fault knob, with a transaction error.
//
// Calls arrive from the bus's service context at DISPATCH_LEVEL with the bus lock held, so a
// device answers at once and never waits; it may take its own spin lock (the bus lock is always
// taken first). When it has something new for the host (received bytes, a notification, a
// released request) it calls BusLink::Kick, which only wakes the bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "usb/usbapi.h"

namespace korva::usb {

// The eight bytes of a control request's setup stage.
struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
};

// Standard request codes and bmRequestType pieces used by the bus and the models.
inline constexpr uint8_t kRequestClearFeature = 0x01;
inline constexpr uint8_t kRequestGetDescriptor = 0x06;
inline constexpr uint8_t kRequestSetConfiguration = 0x09;
inline constexpr uint16_t kFeatureEndpointHalt = 0x00;
inline constexpr uint8_t kRequestTypeStandard = 0x00;
inline constexpr uint8_t kRequestTypeClass = 0x20;
inline constexpr uint8_t kRequestTypeVendor = 0x40;
inline constexpr uint8_t kRecipientDevice = 0x00;
inline constexpr uint8_t kRecipientInterface = 0x01;
inline constexpr uint8_t kRecipientEndpoint = 0x02;

// A device's answer to one transaction.
struct Answer {
  enum class Kind {
    Ack,    // done: `length` bytes moved (IN data put in the buffer, OUT data taken)
    Nak,    // not now: ask again after `retryAt` (interrupt time), or when the device kicks
    Stall,  // the endpoint (or the control request) is stalled
    Error,  // a transaction error injected by a fault knob: `status` is the controller's
  };
  Kind kind = Kind::Ack;
  size_t length = 0;
  ULONGLONG retryAt = 0;
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  // The completion status to report instead of the bus's mapping of `status` (0: the mapping).
  NTSTATUS ntStatus = 0;

  static Answer Ack(size_t length) { return {Kind::Ack, length}; }
  static Answer Nak(ULONGLONG retryAt = 0) { return {Kind::Nak, 0, retryAt}; }
  static Answer Stall() { return {Kind::Stall}; }
  static Answer Error(USBD_STATUS status, NTSTATUS ntStatus = 0) {
    return {Kind::Error, 0, 0, status, ntStatus};
  }
};

// The bus side of a plugged device.
class BusLink {
 public:
  virtual ~BusLink() = default;
  // The device has something new: the bus asks its waiting transfers again. Callable from any
  // thread at or below DISPATCH_LEVEL, with any lock held.
  virtual void Kick() = 0;
};

class UsbFunction {
 public:
  virtual ~UsbFunction() = default;

  // The device descriptor, read by the bus once at plug time to name the device node.
  virtual USB_DEVICE_DESCRIPTOR DeviceDescriptor() const = 0;

  // The bus the device is plugged into (nullptr when unplugged).
  virtual void Connect(BusLink* link) = 0;

  // One control request. For a device-to-host request the device writes at most
  // data.size() (= wLength) bytes and answers Ack with the count; for host-to-device, data
  // holds the host's bytes.
  virtual Answer Control(const SetupPacket& setup, std::span<uint8_t> data) = 0;

  // One IN packet on `endpoint` (address with bit 7 set): the device writes at most
  // packet.size() bytes; fewer than the endpoint's maximum packet size is a short packet.
  virtual Answer In(uint8_t endpoint, std::span<uint8_t> packet) = 0;

  // One OUT packet on `endpoint`: Ack takes all of it.
  virtual Answer Out(uint8_t endpoint, std::span<const uint8_t> packet) = 0;
};

}  // namespace korva::usb
