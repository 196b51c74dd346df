// korva pty: the port as a pseudo-terminal. The master runs in packet mode, so that flushes of
// the slave's queues arrive as status packets. EXTPROC stays off: with it the terminal would
// leave XON/XOFF to us and a program that sets IXON would never be held back by an XOFF from
// the port; without it the terminal acts on them itself. The slave's settings are therefore
// compared before each piece of data is carried and every 100 ms. Its speed, RTS/CTS and
// XON/XOFF go onto the port's control requests, flushes onto purges, and DTR is raised while
// the slave is open at a speed other than 0. Data bits, parity, modem lines and break have no
// way through a pseudo-terminal.
//
// An open of the slave is seen at once (inotify on its path); a program's bytes are carried
// only while it has the slave open, so what it left unread at its last close is dropped.
// The main thread reads the master and writes to the port; a reader thread keeps a read
// pending on the port and writes what arrives to the master.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "bridge.h"
#include "commands.h"
#include "ptypacket.h"
#include "stack.h"

namespace korva::tool {
namespace {

namespace pp = ptypacket;

static_assert(pp::kData == TIOCPKT_DATA && pp::kFlushRead == TIOCPKT_FLUSHREAD &&
              pp::kFlushWrite == TIOCPKT_FLUSHWRITE && pp::kStop == TIOCPKT_STOP &&
              pp::kStart == TIOCPKT_START && pp::kNoStop == TIOCPKT_NOSTOP &&
              pp::kDoStop == TIOCPKT_DOSTOP && pp::kIoctl == TIOCPKT_IOCTL);

constexpr int kTickMs = 100;
constexpr uint32_t kInitialBaud = 115200;

// The slave's settings, read through the master (the pair shares them).
bool ReadSettings(int master, pp::LineSettings* settings) {
  termios2 t{};
  if (ioctl(master, TCGETS2, &t) != 0) return false;
  settings->baud = (t.c_cflag & CBAUD) == B0 ? 0 : t.c_ospeed;
  settings->rtsCts = (t.c_cflag & CRTSCTS) != 0;
  settings->ixon = (t.c_iflag & IXON) != 0;
  settings->ixoff = (t.c_iflag & IXOFF) != 0;
  return true;
}

// The slave starts raw (the port's bytes pass as they are) at kInitialBaud, EXTPROC off.
bool InitialSettings(int master) {
  termios2 t{};
  if (ioctl(master, TCGETS2, &t) != 0) return false;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN | EXTPROC);
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CSIZE | PARENB | CRTSCTS);
  t.c_cflag |= BOTHER | CS8 | CREAD | CLOCAL;
  t.c_ispeed = t.c_ospeed = kInitialBaud;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return ioctl(master, TCSETS2, &t) == 0;
}

class PtyBridge {
 public:
  PtyBridge(int master, const char* slave, Comm& comm, Stack& stack, StopSignal& stop,
            const PtyOptions& options)
      : master_(master),
        slave_(slave),
        stopEvent_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        port_(comm, stopEvent_),
        stack_(stack),
        stop_(stop),
        options_(options) {
    // A stop while the main thread waits on the port ends that wait too.
    stop_.OnStop([this] { SetEvent(stopEvent_); });
  }
  ~PtyBridge() {
    stop_.OnStop(nullptr);
    CloseHandle(stopEvent_);
    if (opens_ >= 0) close(opens_);
  }
  PtyBridge(const PtyBridge&) = delete;
  PtyBridge& operator=(const PtyBridge&) = delete;

  // Runs until stopped, then closes the port; false when the port failed.
  bool Run();

 private:
  void ReadPort();
  // Writes the port's bytes to the master while the session `session` (the one open when
  // they were read) goes on; dropped otherwise.
  bool ToMaster(const char* bytes, size_t length, uint64_t session);
  // Reads what the master holds: carried while the slave is open, dropped after its last
  // close. True when the slave has hung up.
  bool ReadMaster();
  // A program has opened the slave (unless it has already closed it again).
  void Opened();
  void Closed();
  // Reads the inotify events (only their arrival matters).
  void DrainOpens();
  void Packet(const pp::Packet& packet);
  void FollowSettings();
  // DTR raised while the slave is open at a speed other than 0.
  void UpdateDtr();
  void SetFlow(const pp::LineSettings& settings);
  // Stops the program and every wait on the port.
  void Stop() { stop_.Stop(); }

  const int master_;
  const std::string slave_;
  int opens_ = -1;          // inotify: the slave's opens
  const HANDLE stopEvent_;  // set with the program's stop, for the waits on the port
  BridgePort port_;
  Stack& stack_;
  StopSignal& stop_;
  const PtyOptions& options_;
  std::atomic<bool> slaveOpen_{false};
  // Counts the opens and last closes of the slave, so that the reader drops what it read
  // before the current program opened the slave.
  std::atomic<uint64_t> session_{0};
  // Guards toProgram_, and makes a write to the master and the session it is for one step
  // against the main thread's change of session.
  std::mutex sessionMutex_;
  uint64_t toProgram_ = 0;
  std::atomic<bool> failed_{false};
  // The main thread's alone:
  pp::Parser parser_;
  pp::LineSettings settings_;
  bool dtr_ = true;  // the open raised it
  std::chrono::steady_clock::time_point openedAt_;
  uint64_t toPort_ = 0;
  uint64_t dropped_ = 0;
};

bool PtyBridge::ToMaster(const char* bytes, size_t length, uint64_t session) {
  while (length > 0 && !stop_.stopped()) {
    ssize_t n = 0;
    {
      std::lock_guard<std::mutex> lock(sessionMutex_);
      if (!slaveOpen_.load() || session_.load() != session) return true;  // not for this one
      n = write(master_, bytes, length);
      if (n > 0) toProgram_ += static_cast<uint64_t>(n);
    }
    if (n > 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return false;
    // The slave's input is full (or the slave is going): wait for room, and look at the
    // slave's state again at every tick.
    pollfd fds[2] = {{master_, POLLOUT, 0}, {stop_.fd(), POLLIN, 0}};
    poll(fds, 2, kTickMs);
  }
  return true;
}

void PtyBridge::ReadPort() {
  // Two requests taking turns: the next read is pending while the last one's bytes go out.
  Request requests[2];
  int current = 0;
  bool ok = port_.StartRead(&requests[current]);
  while (ok && !stop_.stopped()) {
    DWORD got = 0;
    Request& done = requests[current];
    if (!port_.Finish(&done, &got)) break;
    const uint64_t session = session_.load();
    current ^= 1;
    ok = port_.StartRead(&requests[current]);
    if (got > 0 && !ToMaster(done.buffer, got, session)) ok = false;
  }
  DWORD ignored = 0;
  for (Request& request : requests) port_.Finish(&request, &ignored);
  if (!stop_.stopped()) {
    std::fprintf(stderr, "korva pty: reading from %s failed: error %u\n", options_.port.c_str(),
                 static_cast<unsigned>(GetLastError()));
    failed_ = true;
    Stop();
  }
}

void PtyBridge::UpdateDtr() {
  const bool want = slaveOpen_.load() && settings_.baud != 0;
  if (want == dtr_) return;
  if (port_.Control(want ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_CLR_DTR, nullptr, 0)) dtr_ = want;
}

void PtyBridge::SetFlow(const pp::LineSettings& settings) {
  SERIAL_HANDFLOW flow{};
  DWORD returned = 0;
  if (!port_.Control(IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &flow, sizeof(flow), &returned)) {
    return;
  }
  flow.ControlHandShake &= ~SERIAL_OUT_HANDSHAKEMASK;
  flow.FlowReplace &= ~(SERIAL_RTS_MASK | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE);
  if (settings.rtsCts) {
    flow.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
    flow.FlowReplace |= SERIAL_RTS_HANDSHAKE;
  } else {
    flow.FlowReplace |= SERIAL_RTS_CONTROL;
  }
  if (settings.ixon) flow.FlowReplace |= SERIAL_AUTO_TRANSMIT;
  if (settings.ixoff) flow.FlowReplace |= SERIAL_AUTO_RECEIVE;
  port_.Control(IOCTL_SERIAL_SET_HANDFLOW, &flow, sizeof(flow));
}

void PtyBridge::FollowSettings() {
  pp::LineSettings now;
  if (!ReadSettings(master_, &now) || now == settings_) return;
  if (now.baud != 0 && now.baud != settings_.baud) {
    SERIAL_BAUD_RATE baud{now.baud};
    port_.Control(IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof(baud));
  }
  if (!now.SameFlow(settings_)) SetFlow(now);
  settings_ = now;
  UpdateDtr();
}

void PtyBridge::Packet(const pp::Packet& packet) {
  if (packet.isData) {
    // A setting made before the data was written applies to it.
    FollowSettings();
    toPort_ += packet.data.size();
    if (!packet.data.empty() && !port_.Write(packet.data) && !stop_.stopped()) {
      std::fprintf(stderr, "korva pty: writing to %s failed: error %u\n", options_.port.c_str(),
                   static_cast<unsigned>(GetLastError()));
      failed_ = true;
      Stop();
    }
    return;
  }
  ULONG purge = 0;
  if ((packet.status & pp::kFlushRead) != 0) purge |= SERIAL_PURGE_RXCLEAR;
  if ((packet.status & pp::kFlushWrite) != 0) purge |= SERIAL_PURGE_TXCLEAR;
  if (purge != 0) port_.Control(IOCTL_SERIAL_PURGE, &purge, sizeof(purge));
  if ((packet.status & pp::kIoctl) != 0) FollowSettings();
}

bool PtyBridge::ReadMaster() {
  // After the last close the master still holds what the program wrote and the bridge had
  // not carried yet; a program's bytes go only while it has the slave open, so those are
  // dropped (else the next program's open would send them).
  pollfd check = {master_, POLLIN, 0};
  bool hungUp = poll(&check, 1, 0) > 0 && (check.revents & POLLHUP) != 0;
  for (;;) {
    uint8_t buffer[4097];
    const ssize_t n = read(master_, buffer, sizeof(buffer));
    if (n > 0) {
      const pp::Packet packet = parser_.Feed(buffer, static_cast<size_t>(n));
      if (hungUp) {
        if (packet.isData) dropped_ += packet.data.size();
      } else {
        Packet(packet);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == EIO)) hungUp = true;
    break;
  }
  if (!hungUp) {
    check = {master_, POLLIN, 0};
    hungUp = poll(&check, 1, 0) > 0 && (check.revents & POLLHUP) != 0;
  }
  return hungUp;
}

void PtyBridge::Opened() {
  pollfd check = {master_, POLLIN, 0};
  if (poll(&check, 1, 0) < 0 || (check.revents & POLLHUP) != 0) {
    // Opened and closed again before the bridge saw it: what it wrote goes nowhere.
    if (ReadMaster() && dropped_ > 0) {
      std::fprintf(stderr,
                   "korva pty: a program opened and closed %s at once; %llu bytes it "
                   "wrote dropped\n",
                   slave_.c_str(), static_cast<unsigned long long>(dropped_));
    }
    dropped_ = 0;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    ++session_;
    slaveOpen_ = true;
    toProgram_ = 0;
  }
  openedAt_ = std::chrono::steady_clock::now();
  toPort_ = 0;
  dropped_ = 0;
  std::fprintf(stderr, "korva pty: a program opened %s\n", slave_.c_str());
  FollowSettings();
  UpdateDtr();
}

void PtyBridge::Closed() {
  uint64_t toProgram = 0;
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    slaveOpen_ = false;
    ++session_;
    toProgram = toProgram_;
  }
  UpdateDtr();
  const std::chrono::duration<double> lasted = std::chrono::steady_clock::now() - openedAt_;
  std::fprintf(stderr,
               "korva pty: %s closed after %.3f s, %llu bytes to the port, %llu to the program, "
               "%llu left unsent dropped\n",
               slave_.c_str(), lasted.count(), static_cast<unsigned long long>(toPort_),
               static_cast<unsigned long long>(toProgram),
               static_cast<unsigned long long>(dropped_));
  dropped_ = 0;
}

void PtyBridge::DrainOpens() {
  alignas(inotify_event) char events[4096];
  while (read(opens_, events, sizeof(events)) > 0) {
  }
}

bool PtyBridge::Run() {
  // The master reports a hang-up only once a slave has been closed; one open and close here
  // puts it in the state it has between programs.
  const int once = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (once >= 0) close(once);
  // Opens are watched for before a program's can be missed; the tick looks too, for a system
  // without inotify.
  opens_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (opens_ >= 0 && inotify_add_watch(opens_, slave_.c_str(), IN_OPEN) < 0) {
    close(opens_);
    opens_ = -1;
  }
  ReadSettings(master_, &settings_);
  SERIAL_BAUD_RATE baud{settings_.baud};
  port_.Control(IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof(baud));
  SetFlow(settings_);
  UpdateDtr();  // nobody has the slave open yet: DTR drops until somebody does
  Opened();     // unless a program was quicker
  std::thread reader([this] { ReadPort(); });
  auto lastTick = std::chrono::steady_clock::now();
  while (!stop_.stopped()) {
    // While the slave is closed the master is not polled (it would report the hang-up at
    // once, again and again); its opens are.
    const bool open = slaveOpen_.load();
    pollfd fds[3] = {{stop_.fd(), POLLIN, 0}, {opens_, POLLIN, 0}, {master_, POLLIN, 0}};
    const int ready = poll(fds, open ? 3 : 2, kTickMs);
    if (ready < 0 && errno != EINTR) break;
    const bool opened = (fds[1].revents & POLLIN) != 0;
    if (opened) DrainOpens();
    if (open && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && ReadMaster()) Closed();
    const auto now = std::chrono::steady_clock::now();
    const bool tick = now - lastTick >= std::chrono::milliseconds(kTickMs);
    if (tick) lastTick = now;
    if (!slaveOpen_.load() && (opened || tick)) Opened();
    if (tick && slaveOpen_.load()) FollowSettings();
  }
  Stop();
  // The close's cleanup ends the read still pending; the close is done once its DTR drop
  // reaches the modem.
  const size_t linesBefore = stack_.modem().ControlLineCount();
  port_.Close();
  reader.join();
  if (!stack_.modem().WaitControlLines(linesBefore + 1, std::chrono::seconds(10))) {
    std::fprintf(stderr, "korva pty: closing %s did not drop DTR\n", options_.port.c_str());
    return false;
  }
  return !failed_.load();
}

}  // namespace

int RunPty(const CommonOptions& common, const PtyOptions& pty) {
  StopSignal stop;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  char slave[128] = "";
  int packet = 1;
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, slave, sizeof(slave)) != 0 || ioctl(master, TIOCPKT, &packet) != 0 ||
      !InitialSettings(master)) {
    std::fprintf(stderr, "korva pty: cannot make a pseudo-terminal: %s\n", std::strerror(errno));
    if (master >= 0) close(master);
    return 1;
  }
  StackOptions options;
  options.modem = pty.modem;
  options.capturePath = common.capturePath;
  options.trace = common.trace ? stderr : nullptr;
  options.failStart = common.failStart;
  std::string error;
  auto stack = Stack::Start(options, &error);
  if (stack == nullptr) {
    std::fprintf(stderr, "korva pty: %s\n", error.c_str());
    close(master);
    return 1;
  }
  int status = 0;
  {
    Comm comm;
    comm.SetTrace(options.trace);
    if (!OpenBridgePort(&comm, pty.port, "korva pty", kInitialBaud)) {
      stack->Finish(&error);
      close(master);
      return 1;
    }
    bool linked = false;
    if (!pty.link.empty()) {
      struct stat existing {};
      // Only an old link is replaced, never a file.
      if (lstat(pty.link.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
        unlink(pty.link.c_str());
      }
      linked = symlink(slave, pty.link.c_str()) == 0;
      if (!linked) {
        std::fprintf(stderr, "korva pty: cannot link %s: %s\n", pty.link.c_str(),
                     std::strerror(errno));
        status = 1;
      }
    }
    if (status == 0) {
      std::printf("%s\n", slave);
      std::fflush(stdout);
      std::fprintf(stderr, "korva pty: %s is %s (%s)%s%s; Ctrl-C ends\n", slave, pty.port.c_str(),
                   pty.modem == ModemKind::At ? "simulated AT modem" : "loopback plug",
                   linked ? ", linked as " : "", linked ? pty.link.c_str() : "");
      PtyBridge bridge(master, slave, comm, *stack, stop, pty);
      if (!bridge.Run()) status = 1;
    }
    if (linked) unlink(pty.link.c_str());
  }
  close(master);
  if (!stack->Finish(&error)) {
    std::fprintf(stderr, "korva pty: %s\n", error.c_str());
    status = 1;
  }
  return status;
}

}  // namespace korva::tool
