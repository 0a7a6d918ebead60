#pragma once

#include <cstddef>
#include <span>

#include "platform/sys.hpp"

/// The operating system's random source.
namespace norvo_platform::sys {

/// Fills `buf` from the system's random source in one getentropy(3) request. The request may
/// be at most 256 bytes; a longer one fails with EIO, as getentropy does.
Result<void> getentropy(std::span<std::byte> buf);

}  // namespace norvo_platform::sys
