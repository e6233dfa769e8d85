// The failure condition with which a piece of work ends the run.
#pragma once

#include <gtest/gtest.h>

#include "platform/failure.h"

namespace quipwell::testing {

// Runs `work` and gives the condition of the FatalFailure it throws; a test
// failure (and FileNotFound) when it ends without one.
template <typename Work>
Failure FailureOf(Work work) {
  try {
    work();
  } catch (const FatalFailure& failure) {
    return failure.failure;
  }
  ADD_FAILURE() << "no failure";
  return Failure::FileNotFound;
}

}  // namespace quipwell::testing
