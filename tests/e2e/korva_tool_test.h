// The korva command in the end-to-end tests: where the binary is, and a run with its
// output and exit status.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace korva::e2e {

// The korva binary of this build (KORVA_BINARY overrides): tools/korva/korva beside tests/.
inline std::string KorvaBinary() {
  if (const char* path = std::getenv("KORVA_BINARY")) return path;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "korva";
  std::string dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../tools/korva/korva";
}

struct Outcome {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

// Runs a shell command; its output and exit status.
inline Outcome RunCommand(const std::string& command) {
  Outcome run;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline std::string RunShell(const std::string& command) {
  return RunCommand(command).output;
}

// Runs korva with `arguments` (a shell word list), no input, stderr with stdout.
inline Outcome RunKorva(const std::string& arguments) {
  return RunCommand("'" + KorvaBinary() + "' " + arguments + " 2>&1 </dev/null");
}

}  // namespace korva::e2e
