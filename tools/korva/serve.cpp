// korva serve: the port over the network, with the telnet com port control option (RFC 2217),
// to one client at a time. The port is opened when a client connects and closed when it goes,
// so that DTR follows the client. Each session runs four threads:
//  - the socket thread reads the client, parses telnet and queues what came, in order;
//  - the writer thread takes the queue: data to the port in writes of at most one request's
//    worth, commands onto the port's control requests, answers back to the client;
//  - the reader thread keeps a read pending on the port at all times and sends what arrives;
//  - the modem thread waits on the mask for CTS, DSR, RLSD and RING and reports the lines.
// Everything on the port goes through the Win32 comm API on one overlapped handle, as a
// Windows program would drive it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge.h"
#include "commands.h"
#include "stack.h"
#include "telnet.h"

namespace korva::tool {
namespace {

namespace tn = telnet;

// The socket thread stops reading the client while this much waits for the port. It is
// large, so that a client's end of file (which comes behind what it sent) and its FLOWCONTROL
// commands are still seen while the port is held up, as it is for a suspended client whose
// device echoes: past it only an error or a reset of the connection is noticed.
constexpr size_t kQueueLimit = 1024 * 1024;
// A client that connects while the last one's session is ending waits this long for it.
constexpr auto kCloseBound = std::chrono::seconds(15);
// A command counts this much against the limit, so that a flood of commands is bounded too.
constexpr size_t kCommandWeight = 64;

std::string BigEndian32(uint32_t value) {
  return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                     static_cast<char>(value >> 8), static_cast<char>(value)};
}

class Session {
 public:
  // `done` is written a byte when the session has finished; `peer` is the client's address.
  Session(int socket, int done, Stack& stack, const ServeOptions& options, std::FILE* trace,
          std::string peer)
      : socket_(socket), done_(done), stack_(stack), options_(options), peer_(std::move(peer)) {
    comm_.SetTrace(trace);
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Session() {
    Stop();
    if (thread_.joinable()) thread_.join();
    CloseHandle(stop_);
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
    close(socket_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  // Ends the session: every wait on the port and on the client returns.
  void Stop() {
    if (stopping_.exchange(true)) return;
    SetEvent(stop_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queueChanged_.notify_all();
    }
    Wake();
    shutdown(socket_, SHUT_RDWR);
  }
  bool stopping() const { return stopping_.load(); }
  // The client has closed its side or the connection has failed, whether or not the session
  // has got to its end of file yet.
  bool ClientGone() const {
    pollfd fd = {socket_, POLLRDHUP, 0};
    return poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  const std::string& peer() const { return peer_; }
  // True once the port is closed again and the session's threads have ended.
  bool finished() const { return finished_.load(); }

 private:
  void Run();
  void ReadClient();
  void WriteToPort();
  void ReadPort();
  void WatchModem();
  // Takes a FLOWCONTROL-SUSPEND or -RESUME at once (they concern the data to the client, so
  // they need not wait behind the data to the port); false for any other piece.
  bool FlowCommand(const tn::Piece& piece);
  void Heard() { lastTraffic_ = std::chrono::steady_clock::now().time_since_epoch().count(); }
  // A test hook: with KORVA_SERVE_HOLD_FIRST_WAIT naming a FIFO, the modem thread starts its
  // first wait only once a byte has come through it (or the session stops), so that a test
  // can change the lines in between.
  void HoldFirstWait();

  void Wake() {
    const char byte = 1;
    if (wake_[1] >= 0 && write(wake_[1], &byte, 1) < 0) {
      // The pipe is full: a wake-up is pending anyway.
    }
  }
  // Sends to the client whole; false (and the session stops) when the client has gone.
  bool Send(const std::string& bytes);
  void Negotiate(const tn::Command& command);
  void ComPort(const tn::Command& command);
  void Answer(uint8_t command, const std::string& payload) {
    Send(tn::ComPortSubnegotiation(command + tn::kServerOffset, payload));
  }
  uint8_t SetControl(uint8_t value);
  uint8_t FlowQuery(bool inbound);
  bool SetLineControl(uint8_t dataSize, uint8_t parity, uint8_t stopSize);
  // Reports the modem lines when they changed (or always, with `force`).
  void NotifyModemState(DWORD events, bool force);

  void Finished() {
    finished_ = true;
    const char byte = 1;
    if (write(done_, &byte, 1) < 0) {
      // The pipe is full: the program has a wake-up pending anyway.
    }
  }

  const int socket_;
  const int done_;
  Stack& stack_;
  const ServeOptions& options_;
  const std::string peer_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // Data bytes each way, and when data last went either way (steady_clock ticks).
  std::atomic<uint64_t> toPort_{0};
  std::atomic<uint64_t> toClient_{0};
  std::atomic<int64_t> lastTraffic_{std::chrono::steady_clock::now().time_since_epoch().count()};
  HANDLE stop_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
  Comm comm_;
  std::unique_ptr<BridgePort> port_;

  std::mutex sendMutex_;  // one sender at a time on the socket

  // Guards the members from here to readPurged_; held across a read's start and across a
  // receive purge, so that each read is issued wholly before or after each purge.
  std::mutex mutex_;
  std::condition_variable queueChanged_;
  std::deque<tn::Piece> queue_;
  size_t queued_ = 0;
  bool suspended_ = false;      // the client asked for no data (FLOWCONTROL-SUSPEND)
  uint64_t receivePurges_ = 0;  // PURGE-DATA of the receive side so far
  // The port read the reader has started and not yet delivered, and whether a purge of the
  // receive side came while it was: the purge aborts it, so what it brings came before.
  Request* reading_ = nullptr;
  bool readPurged_ = false;

  // Touched by the writer thread only: the negotiation and what the driver keeps none of.
  // Each option's two sides: [0] the client's, [1] the server's.
  bool comPortAgreed_[2] = {false, false};
  bool binaryAgreed_[2] = {false, false};
  bool sgaAgreed_[2] = {false, false};
  // The client speaks the com port option: the modem thread reports the lines.
  std::atomic<bool> comPortActive_{false};
  uint8_t dataSize_ = 8;
  uint8_t parity_ = 1;    // NONE
  uint8_t stopSize_ = 1;  // one
  bool breakOn_ = false;

  std::mutex modemMutex_;  // guards the two below (writer and modem threads)
  uint8_t modemMask_ = 0xFF;
  int lastModem_ = -1;  // the line bits last reported; -1 before the first report
};

bool Session::Send(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Stop();
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

void Session::Run() {
  if (!OpenBridgePort(&comm_, options_.port, "korva serve", CBR_9600)) {
    Send("korva serve: " + options_.port + " cannot be opened\r\n");
    Finished();
    return;
  }
  port_ = std::make_unique<BridgePort>(comm_, stop_);
  const DWORD mask = EV_CTS | EV_DSR | EV_RLSD | EV_RING;
  comm_.SetMask(mask);
  std::thread writer([this] { WriteToPort(); });
  std::thread reader([this] { ReadPort(); });
  std::thread modem([this] { WatchModem(); });
  ReadClient();
  Stop();
  // The close's cleanup completes what the threads still wait for; the close is done once
  // its DTR drop reaches the modem, and only then may the next client open the port.
  const size_t linesBefore = stack_.modem().ControlLineCount();
  port_->Close();
  writer.join();
  reader.join();
  modem.join();
  if (!stack_.modem().WaitControlLines(linesBefore + 1, std::chrono::seconds(10))) {
    std::fprintf(stderr, "korva serve: closing %s did not drop DTR\n", options_.port.c_str());
  }
  const std::chrono::duration<double> lasted = std::chrono::steady_clock::now() - started_;
  std::fprintf(stderr,
               "korva serve: %s disconnected after %.3f s, %llu bytes to the port, %llu to the "
               "client; %s closed\n",
               peer_.c_str(), lasted.count(), static_cast<unsigned long long>(toPort_.load()),
               static_cast<unsigned long long>(toClient_.load()), options_.port.c_str());
  Finished();
}

bool Session::FlowCommand(const tn::Piece& piece) {
  if (!piece.isCommand || piece.command.kind == tn::Command::Kind::Negotiation ||
      piece.command.option != tn::kOptionComPort || piece.command.payload.empty()) {
    return false;
  }
  const auto code = static_cast<uint8_t>(piece.command.payload[0]);
  if (code != tn::kFlowControlSuspend && code != tn::kFlowControlResume) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  suspended_ = code == tn::kFlowControlSuspend;
  queueChanged_.notify_all();
  return true;
}

void Session::ReadClient() {
  tn::Parser parser;
  uint8_t buffer[4096];
  const auto idleLimit = std::chrono::seconds(options_.idleTimeout);
  while (!stopping()) {
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      full = queued_ >= kQueueLimit;
      // A client held back by the port is not idle.
      if (queued_ > 0) Heard();
    }
    int timeoutMs = -1;
    if (options_.idleTimeout > 0) {
      const auto quiet = std::chrono::steady_clock::now() -
                         std::chrono::steady_clock::time_point(
                             std::chrono::steady_clock::duration(lastTraffic_.load()));
      if (quiet >= idleLimit) {
        const std::string why = "idle for " + std::to_string(options_.idleTimeout) + " s";
        std::fprintf(stderr, "korva serve: %s %s; letting it go\n", peer_.c_str(), why.c_str());
        Send("korva serve: " + why + "; closing\r\n");
        return;
      }
      timeoutMs = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(idleLimit - quiet).count() + 1);
    }
    // With the queue full only the client's going away is watched for.
    pollfd fds[2] = {{socket_, static_cast<short>(full ? POLLRDHUP : POLLIN | POLLRDHUP), 0},
                     {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) {
      char drain[64];
      while (read(wake_[0], drain, sizeof(drain)) > 0) {
      }
    }
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;
    if (full) {
      if ((fds[0].revents & POLLRDHUP) != 0) return;
      continue;
    }
    if ((fds[0].revents & (POLLIN | POLLRDHUP)) == 0) continue;
    const ssize_t n = recv(socket_, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client has gone
    Heard();
    std::vector<tn::Piece> pieces = parser.Feed(buffer, static_cast<size_t>(n));
    for (tn::Piece& piece : pieces) {
      if (FlowCommand(piece)) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      queued_ += piece.isCommand ? kCommandWeight : piece.data.size();
      queue_.push_back(std::move(piece));
      queueChanged_.notify_all();
    }
  }
}

void Session::WriteToPort() {
  for (;;) {
    tn::Piece piece;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queueChanged_.wait(lock, [&] { return stopping() || !queue_.empty(); });
      if (stopping()) return;
      piece = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!piece.isCommand) {
      size_t sent = 0;
      const bool wrote = port_->Write(piece.data, &sent);
      toPort_ += sent;
      if (!wrote) {
        if (!stopping()) {
          std::fprintf(stderr, "korva serve: writing to %s failed: error %u\n",
                       options_.port.c_str(), static_cast<unsigned>(GetLastError()));
        }
        Stop();
        return;
      }
    } else if (piece.command.kind == tn::Command::Kind::Negotiation) {
      Negotiate(piece.command);
    } else if (piece.command.option == tn::kOptionComPort) {
      ComPort(piece.command);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_ -= piece.isCommand ? kCommandWeight : piece.data.size();
    }
    Wake();
  }
}

void Session::ReadPort() {
  // Two requests taking turns: the next read is pending while the last one's bytes go out.
  Request requests[2];
  auto start = [&](Request* request) {
    // Under the mutex, as the purge is: a read issued is either marked by the purge, or
    // issued after it and none of its concern.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!port_->StartRead(request)) return false;
    reading_ = request;
    readPurged_ = false;
    return true;
  };
  int current = 0;
  if (!start(&requests[current])) {
    Stop();
    return;
  }
  while (!stopping()) {
    DWORD got = 0;
    Request& done = requests[current];
    if (!port_->Finish(&done, &got)) {
      // A read a purge aborted is no failure: the next one starts.
      const DWORD error = GetLastError();
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping() || !readPurged_ || error != ERROR_OPERATION_ABORTED) break;
    }
    {
      // Pausing reads: no new read while the client has asked for no data. What was read
      // before a purge of the receive side is dropped with it: a purge while this thread
      // waits, or one that found the read completed before this thread had taken it.
      std::unique_lock<std::mutex> lock(mutex_);
      const uint64_t purges = receivePurges_;
      queueChanged_.wait(lock, [&] { return stopping() || !suspended_; });
      if (receivePurges_ != purges || readPurged_) got = 0;
      reading_ = nullptr;
    }
    if (stopping()) break;
    current ^= 1;
    if (!start(&requests[current])) break;
    if (got > 0) {
      if (!Send(tn::EscapeData(reinterpret_cast<const uint8_t*>(done.buffer), got))) break;
      toClient_ += got;
      Heard();
    }
  }
  DWORD ignored = 0;
  for (Request& request : requests) port_->Finish(&request, &ignored);
  Stop();
}

void Session::WatchModem() {
  HoldFirstWait();
  Request wait;
  while (!stopping()) {
    if (!port_->StartWait(&wait)) break;
    // A change that came before the wait was pending is none of its events, whatever the
    // driver's rules for events between waits: the lines as they are once it is pending are
    // reported when they differ from the last report.
    NotifyModemState(0, false);
    DWORD ignored = 0;
    if (!port_->Finish(&wait, &ignored)) break;
    NotifyModemState(wait.events, false);
  }
  Stop();
}

void Session::HoldFirstWait() {
  const char* path = std::getenv("KORVA_SERVE_HOLD_FIRST_WAIT");
  if (path == nullptr) return;
  // Opened for writing too, so that it never reads as closed while the test has no writer.
  const int fifo = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifo < 0) return;
  char byte = 0;
  // Bounded: a minute at most, looking at the session's stop every 100 ms.
  for (int tick = 0; tick < 600 && !stopping(); ++tick) {
    pollfd fd = {fifo, POLLIN, 0};
    if (poll(&fd, 1, 100) > 0 && read(fifo, &byte, 1) == 1) break;
  }
  close(fifo);
}

void Session::NotifyModemState(DWORD events, bool force) {
  DWORD status = 0;
  DWORD returned = 0;
  if (!port_->Control(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof(status),
                      &returned)) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(modemMutex_);
    // The serial port's line bits are the option's modem-state bits.
    const uint8_t lines = static_cast<uint8_t>(status & 0xF0);
    const uint8_t before = lastModem_ < 0 ? lines : static_cast<uint8_t>(lastModem_);
    const uint8_t changed = before ^ lines;
    uint8_t state = lines;
    // A line that changed and changed back before the status was read still shows as a
    // change: the event says so even where the two values agree.
    if ((changed & tn::kModemCts) != 0 || (events & EV_CTS) != 0) state |= tn::kModemCtsDelta;
    if ((changed & tn::kModemDsr) != 0 || (events & EV_DSR) != 0) state |= tn::kModemDsrDelta;
    if ((changed & tn::kModemCd) != 0 || (events & EV_RLSD) != 0) state |= tn::kModemCdDelta;
    if (((before & tn::kModemRi) != 0 && (lines & tn::kModemRi) == 0) ||
        ((events & EV_RING) != 0 && (lines & tn::kModemRi) == 0)) {
      state |= tn::kModemRiTrailingEdge;
    }
    lastModem_ = lines;
    if (!comPortActive_.load() && !force) return;
    if (!force && (state & 0x0F & modemMask_) == 0) return;
    // Sent under the lock, so that two reports cannot overtake each other.
    Send(tn::ComPortSubnegotiation(tn::kNotifyModemState + tn::kServerOffset,
                                   std::string(1, static_cast<char>(state & modemMask_))));
  }
}

void Session::Negotiate(const tn::Command& command) {
  const uint8_t option = command.option;
  // Agreed options; an option already in the asked state gets no answer (no loops).
  auto agree = [&](bool* agreed, uint8_t yes) {
    if (*agreed) return false;
    *agreed = true;
    Send(tn::Negotiation(yes, option));
    return true;
  };
  auto release = [&](bool* agreed, uint8_t no) {
    if (!*agreed) return;
    *agreed = false;
    Send(tn::Negotiation(no, option));
  };
  // [0] the client's side of the option (WILL, WONT), [1] the server's (DO, DONT).
  const int side = command.verb == tn::kWill || command.verb == tn::kWont ? 0 : 1;
  bool* agreed = nullptr;
  if (option == tn::kOptionBinary) {
    agreed = &binaryAgreed_[side];
  } else if (option == tn::kOptionSga) {
    agreed = &sgaAgreed_[side];
  } else if (option == tn::kOptionComPort) {
    // The option is the client's (it sends WILL); a client that also asks the server to do
    // it (DO) is agreed with, as both ends then speak it.
    agreed = &comPortAgreed_[side];
  }
  switch (command.verb) {
    case tn::kWill:
      if (agreed == nullptr) {
        Send(tn::Negotiation(tn::kDont, option));
      } else if (agree(agreed, tn::kDo) && option == tn::kOptionComPort) {
        // The lines are reported from the moment the option is agreed.
        comPortActive_ = true;
        NotifyModemState(0, true);
      }
      break;
    case tn::kDo:
      if (agreed == nullptr) {
        Send(tn::Negotiation(tn::kWont, option));
      } else {
        agree(agreed, tn::kWill);
      }
      break;
    case tn::kWont:
      if (agreed != nullptr) release(agreed, tn::kDont);
      if (option == tn::kOptionComPort) comPortActive_ = false;
      break;
    case tn::kDont:
      if (agreed != nullptr) release(agreed, tn::kWont);
      break;
  }
}

bool Session::SetLineControl(uint8_t dataSize, uint8_t parity, uint8_t stopSize) {
  SERIAL_LINE_CONTROL line;
  line.WordLength = dataSize;
  line.Parity = static_cast<UCHAR>(parity - 1);  // NONE ODD EVEN MARK SPACE from 1
  line.StopBits = stopSize == 1 ? STOP_BIT_1 : stopSize == 2 ? STOP_BITS_2 : STOP_BITS_1_5;
  if (!port_->Control(IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof(line))) return false;
  dataSize_ = dataSize;
  parity_ = parity;
  stopSize_ = stopSize;
  return true;
}

uint8_t Session::FlowQuery(bool inbound) {
  SERIAL_HANDFLOW flow{};
  DWORD returned = 0;
  port_->Control(IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &flow, sizeof(flow), &returned);
  if (inbound) {
    if ((flow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE) {
      return tn::kControlInFlowHardware;
    }
    if ((flow.FlowReplace & SERIAL_AUTO_RECEIVE) != 0) return tn::kControlInFlowXonXoff;
    if ((flow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) {
      return tn::kControlInFlowDtr;
    }
    return tn::kControlInFlowNone;
  }
  if ((flow.ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0) return tn::kControlFlowHardware;
  if ((flow.FlowReplace & SERIAL_AUTO_TRANSMIT) != 0) return tn::kControlFlowXonXoff;
  if ((flow.ControlHandShake & SERIAL_DCD_HANDSHAKE) != 0) return tn::kControlFlowDcd;
  if ((flow.ControlHandShake & SERIAL_DSR_HANDSHAKE) != 0) return tn::kControlFlowDsr;
  return tn::kControlFlowNone;
}

// The flow settings of one SET-CONTROL value on the port's handshake and flow words.
// 1 to 3 set both directions; 14 to 16 and 18 the inbound one; 17 and 19 the outbound one.
void ApplyFlow(uint8_t value, SERIAL_HANDFLOW* flow) {
  auto outbound = [&](ULONG handshake, bool xon) {
    flow->ControlHandShake = (flow->ControlHandShake & ~SERIAL_OUT_HANDSHAKEMASK) | handshake;
    flow->FlowReplace =
        (flow->FlowReplace & ~SERIAL_AUTO_TRANSMIT) | (xon ? SERIAL_AUTO_TRANSMIT : 0);
  };
  auto inbound = [&](ULONG rts, ULONG dtr, bool xoff) {
    flow->FlowReplace = (flow->FlowReplace & ~(SERIAL_RTS_MASK | SERIAL_AUTO_RECEIVE)) | rts |
                        (xoff ? SERIAL_AUTO_RECEIVE : 0);
    flow->ControlHandShake = (flow->ControlHandShake & ~SERIAL_DTR_MASK) | dtr;
  };
  switch (value) {
    case tn::kControlFlowNone:
      outbound(0, false);
      inbound(SERIAL_RTS_CONTROL, SERIAL_DTR_CONTROL, false);
      break;
    case tn::kControlFlowXonXoff:
      outbound(0, true);
      inbound(SERIAL_RTS_CONTROL, SERIAL_DTR_CONTROL, true);
      break;
    case tn::kControlFlowHardware:
      outbound(SERIAL_CTS_HANDSHAKE, false);
      inbound(SERIAL_RTS_HANDSHAKE, SERIAL_DTR_CONTROL, false);
      break;
    case tn::kControlFlowDcd:
      outbound(SERIAL_DCD_HANDSHAKE, false);
      break;
    case tn::kControlFlowDsr:
      outbound(SERIAL_DSR_HANDSHAKE, false);
      break;
    case tn::kControlInFlowNone:
      inbound(SERIAL_RTS_CONTROL, SERIAL_DTR_CONTROL, false);
      break;
    case tn::kControlInFlowXonXoff:
      inbound(SERIAL_RTS_CONTROL, SERIAL_DTR_CONTROL, true);
      break;
    case tn::kControlInFlowHardware:
      inbound(SERIAL_RTS_HANDSHAKE, SERIAL_DTR_CONTROL, false);
      break;
    case tn::kControlInFlowDtr:
      inbound(SERIAL_RTS_CONTROL, SERIAL_DTR_HANDSHAKE, false);
      break;
  }
}

uint8_t Session::SetControl(uint8_t value) {
  DWORD lines = 0;
  DWORD returned = 0;
  switch (value) {
    case tn::kControlFlowQuery:
      return FlowQuery(false);
    case tn::kControlInFlowQuery:
      return FlowQuery(true);
    case tn::kControlBreakQuery:
      return breakOn_ ? tn::kControlBreakOn : tn::kControlBreakOff;
    case tn::kControlBreakOn:
    case tn::kControlBreakOff: {
      const bool on = value == tn::kControlBreakOn;
      if (port_->Control(on ? IOCTL_SERIAL_SET_BREAK_ON : IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0)) {
        breakOn_ = on;
      }
      return breakOn_ ? tn::kControlBreakOn : tn::kControlBreakOff;
    }
    case tn::kControlDtrOn:
    case tn::kControlDtrOff:
      port_->Control(value == tn::kControlDtrOn ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_CLR_DTR,
                     nullptr, 0);
      [[fallthrough]];
    case tn::kControlDtrQuery:
      port_->Control(IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &lines, sizeof(lines), &returned);
      return (lines & SERIAL_DTR_STATE) != 0 ? tn::kControlDtrOn : tn::kControlDtrOff;
    case tn::kControlRtsOn:
    case tn::kControlRtsOff:
      port_->Control(value == tn::kControlRtsOn ? IOCTL_SERIAL_SET_RTS : IOCTL_SERIAL_CLR_RTS,
                     nullptr, 0);
      [[fallthrough]];
    case tn::kControlRtsQuery:
      port_->Control(IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &lines, sizeof(lines), &returned);
      return (lines & SERIAL_RTS_STATE) != 0 ? tn::kControlRtsOn : tn::kControlRtsOff;
    default: {
      const bool inbound = value >= tn::kControlInFlowNone && value != tn::kControlFlowDcd &&
                           value != tn::kControlFlowDsr;
      if (value > tn::kControlFlowDsr) return FlowQuery(false);  // no such setting
      SERIAL_HANDFLOW flow{};
      if (port_->Control(IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &flow, sizeof(flow), &returned)) {
        ApplyFlow(value, &flow);
        port_->Control(IOCTL_SERIAL_SET_HANDFLOW, &flow, sizeof(flow));
      }
      // What the port now has, which is the value set unless the port refused it.
      return FlowQuery(inbound);
    }
  }
}

void Session::ComPort(const tn::Command& command) {
  if (command.payload.empty()) return;
  const auto code = static_cast<uint8_t>(command.payload[0]);
  const std::string value = command.payload.substr(1);
  const auto byte = [&] { return value.empty() ? 0 : static_cast<uint8_t>(value[0]); };
  switch (code) {
    case tn::kSignature:
      // An empty signature asks for the server's; a client's own is only taken note of.
      if (value.empty()) Answer(code, "korva serve " + options_.port);
      break;
    case tn::kSetBaudRate: {
      if (value.size() < 4) break;
      const uint32_t baud = (static_cast<uint32_t>(static_cast<uint8_t>(value[0])) << 24) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(value[1])) << 16) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(value[2])) << 8) |
                            static_cast<uint32_t>(static_cast<uint8_t>(value[3]));
      if (baud != 0) {  // 0 asks for the rate only
        SERIAL_BAUD_RATE set{baud};
        port_->Control(IOCTL_SERIAL_SET_BAUD_RATE, &set, sizeof(set));
      }
      // The answer is what the port now has: the value set unless the port refused it.
      SERIAL_BAUD_RATE now{0};
      DWORD returned = 0;
      port_->Control(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &now, sizeof(now), &returned);
      Answer(code, BigEndian32(now.BaudRate));
      break;
    }
    case tn::kSetDataSize:
    case tn::kSetParity:
    case tn::kSetStopSize: {
      if (value.empty()) break;
      const uint8_t asked = byte();
      uint8_t* kept = code == tn::kSetDataSize ? &dataSize_
                      : code == tn::kSetParity ? &parity_
                                               : &stopSize_;
      const bool valid = code == tn::kSetDataSize ? asked >= 5 && asked <= 8
                         : code == tn::kSetParity ? asked >= 1 && asked <= 5
                                                  : asked >= 1 && asked <= 3;
      // 0 asks; a value outside the range is refused by answering the one kept.
      if (valid) {
        SetLineControl(code == tn::kSetDataSize ? asked : dataSize_,
                       code == tn::kSetParity ? asked : parity_,
                       code == tn::kSetStopSize ? asked : stopSize_);
      }
      Answer(code, std::string(1, static_cast<char>(*kept)));
      break;
    }
    case tn::kSetControl:
      if (value.empty()) break;
      Answer(code, std::string(1, static_cast<char>(SetControl(byte()))));
      break;
    case tn::kNotifyModemState:
      // Asked for by a client that polls: the lines as they are now.
      NotifyModemState(0, true);
      break;
    case tn::kSetLineStateMask:
      if (value.empty()) break;
      Answer(code, value.substr(0, 1));
      break;
    case tn::kSetModemStateMask:
      if (value.empty()) break;
      {
        std::lock_guard<std::mutex> lock(modemMutex_);
        modemMask_ = byte();
      }
      Answer(code, value.substr(0, 1));
      break;
    case tn::kPurgeData: {
      const uint8_t what = byte();
      if (what < tn::kPurgeReceive || what > tn::kPurgeBoth) break;
      ULONG flags = 0;
      if ((what & tn::kPurgeTransmit) != 0) flags |= SERIAL_PURGE_TXCLEAR;
      if ((what & tn::kPurgeReceive) != 0) {
        // The receive ring, and the read pending now: aborted, it ends with no byte that came
        // after the purge, and whatever it does bring came before and goes with it (a read
        // that took bytes from the ring may complete only after the purge has). Also what the
        // reader holds back from a suspended client.
        flags |= SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_RXABORT;
        std::lock_guard<std::mutex> lock(mutex_);
        ++receivePurges_;
        if (reading_ != nullptr) readPurged_ = true;
        port_->Control(IOCTL_SERIAL_PURGE, &flags, sizeof(flags));
      } else {
        port_->Control(IOCTL_SERIAL_PURGE, &flags, sizeof(flags));
      }
      Answer(code, value.substr(0, 1));
      break;
    }
    default:
      break;  // NOTIFY-LINESTATE and unknown commands: nothing to answer
  }
}

// The address to listen on: "HOST:PORT", "[V6]:PORT" or ":PORT" (127.0.0.1).
bool SplitAddress(const std::string& address, std::string* host, std::string* port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 >= address.size()) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  if (host->empty()) *host = "127.0.0.1";
  return port->find_first_not_of("0123456789") == std::string::npos;
}

int Listen(const std::string& host, const std::string& port, std::string* shown) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 4) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  char text[INET6_ADDRSTRLEN] = "?";
  uint16_t number = 0;
  if (bound.ss_family == AF_INET6) {
    const auto* six = reinterpret_cast<const sockaddr_in6*>(&bound);
    inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof(text));
    number = ntohs(six->sin6_port);
    *shown = std::string("[") + text + "]:" + std::to_string(number);
  } else {
    const auto* four = reinterpret_cast<const sockaddr_in*>(&bound);
    inet_ntop(AF_INET, &four->sin_addr, text, sizeof(text));
    number = ntohs(four->sin_port);
    *shown = std::string(text) + ":" + std::to_string(number);
  }
  return fd;
}

// The peer's address as HOST:PORT ([V6]:PORT).
std::string PeerName(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (peer.ss_family == AF_INET6) {
    const auto* six = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof(text));
    return std::string("[") + text + "]:" + std::to_string(ntohs(six->sin6_port));
  }
  const auto* four = reinterpret_cast<const sockaddr_in*>(&peer);
  inet_ntop(AF_INET, &four->sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(four->sin_port));
}

// Waits (up to kCloseBound) for `session`, which is ending, to have finished; `done` is the
// pipe its end is signalled on. False when it has not.
bool WaitFinished(const Session& session, int done) {
  const auto deadline = std::chrono::steady_clock::now() + kCloseBound;
  while (!session.finished()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd = {done, POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()) + 1);
    char drain[16];
    while (read(done, drain, sizeof(drain)) > 0) {
    }
  }
  return true;
}

// A second client while one is served is told so and let go.
void Refuse(int fd, const std::string& port) {
  const std::string message =
      "korva serve: " + port + " is in use by another client; try again later\r\n";
  if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
    // It has gone already.
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

}  // namespace

int RunServe(const CommonOptions& common, const ServeOptions& serve) {
  std::string host;
  std::string service;
  if (!SplitAddress(serve.address, &host, &service)) {
    std::fprintf(stderr, "korva serve: '%s' is no HOST:PORT\n", serve.address.c_str());
    return 2;
  }
  StopSignal stop;
  StackOptions options;
  options.modem = serve.modem;
  options.capturePath = common.capturePath;
  options.trace = common.trace ? stderr : nullptr;
  options.failStart = common.failStart;
  std::string error;
  auto stack = Stack::Start(options, &error);
  if (stack == nullptr) {
    std::fprintf(stderr, "korva serve: %s\n", error.c_str());
    return 1;
  }
  {
    // The port is opened for each client; a name that is no port is said at once.
    Comm probe;
    if (!OpenBridgePort(&probe, serve.port, "korva serve", CBR_9600)) {
      stack->Finish(&error);
      return 1;
    }
    const size_t linesBefore = stack->modem().ControlLineCount();
    probe.Close();
    stack->modem().WaitControlLines(linesBefore + 1, std::chrono::seconds(10));
  }
  std::string shown;
  const int listener = Listen(host, service, &shown);
  if (listener < 0) {
    std::fprintf(stderr, "korva serve: cannot listen on %s: %s\n", serve.address.c_str(),
                 std::strerror(errno));
    stack->Finish(&error);
    return 1;
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
    std::fprintf(stderr,
                 "korva serve: warning: RFC 2217 has no authentication; anyone who can reach %s "
                 "can use %s\n",
                 shown.c_str(), serve.port.c_str());
  }
  std::printf("korva serve: %s (%s) over RFC 2217 on %s\n", serve.port.c_str(),
              serve.modem == ModemKind::At ? "simulated AT modem" : "loopback plug", shown.c_str());
  std::fflush(stdout);

  int done[2] = {-1, -1};
  if (pipe2(done, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "korva serve: %s\n", std::strerror(errno));
    close(listener);
    stack->Finish(&error);
    return 1;
  }
  std::unique_ptr<Session> session;
  bool served = false;
  while (!stop.stopped()) {
    pollfd fds[3] = {{listener, POLLIN, 0}, {stop.fd(), POLLIN, 0}, {done[0], POLLIN, 0}};
    const int ready = poll(fds, 3, -1);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (fds[2].revents != 0) {
      char drain[16];
      while (read(done[0], drain, sizeof(drain)) > 0) {
      }
      if (session != nullptr && session->finished()) {
        session.reset();
        if (serve.once && served) break;
      }
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage address{};
    socklen_t addressLength = sizeof(address);
    const int client =
        accept4(listener, reinterpret_cast<sockaddr*>(&address), &addressLength, SOCK_CLOEXEC);
    if (client < 0) continue;
    const std::string peer = PeerName(address);
    if (session != nullptr) {
      // The last client may have just gone, its session not yet at its end of file: its
      // session ends (bounded by its port's close) and the new one is served after it.
      if (!session->stopping() && session->ClientGone()) session->Stop();
      if (session->stopping() && WaitFinished(*session, done[0])) session.reset();
    }
    if (session != nullptr) {
      std::fprintf(stderr, "korva serve: %s refused: %s is in use by %s\n", peer.c_str(),
                   serve.port.c_str(), session->peer().c_str());
      Refuse(client, serve.port);
      continue;
    }
    if (serve.once && served) {
      close(client);
      break;
    }
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    std::fprintf(stderr, "korva serve: %s connected; %s opened\n", peer.c_str(),
                 serve.port.c_str());
    served = true;
    session = std::make_unique<Session>(client, done[1], *stack, serve, options.trace, peer);
    session->Start();
  }
  session.reset();
  close(listener);
  close(done[0]);
  close(done[1]);
  const bool finished = stack->Finish(&error);
  if (!finished) std::fprintf(stderr, "korva serve: %s\n", error.c_str());
  return finished ? 0 : 1;
}

}  // namespace korva::tool
