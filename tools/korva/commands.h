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

int RunDemo(const CommonOptions& common);
int RunTerm(const CommonOptions& common, const TermOptions& term);

}  // namespace korva::tool
