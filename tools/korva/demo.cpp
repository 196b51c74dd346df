// korva demo: the main job. A simulated AT modem is plugged in as COM5; an application opens
// the port, sets it up, dials, exchanges data while reading and writing at once, watches DCD
// and RI through wait-on-mask, hangs up, takes an incoming call, closes; the modem is
// unplugged and the stack taken down. Every step is checked against what the driver
// promises, and a transcript with timing is printed.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "comm.h"
#include "commands.h"
#include "kernel/pnp.h"
#include "stack.h"

namespace korva::tool {
namespace {

class Transcript {
 public:
  explicit Transcript(const Clock& clock) : clock_(clock) {}

  void Line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::printf("  %7.3f  ", clock_.Seconds());
    std::vprintf(format, args);
    std::printf("\n");
    std::fflush(stdout);
    va_end(args);
  }
  // Records a check; a failed one is printed with what was expected.
  bool Check(bool ok, const char* format, ...) {
    if (ok) return true;
    ++failures_;
    va_list args;
    va_start(args, format);
    std::printf("  %7.3f  FAILED: ", clock_.Seconds());
    std::vprintf(format, args);
    std::printf("\n");
    std::fflush(stdout);
    va_end(args);
    return false;
  }
  int failures() const { return failures_; }

 private:
  const Clock& clock_;
  int failures_ = 0;
};

constexpr DWORD kTimeoutMs = 10000;

// The result lines of a modem reply ("\r\nOK\r\n" -> "OK"), joined with " / ".
std::string ResultLines(const std::string& text) {
  std::string lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      if (!lines.empty()) lines += " / ";
      lines += text.substr(start, end - start);
    }
    start = end + 1;
  }
  return lines;
}

class Demo {
 public:
  Demo(Stack& stack, Comm& port, Transcript& t) : stack_(stack), port_(port), t_(t) {}

  // Sends a command line and reads until `result` ends the reply.
  bool Command(const char* line, const char* result, std::string* reply = nullptr) {
    t_.Line("> %s", line);
    std::string text;
    if (!t_.Check(port_.Write(std::string(line) + "\r", kTimeoutMs), "writing %s", line))
      return false;
    const std::string until = std::string(result) + "\r\n";
    const bool ok = port_.ReadUntil(until, kTimeoutMs, &text);
    t_.Line("< %s", Printable(ResultLines(text)).c_str());
    if (reply != nullptr) *reply = text;
    return t_.Check(ok, "expected %s, got \"%s\"", result, Printable(text).c_str());
  }

  // Waits for the wait-on-mask request to report `expected`; prints the lines it found.
  bool Watch(Request* wait, DWORD expected, DWORD expectStatus, const char* what, double since) {
    DWORD ignored = 0;
    const bool done = port_.Finish(wait, kTimeoutMs, &ignored);
    DWORD status = 0;
    port_.ModemStatus(&status);
    t_.Line("wait-on-mask: %s, lines %s (%s, %.0f ms)", DescribeEvents(wait->events).c_str(),
            DescribeModemStatus(status).c_str(), what, (stack_.clock().Seconds() - since) * 1000);
    bool ok = t_.Check(done && (wait->events & expected) != 0, "expected %s, got %s",
                       DescribeEvents(expected).c_str(), DescribeEvents(wait->events).c_str());
    ok = t_.Check((status & (MS_RLSD_ON | MS_RING_ON)) == expectStatus, "expected lines %s, got %s",
                  DescribeModemStatus(expectStatus | MS_CTS_ON | MS_DSR_ON).c_str(),
                  DescribeModemStatus(status).c_str()) &&
         ok;
    return ok;
  }

  // Online: one block written while a read is pending, read back from the echoing remote.
  bool Exchange(size_t size) {
    std::string block;
    for (size_t i = 0; i < size; ++i) block.push_back(static_cast<char>('0' + i % 64));
    const double start = stack_.clock().Seconds();
    Request read;
    Request write;
    std::string back;
    bool ok = port_.StartRead(&read, sizeof(read.buffer));
    port_.Trace("IRP_MJ_WRITE %zu bytes (while the read is pending)", block.size());
    write.pending = true;
    if (!WriteFile(port_.handle(), block.data(), static_cast<DWORD>(block.size()), nullptr,
                   write.overlapped()) &&
        GetLastError() != ERROR_IO_PENDING) {
      ok = false;
      write.pending = false;
    }
    DWORD written = 0;
    ok = port_.Finish(&write, kTimeoutMs, &written) && written == block.size() && ok;
    while (ok && back.size() < block.size()) {
      DWORD got = 0;
      if (!port_.Finish(&read, kTimeoutMs, &got)) {
        ok = false;
        break;
      }
      back.append(read.buffer, got);
      if (back.size() < block.size()) ok = port_.StartRead(&read, sizeof(read.buffer));
      if (stack_.clock().Seconds() - start > kTimeoutMs / 1000.0) ok = false;
    }
    if (read.pending) {
      DWORD got = 0;
      port_.Finish(&read, 0, &got);
    }
    t_.Line("online: %zu bytes written and read back at once (overlapped), %s, %.0f ms",
            block.size(), back == block ? "identical" : "DIFFERENT",
            (stack_.clock().Seconds() - start) * 1000);
    return t_.Check(ok && back == block, "the remote party's echo came back as %zu bytes",
                    back.size());
  }

  // Silence for `ms` on the line (the escape's guard time), then "+++".
  bool Escape(int ms) {
    const auto quiet = [&] {
      HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      WaitForSingleObject(event, static_cast<DWORD>(ms));
      CloseHandle(event);
    };
    quiet();
    t_.Line("> +++  (after %d ms of silence; the modem's guard time is 200 ms)", ms);
    if (!t_.Check(port_.Write("+++", kTimeoutMs), "writing +++")) return false;
    std::string text;
    const bool ok = port_.ReadUntil("OK\r\n", kTimeoutMs, &text);
    // The echoing remote party returns the three characters before the modem answers.
    t_.Line("< %s", Printable(ResultLines(text)).c_str());
    return t_.Check(ok, "expected OK after the guard time, got \"%s\"", Printable(text).c_str());
  }

 private:
  Stack& stack_;
  Comm& port_;
  Transcript& t_;
};

}  // namespace

int RunDemo(const CommonOptions& common) {
  std::printf(
      "korva demo: a simulated AT modem on COM5, driven through the driver as an "
      "application would\n");
  StackOptions options;
  options.capturePath = common.capturePath;
  options.trace = common.trace ? stdout : nullptr;
  options.failStart = common.failStart;
  options.at.outcomes["5550199"] = modem::DialOutcome::Busy;
  std::string error;
  auto stack = Stack::Start(options, &error);
  if (stack == nullptr) {
    std::fprintf(stderr, "korva demo: %s\n", error.c_str());
    return 1;
  }
  Transcript t(stack->clock());
  modem::AtModem& modem = *stack->at();
  t.Line("modem plugged: %s, started by the driver as %s", stack->hardwareId().c_str(),
         stack->portName().c_str());

  {
    Comm port;
    port.SetTrace(options.trace);
    DWORD openError = 0;
    // The start dropped DTR with a request of its own; it has landed once the modem saw it.
    modem.WaitControlLines(1, std::chrono::seconds(10));
    const size_t linesBefore = modem.ControlLineHistory().size();
    const bool opened = port.Open(stack->portName(), &openError);
    DWORD lines = 0;
    if (t.Check(opened, "CreateFile \\\\.\\%s: error %u", stack->portName().c_str(),
                static_cast<unsigned>(openError))) {
      port.ModemStatus(&lines);
      // The driver sends the control-line request and does not wait for it.
      modem.WaitControlLines(linesBefore + 1, std::chrono::seconds(10));
      const auto history = modem.ControlLineHistory();
      const bool dtr = !history.empty() && (history.back() & modem::kLineDtr) != 0;
      t.Line("CreateFile \\\\.\\%s (overlapped): DTR %s, lines %s", stack->portName().c_str(),
             dtr ? "raised" : "NOT raised", DescribeModemStatus(lines).c_str());
      t.Check(dtr, "the open raises DTR (SET_CONTROL_LINE_STATE)");
      t.Check(lines == (MS_CTS_ON | MS_DSR_ON), "lines CTS DSR after the open");
    }
    if (opened) {
      Demo demo(*stack, port, t);
      t.Check(port.Configure(CBR_57600, 100) && port.SetMask(EV_RLSD | EV_RING),
              "SetCommState, SetCommTimeouts, SetCommMask");
      t.Line("57600 8N1, reads end after 100 ms without data, wait mask RLSD|RING");

      demo.Command("ATZ", "OK");
      demo.Command("ATE0 V1 S12=10", "OK");  // no echo, verbose results, 200 ms guard time
      demo.Command("ATI", "OK");
      demo.Command("ATD5550199", "BUSY");

      // An outgoing call: DCD rises with CONNECT.
      Request wait;
      t.Check(port.StartWait(&wait), "WaitCommEvent");
      double since = stack->clock().Seconds();
      demo.Command("ATDT5550100", "CONNECT 57600");
      demo.Watch(&wait, EV_RLSD, MS_RLSD_ON, "DCD raised", since);
      demo.Exchange(4000);
      demo.Escape(250);
      t.Check(modem.State() == modem::ModemState::OnlineCommand &&
                  modem.LineState() & modem::kStateRxCarrier,
              "command state with the call held");
      t.Check(port.StartWait(&wait), "WaitCommEvent");
      since = stack->clock().Seconds();
      demo.Command("ATH", "OK");
      demo.Watch(&wait, EV_RLSD, 0, "DCD dropped", since);

      // An incoming call: RI rings, ATA answers.
      t.Check(port.StartWait(&wait), "WaitCommEvent");
      since = stack->clock().Seconds();
      t.Line("the remote party calls");
      modem.IncomingCall();
      demo.Watch(&wait, EV_RING, MS_RING_ON, "RI on", since);
      std::string text;
      t.Check(port.ReadUntil("RING\r\n", kTimeoutMs, &text), "expected RING, got \"%s\"",
              Printable(text).c_str());
      t.Line("< %s", Printable(ResultLines(text)).c_str());
      // Only DCD from here: the end of the ring (RI off) is not waited for.
      t.Check(port.SetMask(EV_RLSD) && port.StartWait(&wait), "SetCommMask, WaitCommEvent");
      since = stack->clock().Seconds();
      demo.Command("ATA", "CONNECT 57600");
      demo.Watch(&wait, EV_RLSD, MS_RLSD_ON, "DCD raised", since);
      modem.RemoteSend("hello from the far end\r\n");
      text.clear();
      t.Check(port.ReadUntil("far end\r\n", kTimeoutMs, &text), "the remote party's greeting");
      t.Line("< %s  (from the remote party)", Printable(ResultLines(text)).c_str());
      t.Check(port.StartWait(&wait), "WaitCommEvent");
      since = stack->clock().Seconds();
      t.Line("the remote party hangs up");
      modem.RemoteHangUp();
      demo.Watch(&wait, EV_RLSD, 0, "DCD dropped", since);
      text.clear();
      t.Check(port.ReadUntil("NO CARRIER\r\n", kTimeoutMs, &text), "expected NO CARRIER");
      t.Line("< %s", Printable(ResultLines(text)).c_str());

      const size_t before = modem.ControlLineHistory().size();
      t.Check(port.Close(), "CloseHandle");
      modem.WaitControlLines(before + 1, std::chrono::seconds(10));
      const auto history = modem.ControlLineHistory();
      const bool dropped = history.size() > before && (history.back() & modem::kLineDtr) == 0;
      t.Line("CloseHandle: DTR %s", dropped ? "dropped" : "NOT dropped");
      t.Check(dropped, "the close drops DTR");
    }
  }

  stack->Unplug();
  stack->kernel().pnp().WaitIdle(std::chrono::seconds(20));
  {
    Comm gone;
    DWORD openError = 0;
    const bool reopened = gone.Open(stack->portName(), &openError);
    t.Line("modem unplugged: %s %s", stack->portName().c_str(),
           reopened ? "STILL OPENS" : "is gone (CreateFile: file not found)");
    t.Check(!reopened && openError == ERROR_FILE_NOT_FOUND, "the port's name goes with the modem");
  }
  const size_t records = stack->captureRecords();
  const bool finished = stack->Finish(&error);
  t.Check(finished, "teardown: %s", error.c_str());
  t.Check(OpenHandleCount() == 0, "every handle closed");
  t.Line("driver unloaded, kernel model shut down: the verifier found nothing left behind");
  if (!common.capturePath.empty()) {
    t.Line("capture: %zu URB records in %s", records, common.capturePath.c_str());
  }
  if (t.failures() == 0) {
    std::printf("korva demo: every step behaved as the driver promises\n");
    return 0;
  }
  std::printf("korva demo: %d step(s) did not behave as the driver promises\n", t.failures());
  return 1;
}

}  // namespace korva::tool
