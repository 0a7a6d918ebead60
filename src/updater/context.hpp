#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "lifecycle/tool_runner.hpp"
#include "update/file_system.hpp"

namespace norvo_updater {

/// What one updater command uses of the world outside it: the programs it runs, the clock that
/// paces its waits, its two output streams and whether it runs as root.
struct Context {
    /// launchctl and systemctl are found in `tools.search_path`, a list of absolute folders.
    norvo_lifecycle::Tools tools{};
    std::filesystem::path systemd_run{};  // absolute
    std::filesystem::path self{};         // this program's own file
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    std::size_t help_width = 80;  // the columns help is laid out in
    bool as_root = false;
    /// The file-system calls of the request store, the journal and the activations.
    norvo_update::FileSystem const* fs = &norvo_update::real_file_system();
    /// Whole seconds since the Unix epoch; the system clock when empty.
    std::function<std::expected<std::uint64_t, std::string>()> unix_seconds{};

    /// Why a single-file update must not replace the program, or nothing; the desktop layout
    /// decision when empty: on this process's own facts, or as root on root's own as the owner
    /// of the program the root checks have proven root's.
    std::function<std::optional<std::string>(std::filesystem::path const&)> single_file_guard{};

    std::expected<std::uint64_t, std::string> now() const;
    std::optional<std::string> guard_single_file(std::filesystem::path const& live) const;

    /// The system's programs from fixed folders (never the caller's PATH), the real clock,
    /// the process's streams and effective user.
    static Context system(std::ostream& out, std::ostream& err);
};

}  // namespace norvo_updater
