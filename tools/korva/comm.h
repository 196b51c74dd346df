// The application's side of the korva command: a serial port opened and driven through the
// Windows communications API (overlapped handle, time-outs, wait mask), as a terminal program
// or the modem stack would. Each call can be traced as the request it becomes.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "app/winapi.h"

namespace korva::tool {

using namespace korva::win;

// An overlapped request in flight on the port: its OVERLAPPED, event and buffer.
class Request {
 public:
  Request();
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  OVERLAPPED* overlapped() { return &overlapped_; }
  // Resets the OVERLAPPED for a new request.
  void Reset();
  bool pending = false;
  char buffer[4096];
  DWORD events = 0;  // WaitCommEvent's mask

 private:
  OVERLAPPED overlapped_;
};

class Comm {
 public:
  Comm() = default;
  ~Comm();
  Comm(const Comm&) = delete;
  Comm& operator=(const Comm&) = delete;

  // Opens "\\.\NAME" for overlapped I/O; false with GetLastError's value in *error.
  bool Open(const std::string& name, DWORD* error);
  // Closes the handle (cleanup and close in the driver: DTR drops). True when it closed.
  bool Close();
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }
  void SetTrace(std::FILE* trace) { trace_ = trace; }

  // 8 data bits, no parity, one stop bit at `baud`; reads end after readTimeoutMs without data.
  bool Configure(DWORD baud, DWORD readTimeoutMs);
  bool SetMask(DWORD mask);
  bool ModemStatus(DWORD* status);

  // Writes all of `data`, waiting at most timeoutMs.
  bool Write(std::string_view data, DWORD timeoutMs);
  // Starts a read into the request's buffer (up to `length` bytes).
  bool StartRead(Request* request, DWORD length);
  // Waits at most timeoutMs for the request; its bytes (reads) or 0. False when it failed or
  // did not end in time (then it is cancelled and waited for).
  bool Finish(Request* request, DWORD timeoutMs, DWORD* transferred);
  // Reads until `until` has arrived (the text so far in *text), at most timeoutMs.
  bool ReadUntil(std::string_view until, DWORD timeoutMs, std::string* text);
  // Starts WaitCommEvent.
  bool StartWait(Request* request);

  void Trace(const char* format, ...) const;

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::FILE* trace_ = nullptr;
};

// "CTS DSR RLSD" and the like for a GetCommModemStatus value; "-" for none.
std::string DescribeModemStatus(DWORD status);
// "RLSD RING" and the like for an event mask.
std::string DescribeEvents(DWORD events);

}  // namespace korva::tool
