#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The launchd vocabulary the update owner needs: the domain of a job, the label rule, the
/// argument vectors of the mutations, what an inspection reports, and the two seams through
/// which the owner reaches launchctl.
namespace norvo_update_macos {

using Text = std::expected<void, std::string>;

/// A launchd domain: a user's graphical session or the system.
struct LaunchdScope {
    enum class Kind { gui, system };
    Kind kind = Kind::system;
    std::uint32_t uid = 0;  // for gui

    static LaunchdScope gui(std::uint32_t uid) { return {Kind::gui, uid}; }

    static LaunchdScope system() { return {Kind::system, 0}; }

    /// "system" or "gui/{uid}".
    std::string domain() const;
    /// The domain, "/", the label; the label is not checked here.
    std::string target(std::string_view label) const;

    friend bool operator==(LaunchdScope const&, LaunchdScope const&) = default;
};

/// Not empty, no leading "-", no "/" and no control character; else "launchd label must be
/// non-empty, relative, and control-free".
Text validate_label(std::string_view label);

enum class LaunchdOperation { bootstrap, bootout, enable, disable, kickstart };

/// The arguments that follow `launchctl` for one mutation of the job.
std::expected<std::vector<std::string>, std::string> mutation_args(
    LaunchdScope const& scope, LaunchdOperation operation, std::string_view label,
    std::optional<std::string_view> plist_path);

/// What `launchctl print` reported of a job, the program proven against the live process.
struct LaunchdJobEvidence {
    std::string state;
    std::optional<std::uint32_t> pid{};
    std::optional<std::string> path{};
    std::optional<std::string> program{};

    /// Whether the job runs: "running", "launching" and "spawn throttle" are running (pid as
    /// reported); "exited", "waiting" and "not running" without a pid are stopped; anything
    /// else is "unsupported launchd state {}".
    std::expected<bool, std::string> running() const;
};

/// Runs one launchctl argument vector.
class LaunchdTransport {
public:
    virtual ~LaunchdTransport() = default;
    virtual Text execute(std::vector<std::string> const& args) = 0;
};

/// Inspects a job with process proof: nothing when launchd does not know it.
class LaunchdInspector {
public:
    virtual ~LaunchdInspector() = default;
    virtual std::expected<std::optional<LaunchdJobEvidence>, std::string> inspect(
        LaunchdScope const& scope, std::string_view label) = 0;
};

}  // namespace norvo_update_macos
