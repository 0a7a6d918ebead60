/*
 * Data types for the lasting record of one update: an UpdateJournal can hold an
 * UpdateJournalContext, which can hold a JournalInstallation. The static builders hand back a new
 * value and the validate methods report through UpdateResult, so a journal can be filled in step
 * by step and then checked as a whole. An InstallationIdentity is split between the installation
 * and the context, so both are needed to build it again. The codec declarations at the end give
 * the types their JSON form.
 */
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "update/artifact_target.hpp"
#include "update/generation.hpp"
#include "update/transaction_state.hpp"
#include "update/update_error.hpp"

namespace norvo_update {

// The order is tied to owner_kind_words: systemd has value 2 and its word stands at index 2. A new
// kind needs its word at the same position.
enum class OwnerKind : std::uint8_t {
    launch_agent,
    launch_daemon,
    systemd,
    scm,
    task_scheduler,
    package_manager,
    portable,
};

// The size is written out, so one word too many does not compile, while one too few compiles and
// leaves an empty word at the end.
inline constexpr std::array<std::string_view, 7> owner_kind_words = {
    "launch_agent",   "launch_daemon",   "systemd", "scm",
    "task_scheduler", "package_manager", "portable"};

// Paired by position with installation_scope_words: user is 0, system is 1.
enum class InstallationScope : std::uint8_t { user, system };

inline constexpr std::array<std::string_view, 2> installation_scope_words = {"user", "system"};

/// The installation an update may touch; kept in the journal as a snapshot plus the context's
/// owner and target keys.
struct InstallationIdentity {
    std::string installation_id;
    std::string product;
    std::string component;
    std::string owner_id;
    std::filesystem::path root;
    std::string artifact_format;
    std::string channel;
    std::string architecture;
    OwnerKind owner_kind = OwnerKind::portable;
    InstallationScope owner_scope = InstallationScope::user;

    UpdateResult<void> validate() const;
};

// Declared ahead because the two structs refer to each other: identity() takes a context by
// reference, which an incomplete type allows, while the context holds an optional
// JournalInstallation by value and so needs that type complete first.
struct UpdateJournalContext;

// Has no owner_id, owner_kind, owner_scope, artifact format or architecture of its own. Those
// stand in the surrounding context, which is why identity() must be given one.
struct JournalInstallation {
    std::string installation_id;
    std::string product;
    std::string component;
    std::string channel;
    std::filesystem::path root;
    // InstallationIdentity has no matching field, so from_identity has no source for this path;
    // with_owner_descriptor_path takes it separately.
    std::optional<std::filesystem::path> owner_descriptor_path{};

    static JournalInstallation from_identity(InstallationIdentity const& identity);
    UpdateResult<InstallationIdentity> identity(UpdateJournalContext const& context) const;
    UpdateResult<void> validate() const;

    // Compares all members, so a field added later joins in by itself. Paths compare component by
    // component without asking the disk: "a//b" equals "a/b", but a link does not equal its
    // destination.
    friend bool operator==(JournalInstallation const&, JournalInstallation const&) = default;
};

struct UpdateJournalContext {
    std::string manifest_digest;
    std::string signing_key_id;
    std::string target_platform;
    std::string target_architecture;
    std::string target_format;
    OwnerKind owner_kind = OwnerKind::portable;
    InstallationScope owner_scope = InstallationScope::user;
    std::string owner_id;
    std::string generation_id;
    std::optional<std::filesystem::path> reconcile_lock_path{};
    std::optional<std::filesystem::path> updater_path{};
    std::optional<JournalInstallation> installation{};
    // Three states: absent, false and true. Absent is not equal to false, so code that reads this
    // must not treat the two as the same by accident.
    std::optional<bool> was_running{};
    std::optional<bool> was_enabled{};

    static UpdateResult<UpdateJournalContext> for_target(std::string manifest_digest,
                                                         std::string signing_key_id,
                                                         ArtifactTarget const& target,
                                                         InstallationIdentity const& identity,
                                                         std::string generation_id);
    // Takes the context by value and returns the changed one in the result. A caller that passes a
    // copy still has its own context when the call fails; one that moves it in does not.
    static UpdateResult<UpdateJournalContext> with_updater_path(UpdateJournalContext context,
                                                                std::filesystem::path path);
    static UpdateResult<UpdateJournalContext> with_reconcile_lock_path(UpdateJournalContext context,
                                                                       std::filesystem::path path);
    static UpdateResult<UpdateJournalContext> with_owner_descriptor_path(
        UpdateJournalContext context, std::filesystem::path path);

    UpdateResult<void> validate() const;

    friend bool operator==(UpdateJournalContext const&, UpdateJournalContext const&) = default;
};

/// The durable record of one update.
struct UpdateJournal {
    // JournalStore::load refuses any value but 1, so raising this default without changing load
    // makes new journals unreadable.
    std::uint32_t schema_version = 1;
    std::string transaction_id;
    std::string component;
    std::optional<std::string> old_version{};
    std::string new_version;
    TransactionState state = TransactionState::discovered;
    std::optional<std::filesystem::path> live_path{};
    std::optional<std::filesystem::path> staging_path{};
    std::optional<std::filesystem::path> backup_path{};
    std::optional<std::filesystem::path> generation_path{};
    std::optional<std::filesystem::path> active_pointer_path{};
    std::optional<ActiveGenerationPointer> previous_active_pointer{};
    std::optional<GenerationHealthCheck> generation_health_check{};
    std::optional<bool> backup_preexisting{};
    std::optional<std::string> old_digest{};
    std::optional<std::string> new_digest{};
    std::optional<std::string> failure{};
    // Absent after make; with_context is the builder that takes one, and unlike make it can fail.
    std::optional<UpdateJournalContext> context{};

    /// A journal in `discovered` with every optional key absent; checks nothing.
    static UpdateJournal make(std::string transaction_id, std::string component,
                              std::optional<std::string> old_version, std::string new_version);
    static UpdateResult<UpdateJournal> with_context(UpdateJournal journal,
                                                    UpdateJournalContext context);

    // JournalStore runs this before each save and after each load. A rule made stricter here
    // therefore also refuses journals that are already on disk.
    UpdateResult<void> validate() const;

    friend bool operator==(UpdateJournal const&, UpdateJournal const&) = default;
};

/// Absolute, free of ".." components and control characters; else `Journal`
/// "journal {name} must be absolute, traversal-free, and control-free".
UpdateResult<void> validate_journal_path(std::string_view name, std::filesystem::path const& path);

/// Whether `inner` lies inside `root`: both absolute, neither with a ".." component, and the
/// root's components a prefix of the inner path's.
bool inside_root(std::filesystem::path const& inner, std::filesystem::path const& root);

}  // namespace norvo_update

// Declares the read and write pair for one type; the bodies must be defined elsewhere. Use it
// outside any unrelated namespace, since it names norvo_json::Codec from the global scope, and end
// each use with a semicolon. A type whose name holds a comma would be split into two macro
// arguments.
#define NORVO_UPDATE_CODEC(T)                               \
    template <>                                             \
    struct norvo_json::Codec<T> {                           \
        static Result<T> read(boost::json::value const& v); \
        static void write(Writer& w, T const& value);       \
    }

// These specialisations must be visible before code uses Codec for the types, or the compiler
// would pick the primary template instead.
NORVO_UPDATE_CODEC(norvo_update::OwnerKind);
NORVO_UPDATE_CODEC(norvo_update::InstallationScope);
NORVO_UPDATE_CODEC(norvo_update::TransactionState);
NORVO_UPDATE_CODEC(norvo_update::JournalInstallation);
NORVO_UPDATE_CODEC(norvo_update::UpdateJournalContext);
NORVO_UPDATE_CODEC(norvo_update::UpdateJournal);
