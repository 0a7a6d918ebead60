#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "machine/ceiling/apply_error.hpp"
#include "machine/ceiling/apps_policy.hpp"
#include "machine/ceiling/patch.hpp"
#include "machine/config/faults.hpp"
#include "tools/gate.hpp"

/// Changes of ceiling.json by the running service: an owner's patch, and the upgrade of a file
/// in the older form. Both work on the file as a JSON object, so members they do not manage
/// come through unchanged, check both halves of the file before and after, and write it whole
/// and privately under the configuration lock.
namespace norvo_machine::ceiling {

inline constexpr std::string_view ceiling_json = "ceiling.json";
inline constexpr std::size_t max_allow_entries = 64;
inline constexpr std::size_t max_allow_entry_chars = 200;

/// Where a new ceiling is put in force: the Toolbox's reload. Returns whether the ceiling in
/// force changed.
class CeilingReload {
public:
    virtual ~CeilingReload() = default;
    virtual bool reload_ceiling(norvo_tools::gate::Ceiling ceiling, AppsPolicy apps) = 0;
};

struct Applied {
    norvo_tools::gate::Ceiling ceiling;
    AppsPolicy apps_policy;
    bool changed = false;
    /// Set when the new file is in place and in force but its folder could not be flushed: the
    /// sentence saying the change may not survive a power cut.
    std::string not_durable{};
};

struct Halves {
    norvo_tools::gate::Ceiling ceiling;
    AppsPolicy apps_policy;
};

/// The allow list to store: entries trimmed, repeats dropped, and "*" alone when it is among
/// them. Fails with "apps.allow: {} entries, at most 64", "apps.allow: an entry is empty",
/// "apps.allow: an entry is longer than 200 characters" or "apps.allow: {quoted} has a control
/// character".
std::expected<std::vector<std::string>, std::string> check_allow(
    std::vector<std::string> const& allow);

/// Reads both halves of the file: the ceiling and the apps policy (absent: empty). A failure is
/// a bad file with the reader's message ("apps: {}" for the apps half).
std::expected<Halves, ApplyError> check_halves(std::filesystem::path const& path,
                                               boost::json::value const& file);

/// Replaces `risks`, `unpaired_risks`, `off` and `unpaired_off` with the off lists of
/// `ceiling`'s file form.
void write_off(boost::json::object& file, norvo_tools::gate::Ceiling const& ceiling);

struct PatchedText {
    std::string text;
    Halves halves;
};

/// The new text of ceiling.json (none: the file does not exist) with `patch` applied: pretty,
/// members sorted by name, one trailing newline. Pure.
std::expected<PatchedText, ApplyError> patched(std::filesystem::path const& path,
                                               std::optional<std::string_view> text,
                                               Patch const& patch);

/// Applies `patch` to ceiling.json in `folder` under the configuration lock and puts the new
/// ceiling in force through `reload`. On failure the file is as it was. A folder flush that
/// fails after the rename still applies the change and sets `Applied::not_durable`. `faults`
/// lets tests fail a step of the write.
std::expected<Applied, ApplyError> apply(std::filesystem::path const& folder, CeilingReload& reload,
                                         Patch const& patch,
                                         config::Faults& faults = config::no_faults());

/// Rewrites a ceiling.json holding `risks` or `unpaired_risks` in the current form; whether it
/// did. A missing file or one already current is left alone.
std::expected<bool, ApplyError> migrate(std::filesystem::path const& folder);

/// Writes a JSON value pretty, with two spaces, the members of every object in byte order.
std::string sorted_pretty(boost::json::value const& v);

}  // namespace norvo_machine::ceiling
