// modemd: the modem model on Linux, answering the Wine bus driver (korvabus.sys) over TCP.
// Under Wine the real korva.sys talks to korvabus.sys; korvabus.sys is the host controller and
// sends each transfer here (wire.h), where the project's own CDC-ACM model answers it packet by
// packet, as it answers the platform's bus in the host tests. So the device under the real
// image is the same model the host suites use, not a second copy of its behaviour.
//
//   modemd --port-file PATH [--lifetime SECONDS] [--class-log PATH]
//   modemd --hardware-id        prints the modem's hardware id (USB\VID_xxxx&PID_xxxx)
// listens on 127.0.0.1 (a port the system picks, written to PATH) and serves connections one
// after another, each with a freshly plugged modem: the bus driver connects each time a Wine
// session loads it. It ends after --lifetime seconds in any case (default 600), so that a run
// that went wrong leaves no process behind. With --class-log, each class request the modem gets
// on its control pipe is written to PATH as one line as it comes (what reached the device: a
// program under Wine reads it to check the port's limits).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../windows/wine/wire.h"
#include "kernel/kernel.h"
#include "modem/loopback.h"
#include "usb/kobject.h"

namespace {

using korva::usb::Answer;
using korva::usb::SetupPacket;

// The bus side the model kicks: a change count and a condition the WAIT request sleeps on.
class Link : public korva::usb::BusLink {
 public:
  void Kick() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++generation_;
    changed_.notify_all();
  }
  uint32_t Generation() {
    std::lock_guard<std::mutex> hold(mutex_);
    return generation_;
  }
  // Waits until the count differs from `seen`, at most `bound`; the count then.
  uint32_t WaitChange(uint32_t seen, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, bound, [&] { return generation_ != seen; });
    return generation_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t generation_ = 0;
};

bool ReadAll(int fd, void* bytes, size_t length) {
  auto* p = static_cast<uint8_t*>(bytes);
  while (length > 0) {
    const ssize_t got = read(fd, p, length);
    if (got <= 0) return false;
    p += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    const ssize_t sent = write(fd, p, length);
    if (sent <= 0) return false;
    p += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

void Fail(WireReply* reply, const Answer& answer) {
  if (answer.kind == Answer::Kind::Stall) {
    reply->kind = kWireStall;
  } else {
    reply->kind = kWireError;
    reply->usbdStatus = answer.status;
    reply->ntStatus = static_cast<uint32_t>(answer.ntStatus);
  }
}

// The CDC class requests the log names (their published bRequest codes).
const char* ClassRequestName(uint8_t request) {
  switch (request) {
    case 0x20:
      return "SET_LINE_CODING";
    case 0x21:
      return "GET_LINE_CODING";
    case 0x22:
      return "SET_CONTROL_LINE_STATE";
    case 0x23:
      return "SEND_BREAK";
    default:
      return nullptr;
  }
}

// One line per class request: its name and what it sets.
void LogClassRequest(FILE* log, const SetupPacket& setup, const std::vector<uint8_t>& data) {
  if (log == nullptr || (setup.bmRequestType & 0x60) != 0x20) return;  // class requests only
  const char* name = ClassRequestName(setup.bRequest);
  if (name == nullptr) {
    std::fprintf(log, "class request 0x%02x\n", setup.bRequest);
  } else if (setup.bRequest == 0x22) {
    std::fprintf(log, "%s dtr %u rts %u\n", name, setup.wValue & 1u, (setup.wValue >> 1) & 1u);
  } else if (setup.bRequest == 0x20 && data.size() >= 7) {
    // The line coding: dwDTERate, bCharFormat, bParityType, bDataBits.
    const unsigned rate = data[0] | (data[1] << 8) | (data[2] << 16) | (unsigned(data[3]) << 24);
    std::fprintf(log, "%s %u format %u parity %u data %u\n", name, rate, data[4], data[5], data[6]);
  } else {
    std::fprintf(log, "%s value %u\n", name, setup.wValue);
  }
  std::fflush(log);
}

class Server {
 public:
  explicit Server(FILE* classLog) : classLog_(classLog) {
    plug_ = std::make_unique<korva::modem::LoopbackPlug>();
    plug_->Connect(&link_);
  }
  ~Server() { plug_->Connect(nullptr); }

  // Serves requests until the connection ends. True when it ended cleanly (the bus closed).
  bool Serve(int fd) {
    for (;;) {
      WireRequest request;
      if (!ReadAll(fd, &request, sizeof(request))) return true;
      if (request.length > KORVA_WIRE_MAX_DATA) {
        std::fprintf(stderr, "modemd: request of %u bytes refused\n", request.length);
        return false;
      }
      std::vector<uint8_t> data(request.length);
      const bool deviceToHost = request.op == kWireIn || request.op == kWireDevice ||
                                (request.op == kWireControl && (request.setup[0] & 0x80) != 0);
      const bool hostData = request.op == kWireOut || (request.op == kWireControl && !deviceToHost);
      if (hostData && request.length > 0 && !ReadAll(fd, data.data(), data.size())) return false;
      WireReply reply{};
      reply.generation = link_.Generation();
      switch (request.op) {
        case kWireDevice: {
          const USB_DEVICE_DESCRIPTOR d = plug_->DeviceDescriptor();
          const size_t n = std::min<size_t>(sizeof(d), data.size());
          std::memcpy(data.data(), &d, n);
          reply.length = static_cast<uint32_t>(n);
          break;
        }
        case kWireControl:
          Control(request, data, &reply);
          break;
        case kWireIn:
          In(request, data, &reply);
          break;
        case kWireOut:
          Out(request, data, &reply);
          break;
        case kWireWait:
          reply.generation =
              link_.WaitChange(request.generation, std::chrono::milliseconds(request.length));
          break;
        default:
          std::fprintf(stderr, "modemd: unknown request %u\n", request.op);
          return false;
      }
      if (trace_ && request.op != kWireWait) {
        std::fprintf(stderr, "modemd: op %u ep 0x%02x len %u setup %02x %02x -> kind %u len %u\n",
                     request.op, request.endpoint, request.length, request.setup[0],
                     request.setup[1], reply.kind, reply.length);
      }
      if (!WriteAll(fd, &reply, sizeof(reply))) return false;
      if (deviceToHost && reply.length > 0 && !WriteAll(fd, data.data(), reply.length)) {
        return false;
      }
    }
  }

 private:
  // The model is called as the platform's bus calls it: with the bus lock held, at
  // DISPATCH_LEVEL.
  void Control(const WireRequest& request, std::vector<uint8_t>& data, WireReply* reply) {
    SetupPacket setup;
    setup.bmRequestType = request.setup[0];
    setup.bRequest = request.setup[1];
    setup.wValue = static_cast<uint16_t>(request.setup[2] | (request.setup[3] << 8));
    setup.wIndex = static_cast<uint16_t>(request.setup[4] | (request.setup[5] << 8));
    setup.wLength = static_cast<uint16_t>(request.setup[6] | (request.setup[7] << 8));
    data.resize(setup.wLength);
    LogClassRequest(classLog_, setup, data);
    korva::usb::SpinLockGuard hold(busLock_);
    const Answer answer = plug_->Control(setup, data);
    switch (answer.kind) {
      case Answer::Kind::Ack:
        reply->kind = kWireDone;
        reply->length = setup.DeviceToHost()
                            ? static_cast<uint32_t>(std::min<size_t>(answer.length, data.size()))
                            : 0;
        return;
      case Answer::Kind::Nak:
        reply->kind = kWireNak;
        return;
      default:
        Fail(reply, answer);
        return;
    }
  }

  // IN packets until the transfer's room is full, a short packet, a NAK or an error; the rules
  // for babble are the platform host controller's.
  void In(const WireRequest& request, std::vector<uint8_t>& data, WireReply* reply) {
    const size_t maxPacket = std::max<size_t>(request.maxPacket, 1);
    std::vector<uint8_t> packet(maxPacket);
    size_t done = 0;
    korva::usb::SpinLockGuard hold(busLock_);
    for (;;) {
      if (done == data.size()) {
        reply->kind = kWireDone;
        break;
      }
      const Answer answer = plug_->In(request.endpoint, packet);
      if (answer.kind == Answer::Kind::Nak) {
        reply->kind = kWireNak;
        break;
      }
      if (answer.kind != Answer::Kind::Ack) {
        Fail(reply, answer);
        break;
      }
      const size_t room = data.size() - done;
      const size_t moved = std::min(answer.length, maxPacket);
      if (answer.length > maxPacket || moved > room) {
        std::copy_n(packet.begin(), std::min(moved, room), data.begin() + done);
        done += std::min(moved, room);
        reply->kind = kWireError;
        reply->usbdStatus =
            answer.length > maxPacket ? USBD_STATUS_BABBLE_DETECTED : USBD_STATUS_DATA_OVERRUN;
        break;
      }
      std::copy_n(packet.begin(), moved, data.begin() + done);
      done += moved;
      if (moved < maxPacket) {
        reply->kind = kWireDone;
        reply->shortPacket = done < data.size() ? 1 : 0;
        break;
      }
    }
    reply->length = static_cast<uint32_t>(done);
  }

  // OUT packets of the transfer until all are taken, a NAK or an error. A transfer of no bytes
  // is one empty packet.
  void Out(const WireRequest& request, const std::vector<uint8_t>& data, WireReply* reply) {
    const size_t maxPacket = std::max<size_t>(request.maxPacket, 1);
    size_t done = 0;
    korva::usb::SpinLockGuard hold(busLock_);
    do {
      const size_t chunk = std::min(maxPacket, data.size() - done);
      const Answer answer =
          plug_->Out(request.endpoint, std::span<const uint8_t>(data.data() + done, chunk));
      if (answer.kind == Answer::Kind::Nak) {
        reply->kind = kWireNak;
        reply->length = static_cast<uint32_t>(done);
        return;
      }
      if (answer.kind != Answer::Kind::Ack) {
        Fail(reply, answer);
        reply->length = static_cast<uint32_t>(done);
        return;
      }
      done += chunk;
    } while (done < data.size());
    reply->kind = kWireDone;
    reply->length = static_cast<uint32_t>(done);
  }

  // KORVA_MODEMD_TRACE set: one line per request on stderr (but WAITs).
  const bool trace_ = std::getenv("KORVA_MODEMD_TRACE") != nullptr;
  FILE* const classLog_;
  Link link_;
  korva::usb::SpinLock busLock_;
  std::unique_ptr<korva::modem::LoopbackPlug> plug_;
};

int Listen(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string portFile;
  std::string classLogPath;
  unsigned lifetime = 600;
  if (argc == 2 && std::string(argv[1]) == "--hardware-id") {
    korva::kernel::Kernel kernel;
    const USB_DEVICE_DESCRIPTOR d = korva::modem::LoopbackPlug().DeviceDescriptor();
    std::printf("USB\\VID_%04X&PID_%04X\n", d.idVendor, d.idProduct);
    return 0;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port-file") {
      portFile = argv[i + 1];
    } else if (option == "--class-log") {
      classLogPath = argv[i + 1];
    } else if (option == "--lifetime") {
      lifetime = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
  }
  if (portFile.empty()) {
    std::fprintf(stderr,
                 "usage: modemd --port-file PATH [--lifetime SECONDS] [--class-log PATH]\n");
    return 2;
  }
  FILE* classLog = nullptr;
  if (!classLogPath.empty() && (classLog = std::fopen(classLogPath.c_str(), "w")) == nullptr) {
    std::perror("modemd: class log");
    return 1;
  }
  // Whatever happens, the process goes when its time is up.
  alarm(lifetime);
  uint16_t port = 0;
  const int listener = Listen(&port);
  if (listener < 0) {
    std::perror("modemd: listen");
    return 1;
  }
  const std::string temporary = portFile + ".new";
  FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr || std::fprintf(out, "%u\n", port) < 0 || std::fclose(out) != 0 ||
      std::rename(temporary.c_str(), portFile.c_str()) != 0) {
    std::perror("modemd: port file");
    return 1;
  }
  for (unsigned connection = 1;; ++connection) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      std::perror("modemd: accept");
      return 1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    bool ended;
    {
      korva::kernel::Kernel kernel;
      Server server(classLog);
      ended = server.Serve(fd);
    }
    close(fd);
    std::fprintf(stderr, "modemd: connection %u ended%s\n", connection,
                 ended ? "" : " (protocol error)");
  }
}
