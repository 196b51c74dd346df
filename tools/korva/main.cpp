// korva: runs the whole stack in one process (the kernel model, the driver, the USB bus and a
// simulated modem) and puts the port to work as an application would.
//
//   korva [demo] [--capture FILE.pcap] [--trace]
//   korva term [--port NAME] [--modem at|loopback] [--capture FILE.pcap] [--trace]
//   korva serve --rfc2217 HOST:PORT [--modem at|loopback] [--port NAME] [--once]
//               [--idle-timeout SECONDS]
//   korva pty [--modem at|loopback] [--port NAME] [--link PATH]
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "commands.h"

namespace {

using korva::tool::CommonOptions;
using korva::tool::ModemKind;
using korva::tool::TermOptions;

constexpr const char* kUsage =
    "usage: korva [demo | term | serve | pty] [options]\n"
    "\n"
    "Runs the korva driver on its platform model in one process: a kernel, a USB bus with a\n"
    "simulated modem, and the driver that makes the modem a serial port.\n"
    "\n"
    "commands:\n"
    "  demo   plug a simulated AT modem as COM5 and drive it as an application would (default)\n"
    "  term   an interactive terminal on the port\n"
    "  serve  the port over the network for RFC 2217 clients (pyserial, C-Kermit...)\n"
    "  pty    the port as a pseudo-terminal for any serial program (picocom, chat, socat...)\n"
    "\n"
    "Run 'korva COMMAND --help' for a command's options.\n";

constexpr const char* kCommonHelp =
    "  --capture FILE.pcap  write the bus traffic as a pcap file (Wireshark, tshark)\n"
    "  --trace              print the IRP and URB flow as it happens\n"
    "  --fail-start         the modem fails to start (to see that error)\n"
    "  -h, --help           this text\n";

void DemoHelp() {
  std::printf(
      "usage: korva demo [--capture FILE.pcap] [--trace]\n"
      "\n"
      "Plugs a simulated AT modem in as COM5, opens the port through the Windows communications\n"
      "API (time-outs, wait mask, overlapped reads and writes), dials, exchanges data, watches\n"
      "DCD and RI through wait-on-mask, hangs up, answers a call, closes and unplugs, printing a\n"
      "transcript with timing. Exits 0 only when every step behaved as the driver promises.\n"
      "\n"
      "options:\n%s",
      kCommonHelp);
}

void TermHelp() {
  std::printf(
      "usage: korva term [--port NAME] [--modem at|loopback] [--capture FILE.pcap] [--trace]\n"
      "\n"
      "An interactive terminal on a port, through the driver. The simulated modem is plugged in\n"
      "as COM5. On a terminal, keys are sent as typed; otherwise each input line is sent with a\n"
      "carriage return. Ctrl-T (or a line ~s) shows the modem lines and statistics; Ctrl-] (or a\n"
      "line ~., or the end of input) quits.\n"
      "\n"
      "options:\n"
      "  --port NAME          the port to open (default COM5)\n"
      "  --modem at|loopback  the simulated device: an AT-command modem (default) or a loopback\n"
      "                       plug\n%s",
      kCommonHelp);
}

void ServeHelp() {
  std::printf(
      "usage: korva serve --rfc2217 HOST:PORT [--modem at|loopback] [--port NAME] [--once]\n"
      "                   [--idle-timeout SECONDS]\n"
      "\n"
      "Serves the port to one client at a time over telnet with the com port control option\n"
      "(RFC 2217), e.g. pyserial's rfc2217://HOST:PORT. The port is opened when a client\n"
      "connects and closed when it goes. Prints where it listens, then serves until\n"
      "interrupted. RFC 2217 has no authentication: listen on 127.0.0.1 (the default host of\n"
      "':PORT') unless the network is trusted; any other address prints a warning. Port 0\n"
      "picks a free port.\n"
      "\n"
      "options:\n"
      "  --rfc2217 HOST:PORT  where to listen (127.0.0.1:7000, :7000, [::1]:7000)\n"
      "  --port NAME          the port to serve (default COM5)\n"
      "  --modem at|loopback  the simulated device (default at)\n"
      "  --once               end when the first client has disconnected\n"
      "  --idle-timeout SECONDS\n"
      "                       let a client go once no data has passed either way for that\n"
      "                       long (off by default: a client may stay for ever)\n%s",
      kCommonHelp);
}

void PtyHelp() {
  std::printf(
      "usage: korva pty [--modem at|loopback] [--port NAME] [--link PATH]\n"
      "\n"
      "Opens a pseudo-terminal and carries data between it and the port; prints the\n"
      "terminal's path on its first line. The speed, RTS/CTS and XON/XOFF settings made on\n"
      "the terminal reach the port; speed 0 and the last close of the terminal drop DTR, and\n"
      "opening it again raises DTR. A pseudo-terminal carries no data bits, parity, modem\n"
      "lines or break. Runs until interrupted.\n"
      "\n"
      "options:\n"
      "  --port NAME          the port to bridge (default COM5)\n"
      "  --modem at|loopback  the simulated device (default at)\n"
      "  --link PATH          also make PATH a symbolic link to the terminal\n%s",
      kCommonHelp);
}

int BadArguments(const char* command, const std::string& message) {
  std::fprintf(stderr, "korva%s%s: %s\nRun 'korva%s%s --help' for usage.\n", command[0] ? " " : "",
               command, message.c_str(), command[0] ? " " : "", command);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  // Before any command, the help asked for is the list of commands.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::printf("%s", kUsage);
    return 0;
  }
  std::string command = "demo";
  if (i < argc && argv[i][0] != '-') command = argv[i++];
  if (command != "demo" && command != "term" && command != "serve" && command != "pty") {
    if (command == "help") {
      std::printf("%s", kUsage);
      return 0;
    }
    std::fprintf(stderr, "korva: unknown command '%s'\n\n%s", command.c_str(), kUsage);
    return 2;
  }
  const bool term = command == "term";
  const bool serve = command == "serve";
  const bool pty = command == "pty";
  CommonOptions common;
  TermOptions termOptions;
  korva::tool::ServeOptions serveOptions;
  korva::tool::PtyOptions ptyOptions;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return false;
      *out = argv[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      serve ? ServeHelp() : pty ? PtyHelp() : term ? TermHelp() : DemoHelp();
      return 0;
    }
    if (arg == "--trace") {
      common.trace = true;
    } else if (arg == "--fail-start") {
      common.failStart = true;
    } else if (arg == "--capture") {
      if (!value(&common.capturePath)) {
        return BadArguments(command.c_str(), "--capture needs a file name");
      }
    } else if (serve && arg == "--rfc2217") {
      if (!value(&serveOptions.address)) {
        return BadArguments(command.c_str(), "--rfc2217 needs HOST:PORT");
      }
    } else if (serve && arg == "--once") {
      serveOptions.once = true;
    } else if (serve && arg == "--idle-timeout") {
      std::string seconds;
      if (!value(&seconds) || seconds.size() > 6 ||
          seconds.find_first_not_of("0123456789") != std::string::npos) {
        return BadArguments(command.c_str(), "--idle-timeout needs a whole number of seconds");
      }
      serveOptions.idleTimeout = std::stoi(seconds);
    } else if (pty && arg == "--link") {
      if (!value(&ptyOptions.link)) return BadArguments(command.c_str(), "--link needs a path");
    } else if ((term || serve || pty) && arg == "--port") {
      if (!value(&termOptions.port)) return BadArguments(command.c_str(), "--port needs a name");
    } else if ((term || serve || pty) && arg == "--modem") {
      std::string kind;
      if (!value(&kind)) return BadArguments(command.c_str(), "--modem needs at or loopback");
      if (kind == "at") {
        termOptions.modem = ModemKind::At;
      } else if (kind == "loopback") {
        termOptions.modem = ModemKind::Loopback;
      } else {
        return BadArguments(command.c_str(),
                            "unknown modem '" + kind + "' (choose at or loopback)");
      }
    } else {
      return BadArguments(command.c_str(), "unknown option '" + std::string(arg) + "'");
    }
  }
  // --port and --modem were parsed into the terminal's options; the bridges take them too.
  if (serve) {
    if (serveOptions.address.empty()) {
      return BadArguments("serve", "--rfc2217 HOST:PORT is needed");
    }
    serveOptions.port = termOptions.port;
    serveOptions.modem = termOptions.modem;
    return korva::tool::RunServe(common, serveOptions);
  }
  if (pty) {
    ptyOptions.port = termOptions.port;
    ptyOptions.modem = termOptions.modem;
    return korva::tool::RunPty(common, ptyOptions);
  }
  return term ? korva::tool::RunTerm(common, termOptions) : korva::tool::RunDemo(common);
}
