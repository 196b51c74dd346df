// korva pty with programs we did not write (chat from ppp, picocom, socat), and the slave's
// settings, flushes, closes and reopens followed onto the port's requests (seen in --trace).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bridge_process.h"

namespace korva::e2e {
namespace {

constexpr const char* kChat = "/usr/sbin/chat";
constexpr const char* kPicocom = "/usr/bin/picocom";
constexpr const char* kSocat = "/usr/bin/socat";

// korva pty, the slave's path it printed first.
class Bridge {
 public:
  explicit Bridge(const std::vector<std::string>& arguments) : process_(Arguments(arguments)) {
    slave_ = process_.FirstLine();
  }
  const std::string& slave() const { return slave_; }
  BridgeProcess& process() { return process_; }

 private:
  static std::vector<std::string> Arguments(const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = {"pty"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }
  BridgeProcess process_;
  std::string slave_;
};

TEST(BridgePty, ChatCompletesAnAtScript) {
  KORVA_REQUIRE_CLIENT(kChat);
  Bridge bridge({"--modem", "at"});
  ASSERT_EQ(bridge.slave().rfind("/dev/pts/", 0), 0u) << bridge.slave();
  // chat talks on its stdin and stdout; its log (stderr) comes to the test.
  const Outcome chat =
      RunClient("sh -c 'exec " + std::string(kChat) + " -v -s -f " + ClientScript("at_dial.chat") +
                " <" + bridge.slave() + " >" + bridge.slave() + "'");
  EXPECT_EQ(chat.exitCode, 0) << chat.output;
  EXPECT_NE(chat.output.find("CONNECT 57600"), std::string::npos) << chat.output;
  EXPECT_EQ(bridge.process().Interrupt(), 0) << bridge.process().err();
}

TEST(BridgePty, PicocomSendsACommandAndExitsCleanly) {
  KORVA_REQUIRE_CLIENT(kPicocom);
  Bridge bridge({"--modem", "at"});
  ASSERT_EQ(bridge.slave().rfind("/dev/pts/", 0), 0u) << bridge.slave();
  // --exit-after: picocom ends once the line has been quiet that long after the reply.
  const Outcome picocom = RunClient(std::string(kPicocom) +
                                    " -q -b 57600 --initstring \"$(printf 'ATI\\r')\" "
                                    "--exit-after 1500 " +
                                    bridge.slave() + " </dev/null");
  EXPECT_EQ(picocom.exitCode, 0) << picocom.output;
  EXPECT_NE(picocom.output.find("korva simulated AT modem"), std::string::npos) << picocom.output;
  EXPECT_NE(picocom.output.find("OK"), std::string::npos) << picocom.output;
  EXPECT_EQ(bridge.process().Interrupt(), 0) << bridge.process().err();
}

TEST(BridgePty, SocatCarriesAMegabyteThroughTheLoopbackPlug) {
  KORVA_REQUIRE_CLIENT(kSocat);
  char directory[] = "/tmp/korva-pty-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string in = std::string(directory) + "/in";
  const std::string out = std::string(directory) + "/out";
  const std::string link = std::string(directory) + "/modem";
  {
    std::ofstream file(in, std::ios::binary);
    for (int i = 0; i < 1024 * 1024; ++i) file.put(static_cast<char>((i * 7 + i / 256) & 0xFF));
  }
  Bridge bridge({"--modem", "loopback", "--link", link});
  ASSERT_EQ(bridge.slave().rfind("/dev/pts/", 0), 0u) << bridge.slave();
  // The link names the slave for as long as the bridge runs.
  char target[256] = "";
  ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(bridge.slave(), target);
  // socat writes the file to the terminal while it reads the same number of bytes back.
  const Outcome socat =
      RunClient(std::string(kSocat) + " -b 4096 FILE:" + link + ",raw,echo=0 SYSTEM:'cat " + in +
                " & head -c 1048576 >" + out + "; wait'");
  EXPECT_EQ(socat.exitCode, 0) << socat.output;
  const Outcome same = RunCommand("cmp " + in + " " + out + " 2>&1");
  EXPECT_EQ(same.exitCode, 0) << same.output;
  EXPECT_EQ(bridge.process().Interrupt(), 0) << bridge.process().err();
  struct stat gone {};
  EXPECT_NE(lstat(link.c_str(), &gone), 0) << "the link outlived the bridge";
  RunCommand("rm -rf " + std::string(directory));
}

// Reads from `fd` until `text` has come (true) or the bound passes; what came in *got.
bool ReadUntil(int fd, const std::string& text, std::string* got) {
  const auto deadline = std::chrono::steady_clock::now() + kBridgeBound;
  while (got->find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) got->append(buffer, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  return got->find(text) != std::string::npos;
}

// A program's open of the slave is seen at once: its line comes back from the plug without
// waiting for the bridge's 100 ms tick (the median of ten sessions is far below it); and a
// program that wrote and closed before the bridge could carry its bytes (the bridge stopped
// meanwhile) leaves nothing for the next one: the bytes are dropped, not sent at its open.
TEST(BridgePty, AnOpenIsSeenAtOnceAndAProgramsUncarriedBytesAreDropped) {
  Bridge bridge({"--modem", "loopback"});
  ASSERT_EQ(bridge.slave().rfind("/dev/pts/", 0), 0u) << bridge.slave();
  // One program that gets its line back and leaves; the bridge has seen it go.
  auto session = [&](const std::string& line, std::string* got) {
    const int fd = open(bridge.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const size_t closes = bridge.process().CountErr(" closed after ");
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_TRUE(ReadUntil(fd, line, got)) << *got;
    close(fd);
    ASSERT_TRUE(bridge.process().WaitErr(" closed after ", closes + 1)) << bridge.process().err();
  };
  std::string first;
  session("first\n", &first);
  ASSERT_EQ(kill(bridge.process().pid(), SIGSTOP), 0);
  {
    const int fd = open(bridge.slave().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "stale\n", 6), 6);
    close(fd);
  }
  ASSERT_EQ(kill(bridge.process().pid(), SIGCONT), 0);
  EXPECT_TRUE(bridge.process().WaitErr("6 bytes it wrote dropped")) << bridge.process().err();
  std::string fresh;
  session("fresh\n", &fresh);
  EXPECT_EQ(fresh, "fresh\n") << "the bytes of the program before came first";
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::string line = "line " + std::to_string(i) + "\n";
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    session(line, &got);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    EXPECT_EQ(got, line) << "only this program's own line comes back";
  }
  std::sort(ms.begin(), ms.end());
  EXPECT_LT(ms[ms.size() / 2], 50.0) << "median of open, write, echo read: " << ms[5] << " ms";
  EXPECT_EQ(bridge.process().Interrupt(), 0) << bridge.process().err();
  // "closed after 0.002 s, 7 bytes to the port, 7 to the program": each session logged.
  EXPECT_EQ(bridge.process().CountErr("7 bytes to the port, 7 to the program"), 10u)
      << bridge.process().err();
}

// A program that sets IXON is held back by an XOFF from the port, as on a serial line: the
// terminal acts on it (EXTPROC off), so the XOFF is no data and the program's writes block
// until output is started again; then its bytes pass.
TEST(BridgePty, XonXoffHoldsAProgramThatSetIxon) {
  Bridge bridge({"--modem", "loopback"});
  ASSERT_EQ(bridge.slave().rfind("/dev/pts/", 0), 0u) << bridge.slave();
  const int fd = open(bridge.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  t.c_iflag |= IXON;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  // The plug sends the XOFF back: the terminal stops the program's output.
  ASSERT_EQ(write(fd, "\x13", 1), 1);
  bool stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + kBridgeBound;
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    pollfd writable = {fd, POLLOUT, 0};
    stopped = poll(&writable, 1, 100) == 0;
  }
  ASSERT_TRUE(stopped) << "the XOFF did not stop the program's output";
  // What pyserial's write time-out test does: 100 bytes do not go.
  const std::string hundred(100, 'h');
  EXPECT_LT(write(fd, hundred.data(), hundred.size()), 1);
  // Restarted (clearing IXON restarts output, as the far end's XON would), the bytes pass and
  // come back; the XOFF was no data.
  t.c_iflag &= ~static_cast<tcflag_t>(IXON);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  ASSERT_EQ(write(fd, hundred.data(), hundred.size()), 100);
  std::string got;
  EXPECT_TRUE(ReadUntil(fd, hundred, &got)) << got;
  EXPECT_EQ(got, hundred);
  close(fd);
  EXPECT_EQ(bridge.process().Interrupt(), 0) << bridge.process().err();
}

// What a serial program relies on, through pyserial on the slave.
TEST(BridgePty, PyserialChecksOnTheLoopbackPlug) {
  KORVA_REQUIRE_PYSERIAL();
  Bridge bridge({"--modem", "loopback"});
  ASSERT_EQ(bridge.slave().rfind("/dev/pts/", 0), 0u) << bridge.slave();
  const Outcome client =
      RunClient("/usr/bin/python3 " + ClientScript("pyserial_checks.py") + " " + bridge.slave());
  EXPECT_EQ(client.exitCode, 0) << client.output;
  EXPECT_NE(client.output.find("\nPASS"), std::string::npos) << client.output;
  EXPECT_EQ(bridge.process().Interrupt(), 0) << bridge.process().err();
}

// What a program does to the slave, and the request it must become on the port.
struct SlaveCase {
  const char* name;
  std::function<void(int fd, termios* t)> act;  // on an open slave; t: its settings
  const char* request;                          // what --trace must show after it
};

void SetSpeed(int fd, termios* t, speed_t speed) {
  cfsetispeed(t, speed);
  cfsetospeed(t, speed);
  tcsetattr(fd, TCSANOW, t);
}

TEST(BridgePty, TheSlavesSettingsReachThePort) {
  const SlaveCase cases[] = {
      {"speed", [](int fd, termios* t) { SetSpeed(fd, t, B9600); },
       "IOCTL_SERIAL_SET_BAUD_RATE 0x2580"},
      {"speed 0 drops DTR", [](int fd, termios* t) { SetSpeed(fd, t, B0); },
       "IOCTL_SERIAL_CLR_DTR"},
      {"a speed again raises it", [](int fd, termios* t) { SetSpeed(fd, t, B19200); },
       "IOCTL_SERIAL_SET_DTR"},
      {"RTS/CTS",
       [](int fd, termios* t) {
         t->c_cflag |= CRTSCTS;
         tcsetattr(fd, TCSANOW, t);
       },
       // CTS handshake in the handshake word.
       "IOCTL_SERIAL_SET_HANDFLOW 0x9"},
      {"XON/XOFF",
       [](int fd, termios* t) {
         t->c_cflag &= ~CRTSCTS;
         t->c_iflag |= IXON | IXOFF;
         tcsetattr(fd, TCSANOW, t);
       },
       "IOCTL_SERIAL_SET_HANDFLOW 0x1"},
      {"input flushed", [](int fd, termios*) { tcflush(fd, TCIFLUSH); }, "IOCTL_SERIAL_PURGE 0x8"},
      {"output flushed", [](int fd, termios*) { tcflush(fd, TCOFLUSH); }, "IOCTL_SERIAL_PURGE 0x4"},
      // A program that sets EXTPROC itself is followed as well (the settings are compared,
      // not announced).
      {"EXTPROC set, then a speed",
       [](int fd, termios* t) {
         t->c_lflag |= EXTPROC;
         tcsetattr(fd, TCSANOW, t);
         SetSpeed(fd, t, B38400);
       },
       "IOCTL_SERIAL_SET_BAUD_RATE 0x9600"},
  };
  Bridge bridge({"--modem", "loopback", "--trace"});
  ASSERT_EQ(bridge.slave().rfind("/dev/pts/", 0), 0u) << bridge.slave();
  // Nobody has the slave open yet: DTR is down until somebody opens it.
  ASSERT_TRUE(bridge.process().WaitErr("IOCTL_SERIAL_CLR_DTR")) << bridge.process().err();
  const int fd = open(bridge.slave().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(bridge.process().WaitErr("IOCTL_SERIAL_SET_DTR")) << bridge.process().err();
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  // Without EXTPROC the terminal acts on XON/XOFF itself (see XonXoffHoldsAProgramThatSetIxon).
  EXPECT_EQ(t.c_lflag & EXTPROC, 0u) << "the slave starts without EXTPROC";
  for (const SlaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = bridge.process().CountErr(c.request);
    c.act(fd, &t);
    EXPECT_TRUE(bridge.process().WaitErr(c.request, before + 1)) << bridge.process().err();
  }
  // The last close drops DTR (the port's request; the modem sees DTR fall), a reopen raises
  // it again.
  const size_t drops = bridge.process().CountErr("IOCTL_SERIAL_CLR_DTR");
  const size_t raises = bridge.process().CountErr("IOCTL_SERIAL_SET_DTR");
  close(fd);
  EXPECT_TRUE(bridge.process().WaitErr("IOCTL_SERIAL_CLR_DTR", drops + 1))
      << bridge.process().err();
  const int again = open(bridge.slave().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(bridge.process().WaitErr("IOCTL_SERIAL_SET_DTR", raises + 1))
      << bridge.process().err();
  // Data still passes after the reopen.
  ASSERT_EQ(write(again, "back\n", 5), 5);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kBridgeBound;
  while (got.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready = {again, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    char buffer[16];
    const ssize_t n = read(again, buffer, sizeof(buffer));
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "back\n");
  close(again);
  EXPECT_EQ(bridge.process().Interrupt(), 0) << bridge.process().err();
}

}  // namespace
}  // namespace korva::e2e
