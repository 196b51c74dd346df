// The CDC-ACM function shared by the modem personalities.
#include "modem/cdcacm.h"

#include <algorithm>
#include <cstring>

namespace korva::modem {

using usb::SpinLockGuard;

// Both 16-bit fields go out low byte first. For state 0x0003 (DCD and DSR) on interface 0 the
// record is A1 20 00 00 00 00 02 00 03 00.
std::vector<uint8_t> SerialStateNotification(uint16_t state, uint16_t interface) {
  return {0xA1,
          kNotificationSerialState,
          0,
          0,
          static_cast<uint8_t>(interface & 0xFF),
          static_cast<uint8_t>(interface >> 8),
          2,
          0,
          static_cast<uint8_t>(state & 0xFF),
          static_cast<uint8_t>(state >> 8)};
}

// A custom configuration wins over the descriptor set when it is not empty. The device descriptor
// counts the main configuration plus the further ones, so two further ones give 3. The event is
// created on the current kernel's dispatcher, so a kernel must exist before a function is
// constructed.
CdcAcmFunction::CdcAcmFunction(const CdcAcmOptions& options)
    : options_(options),
      deviceDescriptor_(BuildDeviceDescriptor(
          options.identity, static_cast<uint8_t>(1 + options.otherConfigurations.size()))),
      configuration_(options.configuration.empty() ? BuildConfiguration(options.descriptors)
                                                   : options.configuration),
      otherConfigurations_(options.otherConfigurations),
      changed_(kernel::Kernel::Current().dispatcher(), NotificationEvent, false) {}

CdcAcmFunction::~CdcAcmFunction() = default;

USB_DEVICE_DESCRIPTOR CdcAcmFunction::DeviceDescriptor() const {
  USB_DEVICE_DESCRIPTOR descriptor;
  std::memcpy(&descriptor, deviceDescriptor_.data(), sizeof(descriptor));
  return descriptor;
}

void CdcAcmFunction::Connect(BusLink* link) {
  SpinLockGuard guard(lock_);
  link_ = link;
}

// The order of the tests decides which knob wins: halt, hold, delay, then failure. A held target
// returns before the delay is looked at, so an armed delay starts counting only after the release.
// A delay that has run out falls through to the failure count, so one transaction can be delayed
// and then fail. The default endpoint skips the halt test.
bool CdcAcmFunction::FaultAnswerLocked(uint8_t target, Answer* answer) {
  if (target != kControlRequests &&
      std::find(stalled_.begin(), stalled_.end(), target) != stalled_.end()) {
    *answer = Answer::Stall();
    return true;
  }
  auto it = faults_.find(target);
  if (it == faults_.end()) return false;
  Fault& fault = it->second;
  if (fault.held) {
    *answer = Answer::Nak();
    return true;
  }
  if (fault.delayArmed) {
    const ULONGLONG now = KeQueryInterruptTime();
    // The delay runs from the first transaction seen, not from the DelayNext call. With interrupt
    // time in 100 ns units, a 5 ms delay first seen at 1,000,000 ends at 1,050,000; until then the
    // NAK carries that deadline as its retry time.
    if (fault.delayUntil == 0) {
      fault.delayUntil = now + static_cast<ULONGLONG>(usb::ToTicks(fault.delay));
    }
    if (now < fault.delayUntil) {
      *answer = Answer::Nak(fault.delayUntil);
      return true;
    }
    fault.delayArmed = false;
    fault.delayUntil = 0;
  }
  if (fault.failCount > 0) {
    --fault.failCount;
    *answer = Answer::Error(fault.failStatus, fault.failNtStatus);
    return true;
  }
  return false;
}

Answer CdcAcmFunction::Control(const SetupPacket& setup, std::span<uint8_t> data) {
  SpinLockGuard guard(lock_);
  requests_.Add(setup);
  Answer answer;
  if (FaultAnswerLocked(kControlRequests, &answer)) return answer;
  // Bits 5 and 6 of bmRequestType hold the type and bits 0 to 4 the recipient. 0x21 and 0xA1 both
  // split into type 0x20 (class) and recipient 1 (interface), and differ only in the direction
  // bit.
  const uint8_t type = setup.bmRequestType & 0x60;
  if (type == kRequestTypeStandard) {
    answer = StandardRequestLocked(setup, data);
  } else if (type == kRequestTypeClass && (setup.bmRequestType & 0x1F) == kRecipientInterface) {
    answer = ClassRequestLocked(setup, data);
  } else {
    answer = Answer::Stall();
  }
  // Comes after the handlers and their hooks, so a waiter woken here finds the request's effects
  // already in place.
  ChangedLocked();
  return answer;
}

Answer CdcAcmFunction::StandardRequestLocked(const SetupPacket& setup, std::span<uint8_t> data) {
  const uint8_t recipient = setup.bmRequestType & 0x1F;
  switch (setup.bRequest) {
    case kRequestGetDescriptor: {
      if (!setup.DeviceToHost()) return Answer::Stall();
      const uint8_t descriptorType = static_cast<uint8_t>(setup.wValue >> 8);
      const uint8_t index = static_cast<uint8_t>(setup.wValue & 0xFF);
      const std::vector<uint8_t>* source = nullptr;
      if (descriptorType == USB_DEVICE_DESCRIPTOR_TYPE && index == 0) {
        source = &deviceDescriptor_;
      } else if (descriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) {
        if (options_.configurationReportsZeroBytes) return Answer::Ack(0);
        source = &configuration_;
      } else if (descriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
                 index <= otherConfigurations_.size()) {
        // Index 0 was taken by the branch above, so the subtraction cannot wrap; index 1 is the
        // first further configuration.
        source = &otherConfigurations_[index - 1];
      } else {
        return Answer::Stall();
      }
      // A short request gets the leading part of the descriptor and still succeeds. Hosts rely on
      // this when they read the 9-byte configuration header first to learn the total length.
      const size_t n = std::min(source->size(), data.size());
      if (n != 0) std::memcpy(data.data(), source->data(), n);
      return Answer::Ack(n);
    }
    case kRequestSetConfiguration:
      if (recipient != kRecipientDevice) return Answer::Stall();
      // Value 0 is accepted without a lookup and returns the device to the unconfigured state,
      // where class requests stall. Other values are compared at their full 16 bits against a
      // descriptor byte, so 0x0101 does not pass as 1 and the cast below loses nothing.
      if (setup.wValue != 0 && !OffersConfigurationLocked(setup.wValue)) return Answer::Stall();
      configurationValue_ = static_cast<uint8_t>(setup.wValue);
      return Answer::Ack(0);
    case kRequestClearFeature:
      if (recipient != kRecipientEndpoint || setup.wValue != kFeatureEndpointHalt) {
        return Answer::Stall();
      }
      // Lifts only the halt; an armed failure, delay or hold on the endpoint stays. The clear is
      // counted even when the endpoint was not stalled.
      std::erase(stalled_, static_cast<uint8_t>(setup.wIndex & 0xFF));
      ++haltClears_[static_cast<uint8_t>(setup.wIndex & 0xFF)];
      return Answer::Ack(0);
    default:
      return Answer::Stall();
  }
}

// bConfigurationValue is byte 5 of a configuration descriptor; one too short offers none.
bool CdcAcmFunction::OffersConfigurationLocked(uint16_t value) const {
  auto offers = [value](const std::vector<uint8_t>& configuration) {
    return configuration.size() > 5 && configuration[5] == value;
  };
  return offers(configuration_) ||
         std::any_of(otherConfigurations_.begin(), otherConfigurations_.end(), offers);
}

Answer CdcAcmFunction::ClassRequestLocked(const SetupPacket& setup, std::span<uint8_t> data) {
  // An unconfigured device has no interfaces: a request addressed to one is a request error,
  // answered with STALL (USB 2.0, 9.4: only the default endpoint's standard requests work in
  // the Address state).
  if (configurationValue_ == 0) return Answer::Stall();
  if ((setup.wIndex & 0xFF) != kCommInterface) return Answer::Stall();
  switch (setup.bRequest) {
    case kSetLineCoding: {
      if (setup.DeviceToHost() || data.size() != 7) return Answer::Stall();
      LineCoding coding;
      // The rate arrives low byte first: 00 C2 01 00 is 0x0001C200, or 115200.
      coding.dteRate = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                       static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
      coding.charFormat = data[4];
      coding.parityType = data[5];
      coding.dataBits = data[6];
      lineCoding_ = coding;
      OnLineCoding(coding);
      return Answer::Ack(7);
    }
    case kGetLineCoding: {
      if (!setup.DeviceToHost()) return Answer::Stall();
      const uint8_t record[7] = {static_cast<uint8_t>(lineCoding_.dteRate),
                                 static_cast<uint8_t>(lineCoding_.dteRate >> 8),
                                 static_cast<uint8_t>(lineCoding_.dteRate >> 16),
                                 static_cast<uint8_t>(lineCoding_.dteRate >> 24),
                                 lineCoding_.charFormat,
                                 lineCoding_.parityType,
                                 lineCoding_.dataBits};
      const size_t n = std::min<size_t>(sizeof(record), data.size());
      std::memcpy(data.data(), record, n);
      return Answer::Ack(n);
    }
    case kSetControlLineState:
      if (setup.DeviceToHost()) return Answer::Stall();
      // Recorded before the hook runs. A request stalled above, for lack of a configuration or for
      // the wrong interface or direction, never reaches this history.
      controlLines_.Add(setup.wValue);
      OnControlLineState(setup.wValue);
      return Answer::Ack(0);
    case kSendBreak:
      if (setup.DeviceToHost()) return Answer::Stall();
      breaks_.Add(setup.wValue);
      OnBreak(setup.wValue);
      return Answer::Ack(0);
    default:
      return Answer::Stall();
  }
}

Answer CdcAcmFunction::In(uint8_t endpoint, std::span<uint8_t> packet) {
  SpinLockGuard guard(lock_);
  Answer answer;
  if (FaultAnswerLocked(endpoint, &answer)) return answer;
  // Looked at only once the other knobs have let the packet through, so a halt, hold, delay or
  // failure leaves the babble armed for a later packet.
  if (auto it = faults_.find(endpoint); it != faults_.end() && it->second.babble > 0) {
    // More than wMaxPacketSize: the bus has room for only the packet's maximum and sees the
    // rest arrive past it.
    std::fill(packet.begin(), packet.end(), uint8_t{0xBB});
    // The length claims more than was written: a 64-byte packet with one extra byte is filled with
    // 64 bytes and reported as 65.
    const size_t length = packet.size() + it->second.babble;
    it->second.babble = 0;
    ChangedLocked();
    return Answer::Ack(length);
  }
  if (endpoint == kNotifyEndpoint) {
    if (notifications_.empty()) return Answer::Nak();
    const std::vector<uint8_t>& record = notifications_.front();
    // A record larger than the packet goes out in pieces, the offset remembering the position: 10
    // bytes through 8-byte packets leave as 8 and then 2. One packet never mixes two records.
    const size_t n = std::min(record.size() - notificationOffset_, packet.size());
    // An empty record (a zero-length packet) has no data pointer to copy from.
    if (n != 0) std::memcpy(packet.data(), record.data() + notificationOffset_, n);
    notificationOffset_ += n;
    if (notificationOffset_ == record.size()) {
      // This ends the life of the object that record refers to, so nothing below may use it.
      notifications_.pop_front();
      notificationOffset_ = 0;
    }
    ChangedLocked();
    return Answer::Ack(n);
  }
  if (endpoint == kBulkInEndpoint) {
    if (toHost_.empty()) return Answer::Nak();
    if (toHost_.front().empty()) {  // a zero-length packet
      toHost_.pop_front();
      ChangedLocked();
      return Answer::Ack(0);
    }
    size_t n = 0;
    // Fills one packet from several segments but stops at an empty one, which stays queued for the
    // next call and goes out as its own zero-length packet. With two 40-byte segments and a
    // 64-byte packet, it takes 40 and then 24, leaving the offset at 24 and 16 bytes counted as
    // queued.
    while (n < packet.size() && !toHost_.empty() && !toHost_.front().empty()) {
      const std::vector<uint8_t>& segment = toHost_.front();
      const size_t take = std::min(segment.size() - toHostOffset_, packet.size() - n);
      std::memcpy(packet.data() + n, segment.data() + toHostOffset_, take);
      n += take;
      toHostOffset_ += take;
      if (toHostOffset_ == segment.size()) {
        toHost_.pop_front();
        toHostOffset_ = 0;
      }
    }
    toHostBytes_ -= n;
    ChangedLocked();
    return Answer::Ack(n);
  }
  return Answer::Nak();  // an endpoint with nothing to say (the extra interface's)
}

Answer CdcAcmFunction::Out(uint8_t endpoint, std::span<const uint8_t> packet) {
  SpinLockGuard guard(lock_);
  Answer answer;
  if (FaultAnswerLocked(endpoint, &answer)) return answer;
  if (endpoint != kBulkOutEndpoint) return Answer::Stall();
  // A NAKed packet is offered again whole, so a hook that returns false must not have kept part of
  // it, or those bytes would be handled twice.
  if (!OnBulkOut(packet)) return Answer::Nak();
  ChangedLocked();
  return Answer::Ack(packet.size());
}

void CdcAcmFunction::StallEndpoint(uint8_t endpoint) {
  SpinLockGuard guard(lock_);
  if (std::find(stalled_.begin(), stalled_.end(), endpoint) == stalled_.end()) {
    stalled_.push_back(endpoint);
  }
  ChangedLocked();
}

bool CdcAcmFunction::Stalled(uint8_t endpoint) const {
  SpinLockGuard guard(lock_);
  return std::find(stalled_.begin(), stalled_.end(), endpoint) != stalled_.end();
}

void CdcAcmFunction::FailNext(uint8_t target, unsigned count, USBD_STATUS status,
                              NTSTATUS ntStatus) {
  SpinLockGuard guard(lock_);
  Fault& fault = faults_[target];
  // Replaces what was left of an earlier count instead of adding to it; a count of 0 disarms the
  // failure.
  fault.failCount = count;
  fault.failStatus = status;
  fault.failNtStatus = ntStatus;
  ChangedLocked();
}

void CdcAcmFunction::BabbleNext(uint8_t endpoint, size_t extra) {
  SpinLockGuard guard(lock_);
  faults_[endpoint].babble = extra;
  ChangedLocked();
}

void CdcAcmFunction::DelayNext(uint8_t target, std::chrono::nanoseconds delay) {
  SpinLockGuard guard(lock_);
  Fault& fault = faults_[target];
  fault.delayArmed = true;
  fault.delay = delay;
  // Zero means not yet started, so arming again discards a running deadline and the next
  // transaction starts a new one.
  fault.delayUntil = 0;
}

void CdcAcmFunction::Hold(uint8_t target) {
  SpinLockGuard guard(lock_);
  faults_[target].held = true;
}

void CdcAcmFunction::Release(uint8_t target) {
  // The braces select the initializer_list overload; without them this would call itself.
  Release({target});
}

void CdcAcmFunction::Release(std::initializer_list<uint8_t> targets) {
  SpinLockGuard guard(lock_);
  for (uint8_t target : targets) faults_[target].held = false;
  ChangedLocked();
}

std::vector<uint16_t> CdcAcmFunction::ControlLineHistory() const {
  SpinLockGuard guard(lock_);
  return controlLines_.Copy();
}

size_t CdcAcmFunction::ControlLineCount() const {
  SpinLockGuard guard(lock_);
  // The running total, not the length of the kept list: after 5000 requests this is 5000 while the
  // history holds the latest 4096.
  return controlLines_.total;
}

bool CdcAcmFunction::WaitControlLines(size_t count, std::chrono::nanoseconds bound) const {
  return WaitFor([&] { return controlLines_.total >= count; }, bound);
}

LineCoding CdcAcmFunction::CurrentLineCoding() const {
  SpinLockGuard guard(lock_);
  return lineCoding_;
}

std::vector<uint16_t> CdcAcmFunction::Breaks() const {
  SpinLockGuard guard(lock_);
  return breaks_.Copy();
}

std::vector<SetupPacket> CdcAcmFunction::ControlRequests() const {
  SpinLockGuard guard(lock_);
  return requests_.Copy();
}

unsigned CdcAcmFunction::HaltClears(uint8_t endpoint) const {
  SpinLockGuard guard(lock_);
  const auto it = haltClears_.find(endpoint);
  return it == haltClears_.end() ? 0 : it->second;
}

bool CdcAcmFunction::WaitHaltClears(uint8_t endpoint, unsigned count,
                                    std::chrono::nanoseconds bound) const {
  return WaitFor(
      [&] {
        const auto it = haltClears_.find(endpoint);
        return it != haltClears_.end() && it->second >= count;
      },
      bound);
}

uint8_t CdcAcmFunction::Configuration() const {
  SpinLockGuard guard(lock_);
  return configurationValue_;
}

size_t CdcAcmFunction::PendingToHost() const {
  SpinLockGuard guard(lock_);
  // Counts queue entries, not bytes: 100 bytes queued in one call count as 1, as do a zero-length
  // packet and a partly read front entry.
  return toHost_.size() + notifications_.size();
}

bool CdcAcmFunction::WaitDrained(std::chrono::nanoseconds bound) const {
  return WaitFor([&] { return toHost_.empty() && notifications_.empty(); }, bound);
}

void CdcAcmFunction::QueueReceivedLocked(std::span<const uint8_t> bytes) {
  // An empty segment in this queue stands for a zero-length packet, so an empty span must not be
  // stored; QueueZeroLengthPacketLocked is the way to ask for one.
  if (bytes.empty()) return;
  toHost_.emplace_back(bytes.begin(), bytes.end());
  toHostBytes_ += bytes.size();
  ChangedLocked();
}

void CdcAcmFunction::QueueZeroLengthPacketLocked() {
  toHost_.emplace_back();
  ChangedLocked();
}

void CdcAcmFunction::QueueNotificationLocked(std::vector<uint8_t> record) {
  notifications_.push_back(std::move(record));
  ChangedLocked();
}

void CdcAcmFunction::DropQueuedNotificationsLocked() {
  // A record the host has begun to read stays, so that it is not cut short; so does one that
  // reports an event (break, ring, framing, parity, overrun), which a later state does not
  // repeat.
  constexpr uint16_t kEvents =
      kStateBreak | kStateRingSignal | kStateFraming | kStateParity | kStateOverrun;
  const size_t begun = notificationOffset_ > 0 ? 1 : 0;
  // Walks from the back so that an erase does not shift the entries still to be visited, and stops
  // short of a front record already begun, whose offset would otherwise apply to another record.
  for (size_t i = notifications_.size(); i > begun; --i) {
    const std::vector<uint8_t>& record = notifications_[i - 1];
    // Worked out before the erase, which invalidates the reference. A record of another type or
    // under 10 bytes does not count as an event and is dropped.
    const bool event = record.size() >= 10 && record[1] == kNotificationSerialState &&
                       ((record[8] | record[9] << 8) & kEvents) != 0;
    if (!event) notifications_.erase(notifications_.begin() + static_cast<std::ptrdiff_t>(i - 1));
  }
}

size_t CdcAcmFunction::QueuedReceiveBytesLocked() const {
  return toHostBytes_;
}

void CdcAcmFunction::ChangedLocked() {
  KeSetEvent(changed_.get(), IO_NO_INCREMENT, FALSE);
  // The link is null until Connect. Kick runs with this function's lock held, and the bus takes
  // its own lock before this one, so Kick must neither wait for the bus lock nor call back into
  // the function.
  if (link_ != nullptr) link_->Kick();
}

bool CdcAcmFunction::WaitFor(const std::function<bool()>& condition,
                             std::chrono::nanoseconds bound) const {
  // The condition is tested before the clock on each pass, so a zero bound still tests it once and
  // a change that lands right at the deadline is still seen.
  const ULONGLONG deadline = KeQueryInterruptTime() + static_cast<ULONGLONG>(usb::ToTicks(bound));
  for (;;) {
    {
      SpinLockGuard guard(lock_);
      if (condition()) return true;
      // Cleared under the lock that every change holds while it sets the event, so no change
      // between this test and the wait below is missed.
      KeClearEvent(changed_.get());
    }
    const ULONGLONG now = KeQueryInterruptTime();
    if (now >= deadline) return false;
    LARGE_INTEGER timeout;
    // A negative timeout is relative, in 100 ns units. It is recomputed on each pass, so wakeups
    // for unrelated changes do not extend the total wait.
    timeout.QuadPart = -static_cast<LONGLONG>(deadline - now);
    KeWaitForSingleObject(changed_.get(), Executive, KernelMode, FALSE, &timeout);
  }
}

}  // namespace korva::modem
