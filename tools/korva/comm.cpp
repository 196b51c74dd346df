// The korva command's serial port.
#include "comm.h"

#include <chrono>
#include <cstdarg>
#include <cstring>

namespace korva::tool {

Request::Request() {
  std::memset(&overlapped_, 0, sizeof(overlapped_));
  overlapped_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

Request::~Request() {
  CloseHandle(overlapped_.hEvent);
}

void Request::Reset() {
  HANDLE event = overlapped_.hEvent;
  std::memset(&overlapped_, 0, sizeof(overlapped_));
  overlapped_.hEvent = event;
  ResetEvent(event);
}

Comm::~Comm() {
  Close();
}

void Comm::Trace(const char* format, ...) const {
  if (trace_ == nullptr) return;
  va_list args;
  va_start(args, format);
  std::fprintf(trace_, "    irp  ");
  std::vfprintf(trace_, format, args);
  std::fprintf(trace_, "\n");
  std::fflush(trace_);
  va_end(args);
}

bool Comm::Open(const std::string& name, DWORD* error) {
  const std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
  Trace("IRP_MJ_CREATE %s", path.c_str());
  handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  return true;
}

bool Comm::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return true;
  Trace("IRP_MJ_CLEANUP, IRP_MJ_CLOSE");
  const BOOL closed = CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  return closed != 0;
}

bool Comm::Configure(DWORD baud, DWORD readTimeoutMs) {
  DCB dcb;
  std::memset(&dcb, 0, sizeof(dcb));
  dcb.DCBlength = sizeof(dcb);
  Trace(
      "IRP_MJ_DEVICE_CONTROL IOCTL_SERIAL_GET_BAUD_RATE, _GET_LINE_CONTROL, _GET_CHARS, "
      "_GET_HANDFLOW (GetCommState)");
  if (!GetCommState(handle_, &dcb)) return false;
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  // No flow control either way until the program asks for it: the driver's default CTS
  // handshake would hold writes on a line the program never meant to watch.
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  Trace(
      "IRP_MJ_DEVICE_CONTROL IOCTL_SERIAL_SET_BAUD_RATE, _SET_LINE_CONTROL, _SET_CHARS, "
      "_SET_HANDFLOW, _SET_DTR, _SET_RTS (SetCommState)");
  if (!SetCommState(handle_, &dcb)) return false;
  COMMTIMEOUTS timeouts;
  std::memset(&timeouts, 0, sizeof(timeouts));
  timeouts.ReadTotalTimeoutConstant = readTimeoutMs;
  Trace("IRP_MJ_DEVICE_CONTROL IOCTL_SERIAL_SET_TIMEOUTS read %u ms",
        static_cast<unsigned>(readTimeoutMs));
  return SetCommTimeouts(handle_, &timeouts) != 0;
}

bool Comm::SetMask(DWORD mask) {
  Trace("IRP_MJ_DEVICE_CONTROL IOCTL_SERIAL_SET_WAIT_MASK %s", DescribeEvents(mask).c_str());
  return SetCommMask(handle_, mask) != 0;
}

bool Comm::ModemStatus(DWORD* status) {
  Trace("IRP_MJ_DEVICE_CONTROL IOCTL_SERIAL_GET_MODEMSTATUS");
  return GetCommModemStatus(handle_, status) != 0;
}

bool Comm::Write(std::string_view data, DWORD timeoutMs) {
  Request request;
  Trace("IRP_MJ_WRITE %zu bytes", data.size());
  DWORD written = 0;
  if (!WriteFile(handle_, data.data(), static_cast<DWORD>(data.size()), nullptr,
                 request.overlapped())) {
    if (GetLastError() != ERROR_IO_PENDING) return false;
  }
  request.pending = true;
  return Finish(&request, timeoutMs, &written) && written == data.size();
}

bool Comm::StartRead(Request* request, DWORD length) {
  request->Reset();
  if (length > sizeof(request->buffer)) length = sizeof(request->buffer);
  Trace("IRP_MJ_READ %u bytes", static_cast<unsigned>(length));
  request->pending = true;
  if (ReadFile(handle_, request->buffer, length, nullptr, request->overlapped())) return true;
  if (GetLastError() == ERROR_IO_PENDING) return true;
  request->pending = false;
  return false;
}

bool Comm::StartWait(Request* request) {
  request->Reset();
  request->events = 0;
  Trace("IRP_MJ_DEVICE_CONTROL IOCTL_SERIAL_WAIT_ON_MASK");
  request->pending = true;
  if (WaitCommEvent(handle_, &request->events, request->overlapped())) return true;
  if (GetLastError() == ERROR_IO_PENDING) return true;
  request->pending = false;
  return false;
}

bool Comm::Finish(Request* request, DWORD timeoutMs, DWORD* transferred) {
  *transferred = 0;
  if (!request->pending) return false;
  bool inTime = true;
  if (WaitForSingleObject(request->overlapped()->hEvent, timeoutMs) != WAIT_OBJECT_0) {
    inTime = false;
    CancelIoEx(handle_, request->overlapped());
  }
  const BOOL done = GetOverlappedResult(handle_, request->overlapped(), transferred, TRUE);
  request->pending = false;
  return inTime && done != 0;
}

bool Comm::ReadUntil(std::string_view until, DWORD timeoutMs, std::string* text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Request request;
  while (text->find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!StartRead(&request, sizeof(request.buffer))) return false;
    DWORD got = 0;
    // A read ends with what has arrived, or empty after the read time-out.
    if (!Finish(&request, static_cast<DWORD>(left.count()) + 1000, &got)) return false;
    text->append(request.buffer, got);
  }
  return true;
}

std::string DescribeModemStatus(DWORD status) {
  std::string text;
  auto add = [&](DWORD bit, const char* name) {
    if ((status & bit) == 0) return;
    if (!text.empty()) text += ' ';
    text += name;
  };
  add(MS_CTS_ON, "CTS");
  add(MS_DSR_ON, "DSR");
  add(MS_RING_ON, "RING");
  add(MS_RLSD_ON, "DCD");
  return text.empty() ? "-" : text;
}

std::string DescribeEvents(DWORD events) {
  static constexpr struct {
    DWORD bit;
    const char* name;
  } kNames[] = {{EV_RXCHAR, "RXCHAR"}, {EV_RXFLAG, "RXFLAG"}, {EV_TXEMPTY, "TXEMPTY"},
                {EV_CTS, "CTS"},       {EV_DSR, "DSR"},       {EV_RLSD, "RLSD"},
                {EV_BREAK, "BREAK"},   {EV_ERR, "ERR"},       {EV_RING, "RING"}};
  std::string text;
  for (const auto& n : kNames) {
    if ((events & n.bit) == 0) continue;
    if (!text.empty()) text += '|';
    text += n.name;
  }
  return text.empty() ? "0" : text;
}

}  // namespace korva::tool
