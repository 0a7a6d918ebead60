#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/gate.hpp"

/// The ceiling's path rules as plain functions, for the Toolbox and for programs that judge a
/// folder without one. Paths are absolute and canonical.
namespace norvo_machine::tools {

/// Where the rules look: the home folder and the machine folder, both canonical.
struct PathPlaces {
    std::filesystem::path home;
    std::optional<std::filesystem::path> folder;

    /// The places of `home` (none: "/") and `folder`, canonicalised where that succeeds.
    static PathPlaces of(std::optional<std::filesystem::path> const& home,
                         std::optional<std::filesystem::path> const& folder);
};

/// Whether `path` lies under /proc or /sys outside a few files about the machine: the
/// processes' environments, memory, command lines and open files, which no ceiling opens. The
/// two folders themselves are open, so that a listing or a walk may start there.
bool is_closed(std::filesystem::path const& path);

/// The refusal of a closed kernel path: "{path} is a kernel file this machine does not open to
/// tools; open are /proc/cpuinfo, ... and /sys/devices/system/node".
std::string closed_kernel_text(std::filesystem::path const& path);

/// Whether `path` is a place that holds keys or credentials: the machine folder, a closed
/// place, or a place of `norvo_tools::secret_places` under home, such as ~/.aws or
/// ~/.config/{gh,op,gcloud,norvo*} (ignores the ceiling).
bool is_secret(PathPlaces const& places, std::filesystem::path const& path);

/// Whether something inside `folder` (not itself secret) may be a secret place.
bool may_hold_secret(PathPlaces const& places, std::filesystem::path const& folder);

/// The ceiling's roots, joined to home and canonicalised where that succeeds.
std::vector<std::filesystem::path> roots(PathPlaces const& places,
                                         std::vector<std::string> const& texts);

enum class PathVerdict { allowed, secret, outside };

/// The ceiling's rule for `path`: a secret place only when the ceiling opens secrets, a closed
/// place never; inside one of the roots when there are any.
PathVerdict judge(norvo_tools::gate::Ceiling const& ceiling, PathPlaces const& places,
                  std::filesystem::path const& path);

/// The ceiling of `folder`'s ceiling.json, read without changing anything: the default ceiling
/// when there is no file, the reader's error ("{file}: {reason}") when it does not read.
std::expected<norvo_tools::gate::Ceiling, std::string> read_ceiling(
    std::filesystem::path const& folder);

}  // namespace norvo_machine::tools
