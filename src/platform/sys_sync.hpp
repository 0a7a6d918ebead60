#pragma once

#include "platform/sys.hpp"

/// Flushing data all the way to stable storage.
namespace norvo_platform::sys {

/// Asks for a full flush of the open file to stable storage, repeating the request while it is
/// interrupted. On Linux fsync already reaches the device; callers that make a new name durable
/// also flush its folder.
Result<void> full_fsync(int fd);

}  // namespace norvo_platform::sys
