#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"

/// The folder that holds the spill files of commands' output: `<temporary>/norvo-<euid>` (0700,
/// ours alone) with `norvo-exec` (0700) in it. Nothing in the path is followed through a link,
/// and a folder that someone else owns or others may enter is never used.
namespace norvo_machine::tools::exec {

using norvo_platform::UniqueFd;

class SpillFolder {
public:
    /// `temporary` is $TMPDIR or /tmp; `euid` the service's effective user.
    SpillFolder(std::filesystem::path temporary, uid_t euid);

    /// `<temporary>/norvo-<euid>/norvo-exec`.
    std::filesystem::path const& path() const { return exec_; }

    /// `<temporary>/norvo-<euid>`.
    std::filesystem::path const& private_path() const { return private_; }

    /// Opens (creating when missing) the private folder, checking that it is ours alone.
    norvo_platform::sys::Result<UniqueFd> open_private() const;

    /// Opens (creating when missing) the private folder and its `norvo-exec`, checking both.
    norvo_platform::sys::Result<UniqueFd> open_exec() const;

    /// A new file `name` in `norvo-exec`, 0600, never through a link: an existing entry of that
    /// name is removed first.
    norvo_platform::sys::Result<UniqueFd> create(std::string const& name) const;

    /// `<service pid>-<child pid>.stdout` or `.stderr`.
    static std::string file_name(std::uint32_t service, std::uint32_t child, bool stdout_stream);

private:
    std::filesystem::path temporary_;
    std::filesystem::path private_;
    std::filesystem::path exec_;
    uid_t euid_;
};

}  // namespace norvo_machine::tools::exec
