// The test bed's own verifier rule: a removal that cannot finish (a reference the driver took
// and never released) stops the run with the outstanding count instead of hanging the test.
#include <gtest/gtest.h>

#include <chrono>

#include "testbed/testbed.h"

namespace korva::testbed {
namespace {

TEST(VerifierTestBed, ARemovalThatNeverFinishesStopsNamingTheOutstandingCount) {
  BedOptions options;
  options.kernel.closeBound = std::chrono::milliseconds(200);
  EXPECT_DEATH(
      {
        TestBed bed(options);
        // A reference the driver would have leaked: REMOVE waits for it for ever.
        InterlockedIncrement(&bed.extension()->OutstandingIo);
      },
      "VERIFIER STOP: REMOVE_NOT_FINISHED: .*OutstandingIo is 1 ");
}

}  // namespace
}  // namespace korva::testbed
