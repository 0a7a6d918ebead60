/*
 * Describes the JSON form of two answers, StatusGet and PermissionList, as plain structs plus the
 * traits that convert them. Record lists a struct's members and how each may be missing, Words
 * pairs an enum with its spellings, and Shape is written by hand where neither fits. PermissionRow
 * and NextAction serve both answers, so a change to either alters both. A member is either
 * std::optional, which keeps absence visible, or has a default that stands in for a missing value;
 * the id of NextAction is the one required member.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local-api/detail/record.hpp"
#include "wire/machine_kind.hpp"
#include "wire/plan_view.hpp"

/// The machine's status and permission answers as the app reads and writes them again.
namespace norvo_local_api::answer::machine {

using norvo_wire::machine_kind::MachineKind;

// The first enumerator, value 0, is up, so a value-initialized LinkState would claim a working
// link. Link therefore names unknown as its default.
enum class LinkState : std::uint8_t { up, connecting, moved, down, refused, failed, unknown };
// Value 0 is up_to_date; as with LinkState, the struct that holds this enum has to start it at
// unknown explicitly.
enum class MachineUpdateState : std::uint8_t {
    up_to_date,
    available,
    installed,
    skipped,
    put_back,
    failed,
    unknown
};
// Held as an optional in StatusGet, so no kind given and a kind given but not recognized stay two
// different results.
enum class BuildKind : std::uint8_t { dev, release, unknown };
// Value 0 is granted. PermissionRow starts at unknown so that a row without a state is not taken
// for a permission that was given.
enum class PermissionState : std::uint8_t {
    granted,
    denied,
    needs_restart,
    not_applicable,
    unknown
};
// Has no unknown member; optional, the weakest need, also serves as the fallback. The name is
// scoped, so it does not clash with std::optional or Presence::optional.
enum class Need : std::uint8_t { required, recommended, optional };

// The plan is the wire library's own record, converted by the Shape of PlanView below and not by a
// Record here.
struct Contour {
    std::optional<std::string> name;
    std::optional<std::string> address;
    std::optional<norvo_wire::PlanView> plan;
};

// Only state is certain to hold a value: an empty object reads as unknown with the four other
// members none.
struct Link {
    LinkState state = LinkState::unknown;
    std::optional<std::string> server;
    std::optional<std::string> name;
    std::optional<Contour> contour;
    std::optional<std::string> reason;
};

// Both members tell "not said" from a real value: held can be none, false or true, and a count of
// 0 differs from no count.
struct Lease {
    std::optional<bool> held;
    std::optional<std::uint32_t> actions_last_minute;
};

// checked_at is an integer here, while the member of the same name in the app's UpdateStatus is a
// string; the two can't be exchanged without conversion.
struct MachineUpdate {
    MachineUpdateState state = MachineUpdateState::unknown;
    std::optional<std::string> version;
    std::optional<std::string> error;
    std::optional<std::uint64_t> checked_at;
};

// The state is free text with no Words list, so a new word needs no change here and is kept as it
// came.
struct StartupResolution {
    std::optional<std::string> state;
};

struct NextAction {
    std::string id;
    // Used when the answer names no kind: an object with only an id reads as open_settings.
    std::string kind = "open_settings";
};

// Two plain lists; a missing one becomes empty, so absent and empty can't be told apart after
// reading.
struct Unlocks {
    std::vector<std::string> risks;
    std::vector<std::string> tools;
};

// A row that gives only an id still reads: its state is unknown, its need optional, and the texts
// and unlocks none.
struct PermissionRow {
    std::string id;
    PermissionState state = PermissionState::unknown;
    Need need = Need::optional;
    std::optional<std::string> detail;
    std::optional<std::string> label;
    std::optional<std::string> why;
    std::optional<std::string> human_action;
    std::optional<std::string> deep_link;
    std::optional<Unlocks> unlocks;
};

// Its plan is a plain string, unlike the PlanView of Contour. used and allowed are separate
// optionals, so code that compares them must first check that both are present.
struct BlockingItem {
    std::string kind;
    std::optional<std::string> action;
    std::optional<std::string> id;
    std::optional<std::string> label;
    std::optional<std::string> reason;
    std::optional<std::string> plan;
    std::optional<std::uint32_t> used;
    std::optional<std::uint32_t> allowed;
};

/// The machine's `status.get` answer. `machine_kind` is read from any value without a refusal
/// and written only when it is one of the five kinds.
struct StatusGet {
    // The scalar members are optionals so that a machine that leaves one out is still read, and
    // the gap isn't replaced by a made-up value such as pid 0 or paused false.
    std::optional<std::string> machine;
    std::optional<std::string> session;
    std::optional<Link> link;
    std::optional<std::string> backend;
    std::optional<Lease> lease;
    std::optional<std::string> version;
    std::optional<std::string> commit;
    std::optional<bool> dirty;
    std::optional<BuildKind> kind;
    std::optional<MachineKind> machine_kind;
    std::optional<std::uint32_t> pid;
    std::optional<bool> paused;
    // A missing list becomes empty; an empty vector therefore doesn't prove that the machine
    // reported on its permissions.
    std::vector<PermissionRow> permissions;
    std::optional<NextAction> next_action;
    std::vector<BlockingItem> blocking;
    std::optional<StartupResolution> startup_resolution;
    std::optional<MachineUpdate> update;
};

// Uses the same row and next-action types under the same keys as StatusGet, so code that handles
// one can handle the other.
struct PermissionList {
    std::vector<PermissionRow> permissions;
    std::optional<NextAction> next_action;
};

}  // namespace norvo_local_api::answer::machine

namespace norvo_local_api::detail {

// The words stand in enumerator order, up first and unknown seventh. A new state needs its word at
// the same position and a larger array size.
template <>
struct Words<answer::machine::LinkState> {
    static constexpr std::array<std::string_view, 7> words{
        "up", "connecting", "moved", "down", "refused", "failed", "unknown"};
    // Stands for a word outside the list, and equals the default of Link::state, so an unlisted
    // word and a missing state end up alike.
    static constexpr auto catch_all = answer::machine::LinkState::unknown;
};

template <>
struct Words<answer::machine::MachineUpdateState> {
    // Underscores belong to the spelling: put_back is the fifth word, matching the fifth
    // enumerator.
    static constexpr std::array<std::string_view, 7> words{
        "up_to_date", "available", "installed", "skipped", "put_back", "failed", "unknown"};
    static constexpr auto catch_all = answer::machine::MachineUpdateState::unknown;
};

template <>
struct Words<answer::machine::BuildKind> {
    static constexpr std::array<std::string_view, 3> words{"dev", "release", "unknown"};
    // A build kind outside the list becomes unknown, while a missing one stays none in StatusGet.
    static constexpr auto catch_all = answer::machine::BuildKind::unknown;
};

template <>
struct Words<answer::machine::PermissionState> {
    static constexpr std::array<std::string_view, 5> words{"granted", "denied", "needs_restart",
                                                           "not_applicable", "unknown"};
    // An unlisted state must fall to unknown and not to granted, since a reader may act on a
    // granted permission.
    static constexpr auto catch_all = answer::machine::PermissionState::unknown;
};

template <>
struct Words<answer::machine::Need> {
    static constexpr std::array<std::string_view, 3> words{"required", "recommended", "optional"};
    // An unlisted need reads as optional, so a word this code doesn't know never makes a
    // permission look required.
    static constexpr auto catch_all = answer::machine::Need::optional;
};

/// The kind of computer: a string that is exactly one of the five words; anything else is none,
/// never a refusal.
template <>
struct Shape<std::optional<answer::machine::MachineKind>> {
    // Specialized for the whole optional and not for the bare enum, because a wrong type has to
    // turn into none and not into an error.
    static Result<std::optional<answer::machine::MachineKind>> read(json::value const& v, Bounds) {
        if (auto const* s = v.if_string()) {
            return norvo_wire::machine_kind::parse(std::string_view(*s));
        }
        // Numbers, null, arrays and objects end here. The type is spelled out so that the Result
        // is a success holding an empty optional.
        return std::optional<answer::machine::MachineKind>{};
    }

    static void write(Writer& w, std::optional<answer::machine::MachineKind> const& k) {
        if (k) {
            w.string(norvo_wire::machine_kind::word(*k));
        } else {
            // StatusGet marks its field omit_none and leaves the key out; null is what a direct
            // call with none writes.
            w.null();
        }
    }
};

/// The plan, with the wire record's own reader; written with sorted keys.
template <>
struct Shape<norvo_wire::PlanView> {
    // Whatever error the wire codec returns is passed on unchanged, so a bad plan can be refused,
    // unlike a bad machine kind. The bounds are not handed to the codec.
    static Result<norvo_wire::PlanView> read(json::value const& v, Bounds) {
        return norvo_json::Codec<norvo_wire::PlanView>::read(v);
    }

    // Goes through a JSON value first, because the sorting works on a finished value and not on
    // the struct.
    static void write(Writer& w, norvo_wire::PlanView const& p) {
        write_sorted(w, norvo_wire::to_value(p));
    }
};

// With the three members optional, an empty object is a valid contour.
template <>
struct Record<answer::machine::Contour> {
    using T = answer::machine::Contour;
    static constexpr std::string_view name = "Contour";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(name, optional), NORVO_LOCAL_API_F(address, optional),
                   NORVO_LOCAL_API_F(plan, optional)};
};

template <>
struct Record<answer::machine::Link> {
    using T = answer::machine::Link;
    static constexpr std::string_view name = "Link";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(state, defaulted), NORVO_LOCAL_API_F(server, optional),
                   NORVO_LOCAL_API_F(name, optional), NORVO_LOCAL_API_F(contour, optional),
                   NORVO_LOCAL_API_F(reason, optional)};
};

template <>
struct Record<answer::machine::Lease> {
    using T = answer::machine::Lease;
    static constexpr std::string_view name = "Lease";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(held, optional),
                                              NORVO_LOCAL_API_F(actions_last_minute, optional)};
};

template <>
struct Record<answer::machine::MachineUpdate> {
    using T = answer::machine::MachineUpdate;
    static constexpr std::string_view name = "MachineUpdate";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(state, defaulted), NORVO_LOCAL_API_F(version, optional),
                   NORVO_LOCAL_API_F(error, optional), NORVO_LOCAL_API_F(checked_at, optional)};
};

template <>
struct Record<answer::machine::StartupResolution> {
    using T = answer::machine::StartupResolution;
    static constexpr std::string_view name = "StartupResolution";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(state, optional)};
};

// The id has no usable fallback, so an object without it is refused; kind falls back to the
// struct's own default.
template <>
struct Record<answer::machine::NextAction> {
    using T = answer::machine::NextAction;
    static constexpr std::string_view name = "NextAction";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(id, required), NORVO_LOCAL_API_F(kind, defaulted)};
};

template <>
struct Record<answer::machine::Unlocks> {
    using T = answer::machine::Unlocks;
    static constexpr std::string_view name = "Unlocks";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(risks, defaulted), NORVO_LOCAL_API_F(tools, defaulted)};
};

template <>
struct Record<answer::machine::PermissionRow> {
    using T = answer::machine::PermissionRow;
    static constexpr std::string_view name = "PermissionRow";
    static constexpr auto fields = std::tuple{
        NORVO_LOCAL_API_F(id, defaulted),          NORVO_LOCAL_API_F(state, defaulted),
        NORVO_LOCAL_API_F(need, defaulted),        NORVO_LOCAL_API_F(detail, optional),
        NORVO_LOCAL_API_F(label, optional),        NORVO_LOCAL_API_F(why, optional),
        NORVO_LOCAL_API_F(human_action, optional), NORVO_LOCAL_API_F(deep_link, optional),
        NORVO_LOCAL_API_F(unlocks, optional)};
};

template <>
struct Record<answer::machine::BlockingItem> {
    using T = answer::machine::BlockingItem;
    static constexpr std::string_view name = "BlockingItem";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(kind, defaulted),  NORVO_LOCAL_API_F(action, optional),
                   NORVO_LOCAL_API_F(id, optional),     NORVO_LOCAL_API_F(label, optional),
                   NORVO_LOCAL_API_F(reason, optional), NORVO_LOCAL_API_F(plan, optional),
                   NORVO_LOCAL_API_F(used, optional),   NORVO_LOCAL_API_F(allowed, optional)};
};

// machine_kind is spelled out with field() because it needs omit_none, which the macro form used
// for the other members doesn't state.
template <>
struct Record<answer::machine::StatusGet> {
    using T = answer::machine::StatusGet;
    static constexpr std::string_view name = "StatusGet";
    static constexpr auto fields = std::tuple{
        NORVO_LOCAL_API_F(machine, optional),
        NORVO_LOCAL_API_F(session, optional),
        NORVO_LOCAL_API_F(link, optional),
        NORVO_LOCAL_API_F(backend, optional),
        NORVO_LOCAL_API_F(lease, optional),
        NORVO_LOCAL_API_F(version, optional),
        NORVO_LOCAL_API_F(commit, optional),
        NORVO_LOCAL_API_F(dirty, optional),
        NORVO_LOCAL_API_F(kind, optional),
        field("machine_kind", &T::machine_kind, Presence::optional, 0, Out::omit_none),
        NORVO_LOCAL_API_F(pid, optional),
        NORVO_LOCAL_API_F(paused, optional),
        NORVO_LOCAL_API_F(permissions, defaulted),
        NORVO_LOCAL_API_F(next_action, optional),
        NORVO_LOCAL_API_F(blocking, defaulted),
        NORVO_LOCAL_API_F(startup_resolution, optional),
        NORVO_LOCAL_API_F(update, optional),
    };
};

template <>
struct Record<answer::machine::PermissionList> {
    using T = answer::machine::PermissionList;
    static constexpr std::string_view name = "PermissionList";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(permissions, defaulted),
                                              NORVO_LOCAL_API_F(next_action, optional)};
};

}  // namespace norvo_local_api::detail
