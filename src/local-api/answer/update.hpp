/*
 * Describes the app's update status as a tree of plain structs with UpdateStatus at the root, and
 * the Record and Words traits that convert it to and from JSON. The installed build is a direct
 * member and so is present in every status, while the candidate, transaction, restart and recovery
 * are optional and say by their absence that there is nothing to report. No member is required, so
 * an empty object reads as a status made of defaults.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "local-api/detail/record.hpp"

/// The app's update status, as `app.update.status` and `app.shell` answer it.
namespace norvo_local_api::answer::update {

// Value 0 is unavailable, the same as the default in UpdateStatus, so an untouched status doesn't
// claim to be up to date.
enum class Availability : std::uint8_t {
    unavailable,
    checking,
    up_to_date,
    update_available,
    downloading,
    applying,
    restarting,
    failed,
    manual_recovery
};

struct Installed {
    std::string component;
    std::string version;
    std::string channel;
    std::string artifact;
    // The trailing underscore is needed because signed is a C++ keyword; the JSON key has none. A
    // missing key reads as false, so a build counts as signed only when the answer says so.
    bool signed_ = false;
    std::string owner;
};

// The digest alone is optional: none means that no digest was given, which differs from an empty
// string. A missing version, in contrast, reads as an empty string.
struct Candidate {
    std::string version;
    std::string release_id;
    std::optional<std::string> digest;
    bool requires_restart = false;
};

// The byte counts are optional independently of each other. A percentage needs both and a total
// above 0: 50 of 200 bytes gives 25, but 50 with no total gives none.
struct TransactionProgress {
    std::string phase;
    std::optional<std::uint64_t> completed_bytes;
    std::optional<std::uint64_t> total_bytes;
};

// Has a phase of its own beside the one inside progress; nothing here keeps the two equal. The
// phases are free strings, not an enum.
struct Transaction {
    std::string id;
    std::string component;
    std::string phase;
    std::optional<TransactionProgress> progress;
    // The three permissions to act default to false, so an action is on offer only when the status
    // names it.
    bool can_cancel = false;
    bool can_apply = false;
    bool can_rollback = false;
    std::string message;
};

// Owner and manager may be unknown, but readiness has a value from the start: not_applicable
// matches the default of required, which is false.
struct Restart {
    bool required = false;
    std::optional<std::string> owner;
    std::optional<std::string> manager;
    std::string readiness = "not_applicable";
};

// An absent recovery and one with required false are different values, so a reader has to test the
// optional first and then the flag.
struct Recovery {
    bool required = false;
    std::string reason;
    std::string action;
};

struct UpdateStatus {
    // A status without a version number is read as version 1. Nothing here checks the number, so
    // other values are carried through.
    std::uint32_t schema_version = 1;
    Availability availability = Availability::unavailable;
    std::string component;
    std::string channel;
    Installed installed;
    std::optional<Candidate> candidate;
    std::optional<Transaction> transaction;
    std::optional<Restart> restart;
    std::optional<Recovery> recovery;
    // Text here, not a number as in the machine's update record; none means that no check time was
    // given.
    std::optional<std::string> checked_at;
    std::string message;
};

}  // namespace norvo_local_api::answer::update

namespace norvo_local_api::detail {

// Nine words in the order of the nine enumerators; a new one must go in at the same position in
// both. Unlike the enums of the machine and usage answers, this one names no catch-all, so no
// enumerator is set aside for an unlisted word.
template <>
struct Words<answer::update::Availability> {
    static constexpr std::array<std::string_view, 9> words{
        "unavailable", "checking",   "up_to_date", "update_available", "downloading",
        "applying",    "restarting", "failed",     "manual_recovery"};
};

template <>
struct Record<answer::update::Installed> {
    using T = answer::update::Installed;
    static constexpr std::string_view name = "Installed";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(component, defaulted),
                                              NORVO_LOCAL_API_F(version, defaulted),
                                              NORVO_LOCAL_API_F(channel, defaulted),
                                              NORVO_LOCAL_API_F(artifact, defaulted),
                                              field("signed", &T::signed_, Presence::defaulted),
                                              NORVO_LOCAL_API_F(owner, defaulted)};
};

template <>
struct Record<answer::update::Candidate> {
    using T = answer::update::Candidate;
    static constexpr std::string_view name = "Candidate";
    static constexpr auto fields = std::tuple{
        NORVO_LOCAL_API_F(version, defaulted), NORVO_LOCAL_API_F(release_id, defaulted),
        NORVO_LOCAL_API_F(digest, optional), NORVO_LOCAL_API_F(requires_restart, defaulted)};
};

// Keep the byte counts optional here as in the struct: defaulted would turn an unknown total into
// 0.
template <>
struct Record<answer::update::TransactionProgress> {
    using T = answer::update::TransactionProgress;
    static constexpr std::string_view name = "TransactionProgress";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(phase, defaulted),
                                              NORVO_LOCAL_API_F(completed_bytes, optional),
                                              NORVO_LOCAL_API_F(total_bytes, optional)};
};

template <>
struct Record<answer::update::Transaction> {
    using T = answer::update::Transaction;
    static constexpr std::string_view name = "Transaction";
    static constexpr auto fields = std::tuple{
        NORVO_LOCAL_API_F(id, defaulted),           NORVO_LOCAL_API_F(component, defaulted),
        NORVO_LOCAL_API_F(phase, defaulted),        NORVO_LOCAL_API_F(progress, optional),
        NORVO_LOCAL_API_F(can_cancel, defaulted),   NORVO_LOCAL_API_F(can_apply, defaulted),
        NORVO_LOCAL_API_F(can_rollback, defaulted), NORVO_LOCAL_API_F(message, defaulted)};
};

template <>
struct Record<answer::update::Restart> {
    using T = answer::update::Restart;
    static constexpr std::string_view name = "Restart";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(required, defaulted), NORVO_LOCAL_API_F(owner, optional),
                   NORVO_LOCAL_API_F(manager, optional), NORVO_LOCAL_API_F(readiness, defaulted)};
};

template <>
struct Record<answer::update::Recovery> {
    using T = answer::update::Recovery;
    static constexpr std::string_view name = "Recovery";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(required, defaulted), NORVO_LOCAL_API_F(reason, defaulted),
                   NORVO_LOCAL_API_F(action, defaulted)};
};

// installed is defaulted and not optional: when it is missing, the status holds an Installed with
// empty strings and signed_ false.
template <>
struct Record<answer::update::UpdateStatus> {
    using T = answer::update::UpdateStatus;
    static constexpr std::string_view name = "UpdateStatus";
    static constexpr auto fields = std::tuple{
        NORVO_LOCAL_API_F(schema_version, defaulted), NORVO_LOCAL_API_F(availability, defaulted),
        NORVO_LOCAL_API_F(component, defaulted),      NORVO_LOCAL_API_F(channel, defaulted),
        NORVO_LOCAL_API_F(installed, defaulted),      NORVO_LOCAL_API_F(candidate, optional),
        NORVO_LOCAL_API_F(transaction, optional),     NORVO_LOCAL_API_F(restart, optional),
        NORVO_LOCAL_API_F(recovery, optional),        NORVO_LOCAL_API_F(checked_at, optional),
        NORVO_LOCAL_API_F(message, defaulted)};
};

}  // namespace norvo_local_api::detail
