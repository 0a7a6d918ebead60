#pragma once

#include <cstddef>

#include "platform/sys.hpp"

namespace norvo_platform {

/// Gives back the mapped pages of the read-only segments (code, constants, the loader's tables)
/// of the program and its libraries: they leave the process's resident set, stay in the page
/// cache, and come back on their next use. Start-up runs much code that nothing runs again; a
/// long-lived process calls this once it has started. The bytes given back.
sys::Result<std::size_t> release_read_only_pages();

}  // namespace norvo_platform
