// The fuzz targets' shared checks.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace korva::fuzz {

testbed::BedOptions QuietOptions() {
  testbed::BedOptions options;
  options.kernel.verifier = true;
  // KORVA_FUZZ_DEBUG=1 shows it, for the replay of one input.
  options.kernel.debugToStderr = std::getenv("KORVA_FUZZ_DEBUG") != nullptr;
  // Inputs run one after another in one process: no schedule from the environment, so that
  // a crash replays from its input alone.
  options.kernel.schedule =
      std::getenv("KORVA_FUZZ_SCHEDULE") ? std::getenv("KORVA_FUZZ_SCHEDULE") : "free";
  return options;
}

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "*** FUZZ CHECK FAILED: %s\n", what);
  std::abort();
}

void RequireNoFailure() {
  // Outside a running test GoogleTest keeps failed expectations in its ad hoc result.
  Require(!testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(),
          "an expectation of the test bed failed (see above)");
}

void RequireClean() {
  RequireNoFailure();
  Require(!kernel::Kernel::Exists(), "a kernel outlived its input");
}

}  // namespace korva::fuzz
