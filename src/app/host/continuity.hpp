#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "local-api/answer/app.hpp"
#include "local-api/answer/machine.hpp"

/// The app's remembered state across runs ("app-state.json" in the config folder): granted
/// permissions, the signing requirement and version it last ran as, onboarding and the page's
/// star memory.
namespace norvo_app_host::continuity {

using norvo_local_api::answer::app::StarMemory;

struct Saved {
    std::optional<std::string> requirement;
    std::optional<std::string> version;
    std::vector<std::string> granted;
    bool onboarded = false;
    std::optional<StarMemory> star;

    bool operator==(Saved const&) const = default;
};

/// Reads the file's text: every member optional, unknown members skipped, or an array of the
/// members in order. A member given twice, a wrong type or trailing text is refused.
norvo_json::Result<Saved> read_saved(std::string_view text);

/// The file's text: pretty, two-space indent, members in declared order, `star` left out when
/// none.
std::string write_saved(Saved const& saved);

/// Reads the file; a missing, unreadable or unusable one gives the defaults.
Saved load(std::filesystem::path const& file);

struct Vanished {
    std::vector<std::string> ids;
    bool operator==(Vanished const&) const = default;
};

struct Changed {
    std::string old_requirement;
    std::string new_requirement;
    bool operator==(Changed const&) const = default;
};

using Verdict = std::variant<std::monostate, Vanished, Changed>;

/// The record in memory, shared by the status poller and the call workers. Each change is made
/// under one lock, then written outside it: one write at a time, and a copy older than the one
/// last written is dropped, so the file always ends with the newest record.
class Tracker {
public:
    Tracker(std::filesystem::path file, Saved saved, std::string version,
            std::optional<std::string> requirement, std::ostream& errors);

    /// The poller's step for one machine status: decides the verdict once, merges the granted
    /// list and writes when the record changed. Rows with "helper_down" change nothing.
    void observe(std::vector<norvo_local_api::answer::machine::PermissionRow> const& rows);

    void dismiss_banner();
    void mark_onboarded();
    void save_star(StarMemory const& star);

    Saved saved() const;
    std::optional<StarMemory> star() const;
    Verdict verdict() const;
    bool dismissed() const;

    std::optional<std::string> requirement() const { return requirement_; }

private:
    struct Copy {
        Saved saved;
        std::uint64_t generation = 0;
    };

    // Replaces saved_ under the lock held by the caller; gives the copy to write.
    Copy replace(Saved next);
    void persist(Copy const& copy);

    std::filesystem::path file_;
    std::string version_;
    std::optional<std::string> requirement_;
    std::ostream& errors_;

    mutable std::mutex mutex_;
    Saved saved_;
    Verdict verdict_;
    bool dismissed_ = false;
    bool checked_ = false;
    std::uint64_t generation_ = 0;

    std::mutex write_mutex_;
    std::uint64_t written_ = 0;
};

}  // namespace norvo_app_host::continuity
