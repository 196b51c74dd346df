// The korva command as a person runs it: the demo exits 0 and its capture decodes in tshark as
// the dialogue it was (the control-line requests, the AT commands and results on the bulk
// pipes, the SERIAL_STATE notifications); bad arguments, a missing port and a modem that does
// not start give clear errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "korva_tool_test.h"

namespace korva::e2e {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.find("Running as user") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::string Tshark(const std::string& file, const std::string& filter, const std::string& fields) {
  return RunShell("tshark -r '" + file + "' -Y '" + filter + "' -T fields -E separator=, " +
                  fields + " 2>/dev/null");
}

TEST(KorvaDemo, RunsTheDialogueAndEveryStepBehaves) {
  const Outcome run = RunKorva("demo");
  SCOPED_TRACE(run.output);
  EXPECT_EQ(run.exitCode, 0);
  for (const char* step :
       {"started by the driver as COM5", "DTR raised, lines CTS DSR", "< CONNECT 57600",
        "wait-on-mask: RLSD, lines CTS DSR DCD", "identical", "wait-on-mask: RING", "< NO CARRIER",
        "CloseHandle: DTR dropped", "COM5 is gone",
        "korva demo: every step behaved as the driver promises"}) {
    EXPECT_NE(run.output.find(step), std::string::npos) << step;
  }
  EXPECT_EQ(run.output.find("FAILED"), std::string::npos);
}

TEST(KorvaDemo, TsharkDecodesTheCaptureOfTheDialogue) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark is not installed (scripts/install-deps installs it; CI runs this)";
  }
  const std::string file =
      testing::TempDir() + "korva_demo_test_" + std::to_string(getpid()) + ".pcap";
  const Outcome run = RunKorva("demo --capture '" + file + "'");
  ASSERT_EQ(run.exitCode, 0) << run.output;

  // SET_CONTROL_LINE_STATE: DTR dropped at the start, raised by the open, dropped by the close.
  EXPECT_EQ(Lines(Tshark(file, "usbcom.control.request_code == 0x22", "-e usbcom.control.value")),
            (std::vector<std::string>{"0", "1", "0"}));

  // The dialogue on the bulk pipes, as tshark's AT dissector reads it.
  const std::string out = Tshark(file, "at && usb.endpoint_address == 0x02", "-e at.data");
  const std::string in = Tshark(file, "at && usb.endpoint_address == 0x82", "-e at.data");
  for (const char* command : {"ATZ\\r", "ATI\\r", "ATDT5550100\\r", "ATH\\r", "ATA\\r"}) {
    EXPECT_NE(out.find(command), std::string::npos) << command << " in\n" << out;
  }
  for (const char* reply :
       {"korva simulated AT modem", "BUSY", "CONNECT 57600", "RING", "NO CARRIER"}) {
    EXPECT_NE(in.find(reply), std::string::npos) << reply << " in\n" << in;
  }

  // SERIAL_STATE notifications (wValue, wIndex, wLength, bitmap): DCD up and down on the
  // outgoing call, RI with the ring, DCD up and down on the answered call.
  std::vector<std::string> bitmaps;
  for (const std::string& payload : Lines(Tshark(file, "usbcom.interrupt.notification_code == 0x20",
                                                 "-e usbcom.interrupt.payload"))) {
    bitmaps.push_back(payload.size() >= 4 ? payload.substr(payload.size() - 4) : payload);
  }
  EXPECT_EQ(bitmaps, (std::vector<std::string>{"0300", "0200", "0a00", "0200", "0300", "0200"}));
  std::remove(file.c_str());
}

struct ErrorCase {
  const char* name;
  const char* arguments;
  int exitCode;
  const char* message;
};

class KorvaErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(KorvaErrors, SaySoClearly) {
  const Outcome run = RunKorva(GetParam().arguments);
  EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.output;
  EXPECT_NE(run.output.find(GetParam().message), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KorvaErrors,
    testing::Values(
        ErrorCase{"DemoHelp", "demo --help", 0, "usage: korva demo"},
        ErrorCase{"TermHelp", "term --help", 0, "usage: korva term"},
        ErrorCase{"Help", "help", 0, "usage: korva [demo | term | serve | pty]"},
        // Alone, --help and -h list the commands, as help does (not the demo's usage).
        ErrorCase{"DashDashHelp", "--help", 0, "  pty    the port as a pseudo-terminal"},
        ErrorCase{"DashH", "-h", 0, "  serve  the port over the network"},
        ErrorCase{"ServeHelp", "serve --help", 0, "usage: korva serve --rfc2217 HOST:PORT"},
        ErrorCase{"PtyHelp", "pty --help", 0, "usage: korva pty"},
        ErrorCase{"ServeHelpIdle", "serve --help", 0, "--idle-timeout SECONDS"},
        ErrorCase{"ServeIdleNeedsSeconds", "serve --rfc2217 :0 --idle-timeout soon", 2,
                  "--idle-timeout needs a whole number of seconds"},
        ErrorCase{"ServeNeedsAnAddress", "serve", 2, "--rfc2217 HOST:PORT is needed"},
        ErrorCase{"ServeAddressHasAPort", "serve --rfc2217 localhost", 2, "is no HOST:PORT"},
        ErrorCase{"ServeNoSuchPort", "serve --rfc2217 127.0.0.1:0 --port COM7", 1,
                  "there is no port named COM7"},
        ErrorCase{"PtyNoSuchPort", "pty --port COM7", 1, "there is no port named COM7"},
        ErrorCase{"UnknownCommand", "dance", 2, "korva: unknown command 'dance'"},
        ErrorCase{"UnknownOption", "demo --fast", 2, "korva demo: unknown option '--fast'"},
        ErrorCase{"PortIsForTerm", "demo --port COM5", 2, "unknown option '--port'"},
        ErrorCase{"CaptureNeedsFile", "demo --capture", 2, "--capture needs a file name"},
        ErrorCase{"UnknownModem", "term --modem fax", 2, "unknown modem 'fax'"},
        ErrorCase{"NoSuchPort", "term --port COM7", 1, "there is no port named COM7"},
        ErrorCase{"UnwritableCapture", "demo --capture /nonexistent/dir/x.pcap", 1,
                  "cannot write the capture"},
        ErrorCase{"ModemFailsToStart", "demo --fail-start", 1, "the modem failed to start"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korva::e2e
