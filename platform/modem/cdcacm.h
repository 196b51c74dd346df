// The CDC-ACM function shared by every modem personality: its descriptors, the standard and
// class requests, the receive stream and notification queue toward the host, and the fault
// knobs. A personality (scripted device, loopback plug, later the AT modem) derives from it and
// decides what bytes sent by the host and control-line changes mean.
//
// Locking: one spin lock guards the whole function. The bus calls in with its own lock held
// (bus lock first, then this one); test threads call the knobs and observers directly. Hooks
// and *Locked helpers run with the lock held at DISPATCH_LEVEL and must not wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/dispatcher.h"
#include "modem/descriptors.h"
#include "usb/function.h"
#include "usb/kobject.h"

namespace korva::modem {

// The bus's side of the device interface, as the models use it.
using usb::Answer;
using usb::BusLink;
using usb::kFeatureEndpointHalt;
using usb::kRecipientDevice;
using usb::kRecipientEndpoint;
using usb::kRecipientInterface;
using usb::kRequestClearFeature;
using usb::kRequestGetDescriptor;
using usb::kRequestSetConfiguration;
using usb::kRequestTypeClass;
using usb::kRequestTypeStandard;
using usb::SetupPacket;
using usb::UsbFunction;

// CDC class requests (communications interface).
inline constexpr uint8_t kSetLineCoding = 0x20;
inline constexpr uint8_t kGetLineCoding = 0x21;
inline constexpr uint8_t kSetControlLineState = 0x22;
inline constexpr uint8_t kSendBreak = 0x23;

// SET_CONTROL_LINE_STATE wValue bits.
inline constexpr uint16_t kLineDtr = 0x0001;
inline constexpr uint16_t kLineRts = 0x0002;

// SERIAL_STATE notification: bNotification and the UART state bitmap.
inline constexpr uint8_t kNotificationSerialState = 0x20;
inline constexpr uint16_t kStateRxCarrier = 0x0001;  // DCD
inline constexpr uint16_t kStateTxCarrier = 0x0002;  // DSR
inline constexpr uint16_t kStateBreak = 0x0004;
inline constexpr uint16_t kStateRingSignal = 0x0008;
inline constexpr uint16_t kStateFraming = 0x0010;
inline constexpr uint16_t kStateParity = 0x0020;
inline constexpr uint16_t kStateOverrun = 0x0040;

// The 10-byte SERIAL_STATE record (bmRequestType 0xA1, wValue 0, wIndex the interface,
// wLength 2, then the bitmap, little-endian).
std::vector<uint8_t> SerialStateNotification(uint16_t state, uint16_t interface = kCommInterface);

// The 7-byte line coding record of SET/GET_LINE_CODING.
struct LineCoding {
  uint32_t dteRate = 9600;
  uint8_t charFormat = 0;  // 0: 1 stop bit
  uint8_t parityType = 0;  // 0: none
  uint8_t dataBits = 8;
  bool operator==(const LineCoding&) const = default;
};

struct CdcAcmOptions {
  DeviceIdentity identity;
  DescriptorSet descriptors = DescriptorSet::Standard;
  // A configuration descriptor request succeeds with zero bytes.
  bool configurationReportsZeroBytes = false;
  // When not empty, the configuration descriptor reported instead of `descriptors` (odd
  // layouts built with ConfigurationBuilder).
  std::vector<uint8_t> configuration;
  // Further configurations, reported at descriptor indexes 1, 2, ... (the device descriptor
  // then counts them in bNumConfigurations); SET_CONFIGURATION accepts the bConfigurationValue
  // of any configuration the device reports.
  std::vector<std::vector<uint8_t>> otherConfigurations;
};

// Fault-knob targets: an endpoint address, or kControlRequests for the default endpoint.
inline constexpr uint8_t kControlRequests = 0x00;

class CdcAcmFunction : public UsbFunction {
 public:
  explicit CdcAcmFunction(const CdcAcmOptions& options = {});
  ~CdcAcmFunction() override;

  // ---- UsbFunction
  USB_DEVICE_DESCRIPTOR DeviceDescriptor() const override;
  void Connect(BusLink* link) override;
  Answer Control(const SetupPacket& setup, std::span<uint8_t> data) override;
  Answer In(uint8_t endpoint, std::span<uint8_t> packet) override;
  Answer Out(uint8_t endpoint, std::span<const uint8_t> packet) override;

  // ---- Fault knobs (any thread at PASSIVE_LEVEL)
  // Every packet on the endpoint is answered with STALL until the host clears the halt
  // (RESET_PIPE sends CLEAR_FEATURE(ENDPOINT_HALT)). The bus fails the transfer with
  // USBD_STATUS_STALL_PID and halts the pipe.
  void StallEndpoint(uint8_t endpoint);
  bool Stalled(uint8_t endpoint) const;
  // The next `count` transactions on the target fail with the controller status `status`
  // (and the completion status `ntStatus` instead of the bus's mapping, when non-zero). An IN
  // transaction fails whether or not the device has data. On a bulk or interrupt endpoint a
  // failed transaction ends its transfer and halts the pipe, so this fails the next `count`
  // transfers of the pipe, each one after the RESET_PIPE that lets the pipe run again. Use the
  // controller's transaction errors: USBD_STATUS_CRC, USBD_STATUS_BTSTUFF,
  // USBD_STATUS_DATA_TOGGLE_MISMATCH, USBD_STATUS_DEV_NOT_RESPONDING,
  // USBD_STATUS_DATA_OVERRUN (babble). (A babble also happens by itself when the device sends
  // a packet longer than the room left in the host's buffer.) On the default endpoint the
  // request fails and nothing halts (a control endpoint recovers at the next setup packet).
  void FailNext(uint8_t target, unsigned count, USBD_STATUS status, NTSTATUS ntStatus = 0);
  // The next IN packet on the endpoint is `extra` bytes longer than its wMaxPacketSize (the
  // filler byte 0xBB, nothing taken from what is queued): the device babbles, and the bus
  // fails the transfer with USBD_STATUS_BABBLE_DETECTED and halts the pipe.
  void BabbleNext(uint8_t endpoint, size_t extra = 1);
  // The next transaction or request on the target is answered only `delay` after it was
  // first seen (NAKed until then).
  void DelayNext(uint8_t target, std::chrono::nanoseconds delay);
  // The target is NAKed until Release(target).
  void Hold(uint8_t target);
  void Release(uint8_t target);
  // Several at once: no packet is answered between their releases.
  void Release(std::initializer_list<uint8_t> targets);

  // ---- Observations
  // Each list keeps the latest kObservationLimit of its kind: a modem that stays plugged for
  // long (behind korva serve or korva pty) is sent requests without end.
  static constexpr size_t kObservationLimit = 4096;
  // wValue of every SET_CONTROL_LINE_STATE, oldest first.
  std::vector<uint16_t> ControlLineHistory() const;
  // How many SET_CONTROL_LINE_STATE requests have arrived in all, and a bounded wait until
  // `count` have.
  size_t ControlLineCount() const;
  bool WaitControlLines(size_t count, std::chrono::nanoseconds bound) const;
  LineCoding CurrentLineCoding() const;
  // wValue (duration) of every SEND_BREAK.
  std::vector<uint16_t> Breaks() const;
  // Every control request the device received, oldest first, those answered by a fault knob
  // included. (The bus's own record, UsbBus::History, has every transfer with its lengths and
  // outcome.)
  std::vector<SetupPacket> ControlRequests() const;
  // How many times the host cleared the endpoint's halt (the CLEAR_FEATURE(ENDPOINT_HALT) that
  // RESET_PIPE sends), and a bounded wait for the count to reach `count`.
  unsigned HaltClears(uint8_t endpoint) const;
  bool WaitHaltClears(uint8_t endpoint, unsigned count, std::chrono::nanoseconds bound) const;
  uint8_t Configuration() const;
  // Bytes and notifications queued toward the host and not yet taken by it.
  size_t PendingToHost() const;
  // Waits (bounded) until the host has taken every queued byte and notification.
  bool WaitDrained(std::chrono::nanoseconds bound) const;

 protected:
  // ---- Hooks for personalities (lock held)
  // The host sent bytes on bulk-out. Return false to NAK them (no room); they come again.
  virtual bool OnBulkOut(std::span<const uint8_t> bytes) = 0;
  virtual void OnControlLineState(uint16_t value) { (void)value; }
  virtual void OnLineCoding(const LineCoding& coding) { (void)coding; }
  virtual void OnBreak(uint16_t duration) { (void)duration; }

  // ---- Helpers for personalities and their test-facing calls
  const usb::SpinLock& lock() const { return lock_; }
  // Bytes for the host on bulk-in (lock held).
  void QueueReceivedLocked(std::span<const uint8_t> bytes);
  void QueueZeroLengthPacketLocked();
  // A notification record for the host on the interrupt pipe, sent as it is (lock held).
  void QueueNotificationLocked(std::vector<uint8_t> record);
  // Drops notifications not yet begun (lock held): a device reports its latest state.
  void DropQueuedNotificationsLocked();
  size_t QueuedReceiveBytesLocked() const;
  // Wakes test waiters and asks the bus to try its waiting transfers again (lock held).
  void ChangedLocked();
  // Waits (bounded, PASSIVE_LEVEL) until `condition`, evaluated with the lock held, is true.
  bool WaitFor(const std::function<bool()>& condition, std::chrono::nanoseconds bound) const;

 private:
  struct Fault {
    unsigned failCount = 0;
    USBD_STATUS failStatus = USBD_STATUS_SUCCESS;
    NTSTATUS failNtStatus = 0;
    bool delayArmed = false;
    std::chrono::nanoseconds delay{0};
    ULONGLONG delayUntil = 0;  // 0: not yet started
    bool held = false;
    size_t babble = 0;  // extra bytes of the next IN packet
  };
  // The fault knobs' answer for a transaction on `target`, if they have one (lock held).
  bool FaultAnswerLocked(uint8_t target, Answer* answer);
  Answer StandardRequestLocked(const SetupPacket& setup, std::span<uint8_t> data);
  Answer ClassRequestLocked(const SetupPacket& setup, std::span<uint8_t> data);
  bool OffersConfigurationLocked(uint16_t value) const;

  const CdcAcmOptions options_;
  const std::vector<uint8_t> deviceDescriptor_;
  const std::vector<uint8_t> configuration_;
  const std::vector<std::vector<uint8_t>> otherConfigurations_;
  usb::SpinLock lock_;
  mutable kernel::Event changed_;

  // Guarded by lock_.
  BusLink* link_ = nullptr;
  uint8_t configurationValue_ = 0;
  std::map<uint8_t, Fault> faults_;
  std::vector<uint8_t> stalled_;
  std::deque<std::vector<uint8_t>> toHost_;  // bulk-in segments; an empty one is a ZLP
  size_t toHostOffset_ = 0;                  // bytes of toHost_.front() already taken
  size_t toHostBytes_ = 0;
  std::deque<std::vector<uint8_t>> notifications_;
  size_t notificationOffset_ = 0;
  LineCoding lineCoding_;
  // The latest kObservationLimit values, and how many came in all.
  template <typename T>
  struct Observed {
    std::deque<T> latest;
    size_t total = 0;
    void Add(const T& value) {
      if (latest.size() == kObservationLimit) latest.pop_front();
      latest.push_back(value);
      ++total;
    }
    std::vector<T> Copy() const { return std::vector<T>(latest.begin(), latest.end()); }
  };
  Observed<uint16_t> controlLines_;
  Observed<uint16_t> breaks_;
  Observed<SetupPacket> requests_;
  std::map<uint8_t, unsigned> haltClears_;
};

}  // namespace korva::modem
