/*
 * Describes what the machine's control operations answer, as plain structs with a matching
 * `Record` for each and a `Words` table for each enum. The records come in two kinds. Those for
 * tasks and processes mark their main fields `required`, while the others are made only of
 * `optional` and `defaulted` fields. List answers wrap a vector of row structs whose keys come
 * from the row's own record. The lease of `ControlState` comes from the machine header, and the
 * app's status page reuses `AuditLine`.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local-api/answer/machine.hpp"
#include "local-api/detail/record.hpp"

/// The machine's control answers: ceiling, pause state, configuration, audit, tasks, processes
/// and pairs.
namespace norvo_local_api::answer::control {

// `unknown` does double duty: it is a word that can be sent, and also the fallback for words not
// in the table.
enum class LocalTaskKind : std::uint8_t { pty, pipe, unknown };
// The states speak of an end record and not of a live process, so `no_end_record` by itself does
// not prove that the task still runs.
enum class LocalTaskState : std::uint8_t { no_end_record, end_recorded, unknown };

struct Apps {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::vector<std::string> built_in_deny;
};

// `risks` and `unpaired_risks` are separate lists, and the type does not make one a part of the
// other.
struct Ceiling {
    std::optional<std::string> file;
    std::vector<std::string> risks;
    std::vector<std::string> unpaired_risks;
    std::vector<std::string> roots;
    bool secrets = false;
    Apps apps;
    // Has three states: none, false and true, so an answer without it is not mistaken for a
    // refusal. `secrets` has only two.
    std::optional<bool> editable_here;
};

// `paused` is the flag to test; `pause_file` and `lease` may each be none whatever its value, as
// far as the type goes.
struct ControlState {
    bool paused = false;
    std::optional<std::string> pause_file;
    std::optional<machine::Lease> lease;
};

struct EffectiveConfig {
    std::optional<std::string> name;
    std::optional<std::string> server;
};

// There are two levels to test: `effective` may be none, and when it is present its `name` and
// `server` may still be none.
struct ConfigGet {
    std::optional<EffectiveConfig> effective;
};

// The plain members can be read directly, while an optional one that is none means the line did
// not carry it, which is not the same as carrying empty text.
struct AuditLine {
    std::int64_t t = 0;
    std::optional<std::string> id;
    std::string tool;
    std::string outcome;
    std::optional<std::string> detail;
    bool changes = false;
    std::optional<std::string> digest;
    std::optional<std::string> author;
    std::optional<std::string> door;
    std::optional<std::string> client;
};

struct AuditTail {
    std::vector<AuditLine> lines;
};

// `kind` and `state` start as `unknown`, so a task that was not filled in claims nothing about
// itself.
struct LocalTask {
    std::string task;
    LocalTaskKind kind = LocalTaskKind::unknown;
    // None stands for no process number, so 0 needs no special meaning. `LocalProcess` has a plain
    // `pid` instead.
    std::optional<std::uint32_t> pid;
    LocalTaskState state = LocalTaskState::unknown;
    // 0 is a real value here and differs from none. `code` and `signal` are independent, and both
    // may be none, so test each one.
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;
};

// The two flags let a reader tell an empty `rows` on a machine that supports such tasks from one
// on a machine that does not.
struct LocalTasks {
    std::vector<LocalTask> rows;
    bool terminal_supported = false;
    bool pipe_supported = false;
};

struct LocalProcess {
    std::uint32_t pid = 0;
    std::string name;
    // The only optional member of a row; a row without it is still complete.
    std::optional<std::uint64_t> started;
    std::string origin;
};

struct LocalProcesses {
    std::vector<LocalProcess> rows;
    // A number of its own and not the size of `rows`, so the two need not agree.
    std::uint32_t other_count = 0;
};

// `key` identifies the pair and is a plain string; `note` may be none, which differs from an empty
// note.
struct Pair {
    std::string key;
    std::optional<std::string> note;
};

struct PairsList {
    std::vector<Pair> pairs;
};

}  // namespace norvo_local_api::answer::control

namespace norvo_local_api::detail {

template <>
struct Words<answer::control::LocalTaskKind> {
    // In the order of the enumerators: `pipe` has the value 1 and its word sits at index 1. A new
    // kind needs its word at the matching place.
    static constexpr std::array<std::string_view, 3> words{"pty", "pipe", "unknown"};
    // A word outside the table reads as this value instead of failing: "socket" would give
    // `unknown`, and the rest of the task stays readable.
    static constexpr auto catch_all = answer::control::LocalTaskKind::unknown;
};

template <>
struct Words<answer::control::LocalTaskState> {
    static constexpr std::array<std::string_view, 3> words{"no_end_record", "end_recorded",
                                                           "unknown"};
    // The same fallback as for the kind, so one unfamiliar state word does not cost the whole task
    // list.
    static constexpr auto catch_all = answer::control::LocalTaskState::unknown;
};

template <>
struct Record<answer::control::Apps> {
    using T = answer::control::Apps;
    static constexpr std::string_view name = "Apps";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(allow, defaulted), NORVO_LOCAL_API_F(deny, defaulted),
                   NORVO_LOCAL_API_F(built_in_deny, defaulted)};
};

template <>
struct Record<answer::control::Ceiling> {
    using T = answer::control::Ceiling;
    static constexpr std::string_view name = "Ceiling";
    // `apps` is a record inside this one; its three lists are described by `Record<Apps>` and are
    // all `defaulted` in turn.
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(file, optional),
                                              NORVO_LOCAL_API_F(risks, defaulted),
                                              NORVO_LOCAL_API_F(unpaired_risks, defaulted),
                                              NORVO_LOCAL_API_F(roots, defaulted),
                                              NORVO_LOCAL_API_F(secrets, defaulted),
                                              NORVO_LOCAL_API_F(apps, defaulted),
                                              NORVO_LOCAL_API_F(editable_here, optional)};
};

template <>
struct Record<answer::control::ControlState> {
    using T = answer::control::ControlState;
    static constexpr std::string_view name = "ControlState";
    // `lease` takes its keys from the record of `machine::Lease`, so its shape is not set here.
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(paused, defaulted), NORVO_LOCAL_API_F(pause_file, optional),
                   NORVO_LOCAL_API_F(lease, optional)};
};

template <>
struct Record<answer::control::EffectiveConfig> {
    using T = answer::control::EffectiveConfig;
    static constexpr std::string_view name = "EffectiveConfig";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(name, optional), NORVO_LOCAL_API_F(server, optional)};
};

template <>
struct Record<answer::control::ConfigGet> {
    using T = answer::control::ConfigGet;
    static constexpr std::string_view name = "ConfigGet";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(effective, optional)};
};

template <>
struct Record<answer::control::AuditLine> {
    using T = answer::control::AuditLine;
    static constexpr std::string_view name = "AuditLine";
    // Also read as part of `AppStatus`, so renaming a key here changes the status page's answer as
    // well as the audit's.
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(t, defaulted),     NORVO_LOCAL_API_F(id, optional),
                   NORVO_LOCAL_API_F(tool, defaulted),  NORVO_LOCAL_API_F(outcome, defaulted),
                   NORVO_LOCAL_API_F(detail, optional), NORVO_LOCAL_API_F(changes, defaulted),
                   NORVO_LOCAL_API_F(digest, optional), NORVO_LOCAL_API_F(author, optional),
                   NORVO_LOCAL_API_F(door, optional),   NORVO_LOCAL_API_F(client, optional)};
};

template <>
struct Record<answer::control::AuditTail> {
    using T = answer::control::AuditTail;
    static constexpr std::string_view name = "AuditTail";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(lines, defaulted)};
};

template <>
struct Record<answer::control::LocalTask> {
    using T = answer::control::LocalTask;
    static constexpr std::string_view name = "LocalTask";
    // In this header the records that set this are exactly those with `required` fields.
    static constexpr bool array_needs_all = true;
    // `kind` and `state` are `required` even though they have a fallback: `catch_all` covers a
    // strange word, not a missing key.
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(task, required), NORVO_LOCAL_API_F(kind, required),
                   NORVO_LOCAL_API_F(pid, optional),  NORVO_LOCAL_API_F(state, required),
                   NORVO_LOCAL_API_F(code, optional), NORVO_LOCAL_API_F(signal, optional)};
};

template <>
struct Record<answer::control::LocalTasks> {
    using T = answer::control::LocalTasks;
    static constexpr std::string_view name = "LocalTasks";
    static constexpr bool array_needs_all = true;
    // The flags are `required`, so an answer that lacks one is refused and not taken to mean "not
    // supported".
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(rows, required),
                                              NORVO_LOCAL_API_F(terminal_supported, required),
                                              NORVO_LOCAL_API_F(pipe_supported, required)};
};

template <>
struct Record<answer::control::LocalProcess> {
    using T = answer::control::LocalProcess;
    static constexpr std::string_view name = "LocalProcess";
    static constexpr bool array_needs_all = true;
    // `started` is the one entry that may be missing; a row without `pid`, `name` or `origin` is
    // refused.
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(pid, required), NORVO_LOCAL_API_F(name, required),
                   NORVO_LOCAL_API_F(started, optional), NORVO_LOCAL_API_F(origin, required)};
};

template <>
struct Record<answer::control::LocalProcesses> {
    using T = answer::control::LocalProcesses;
    static constexpr std::string_view name = "LocalProcesses";
    static constexpr bool array_needs_all = true;
    // `other_count` is `required` although the member starts at 0, so a missing count is not
    // passed off as zero.
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(rows, required), NORVO_LOCAL_API_F(other_count, required)};
};

template <>
struct Record<answer::control::Pair> {
    using T = answer::control::Pair;
    static constexpr std::string_view name = "Pair";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(key, defaulted), NORVO_LOCAL_API_F(note, optional)};
};

template <>
struct Record<answer::control::PairsList> {
    using T = answer::control::PairsList;
    static constexpr std::string_view name = "PairsList";
    // The list is `defaulted`, unlike the `rows` of tasks and processes, so an answer without
    // `pairs` reads as an empty list.
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(pairs, defaulted)};
};

}  // namespace norvo_local_api::detail
