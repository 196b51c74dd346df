// korva term: an interactive terminal on the port, through the driver. On a real terminal it
// puts the terminal in raw mode and sends each key as typed; otherwise it reads lines and
// sends each with a carriage return, as a modem wants. What the port receives is printed as
// it comes. Ctrl-T (or a line "~s") shows the modem lines and the port's statistics; Ctrl-]
// (or a line "~.", or the end of input) quits.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "comm.h"
#include "commands.h"
#include "stack.h"

namespace korva::tool {
namespace {

constexpr char kQuitKey = 0x1D;    // Ctrl-]
constexpr char kStatusKey = 0x14;  // Ctrl-T

// Raw mode for the life of the object, when stdin is a terminal.
class RawTerminal {
 public:
  RawTerminal() {
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the port's bytes reach the screen as sent
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

void Status(Comm& port, Stack& stack, const char* eol) {
  DWORD lines = 0;
  port.ModemStatus(&lines);
  DWORD errors = 0;
  COMSTAT comstat;
  std::memset(&comstat, 0, sizeof(comstat));
  ClearCommError(port.handle(), &errors, &comstat);
  SERIALPERF_STATS stats;
  std::memset(&stats, 0, sizeof(stats));
  DWORD returned = 0;
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof(ov));
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!DeviceIoControl(port.handle(), IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof(stats),
                       nullptr, &ov)) {
    GetOverlappedResult(port.handle(), &ov, &returned, TRUE);
  }
  CloseHandle(ov.hEvent);
  std::printf(
      "%s[korva] %s lines: %s; received %u, sent %u bytes; queued in %u, out %u; "
      "errors 0x%X%s",
      eol, stack.portName().c_str(), DescribeModemStatus(lines).c_str(),
      static_cast<unsigned>(stats.ReceivedCount), static_cast<unsigned>(stats.TransmittedCount),
      static_cast<unsigned>(comstat.cbInQue), static_cast<unsigned>(comstat.cbOutQue),
      static_cast<unsigned>(errors), eol);
  std::fflush(stdout);
}

}  // namespace

int RunTerm(const CommonOptions& common, const TermOptions& term) {
  StackOptions options;
  options.modem = term.modem;
  options.capturePath = common.capturePath;
  options.trace = common.trace ? stderr : nullptr;
  options.failStart = common.failStart;
  std::string error;
  auto stack = Stack::Start(options, &error);
  if (stack == nullptr) {
    std::fprintf(stderr, "korva term: %s\n", error.c_str());
    return 1;
  }
  Comm port;
  port.SetTrace(options.trace);
  DWORD openError = 0;
  if (!port.Open(term.port, &openError)) {
    if (openError == ERROR_FILE_NOT_FOUND || openError == ERROR_PATH_NOT_FOUND) {
      std::fprintf(stderr, "korva term: there is no port named %s (the simulated modem is %s)\n",
                   term.port.c_str(), stack->portName().c_str());
    } else {
      std::fprintf(stderr, "korva term: cannot open %s: error %u\n", term.port.c_str(),
                   static_cast<unsigned>(openError));
    }
    stack->Finish(&error);
    return 1;
  }
  if (!port.Configure(CBR_57600, 100)) {
    std::fprintf(stderr, "korva term: cannot set up %s: error %u\n", term.port.c_str(),
                 static_cast<unsigned>(GetLastError()));
    port.Close();
    stack->Finish(&error);
    return 1;
  }

  RawTerminal raw;
  const char* eol = raw.active() ? "\r\n" : "\n";
  std::printf("korva term: %s (%s) through the driver; Ctrl-T%s status, Ctrl-]%s quits%s",
              term.port.c_str(),
              term.modem == ModemKind::At ? "simulated AT modem" : "loopback plug",
              raw.active() ? "" : " or ~s", raw.active() ? "" : " or ~.", eol);
  std::fflush(stdout);

  // The port's bytes go to stdout as they come, on a thread of their own.
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    Request read;
    while (!stop.load()) {
      if (!port.StartRead(&read, sizeof(read.buffer))) {
        failed = true;
        break;
      }
      DWORD got = 0;
      if (!port.Finish(&read, 10000, &got)) {
        if (!stop.load()) failed = true;
        break;
      }
      if (got > 0) {
        received += got;
        std::fwrite(read.buffer, 1, got, stdout);
        std::fflush(stdout);
      }
    }
  });

  bool ok = true;
  std::string line;
  while (!failed.load()) {
    pollfd fd = {STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&fd, 1, 200);
    if (ready < 0) break;
    if (ready == 0) continue;
    char buffer[256];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n <= 0) break;  // end of input
    bool quit = false;
    std::string send;
    for (ssize_t i = 0; i < n && !quit; ++i) {
      const char c = buffer[i];
      if (c == kQuitKey) {
        quit = true;
      } else if (c == kStatusKey) {
        if (!send.empty() && !port.Write(send, 10000)) ok = false;
        send.clear();
        Status(port, *stack, eol);
      } else if (raw.active()) {
        send.push_back(c);
      } else if (c == '\n') {
        if (line == "~.") {
          quit = true;
        } else if (line == "~s") {
          Status(port, *stack, eol);
        } else {
          send += line + "\r";
        }
        line.clear();
      } else if (c != '\r') {
        line.push_back(c);
      }
    }
    if (!send.empty() && !port.Write(send, 10000)) {
      std::fprintf(stderr, "korva term: writing to %s failed: error %u\n", term.port.c_str(),
                   static_cast<unsigned>(GetLastError()));
      ok = false;
      break;
    }
    if (quit) break;
  }
  // What the modem is still answering comes out before the port closes: wait until the port
  // has been quiet for a moment (bounded).
  for (int i = 0; i < 50 && !failed.load(); ++i) {
    const uint64_t before = received.load();
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(event, 300);
    CloseHandle(event);
    if (received.load() == before) break;
  }
  stop = true;
  // The reader's pending read ends within the read time-out.
  reader.join();
  if (failed.load()) {
    std::fprintf(stderr, "korva term: reading from %s failed\n", term.port.c_str());
    ok = false;
  }
  // CloseHandle returns before the driver has seen IRP_MJ_CLOSE when requests of the handle
  // are still being finished; the close is done once its DTR drop reaches the modem, and only
  // then may the device be removed.
  const size_t linesBefore = stack->modem().ControlLineCount();
  port.Close();
  if (!stack->modem().WaitControlLines(linesBefore + 1, std::chrono::seconds(10))) {
    std::fprintf(stderr, "korva term: the port's close did not drop DTR\n");
    ok = false;
  }
  if (!stack->Finish(&error)) {
    std::fprintf(stderr, "korva term: %s\n", error.c_str());
    ok = false;
  }
  std::printf("%skorva term: closed %s%s", eol, term.port.c_str(), eol);
  return ok ? 0 : 1;
}

}  // namespace korva::tool
