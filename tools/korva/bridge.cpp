// What korva serve and korva pty share.
#include "bridge.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace korva::tool {
namespace {

// The control requests the bridges make, by name, for --trace.
const char* ControlName(DWORD code) {
  static constexpr struct {
    DWORD code;
    const char* name;
  } kNames[] = {{IOCTL_SERIAL_SET_BAUD_RATE, "IOCTL_SERIAL_SET_BAUD_RATE"},
                {IOCTL_SERIAL_GET_BAUD_RATE, "IOCTL_SERIAL_GET_BAUD_RATE"},
                {IOCTL_SERIAL_SET_LINE_CONTROL, "IOCTL_SERIAL_SET_LINE_CONTROL"},
                {IOCTL_SERIAL_SET_HANDFLOW, "IOCTL_SERIAL_SET_HANDFLOW"},
                {IOCTL_SERIAL_GET_HANDFLOW, "IOCTL_SERIAL_GET_HANDFLOW"},
                {IOCTL_SERIAL_SET_DTR, "IOCTL_SERIAL_SET_DTR"},
                {IOCTL_SERIAL_CLR_DTR, "IOCTL_SERIAL_CLR_DTR"},
                {IOCTL_SERIAL_SET_RTS, "IOCTL_SERIAL_SET_RTS"},
                {IOCTL_SERIAL_CLR_RTS, "IOCTL_SERIAL_CLR_RTS"},
                {IOCTL_SERIAL_GET_DTRRTS, "IOCTL_SERIAL_GET_DTRRTS"},
                {IOCTL_SERIAL_SET_BREAK_ON, "IOCTL_SERIAL_SET_BREAK_ON"},
                {IOCTL_SERIAL_SET_BREAK_OFF, "IOCTL_SERIAL_SET_BREAK_OFF"},
                {IOCTL_SERIAL_PURGE, "IOCTL_SERIAL_PURGE"},
                {IOCTL_SERIAL_GET_MODEMSTATUS, "IOCTL_SERIAL_GET_MODEMSTATUS"}};
  for (const auto& n : kNames) {
    if (n.code == code) return n.name;
  }
  return "IOCTL_SERIAL_?";
}

}  // namespace

StopSignal::StopSignal() {
  if (pipe2(pipe_, O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A client that goes away while a reply is written must not end the program.
  signal(SIGPIPE, SIG_IGN);
  signals_ = std::thread([this, set] {
    int signal = 0;
    while (sigwait(&set, &signal) == 0 && !ending_.load()) Stop();
  });
}

StopSignal::~StopSignal() {
  // The signal thread takes this SIGTERM as its cue to end.
  ending_ = true;
  pthread_kill(signals_.native_handle(), SIGTERM);
  signals_.join();
  if (pipe_[0] >= 0) close(pipe_[0]);
  if (pipe_[1] >= 0) close(pipe_[1]);
}

void StopSignal::Stop() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (then_) then_();
  }
  const char byte = 1;
  if (pipe_[1] >= 0 && write(pipe_[1], &byte, 1) != 1) {
    // The flag and the event still stop every wait on the port.
  }
}

void StopSignal::OnStop(std::function<void()> then) {
  std::lock_guard<std::mutex> lock(mutex_);
  then_ = std::move(then);
  if (then_ && stopped_.load()) then_();
}

bool BridgePort::StartRead(Request* request) {
  std::shared_lock<std::shared_mutex> lock(handleMutex_);
  return !closed_ && comm_.StartRead(request, sizeof(request->buffer));
}

bool BridgePort::StartWait(Request* request) {
  std::shared_lock<std::shared_mutex> lock(handleMutex_);
  return !closed_ && comm_.StartWait(request);
}

bool BridgePort::Finish(Request* request, DWORD* transferred) {
  *transferred = 0;
  if (!request->pending) return false;
  const HANDLE handles[2] = {request->overlapped()->hEvent, stop_};
  const DWORD which = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (which != WAIT_OBJECT_0) {
    {
      std::shared_lock<std::shared_mutex> lock(handleMutex_);
      if (!closed_) CancelIoEx(comm_.handle(), request->overlapped());
    }
    // Ended by the cancellation, or else by Close's cleanup.
    WaitForSingleObject(request->overlapped()->hEvent, INFINITE);
    std::shared_lock<std::shared_mutex> lock(handleMutex_);
    if (!closed_) GetOverlappedResult(comm_.handle(), request->overlapped(), transferred, FALSE);
    request->pending = false;
    return false;
  }
  std::shared_lock<std::shared_mutex> lock(handleMutex_);
  const BOOL done =
      !closed_ && GetOverlappedResult(comm_.handle(), request->overlapped(), transferred, TRUE);
  request->pending = false;
  return done != 0;
}

void BridgePort::Close() {
  std::unique_lock<std::shared_mutex> lock(handleMutex_);
  closed_ = true;
  comm_.Close();
}

bool BridgePort::Control(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                         DWORD* returned) {
  Request request;
  request.Reset();
  DWORD ignored = 0;
  // The input's first word says what was set (a rate, a purge's flags, a handshake word).
  ULONG first = 0;
  if (in != nullptr && inLength >= sizeof(first)) std::memcpy(&first, in, sizeof(first));
  if (inLength >= sizeof(first)) {
    comm_.Trace("IRP_MJ_DEVICE_CONTROL %s 0x%X", ControlName(code), static_cast<unsigned>(first));
  } else {
    comm_.Trace("IRP_MJ_DEVICE_CONTROL %s", ControlName(code));
  }
  {
    std::shared_lock<std::shared_mutex> lock(handleMutex_);
    if (closed_) return false;
    request.pending = true;
    if (!DeviceIoControl(comm_.handle(), code, const_cast<void*>(in), inLength, out, outLength,
                         nullptr, request.overlapped()) &&
        GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
  }
  return Finish(&request, returned != nullptr ? returned : &ignored);
}

bool BridgePort::Write(std::string_view data, size_t* sent) {
  size_t ignored = 0;
  if (sent == nullptr) sent = &ignored;
  *sent = 0;
  Request request;
  while (!data.empty()) {
    const DWORD length = static_cast<DWORD>(data.size() < kWriteChunk ? data.size() : kWriteChunk);
    request.Reset();
    {
      std::shared_lock<std::shared_mutex> lock(handleMutex_);
      if (closed_) return false;
      request.pending = true;
      if (!WriteFile(comm_.handle(), data.data(), length, nullptr, request.overlapped()) &&
          GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
    }
    DWORD written = 0;
    const bool done = Finish(&request, &written);
    *sent += written;
    if (!done) return false;
    // A write that ends short sends the rest in the next request.
    data.remove_prefix(written);
  }
  return true;
}

bool OpenBridgePort(Comm* comm, const std::string& name, const char* program, DWORD baud) {
  DWORD error = 0;
  // The last client's close may still be on its way to the driver (CloseHandle returns once
  // the cleanup has run; the close follows): the port is busy until then, so a busy port is
  // tried again every 10 ms for up to ten seconds, as a Windows program retries CreateFile.
  bool opened = comm->Open(name, &error);
  for (int tries = 0; !opened && error == ERROR_ACCESS_DENIED && tries < 1000; ++tries) {
    HANDLE pause = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(pause, 10);
    CloseHandle(pause);
    opened = comm->Open(name, &error);
  }
  if (!opened) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      std::fprintf(stderr, "%s: there is no port named %s\n", program, name.c_str());
    } else {
      std::fprintf(stderr, "%s: cannot open %s: error %u\n", program, name.c_str(),
                   static_cast<unsigned>(error));
    }
    return false;
  }
  if (!comm->Configure(baud, 0)) {
    std::fprintf(stderr, "%s: cannot set up %s: error %u\n", program, name.c_str(),
                 static_cast<unsigned>(GetLastError()));
    comm->Close();
    return false;
  }
  return true;
}

}  // namespace korva::tool
