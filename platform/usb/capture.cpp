// The bus capture and its pcap writer.
#include "usb/capture.h"

#include <cerrno>
#include <cstring>

#include "usb/hc.h"

namespace korva::usb {
namespace {

// The status a Linux host controller driver gives a URB for each outcome (negative errno), so
// that readers of the capture see the usual meanings.
int32_t UrbStatus(USBD_STATUS status) {
  switch (status) {
    case USBD_STATUS_PENDING:
      return -EINPROGRESS;
    case USBD_STATUS_SUCCESS:
      return 0;
    case USBD_STATUS_CANCELED:
      return -ENOENT;
    case USBD_STATUS_STALL_PID:
    case USBD_STATUS_ENDPOINT_HALTED:
      return -EPIPE;
    case USBD_STATUS_DEVICE_GONE:
      return -ESHUTDOWN;
    case USBD_STATUS_ERROR_SHORT_TRANSFER:
      return -EREMOTEIO;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
      return -EINVAL;
    case USBD_STATUS_CRC:
    case USBD_STATUS_BTSTUFF:
    case USBD_STATUS_DATA_TOGGLE_MISMATCH:
    case USBD_STATUS_PID_CHECK_FAILURE:
    case USBD_STATUS_UNEXPECTED_PID:
      return -EPROTO;
    case USBD_STATUS_DEV_NOT_RESPONDING:
      return -ETIME;
    case USBD_STATUS_DATA_OVERRUN:
    case USBD_STATUS_BUFFER_OVERRUN:
    case USBD_STATUS_BABBLE_DETECTED:
      return -EOVERFLOW;
    case USBD_STATUS_DATA_UNDERRUN:
    case USBD_STATUS_BUFFER_UNDERRUN:
      return -EREMOTEIO;
    default:
      return -EIO;
  }
}

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kUnixEpoch = 116444736000000000LL;

void Put16(uint8_t* at, uint16_t v) {
  std::memcpy(at, &v, sizeof(v));
}
void Put32(uint8_t* at, uint32_t v) {
  std::memcpy(at, &v, sizeof(v));
}
void Put64(uint8_t* at, uint64_t v) {
  std::memcpy(at, &v, sizeof(v));
}

LONGLONG Now() {
  LARGE_INTEGER time;
  KeQuerySystemTime(&time);
  return time.QuadPart;
}

}  // namespace

// ---- BusCapture -----------------------------------------------------------------------------

void BusCapture::AddSink(Sink sink) {
  std::lock_guard<std::mutex> guard(mutex_);
  sinks_.push_back(std::move(sink));
}

void BusCapture::Submitted(const Device& device, const Transfer& t, const Pipe* pipe) {
  switch (t.kind) {
    case Transfer::Kind::Bulk:
    case Transfer::Kind::Descriptor:
    case Transfer::Kind::Class:
    case Transfer::Kind::Select:
    case Transfer::Kind::Reset:
      break;
    default:  // requests the bus serves itself, with nothing on the wire
      return;
  }
  UrbEvent event;
  event.kind = UrbEvent::Kind::Submit;
  event.id = reinterpret_cast<uintptr_t>(t.urb);
  event.device = device.number;
  event.systemTime = Now();
  event.in = t.in;
  event.shortOk = t.shortOk;
  Route route;
  route.device = device.number;
  route.shortOk = t.shortOk;
  if (t.kind == Transfer::Kind::Bulk && pipe != nullptr) {
    route.endpoint = pipe->address;
    route.type = pipe->type == UsbdPipeTypeInterrupt ? TransferType::Interrupt : TransferType::Bulk;
    route.interval = pipe->type == UsbdPipeTypeInterrupt ? pipe->interval : 0;
    event.length = t.length;
    if (!t.in) event.data = std::span<const uint8_t>(t.buffer, t.length);
  } else {
    event.hasSetup = true;
    event.setup = t.setup;
    if (t.kind == Transfer::Kind::Reset && pipe != nullptr) {
      // The bus carries a pipe reset as CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint.
      event.setup = {kRecipientEndpoint, kRequestClearFeature, kFeatureEndpointHalt, pipe->address,
                     0};
    }
    event.in = event.setup.DeviceToHost();
    route.endpoint = event.in ? 0x80 : 0x00;
    route.type = TransferType::Control;
    event.length = event.setup.wLength;
    if (!event.in && t.buffer != nullptr) {
      event.data = std::span<const uint8_t>(t.buffer, std::min<ULONG>(t.length, event.length));
    }
  }
  event.endpoint = route.endpoint;
  event.type = route.type;
  event.interval = route.interval;
  std::lock_guard<std::mutex> guard(mutex_);
  routes_[t.urb] = route;
  for (const Sink& sink : sinks_) sink(event);
}

void BusCapture::Completed(const Transfer& t) {
  UrbEvent event;
  event.kind = UrbEvent::Kind::Complete;
  event.id = reinterpret_cast<uintptr_t>(t.urb);
  event.systemTime = Now();
  event.in = t.in;
  event.length = t.done;
  event.usbd = t.usbd;
  event.nt = t.nt;
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = routes_.find(t.urb);
  if (it == routes_.end()) return;  // submitted before the capture saw it
  const Route route = it->second;
  routes_.erase(it);
  event.device = route.device;
  event.endpoint = route.endpoint;
  event.type = route.type;
  event.interval = route.interval;
  event.shortOk = route.shortOk;
  if (route.type == TransferType::Control) event.in = (route.endpoint & 0x80) != 0;
  if (event.in && t.buffer != nullptr) event.data = std::span<const uint8_t>(t.buffer, t.done);
  for (const Sink& sink : sinks_) sink(event);
}

// ---- PcapWriter -----------------------------------------------------------------------------

std::unique_ptr<PcapWriter> PcapWriter::Open(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The classic pcap file header: magic (microsecond timestamps), version 2.4, time zone 0,
  // accuracy 0, snapshot length, link type.
  uint8_t header[24] = {};
  Put32(header + 0, 0xA1B2C3D4u);
  Put16(header + 4, 2);
  Put16(header + 6, 4);
  Put32(header + 16, 0x40000);
  Put32(header + 20, kLinkTypeUsbLinuxMmapped);
  if (std::fwrite(header, sizeof(header), 1, file) != 1) {
    *error = path + ": cannot write the file header";
    std::fclose(file);
    return nullptr;
  }
  return std::unique_ptr<PcapWriter>(new PcapWriter(file));
}

PcapWriter::~PcapWriter() {
  Close();
}

std::vector<uint8_t> PcapWriter::Packet(const UrbEvent& event) {
  std::vector<uint8_t> packet(kUsbmonHeaderSize + event.data.size(), 0);
  uint8_t* h = packet.data();
  const LONGLONG unix100ns = event.systemTime - kUnixEpoch;
  const bool submit = event.kind == UrbEvent::Kind::Submit;
  Put64(h + 0, event.id);
  h[8] = submit ? 'S' : 'C';
  h[9] = static_cast<uint8_t>(event.type);
  h[10] = event.endpoint;
  h[11] = static_cast<uint8_t>(event.device);
  Put16(h + 12, 1);  // bus number
  // flag_setup: 0 when the setup bytes are present; flag_data: 0 when data follows, else '<'
  // (IN submission) or '>' (OUT completion).
  h[14] = event.hasSetup ? 0 : '-';
  h[15] = !event.data.empty() ? 0 : (event.in ? '<' : '>');
  Put64(h + 16, static_cast<uint64_t>(unix100ns / 10000000));
  Put32(h + 24, static_cast<uint32_t>((unix100ns % 10000000) / 10));
  Put32(h + 28, static_cast<uint32_t>(UrbStatus(submit ? USBD_STATUS_PENDING : event.usbd)));
  Put32(h + 32, event.length);
  Put32(h + 36, static_cast<uint32_t>(event.data.size()));
  if (event.hasSetup) {
    h[40] = event.setup.bmRequestType;
    h[41] = event.setup.bRequest;
    Put16(h + 42, event.setup.wValue);
    Put16(h + 44, event.setup.wIndex);
    Put16(h + 46, event.setup.wLength);
  }
  Put32(h + 48, event.interval);
  Put32(h + 52, 0);  // start frame (isochronous only)
  // transfer_flags as Linux spells them: URB_SHORT_NOT_OK 0x1, URB_DIR_IN 0x200.
  Put32(h + 56, (event.in ? 0x200u : 0u) | (event.shortOk ? 0u : 0x1u));
  Put32(h + 60, 0);  // isochronous descriptors
  if (!event.data.empty()) {
    std::memcpy(h + kUsbmonHeaderSize, event.data.data(), event.data.size());
  }
  return packet;
}

void PcapWriter::Write(const UrbEvent& event) {
  const std::vector<uint8_t> packet = Packet(event);
  const LONGLONG unix100ns = event.systemTime - kUnixEpoch;
  uint8_t record[16];
  Put32(record + 0, static_cast<uint32_t>(unix100ns / 10000000));
  Put32(record + 4, static_cast<uint32_t>((unix100ns % 10000000) / 10));
  Put32(record + 8, static_cast<uint32_t>(packet.size()));
  Put32(record + 12, static_cast<uint32_t>(packet.size()));
  std::lock_guard<std::mutex> guard(mutex_);
  if (file_ == nullptr) return;
  if (std::fwrite(record, sizeof(record), 1, file_) != 1 ||
      std::fwrite(packet.data(), packet.size(), 1, file_) != 1) {
    failed_ = true;
  }
  ++records_;
}

bool PcapWriter::Close() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (file_ == nullptr) return !failed_;
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

size_t PcapWriter::records() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return records_;
}

}  // namespace korva::usb
