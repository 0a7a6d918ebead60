#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "update/generation.hpp"
#include "update/journal.hpp"

namespace norvo_update::helper {

inline constexpr std::string_view protocol = "norvo-update-helper/1";
inline constexpr std::uint32_t schema_version = 1;
inline constexpr std::size_t max_result_error_bytes = 8192;

enum class HelperAction : std::uint8_t { apply, recover };
enum class HelperOutcome : std::uint8_t { succeeded, failed, needs_manual_recovery };

struct GenerationHelperActivation {
    std::filesystem::path generation_path;
    std::filesystem::path active_pointer_path;
    ActiveGenerationPointer pointer;
    std::optional<ActiveGenerationPointer> previous_pointer{};
    std::optional<GenerationHealthCheck> health_check{};

    UpdateResult<void> validate() const;

    /// Paths compare component by component ("/a//b/" equals "/a/b").
    friend bool operator==(GenerationHelperActivation const& a,
                           GenerationHelperActivation const& b);
};

struct HelperRequest {
    std::uint32_t schema_version = helper::schema_version;
    std::string protocol{helper::protocol};
    std::string request_id;
    std::string transaction_id;
    std::string component;
    HelperAction action = HelperAction::apply;
    std::filesystem::path journal_path;
    std::filesystem::path expected_program;
    std::filesystem::path backup_path;
    std::optional<GenerationHelperActivation> generation{};
    std::filesystem::path reconcile_lock_path;
    std::uint32_t controller_pid = 0;
    std::uint64_t created_at_unix = 0;

    UpdateResult<void> validate() const;
    UpdateResult<void> validate_against_journal(UpdateJournal const& journal) const;

    /// All 13 fields; paths compare component by component.
    friend bool operator==(HelperRequest const& a, HelperRequest const& b);
};

struct HelperResult {
    std::uint32_t schema_version = helper::schema_version;
    std::string protocol{helper::protocol};
    std::string request_id;
    std::string transaction_id;
    HelperOutcome outcome = HelperOutcome::succeeded;
    std::optional<TransactionState> final_state{};
    std::optional<std::string> error{};
    std::uint64_t completed_at_unix = 0;

    UpdateResult<void> validate() const;

    /// The result of a run of `request`, completed now, validated.
    static UpdateResult<HelperResult> completed(HelperRequest const& request, HelperOutcome outcome,
                                                std::optional<TransactionState> final_state,
                                                std::optional<std::string> error);

    friend bool operator==(HelperResult const&, HelperResult const&) = default;
};

struct HelperClaim {
    std::uint32_t schema_version = helper::schema_version;
    std::string protocol{helper::protocol};
    std::string request_id;
    std::string transaction_id;
    std::uint32_t claimer_pid = 0;
    std::uint64_t claimed_at_unix = 0;

    UpdateResult<void> validate() const;
    UpdateResult<void> validate_against_request(HelperRequest const& request) const;

    friend bool operator==(HelperClaim const&, HelperClaim const&) = default;
};

struct HelperLaunchRecord {
    std::uint32_t schema_version = helper::schema_version;
    std::string protocol{helper::protocol};
    std::string request_id;
    std::string transaction_id;
    OwnerKind owner_kind = OwnerKind::launch_agent;
    InstallationScope owner_scope = InstallationScope::user;
    std::string owner_id;
    std::optional<std::filesystem::path> declaration_path{};
    std::filesystem::path stdout_path;
    std::filesystem::path stderr_path;
    std::uint64_t launched_at_unix = 0;

    UpdateResult<void> validate() const;
    UpdateResult<void> validate_against_request(HelperRequest const& request) const;

    friend bool operator==(HelperLaunchRecord const&, HelperLaunchRecord const&) = default;
};

/// Pretty text of a document; `Json` "path contains invalid UTF-8 characters" when a path
/// cannot be written.
template <class T>
UpdateResult<std::string> serialise(T const& document);

/// Parses a document strictly (unknown keys refused; an array in key order accepted).
template <class T>
UpdateResult<T> parse_document(std::string_view text);

}  // namespace norvo_update::helper

NORVO_UPDATE_CODEC(norvo_update::helper::HelperAction);
NORVO_UPDATE_CODEC(norvo_update::helper::HelperOutcome);
NORVO_UPDATE_CODEC(norvo_update::helper::GenerationHelperActivation);
NORVO_UPDATE_CODEC(norvo_update::helper::HelperRequest);
NORVO_UPDATE_CODEC(norvo_update::helper::HelperResult);
NORVO_UPDATE_CODEC(norvo_update::helper::HelperClaim);
NORVO_UPDATE_CODEC(norvo_update::helper::HelperLaunchRecord);
