#pragma once

#include <filesystem>
#include <sys/types.h>

#include "ipc/io_error.hpp"
#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_ipc::local {

/// The two file steps of publishing that can fail after the socket exists; tests replace them
/// to fail on purpose.
class PublishSteps {
public:
    virtual ~PublishSteps() = default;
    virtual norvo_platform::sys::Result<void> chmod(std::filesystem::path const& path, mode_t mode);
    virtual norvo_platform::sys::Result<void> rename(std::filesystem::path const& from,
                                                     std::filesystem::path const& to);
};

/// Publishes a listening stream socket at `path`: its folder is made private (0700) and must not
/// be a symbolic link, a path where a program still listens is refused ("another program already
/// listens on {}"), the socket is bound under a temporary name, set to 0600 and renamed over
/// `path`, which replaces a stale socket or file in one step. Paths over 100 bytes are refused
/// ("socket path is too long for a Unix socket: {}"). A failure after the bind removes the
/// temporary socket.
IoResult<norvo_platform::UniqueFd> publish(std::filesystem::path const& path);
IoResult<norvo_platform::UniqueFd> publish(std::filesystem::path const& path, PublishSteps& steps);

}  // namespace norvo_ipc::local
