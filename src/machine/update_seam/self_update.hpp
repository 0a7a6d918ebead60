#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "update/release.hpp"

/// The machine self-update as the update and service commands use it: checking, accepting,
/// installing and the records under `updates/`. Blocking calls; an implementation that works
/// asynchronously runs its own runtime inside them.
namespace norvo_machine::update_seam {

/// A release accepted for this program.
struct AcceptedRelease {
    std::string bytes;   // the document as read
    std::string key_id;  // the key that verified it
    norvo_update::release::Release release{};
    norvo_update::release::Artifact machine{};
    std::optional<norvo_update::release::Artifact> app{};
    std::optional<std::filesystem::path> stage{};  // artifacts are read from here when set
    std::filesystem::path config{};                // the config folder it was accepted for

    std::string const& version() const { return release.version; }
};

/// The status record of the last automatic check.
struct UpdateStatusRecord {
    std::optional<std::uint64_t> checked_at{};
    std::optional<std::string> state{};
    std::optional<std::string> version{};
    std::optional<std::string> error{};
};

struct TrialRecord {
    std::string version;
    std::uint64_t starts = 0;
};

class SelfUpdate {
public:
    virtual ~SelfUpdate() = default;

    /// This program's own version text, "major.minor.patch".
    virtual std::string installed() const = 0;

    /// The published release when it is newer than this program, nothing otherwise.
    virtual std::expected<std::optional<AcceptedRelease>, std::string> check(
        std::filesystem::path const& config) = 0;

    /// The stage folder's release.json, accepted as a published one would be.
    virtual std::expected<AcceptedRelease, std::string> accept_stage(
        std::filesystem::path const& config, std::filesystem::path const& stage, bool again) = 0;

    /// The given document for `platform` and `architecture`; the text is the refusal's.
    virtual std::expected<AcceptedRelease, std::string> accept_with(
        std::filesystem::path const& config, std::string const& bytes, std::string const& platform,
        std::string const& architecture, bool again) = 0;

    /// Stores the accepted metadata version; it never goes down.
    virtual std::expected<void, std::string> record_accepted(std::filesystem::path const& config,
                                                             std::uint64_t metadata_version) = 0;

    /// Why this program may not replace itself, or nothing.
    virtual std::optional<std::string> cannot_install(std::filesystem::path const& program) = 0;

    /// The refusal of a single-file update for a program the desktop app carries, or nothing.
    virtual std::optional<std::string> guard_single_file(std::filesystem::path const& program) = 0;

    /// Downloads, verifies and installs; the installed version text.
    virtual std::expected<std::string, std::string> install(
        AcceptedRelease const& release, std::filesystem::path const& program) = 0;

    /// "%Y-%m-%d %H:%M UTC".
    virtual std::string utc(std::uint64_t unix_seconds) const = 0;

    /// The line and the exit status for an answer of `update.check`.
    virtual std::string now_sentence(boost::json::value const& answer) const = 0;
    virtual int now_exit_code(boost::json::value const& answer) const = 0;

    virtual std::optional<UpdateStatusRecord> load_status(std::filesystem::path const& config) = 0;
    virtual std::optional<std::uint64_t> next_check(std::filesystem::path const& config) = 0;
    virtual std::optional<TrialRecord> trial(std::filesystem::path const& config) = 0;
    virtual std::vector<std::string> skipped(std::filesystem::path const& config) = 0;
};

using SelfUpdatePtr = std::unique_ptr<SelfUpdate>;

}  // namespace norvo_machine::update_seam
