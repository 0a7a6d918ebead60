#pragma once

#include "base/testing/temp_dir.hpp"

namespace norvo_platform::testing {
using norvo_base::testing::TempDir;
}  // namespace norvo_platform::testing
