#pragma once

#include <string>
#include <string_view>

#include "platform/sys.hpp"

/// Naming threads, so that they can be told apart in a debugger, `top -H` and /proc.
namespace norvo_platform::sys {

/// Names the calling thread. Linux keeps at most 15 bytes of a name; a longer one is cut there
/// rather than refused.
Result<void> set_thread_name(std::string_view name);

/// The calling thread's name.
Result<std::string> thread_name();

}  // namespace norvo_platform::sys
