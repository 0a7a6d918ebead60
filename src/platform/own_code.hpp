#pragma once

#include <cstddef>

#include "platform/sys.hpp"

namespace norvo_platform {

/// Gives back the pages of this program's own code that are mapped now: they leave the
/// process's resident set, stay in the page cache, and come back on their next use. Start-up
/// runs much code that nothing runs again; a long-lived process calls this once it has started.
/// The bytes given back, or the failure of reading the mappings.
sys::Result<std::size_t> release_own_code();

}  // namespace norvo_platform
