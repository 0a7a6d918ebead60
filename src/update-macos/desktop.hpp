#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/facts.hpp"

/// Whether the machine program is the copy a desktop app carries, which must never update alone,
/// or a plain program file that may update itself.
namespace norvo_update_macos::desktop {

inline constexpr std::string_view layout_unknown =
    "NORVO desktop installation layout could not be established; update deferred";
inline constexpr std::string_view layout_foreign =
    "this NORVO installation is not laid out the way norvo updates itself; no files were "
    "replaced";
inline constexpr std::string_view copy_not_the_apps =
    "~/.local/bin/norvo is not the copy an installed NORVO app carries; open the app once so it "
    "places its own, then the app and the program update together";
inline constexpr std::string_view single_file_refusal =
    "~/.local/bin/norvo is the copy the NORVO app carries; the app and the program update "
    "together, not as a single file";

/// The installed app whose carried program is byte for byte the running program.
struct DesktopApp {
    std::filesystem::path app;

    bool operator==(DesktopApp const&) const = default;
};

/// A plain program file that may update itself alone.
struct SingleFile {
    bool operator==(SingleFile const&) const = default;
};

/// This installation must not be updated now, for the reason given.
struct Deferred {
    std::string sentence;

    bool operator==(Deferred const&) const = default;
};

using InstallKind = std::variant<DesktopApp, SingleFile, Deferred>;

/// The system-wide folders the decision looks in besides the home folder's.
struct SystemFolders {
    std::filesystem::path applications = "/Applications";
    std::filesystem::path launch_agents = "/Library/LaunchAgents";
};

/// Whether something, a dangling link included, is at the path; the layout-unknown sentence
/// when that cannot be told.
std::expected<bool, std::string> present(std::filesystem::path const& path);

/// Whether the folder holds an entry with one of the names (ASCII case ignored); no when nothing
/// is at the folder's path; the layout-unknown sentence when that cannot be told.
std::expected<bool, std::string> directory_contains(std::filesystem::path const& folder,
                                                    std::span<std::string_view const> names);

/// The layout of the installation whose program is at `program`.
InstallKind install_kind_for(norvo_platform::Facts const& facts,
                             std::filesystem::path const& program,
                             SystemFolders const& system = {});

/// The same, with this process's own facts.
InstallKind install_kind(std::filesystem::path const& program);

/// Why a single-file update must not replace `program`, or nothing when it may.
std::optional<std::string> guard_single_file_for(norvo_platform::Facts const& facts,
                                                 std::filesystem::path const& program,
                                                 SystemFolders const& system = {});

}  // namespace norvo_update_macos::desktop
