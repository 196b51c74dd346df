// What korva serve and korva pty share: the port opened as a careful Windows program opens
// it (an overlapped handle, a read always pending), a stop that SIGINT and SIGTERM trigger,
// and the control and write requests they make, each waited for together with the stop.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "comm.h"

namespace korva::tool {

// One write request takes this many bytes whole; a longer write would be cut short.
inline constexpr size_t kWriteChunk = 5119;

// The program's stop: set once by SIGINT or SIGTERM (taken by a thread of its own with
// sigwait, so that nothing runs in a signal handler) or by the program; a file descriptor
// becomes readable for poll. (Waits on the port take an event of the port's kernel instead:
// a Win32 handle belongs to the kernel it was made under, and this comes before it.)
class StopSignal {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (call before any other thread starts,
  // so that every thread inherits the mask) and starts the signal thread.
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Stop();
  // `then` runs at the stop (on the stopping thread), or at once if it has come already;
  // an empty function removes it.
  void OnStop(std::function<void()> then);
  bool stopped() const { return stopped_.load(); }
  int fd() const { return pipe_[0]; }  // readable once stopped

 private:
  std::atomic<bool> stopped_{false};
  std::atomic<bool> ending_{false};  // the object is going: the signal thread ends
  int pipe_[2] = {-1, -1};
  std::mutex mutex_;  // guards then_
  std::function<void()> then_;
  std::thread signals_;
};

// The port of a bridge, shared by its threads. A request is waited for until it ends or
// `stop` is set. The driver lets a read or wait-on-mask it is serving run until it ends (its
// cancellation reaches only requests still queued), so a stopped request is cancelled and
// then waited for until Close, whose cleanup completes whatever is still pending: nothing
// outlives its buffer, and no thread issues a request on a closed handle.
class BridgePort {
 public:
  BridgePort(Comm& comm, HANDLE stop) : comm_(comm), stop_(stop) {}

  // A control request with its input and output; *returned the output's length. False when
  // it failed (GetLastError) or was stopped.
  bool Control(DWORD code, const void* in, DWORD inLength, void* out = nullptr, DWORD outLength = 0,
               DWORD* returned = nullptr);
  // Writes all of `data` in requests of at most kWriteChunk bytes; false when one failed or
  // the stop came first. *sent: the bytes the port took, all of them or those before the end.
  bool Write(std::string_view data, size_t* sent = nullptr);
  // Starts a read of up to the request's buffer, or a wait on the mask; false once closed.
  bool StartRead(Request* request);
  bool StartWait(Request* request);
  // Waits for a started request together with the stop; the bytes read or written. False when
  // it failed or the stop came first (then it has ended too, by its cancellation or by Close,
  // and *transferred is what it did before it ended: a write may have gone all the same).
  bool Finish(Request* request, DWORD* transferred);
  // Closes the handle (after the stop): the driver's cleanup completes what was pending.
  void Close();

 private:
  Comm& comm_;
  HANDLE stop_;
  std::shared_mutex handleMutex_;  // shared while a request is issued, exclusive to close
  bool closed_ = false;            // guarded by handleMutex_
};

// The port for a bridge: opens `name` (waiting up to ten seconds while it is still busy
// with the last close), sets 8N1 at `baud`, reads that end as soon as a byte has come (the
// time-outs all zero), and prints the failure for `program`. False when it could not.
bool OpenBridgePort(Comm* comm, const std::string& name, const char* program, DWORD baud);

}  // namespace korva::tool
