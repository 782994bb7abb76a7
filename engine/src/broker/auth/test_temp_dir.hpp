#pragma once
// Tests only: the engine's temporary directory under its name in the
// authentication tests.

#include "test_support/temp_dir.hpp"

namespace quenlo::broker::auth::testing {

using TempDir = test_support::TempDir;

}  // namespace quenlo::broker::auth::testing
