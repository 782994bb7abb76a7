#pragma once
// A fresh directory for one test, removed with everything in it afterwards
// (the engine's test helper).

#include "test_support/temp_dir.hpp"

namespace vantrel::config {

using TempDir = quenlo::test_support::TempDir;

}  // namespace vantrel::config
