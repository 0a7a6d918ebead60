#pragma once

#include "base/testing/temp_dir.hpp"

namespace norvo_store::test_support {
using norvo_base::testing::TempDir;
}  // namespace norvo_store::test_support
