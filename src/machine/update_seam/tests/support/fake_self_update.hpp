/*
 * Stands in for the machine self-update in tests, with no network, disk or clock behind it. Public
 * fields hold canned answers that the overrides return as copies, so a test sets them before the
 * call and can change them between calls. Other fields keep traces of the calls for the test to
 * read afterwards. Paths passed in are ignored, and no call changes a later answer: an install
 * leaves the installed version as it was. Only the time text and the two readings of a service
 * answer are worked out from their arguments.
 */
#pragma once

#include <fmt/format.h>

#include "machine/update_seam/self_update.hpp"

namespace norvo_machine::update_seam::testing {

/// A self-update whose every answer the test sets; it counts installs and records what it was
/// asked.
class FakeSelfUpdate final : public SelfUpdate {
public:
    std::string installed() const override { return current; }

    std::expected<std::optional<AcceptedRelease>, std::string> check(
        std::filesystem::path const&) override {
        // Nothing compares `published` with `current`, so a test that sets a release here must
        // itself make it the newer one.
        ++checks;
        return published;
    }

    std::expected<AcceptedRelease, std::string> accept_stage(std::filesystem::path const&,
                                                             std::filesystem::path const&,
                                                             bool again) override {
        stage_again = again;
        return staged;
    }

    std::expected<AcceptedRelease, std::string> accept_with(std::filesystem::path const&,
                                                            std::string const& bytes,
                                                            std::string const& platform,
                                                            std::string const& architecture,
                                                            bool) override {
        accepted_bytes = bytes;
        // Joined as "platform/architecture", so "linux" and "arm64" give "linux/arm64"; a later
        // call overwrites both traces.
        accepted_for = platform + "/" + architecture;
        return accepted;
    }

    std::expected<void, std::string> record_accepted(std::filesystem::path const&,
                                                     std::uint64_t version) override {
        // Appended without comparing, so repeated or lower versions show up too, in call order.
        recorded.push_back(version);
        return {};
    }

    std::optional<std::string> cannot_install(std::filesystem::path const&) override {
        return refusal;
    }

    std::optional<std::string> guard_single_file(std::filesystem::path const&) override {
        return guard;
    }

    std::expected<std::string, std::string> install(AcceptedRelease const& release,
                                                    std::filesystem::path const&) override {
        // Counted before the error is looked at, so a failed install counts as an attempt.
        ++installs;
        if (install_error) {
            return std::unexpected(*install_error);
        }
        return release.version();
    }

    std::string utc(std::uint64_t s) const override { return fmt::format("t{}", s); }

    std::string now_sentence(boost::json::value const& answer) const override {
        // as_object throws on any other kind of value, hence the is_object test first; a missing
        // or non-string state ends as "service says ?".
        auto const* state = answer.is_object() ? answer.as_object().if_contains("state") : nullptr;
        return fmt::format("service says {}", state && state->is_string()
                                                  ? std::string(state->as_string())
                                                  : std::string("?"));
    }

    int now_exit_code(boost::json::value const& answer) const override {
        auto const* state = answer.is_object() ? answer.as_object().if_contains("state") : nullptr;
        if (!state || !state->is_string()) {
            return 1;
        }
        auto s = std::string(state->as_string());
        if (s == "busy" || s == "installed" || s == "up_to_date") {
            return 0;
        }
        // The state was understood but nothing was installed: {"state":"skipped"} gives 4, while
        // an unknown word or {"state":5} gives 1.
        if (s == "off" || s == "skipped" || s == "available" || s == "dev_build") {
            return 4;
        }
        return 1;
    }

    std::optional<UpdateStatusRecord> load_status(std::filesystem::path const&) override {
        return status;
    }

    std::optional<std::uint64_t> next_check(std::filesystem::path const&) override { return next; }

    std::optional<TrialRecord> trial(std::filesystem::path const&) override { return on_trial; }

    std::vector<std::string> skipped(std::filesystem::path const&) override {
        return skipped_versions;
    }

    // Only the version is filled in; key, bytes and artifacts stay empty and no stage is set.
    static AcceptedRelease release_of(std::string version) {
        AcceptedRelease r;
        r.release.version = std::move(version);
        return r;
    }

    std::string current = "0.1.25";
    // By default the check succeeds and finds nothing newer; an error text here makes it fail
    // instead.
    std::expected<std::optional<AcceptedRelease>, std::string> published{std::nullopt};
    // Left alone, this is a success holding a release with an empty version, not a refusal.
    std::expected<AcceptedRelease, std::string> staged{};
    std::expected<AcceptedRelease, std::string> accepted{};
    std::optional<std::string> refusal{};
    std::optional<std::string> guard{};
    std::optional<std::string> install_error{};
    std::optional<UpdateStatusRecord> status{};
    std::optional<std::uint64_t> next{};
    std::optional<TrialRecord> on_trial{};
    std::vector<std::string> skipped_versions{};

    int checks = 0;
    int installs = 0;
    bool stage_again = false;
    std::string accepted_bytes;
    std::string accepted_for;
    std::vector<std::uint64_t> recorded;
};

}  // namespace norvo_machine::update_seam::testing
