// The korva command's stack.
#include "stack.h"

#include <cstdarg>

#include "frame/port.h"
#include "kernel/iomgr.h"
#include "kernel/pnp.h"
#include "modem/loopback.h"

namespace korva::tool {
namespace {

std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

const char* RequestName(const usb::SetupPacket& setup) {
  if ((setup.bmRequestType & 0x60) == usb::kRequestTypeClass) {
    switch (setup.bRequest) {
      case modem::kSetLineCoding:
        return "SET_LINE_CODING";
      case modem::kGetLineCoding:
        return "GET_LINE_CODING";
      case modem::kSetControlLineState:
        return "SET_CONTROL_LINE_STATE";
      case modem::kSendBreak:
        return "SEND_BREAK";
      default:
        return "class request";
    }
  }
  switch (setup.bRequest) {
    case usb::kRequestGetDescriptor:
      return "GET_DESCRIPTOR";
    case usb::kRequestSetConfiguration:
      return "SET_CONFIGURATION";
    case usb::kRequestClearFeature:
      return "CLEAR_FEATURE";
    default:
      return "request";
  }
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b >= 0x7F) {
      out += Format("\\x%02X", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string DescribeUrbEvent(const usb::UrbEvent& e) {
  const bool submit = e.kind == usb::UrbEvent::Kind::Submit;
  std::string line = Format("    usb  %s ", submit ? "submit  " : "complete");
  const char* type = e.type == usb::TransferType::Control     ? "control"
                     : e.type == usb::TransferType::Interrupt ? "interrupt"
                                                              : "bulk";
  if (e.type == usb::TransferType::Control) {
    line += Format("%-9s %-3s", type, e.in ? "in" : "out");
    if (submit) {
      line += Format(" %s wValue 0x%04X wIndex %u wLength %u", RequestName(e.setup), e.setup.wValue,
                     e.setup.wIndex, e.setup.wLength);
    }
  } else {
    line += Format("%-9s %-3s ep 0x%02X", type, e.in ? "in" : "out", e.endpoint);
    if (submit) line += Format(" %u bytes", e.length);
  }
  if (!submit) {
    line += Format(" %u bytes, %s", e.length,
                   e.usbd == USBD_STATUS_SUCCESS ? "ok" : Format("USBD 0x%08X", e.usbd).c_str());
  }
  if (!e.data.empty()) {
    const std::string_view data(reinterpret_cast<const char*>(e.data.data()), e.data.size());
    if (e.type == usb::TransferType::Bulk) {
      line += " \"" + Printable(data.substr(0, 48)) + (data.size() > 48 ? "...\"" : "\"");
    } else {
      line += " [";
      for (size_t i = 0; i < e.data.size() && i < 16; ++i) line += Format(" %02X", e.data[i]);
      line += " ]";
    }
  }
  return line;
}

std::unique_ptr<Stack> Stack::Start(const StackOptions& options, std::string* error) {
  std::unique_ptr<Stack> stack(new Stack(options));
  kernel::KernelOptions kernelOptions;
  kernelOptions.debugToStderr = false;
  kernelOptions.schedule = "free";  // a program runs on the real clock
  stack->kernel_ = std::make_unique<kernel::Kernel>(kernelOptions);

  usb::BusOptions busOptions;
  busOptions.timing = usb::Timing::FullSpeed;  // 1 ms frames: figures that mean something
  // Nothing here reads the bus's transfer records; a bridge that serves for long would keep
  // thousands.
  busOptions.historyLimit = 0;
  if (!options.capturePath.empty() || options.trace != nullptr) {
    auto capture = std::make_shared<usb::BusCapture>();
    if (!options.capturePath.empty()) {
      stack->writer_ = usb::PcapWriter::Open(options.capturePath, error);
      if (stack->writer_ == nullptr) {
        *error = "cannot write the capture: " + *error;
        stack->Finish(nullptr);
        return nullptr;
      }
      usb::PcapWriter* writer = stack->writer_.get();
      capture->AddSink([writer](const usb::UrbEvent& event) { writer->Write(event); });
    }
    if (options.trace != nullptr) {
      std::FILE* out = options.trace;
      capture->AddSink([out](const usb::UrbEvent& event) {
        std::fprintf(out, "%s\n", DescribeUrbEvent(event).c_str());
        std::fflush(out);
      });
    }
    busOptions.capture = capture;
  }
  stack->bus_ = std::make_unique<usb::UsbBus>(*stack->kernel_, busOptions);

  if (options.modem == ModemKind::Loopback) {
    stack->modem_ = std::make_shared<modem::LoopbackPlug>(options.at.function);
  } else {
    stack->modem_ = std::make_shared<modem::AtModem>(options.at);
  }
  usb::PortOptions port;
  port.portName = kernel::ToUtf16(options.portName);
  if (options.failStart) port.start.status = STATUS_DEVICE_NOT_CONNECTED;
  stack->pdo_ = stack->bus_->Plug(stack->modem_, port);

  auto& pnp = stack->kernel_->pnp();
  stack->driver_ = pnp.LoadDriver(u"korva", DriverEntry);
  if (stack->driver_ == nullptr) {
    *error = "the driver did not load (DriverEntry failed)";
    stack->Finish(nullptr);
    return nullptr;
  }
  const NTSTATUS status = pnp.AddAndStart(stack->pdo_, stack->driver_);
  stack->added_ = stack->pdo_->AttachedDevice != nullptr;
  if (!NT_SUCCESS(status)) {
    *error = Format("the modem failed to start (IRP_MN_START_DEVICE: 0x%08X)",
                    static_cast<unsigned>(status));
    stack->Finish(nullptr);
    return nullptr;
  }
  return stack;
}

Stack::~Stack() {
  if (!finished_) Finish(nullptr);
}

modem::AtModem* Stack::at() {
  return options_.modem == ModemKind::At ? static_cast<modem::AtModem*>(modem_.get()) : nullptr;
}

std::string Stack::hardwareId() const {
  const USB_DEVICE_DESCRIPTOR d = modem_->DeviceDescriptor();
  return Format("USB\\VID_%04X&PID_%04X", d.idVendor, d.idProduct);
}

void Stack::Unplug() {
  if (unplugged_ || pdo_ == nullptr) return;
  unplugged_ = true;
  bus_->Unplug(pdo_);
}

bool Stack::Finish(std::string* error) {
  if (finished_) return true;
  finished_ = true;
  bool clean = true;
  auto fail = [&](const std::string& what) {
    clean = false;
    if (error != nullptr && error->empty()) *error = what;
  };
  if (kernel_ != nullptr) {
    auto& pnp = kernel_->pnp();
    // Polls a condition every 10 ms until it holds or ten seconds have passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto pause = [] {
      LARGE_INTEGER interval;
      interval.QuadPart = -10 * 10000;  // 10 ms
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    };
    auto waitFor = [&](auto condition) {
      while (!condition() && std::chrono::steady_clock::now() < deadline) pause();
      return condition();
    };
    if (added_ && !pnp.Removed(pdo_)) {
      if (!unplugged_) {
        // An orderly removal, as "safely remove" would ask for it: once the port's last
        // close has gone to the driver, and again while the stack still answers busy (the
        // close may still be running when the query comes).
        waitFor([&] { return kernel_->io().OpenFilesOn(pdo_) == 0; });
        NTSTATUS status = pnp.QueryRemoveAndRemove(pdo_);
        while (status == STATUS_DEVICE_BUSY && std::chrono::steady_clock::now() < deadline) {
          pause();
          status = pnp.QueryRemoveAndRemove(pdo_);
        }
        if (!NT_SUCCESS(status)) fail(Format("the removal failed: 0x%08X", (unsigned)status));
        if (!pnp.Removed(pdo_)) pnp.Send(pdo_, IRP_MN_REMOVE_DEVICE);
      } else if (!waitFor([&] { return pnp.Removed(pdo_); })) {
        // After an unplug the REMOVE follows the port's last CLOSE, which the I/O manager
        // sends on its own thread once the close's requests are done.
        fail("the removal after the unplug was never sent");
      }
    }
    if (!pnp.WaitIdle(std::chrono::seconds(20))) fail("the removal did not finish");
    bus_.reset();
    if (driver_ != nullptr) pnp.UnloadDriver(driver_);
    modem_.reset();
    // The verifier's final checks (leaks, handles, threads) run here and stop the program
    // with their message if anything was left behind.
    kernel_.reset();
  }
  if (writer_ != nullptr && !writer_->Close()) fail("writing the capture failed");
  return clean;
}

}  // namespace korva::tool
