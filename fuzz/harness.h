// What every fuzz target shares: a test bed quiet enough to run millions of times, the checks
// that turn a failed expectation of the bed into a crash libFuzzer keeps, and the counters
// that show an input left nothing behind.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "testbed/testbed.h"

namespace korva::fuzz {

// The bed's options for one input: the verifier on, debug output kept off stderr (the kernel's
// buffer still has it), bounds short enough that a hang shows within libFuzzer's time-out.
testbed::BedOptions QuietOptions();

// Stops the run (a crash libFuzzer reports with its input) when `condition` is false.
void Require(bool condition, const char* what);

// Stops the run when the bed or the target recorded a failed EXPECT for this input.
void RequireNoFailure();

// Stops the run when the process holds a kernel, or any of its threads, after an input: each
// input builds and destroys its own, and a kernel left behind would carry state into the next.
void RequireClean();

}  // namespace korva::fuzz
