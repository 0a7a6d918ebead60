/*
 * Fills the caller's buffer with one call; a failure becomes an Error and is not retried.
 */
#include <cerrno>
#include <unistd.h>

#include "platform/sys_random.hpp"

namespace norvo_platform::sys {

Result<void> getentropy(std::span<std::byte> buf) {
    if (::getentropy(buf.data(), buf.size()) != 0) {
        return std::unexpected(Error::from_errno("getentropy", errno));
    }
    return {};
}

}  // namespace norvo_platform::sys
