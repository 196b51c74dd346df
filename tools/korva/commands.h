// The korva command's subcommands and the options they share.
#pragma once

#include <string>

#include "stack.h"

namespace korva::tool {

struct CommonOptions {
  std::string capturePath;  // --capture FILE.pcap
  bool trace = false;       // --trace
  bool failStart = false;   // --fail-start
};

struct TermOptions {
  std::string port = "COM5";  // the port to open
  ModemKind modem = ModemKind::At;
};

struct ServeOptions {
  std::string address;        // --rfc2217 HOST:PORT (port 0: any free port, printed)
  std::string port = "COM5";  // the port served
  ModemKind modem = ModemKind::At;
  bool once = false;    // end when the first client has gone
  int idleTimeout = 0;  // --idle-timeout SECONDS: a session without data either way ends; 0 off
};

struct PtyOptions {
  std::string port = "COM5";  // the port bridged
  ModemKind modem = ModemKind::At;
  std::string link;  // --link PATH: a symbolic link to the slave
};

int RunDemo(const CommonOptions& common);
int RunTerm(const CommonOptions& common, const TermOptions& term);
int RunServe(const CommonOptions& common, const ServeOptions& serve);
int RunPty(const CommonOptions& common, const PtyOptions& pty);

}  // namespace korva::tool
