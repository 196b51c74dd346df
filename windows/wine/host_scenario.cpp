// Runs the port scenario (tests/windows/scenario.cpp) on the host: the driver's sources on the
// platform's kernel model, with the loopback plug on COM5, so that its transcript can be set
// beside the one from the real korva.sys under Wine. Exits non-zero when a step failed or the
// stack did not come up or go down cleanly.
#define SCENARIO_NO_MAIN
#include <string>

#include "../../tests/windows/scenario.cpp"
#include "stack.h"

int main(int argc, char** argv) {
  korva::tool::StackOptions options;
  options.modem = korva::tool::ModemKind::Loopback;
  options.portName = "COM5";
  std::string error;
  auto stack = korva::tool::Stack::Start(options, &error);
  if (stack == nullptr) {
    fprintf(stderr, "host_scenario: %s\n", error.c_str());
    return 1;
  }
  const int result = scenario::Run(argc > 1 ? argv[1] : "\\\\.\\COM5", stdout);
  if (!stack->Finish(&error)) {
    fprintf(stderr, "host_scenario: %s\n", error.c_str());
    return 1;
  }
  return result;
}
