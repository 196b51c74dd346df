// korva serve with clients we did not write (pyserial's RFC 2217 client, C-Kermit) and with a
// raw socket where a client misbehaves: a second client refused, a client gone mid-transfer,
// malformed telnet, --once, the warning for an address other than the local one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "bridge_process.h"

namespace korva::e2e {
namespace {

using namespace std::string_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kKermit = "/usr/bin/kermit";

// korva serve on a free local port, the port it printed.
class Server {
 public:
  explicit Server(const std::vector<std::string>& extra, const std::string& address = "127.0.0.1:0")
      : process_(Arguments(extra, address)) {
    line_ = process_.FirstLine();
    // "... on 127.0.0.1:40123": the port after the last colon.
    const size_t colon = line_.rfind(':');
    if (colon != std::string::npos && colon + 1 < line_.size() &&
        line_.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
      port_ = std::stoi(line_.substr(colon + 1));
    }
  }
  int port() const { return port_; }
  const std::string& line() const { return line_; }
  BridgeProcess& process() { return process_; }

 private:
  static std::vector<std::string> Arguments(const std::vector<std::string>& extra,
                                            const std::string& address) {
    std::vector<std::string> arguments = {"serve", "--rfc2217", address};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }
  BridgeProcess process_;
  std::string line_;
  int port_ = 0;
};

// A plain TCP client.
class Socket {
 public:
  explicit Socket(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Socket() { Close(); }
  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until `text` has come after what earlier calls found (true), or the peer closes
  // or the bound passes (false).
  bool ReadUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kBridgeBound;
    for (;;) {
      const size_t at = received_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd = {fd_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
    }
    return false;
  }
  // Reads until the peer closes (bounded): true when it did.
  bool ReadToEnd() {
    const auto deadline = std::chrono::steady_clock::now() + kBridgeBound;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd = {fd_, POLLIN, 0};
      if (poll(&fd, 1, 1000) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return true;
      received_.append(buffer, static_cast<size_t>(n));
    }
    return false;
  }
  // Closes with a reset (SO_LINGER 0): a client that vanishes mid-transfer.
  void Abort() {
    linger off{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
    Close();
  }
  // Ends the sending side (the end of file goes behind whatever is still unsent).
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
  size_t consumed_ = 0;  // what ReadUntil has found so far ends here
};

// IAC WILL COM-PORT-OPTION: what an RFC 2217 client opens with.
const std::string kWillComPort = "\xFF\xFB\x2C";
// IAC DO COM-PORT-OPTION: the server's agreement.
const std::string kDoComPort = "\xFF\xFD\x2C";
// The first modem-state report: IAC SB COM-PORT-OPTION NOTIFY-MODEMSTATE (107) ...
const std::string kModemState = "\xFF\xFA\x2C\x6B";

TEST(BridgeServe, PyserialOnTheLoopbackPlug) {
  KORVA_REQUIRE_PYSERIAL();
  Server server({"--modem", "loopback"});
  ASSERT_GT(server.port(), 0) << server.line() << server.process().err();
  EXPECT_NE(server.line().find("127.0.0.1:"), std::string::npos) << server.line();
  const Outcome client =
      RunClient(std::string(kPython) + " " + ClientScript("rfc2217_loopback.py") + " " +
                std::to_string(server.port()));
  EXPECT_EQ(client.exitCode, 0) << client.output;
  EXPECT_NE(client.output.find("PASS"), std::string::npos) << client.output;
  EXPECT_EQ(server.process().Interrupt(), 0) << server.process().err();
  // Both clients' sessions ended with the port closed.
  EXPECT_EQ(server.process().CountErr("COM5 closed"), 2u) << server.process().err();
}

// What a serial program relies on, through pyserial's RFC 2217 client (the XON/XOFF write
// time-out and the cancels are the pty's: see the script).
TEST(BridgeServe, PyserialChecksOnTheLoopbackPlug) {
  KORVA_REQUIRE_PYSERIAL();
  Server server({"--modem", "loopback"});
  ASSERT_GT(server.port(), 0) << server.line() << server.process().err();
  const Outcome client = RunClient(std::string(kPython) + " " + ClientScript("pyserial_checks.py") +
                                   " rfc2217://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(client.exitCode, 0) << client.output;
  EXPECT_NE(client.output.find("\nPASS"), std::string::npos) << client.output;
  EXPECT_EQ(server.process().Interrupt(), 0) << server.process().err();
  EXPECT_EQ(server.process().CountErr("refused"), 0u) << server.process().err();
}

TEST(BridgeServe, KermitHoldsAnAtDialogue) {
  KORVA_REQUIRE_CLIENT(kKermit);
  Server server({"--modem", "at", "--once"});
  ASSERT_GT(server.port(), 0) << server.line() << server.process().err();
  const Outcome client = RunClient("env HOME=/nonexistent " + std::string(kKermit) + " " +
                                   ClientScript("at_dialogue.ksc") +
                                   " -Y -B = " + std::to_string(server.port()) + " </dev/null");
  EXPECT_EQ(client.exitCode, 0) << client.output;
  EXPECT_NE(client.output.find("SPEED 57600"), std::string::npos) << client.output;
  EXPECT_NE(client.output.find("DIALOGUE DONE"), std::string::npos) << client.output;
  // --once: the server ends by itself once its client has gone.
  EXPECT_EQ(server.process().Wait(), 0) << server.process().err();
}

// IAC SB COM-PORT-OPTION command value IAC SE, as the client sends it (value as given).
std::string Sub(uint8_t command, const std::string& value) {
  return "\xFF\xFA\x2C"s + static_cast<char>(command) + value + "\xFF\xF0"s;
}

// Each command of the com port option, in order on one connection: the answer it gets and
// the request it makes on the port (seen in --trace).
TEST(BridgeServe, EachCommandIsAnsweredAndBecomesThePortsRequest) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    const char* onThePort;  // nullptr: no request to look for
  };
  const Case cases[] = {
      // At open both directions are without flow control, and the port says so.
      {"flow control at open", Sub(5, "\x00"s), Sub(105, "\x01"s), "IOCTL_SERIAL_GET_HANDFLOW"},
      {"inbound flow control at open", Sub(5, "\x0D"s), Sub(105, "\x0E"s), nullptr},
      {"baud rate", Sub(1, "\x00\x00\x25\x80"s), Sub(101, "\x00\x00\x25\x80"s),
       "IOCTL_SERIAL_SET_BAUD_RATE 0x2580"},
      {"baud rate asked", Sub(1, "\x00\x00\x00\x00"s), Sub(101, "\x00\x00\x25\x80"s),
       "IOCTL_SERIAL_GET_BAUD_RATE"},
      // A value holding 0xFF goes doubled both ways.
      {"baud rate with IAC in it", Sub(1, "\x00\x01\xC2\xFF\xFF"s),
       Sub(101, "\x00\x01\xC2\xFF\xFF"s), "IOCTL_SERIAL_SET_BAUD_RATE 0x1C2FF"},
      {"data size", Sub(2, "\x07"s), Sub(102, "\x07"s), "IOCTL_SERIAL_SET_LINE_CONTROL"},
      {"data size asked", Sub(2, "\x00"s), Sub(102, "\x07"s), nullptr},
      {"data size out of range keeps the last", Sub(2, "\x09"s), Sub(102, "\x07"s), nullptr},
      {"parity even", Sub(3, "\x03"s), Sub(103, "\x03"s), "IOCTL_SERIAL_SET_LINE_CONTROL"},
      {"two stop bits", Sub(4, "\x02"s), Sub(104, "\x02"s), "IOCTL_SERIAL_SET_LINE_CONTROL"},
      {"hardware flow control", Sub(5, "\x03"s), Sub(105, "\x03"s),
       "IOCTL_SERIAL_SET_HANDFLOW 0x9"},
      {"flow control asked", Sub(5, "\x00"s), Sub(105, "\x03"s), nullptr},
      {"inbound flow control asked", Sub(5, "\x0D"s), Sub(105, "\x10"s), nullptr},
      {"XON/XOFF", Sub(5, "\x02"s), Sub(105, "\x02"s), "IOCTL_SERIAL_SET_HANDFLOW 0x1"},
      {"no flow control", Sub(5, "\x01"s), Sub(105, "\x01"s), "IOCTL_SERIAL_SET_HANDFLOW 0x1"},
      {"DTR off", Sub(5, "\x09"s), Sub(105, "\x09"s), "IOCTL_SERIAL_CLR_DTR"},
      {"DTR asked", Sub(5, "\x07"s), Sub(105, "\x09"s), "IOCTL_SERIAL_GET_DTRRTS"},
      {"DTR on", Sub(5, "\x08"s), Sub(105, "\x08"s), "IOCTL_SERIAL_SET_DTR"},
      {"RTS off", Sub(5, "\x0C"s), Sub(105, "\x0C"s), "IOCTL_SERIAL_CLR_RTS"},
      {"RTS asked", Sub(5, "\x0A"s), Sub(105, "\x0C"s), nullptr},
      {"RTS on", Sub(5, "\x0B"s), Sub(105, "\x0B"s), "IOCTL_SERIAL_SET_RTS"},
      {"break on", Sub(5, "\x05"s), Sub(105, "\x05"s), "IOCTL_SERIAL_SET_BREAK_ON"},
      {"break asked", Sub(5, "\x04"s), Sub(105, "\x05"s), nullptr},
      {"break off", Sub(5, "\x06"s), Sub(105, "\x06"s), "IOCTL_SERIAL_SET_BREAK_OFF"},
      {"purge both", Sub(12, "\x03"s), Sub(112, "\x03"s), "IOCTL_SERIAL_PURGE 0xE"},
      {"purge receive", Sub(12, "\x01"s), Sub(112, "\x01"s), "IOCTL_SERIAL_PURGE 0xA"},
      {"signature asked", Sub(0, ""), Sub(100, "korva serve COM5"), nullptr},
      {"line-state mask", Sub(10, "\x10"s), Sub(110, "\x10"s), nullptr},
      {"modem-state mask", Sub(11, "\xFF\xFF"s), Sub(111, "\xFF\xFF"s), nullptr},
  };
  Server server({"--modem", "loopback", "--trace"});
  ASSERT_GT(server.port(), 0) << server.line();
  Socket client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(kWillComPort));
  ASSERT_TRUE(client.ReadUntil(kDoComPort));
  ASSERT_TRUE(client.ReadUntil(kModemState));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = c.onThePort != nullptr ? server.process().CountErr(c.onThePort) : 0;
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_TRUE(client.ReadUntil(c.answer));
    if (c.onThePort != nullptr) {
      EXPECT_TRUE(server.process().WaitErr(c.onThePort, before + 1)) << server.process().err();
    }
  }
  // DTR off reached the device.
  EXPECT_TRUE(server.process().WaitErr("SET_CONTROL_LINE_STATE wValue 0x0000", 2));
  client.Close();
  EXPECT_EQ(server.process().Interrupt(), 0) << server.process().err();
}

// A client that speaks the com port option and has sent FLOWCONTROL-SUSPEND; the suspension
// is in force once a command sent after it has been answered.
void Suspend(Socket* client) {
  ASSERT_TRUE(client->connected());
  ASSERT_TRUE(client->Send(kWillComPort));
  ASSERT_TRUE(client->ReadUntil(kModemState));
  ASSERT_TRUE(client->Send(Sub(8, "") + Sub(10, "\x00"s)));
  ASSERT_TRUE(client->ReadUntil(Sub(110, "\x00"s)));
}

// FLOWCONTROL-SUSPEND pauses the port's reads: what the plug echoes is held back from the
// client, so that a purge of the receive side drops it, and after FLOWCONTROL-RESUME only
// what came after the purge arrives. (A server that went on sending would have sent the
// first bytes before the later ones.)
TEST(BridgeServe, ASuspendedClientGetsNoDataUntilItResumes) {
  Server server({"--modem", "loopback", "--trace"});
  ASSERT_GT(server.port(), 0) << server.line();
  Socket client(server.port());
  Suspend(&client);
  ASSERT_TRUE(client.Send("held back"));
  // The bytes went out to the plug and came back (both in the bus trace), and the port has
  // taken them: the next bulk-in transfer goes out only once their completion has stored them.
  ASSERT_TRUE(server.process().WaitErrAfter("\"held back\"", 2, "usb  submit   bulk      in"))
      << server.process().err();
  ASSERT_TRUE(client.Send(Sub(12, "\x01"s)));
  ASSERT_TRUE(client.ReadUntil(Sub(112, "\x01"s)));
  ASSERT_TRUE(client.Send(Sub(9, "") + "after"));
  ASSERT_TRUE(client.ReadUntil("after"));
  EXPECT_EQ(client.received().find("held back"), std::string::npos)
      << testing::PrintToString(client.received()) << "\n"
      << server.process().err();
  client.Close();
  EXPECT_EQ(server.process().Interrupt(), 0) << server.process().err();
}

TEST(BridgeServe, ASecondClientIsRefusedWhileOneIsServed) {
  Server server({"--modem", "loopback"});
  ASSERT_GT(server.port(), 0) << server.line();
  Socket first(server.port());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(first.Send(kWillComPort));
  ASSERT_TRUE(first.ReadUntil(kDoComPort));
  ASSERT_TRUE(first.ReadUntil(kModemState));
  Socket second(server.port());
  ASSERT_TRUE(second.connected());
  EXPECT_TRUE(second.ReadToEnd());
  EXPECT_NE(second.received().find("COM5 is in use by another client"), std::string::npos)
      << second.received();
  // The refusal is logged with the address refused and the one served.
  EXPECT_TRUE(server.process().WaitErr("refused: COM5 is in use by 127.0.0.1:"))
      << server.process().err();
  // The first is still served: its data comes back from the plug.
  ASSERT_TRUE(first.Send("still here"));
  EXPECT_TRUE(first.ReadUntil("still here"));
  EXPECT_EQ(server.process().Interrupt(), 0) << server.process().err();
}

// A client that vanishes mid-transfer, and one that sends telnet no parser expects: the port
// is closed cleanly each time and the next client is served.
TEST(BridgeServe, ClientsThatMisbehaveLeaveThePortClosedAndTheServerServing) {
  Server server({"--modem", "loopback"});
  ASSERT_GT(server.port(), 0) << server.line();
  {
    Socket client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(kWillComPort));
    client.ReadUntil(kModemState);
    // 256 KB in flight (the plug echoes it; nobody reads the echo), then gone.
    std::string block(256 * 1024, '\xFF');
    client.Send(block);
    client.Abort();
  }
  ASSERT_TRUE(server.process().WaitErr("COM5 closed", 1)) << server.process().err();

  std::mt19937 random(2217);
  for (int round = 0; round < 8; ++round) {
    Socket client(server.port());
    ASSERT_TRUE(client.connected());
    std::string junk;
    // Commands and subnegotiations cut anywhere, unknown options, stray IACs.
    static const std::string kPieces[] = {
        "\xFF",     "\xFF\xFA",     "\xFF\xFA\x2C",     "\xFF\xFA\x2C\x01\x00",         "\xFF\xF0",
        "\xFF\xFB", "\xFF\xFD\x18", "\xFF\xFA\x2C\x05", "\xFF\xFA\x2C\x0C\x09\xFF\xF0", "\xFF\xFF",
        "AT\r"};
    for (int i = 0; i < 200; ++i) {
      if (random() % 3 == 0) {
        junk += kPieces[random() % std::size(kPieces)];
      } else {
        junk.push_back(static_cast<char>(random()));
      }
    }
    client.Send(junk);
    client.Close();
    ASSERT_TRUE(server.process().WaitErr("COM5 closed", 2 + round)) << server.process().err();
  }

  Socket last(server.port());
  ASSERT_TRUE(last.connected());
  ASSERT_TRUE(last.Send(kWillComPort + "ping"));
  EXPECT_TRUE(last.ReadUntil(kDoComPort));
  EXPECT_TRUE(last.ReadUntil("ping"));
  last.Close();
  EXPECT_EQ(server.process().Interrupt(), 0) << server.process().err();
  EXPECT_EQ(server.process().CountErr("verifier"), 0u) << server.process().err();
}

// A client that suspended the data to it and then leaves while the plug still echoes what it
// sent: its end of file comes behind data the port cannot take yet, and must still be seen,
// so that the next client is served.
TEST(BridgeServe, ASuspendedClientThatLeavesFreesThePort) {
  Server server({"--modem", "loopback"});
  ASSERT_GT(server.port(), 0) << server.line();
  {
    Socket client(server.port());
    Suspend(&client);
    // 300 KB, more than the port and the queues take while nothing is read back; the
    // socket's buffers hold what the server has not read, and the end of file after it.
    ASSERT_TRUE(client.Send(std::string(300 * 1024, 'x')));
    client.ShutdownWrite();
    // The server sees the end and closes its side.
    EXPECT_TRUE(client.ReadToEnd());
  }
  ASSERT_TRUE(server.process().WaitErr("COM5 closed", 1)) << server.process().err();
  Socket next(server.port());
  ASSERT_TRUE(next.connected());
  ASSERT_TRUE(next.Send(kWillComPort + "next"));
  EXPECT_TRUE(next.ReadUntil(kDoComPort)) << next.received();
  EXPECT_TRUE(next.ReadUntil("next")) << next.received();
  next.Close();
  EXPECT_EQ(server.process().Interrupt(), 0) << server.process().err();
}

// Clients that reconnect at once, each while the last one's close is still on its way: every
// one is served (never refused), and each session's start and end are logged with the
// address, the duration and the bytes each way. Every other client leaves as soon as it is
// answered, before its line has come back.
TEST(BridgeServe, QuickReconnectsAreEachServedAndLogged) {
  constexpr int kClients = 50;
  Server server({"--modem", "loopback"});
  ASSERT_GT(server.port(), 0) << server.line();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    Socket client(server.port());
    ASSERT_TRUE(client.connected());
    const std::string line = "c" + std::to_string(100 + i) + "\n";  // 5 bytes each way
    ASSERT_TRUE(client.Send(kWillComPort + line));
    ASSERT_TRUE(client.ReadUntil(i % 2 == 0 ? line : kDoComPort)) << client.received();
    EXPECT_EQ(client.received().find("in use"), std::string::npos) << client.received();
  }
  ASSERT_TRUE(server.process().WaitErr("COM5 closed", kClients)) << server.process().err();
  EXPECT_EQ(server.process().Interrupt(), 0) << server.process().err();
  const std::string err = server.process().err();
  EXPECT_EQ(server.process().CountErr("refused"), 0u) << err;
  EXPECT_EQ(server.process().CountErr(" connected; COM5 opened"), size_t{kClients}) << err;
  // "127.0.0.1:PORT disconnected after 0.012 s, 5 bytes to the port, 5 to the client; COM5
  // closed", once per client; the clients that waited for their line sent 5 bytes. (What
  // comes back may hold the echo of the last client's line, which the plug still held when
  // that client left.)
  auto count = [&](const std::string& bytes) {
    const std::regex end(
        R"(korva serve: 127\.0\.0\.1:[0-9]+ disconnected after [0-9]+\.[0-9]{3} s, )" + bytes +
        R"(; COM5 closed)");
    return std::distance(std::sregex_iterator(err.begin(), err.end(), end), std::sregex_iterator());
  };
  EXPECT_EQ(count("[0-9]+ bytes to the port, [0-9]+ to the client"), kClients) << err;
  EXPECT_GE(count("5 bytes to the port, (5|10) to the client"), kClients / 2) << err;
}

// --idle-timeout: a client that sends nothing is let go after that long (and the next one is
// served); the window allows for a slow machine.
TEST(BridgeServe, AnIdleClientIsLetGoAfterTheIdleTimeout) {
  Server server({"--modem", "loopback", "--idle-timeout", "1"});
  ASSERT_GT(server.port(), 0) << server.line();
  Socket client(server.port());
  ASSERT_TRUE(client.connected());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.ReadToEnd());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_NE(client.received().find("idle for 1 s"), std::string::npos) << client.received();
  EXPECT_TRUE(server.process().WaitErr("COM5 closed")) << server.process().err();
  EXPECT_NE(server.process().err().find("idle for 1 s"), std::string::npos)
      << server.process().err();
  Socket next(server.port());
  ASSERT_TRUE(next.Send(kWillComPort + "ping"));
  EXPECT_TRUE(next.ReadUntil("ping"));
  EXPECT_EQ(server.process().Interrupt(), 0) << server.process().err();
}

TEST(BridgeServe, AnAddressOtherThanTheLocalOneIsWarnedAbout) {
  struct Case {
    const char* address;
    bool warned;
  };
  for (const Case& c : {Case{"127.0.0.1:0", false}, Case{":0", false}, Case{"0.0.0.0:0", true}}) {
    SCOPED_TRACE(c.address);
    Server server({"--modem", "loopback"}, c.address);
    ASSERT_GT(server.port(), 0) << server.line() << server.process().err();
    EXPECT_EQ(server.process().Interrupt(), 0);
    EXPECT_EQ(
        server.process().err().find("warning: RFC 2217 has no authentication") != std::string::npos,
        c.warned)
        << server.process().err();
  }
}

// The modem-state values of the reports received so far, oldest first.
std::vector<uint8_t> ModemStates(const std::string& received) {
  std::vector<uint8_t> states;
  for (size_t at = received.find(kModemState);
       at != std::string::npos && at + kModemState.size() < received.size();
       at = received.find(kModemState, at + 1)) {
    states.push_back(static_cast<uint8_t>(received[at + kModemState.size()]));
  }
  return states;
}

// The modem thread reports the lines it finds once each wait-on-mask is pending, so that a
// change that came before its first wait still reaches the client: here the AT modem's carrier
// comes up while the first wait is held back (the server's test hook), and only then is the
// wait let go.
TEST(BridgeServe, ALineChangeBeforeTheFirstWaitIsReported) {
  char folder[] = "/tmp/korva-hold-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/first-wait";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("KORVA_SERVE_HOLD_FIRST_WAIT", fifo.c_str(), 1);
  Server server({"--modem", "at", "--trace"});
  unsetenv("KORVA_SERVE_HOLD_FIRST_WAIT");
  ASSERT_GT(server.port(), 0) << server.line();
  Socket client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(kWillComPort));
  ASSERT_TRUE(client.ReadUntil(kDoComPort));
  // The report at the option's agreement: no carrier yet.
  ASSERT_TRUE(client.ReadUntil(kModemState));
  ASSERT_TRUE(client.ReadUntil("\xFF\xF0"));
  const std::vector<uint8_t> first = ModemStates(client.received());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0] & 0x80, 0);
  ASSERT_TRUE(client.Send("ATDT5550100\r"));
  ASSERT_TRUE(client.ReadUntil("CONNECT"));
  // The driver has the modem's SERIAL_STATE with DCD and DSR (the bus trace shows it)...
  ASSERT_TRUE(server.process().WaitErr("A1 20 00 00 00 00 02 00 03 00 ]"))
      << server.process().err();
  // ... and only now does the modem thread start its first wait.
  const int hold = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  ASSERT_EQ(write(hold, "1", 1), 1);
  close(hold);
  // The carrier is reported, with its change, without the client asking. (A driver that keeps
  // the event for the first wait has it reported a second time when that wait ends.)
  ASSERT_TRUE(client.ReadUntil(kModemState)) << server.process().err();
  ASSERT_TRUE(client.ReadUntil("\xFF\xF0"));
  const std::vector<uint8_t> states = ModemStates(client.received());
  ASSERT_GE(states.size(), 2u) << server.process().err();
  EXPECT_EQ(states[1] & 0x88, 0x88) << static_cast<int>(states[1]);
  client.Close();
  EXPECT_EQ(server.process().Interrupt(), 0) << server.process().err();
  unlink(fifo.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace korva::e2e
