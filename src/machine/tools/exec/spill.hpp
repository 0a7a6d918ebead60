#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"

/// The folder that holds the spill files of commands' output: `<temporary>/norvo-<euid>` (0700,
/// ours alone) with `norvo-exec` (0700) in it. Nothing in the path is followed through a link,
/// and a folder that someone else owns or others may enter is never used.
///
/// A spill file's name holds 128 random bits: the file tools open a spill file only by the name
/// its command's answer gave, so that one caller never reads another's output. Spill files are
/// removed a day after their last write (their call's output ended then), and the oldest go
/// first while the folder holds more than its cap.
namespace norvo_machine::tools::exec {

/// How long a spill file is kept after its last write.
inline constexpr auto spill_kept_for = std::chrono::hours{24};
/// The most the spill files may hold together before the oldest are removed.
inline constexpr std::uint64_t spill_cap_bytes = std::uint64_t{1} << 30;
/// A file written this recently may still be written: the cap never removes it.
inline constexpr auto spill_in_use_for = std::chrono::minutes{1};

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
    /// name is removed first, and the folder pruned (`prune`) before.
    norvo_platform::sys::Result<UniqueFd> create(std::string const& name) const;

    /// What a prune removed.
    struct Pruned {
        std::size_t files = 0;
        std::uint64_t bytes = 0;
    };

    /// Removes from `norvo-exec` the regular files last written `spill_kept_for` or more before
    /// `now`, then the oldest of the rest while they hold more than `cap` bytes, never one
    /// written within `spill_in_use_for`. Entries that are not regular files are left alone, and
    /// missing folders are not made: there is nothing to prune.
    norvo_platform::sys::Result<Pruned> prune(std::chrono::system_clock::time_point now,
                                              std::uint64_t cap = spill_cap_bytes) const;

    /// `<service pid>-<child pid>-<32 random hex digits>.stdout` or `.stderr`.
    static std::string file_name(std::uint32_t service, std::uint32_t child, bool stdout_stream);

    /// Whether `name` has the form `file_name` gives.
    static bool named_by_answer(std::string_view name);

private:
    static norvo_platform::sys::Result<Pruned> prune_in(int dir,
                                                        std::chrono::system_clock::time_point now,
                                                        std::uint64_t cap);

    std::filesystem::path temporary_;
    std::filesystem::path private_;
    std::filesystem::path exec_;
    uid_t euid_;
};

}  // namespace norvo_machine::tools::exec
