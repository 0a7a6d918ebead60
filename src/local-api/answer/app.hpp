/*
 * Declares plain data structs and, for each, a `Record` specialization that tells the JSON layer
 * its keys and how far each may be missing. The structs hold no logic beyond the comparison of
 * `StarMemory`; the three functions declared here handle the cases that start from text, from
 * another program's output or from a writer. Larger answers embed records of the machine, update
 * and control headers, so a change to one of those shapes also changes the answers here. A new
 * member needs both a place in its struct and an entry in that struct's `fields`.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/writer.hpp"
#include "local-api/answer/control.hpp"
#include "local-api/answer/machine.hpp"
#include "local-api/answer/update.hpp"
#include "local-api/detail/record.hpp"

/// Records the app fills about itself: its shell, its status page, the star prompt's memory and
/// the small answers of its own actions.
namespace norvo_local_api::answer::app {

/// The memory of the star prompt. Days count local calendar days since 1970-01-01.
struct StarMemory {
    // A day number: 0 is 1970-01-01 and 1 is 1970-01-02. Day 0 is a real day, so "no day yet" has
    // to be none and not 0.
    std::optional<std::uint32_t> first;
    // Unlike the three optional days, this is written as a plain number even when it is 0, and
    // never as null.
    std::uint32_t days = 0;
    std::optional<std::uint32_t> last_day;
    std::uint32_t asks = 0;
    std::optional<std::uint32_t> snoozed_until;
    bool done = false;

    // Compares member by member, so a `first` of none and a `first` of 0 make two memories
    // unequal.
    bool operator==(StarMemory const&) const = default;
};

// `AppShell` holds this as an optional, so "no agent known" stays apart from an agent whose
// `installed` is false.
struct LoginAgent {
    std::string file;
    bool installed = false;
};

// Text that may be absent is optional, so a missing `bundle_id` differs from an empty one. The
// other text, number and flag members start empty, 0 or false, and `kind` starts as `unknown`.
struct AppShell {
    std::string version;
    std::string commit;
    bool dirty = false;
    machine::BuildKind kind = machine::BuildKind::unknown;
    std::uint32_t control_protocol = 0;
    std::uint32_t helper_protocol = 0;
    std::optional<std::string> bundle_id;
    std::optional<std::string> bundle;
    std::optional<std::string> executable;
    std::optional<std::string> requirement;
    // The trailing underscore is there because `signed` is a C++ keyword; the JSON key is spelled
    // without it.
    bool signed_ = false;
    std::string config_dir;
    std::string log;
    std::string helper;
    std::string machine_label;
    bool machine_running = false;
    std::optional<LoginAgent> login_agent;
    // Held by value, so a shell carries an update status even before one has been filled in, and
    // there is no none to test for.
    update::UpdateStatus updates;
    std::optional<std::string> cli_note;
};

/// One blocking item as the window shows it, with a sentence for the person.
struct Blocking {
    std::string kind;
    std::optional<std::string> action;
    std::string text;
    std::optional<std::string> id;
};

// The defaults describe a machine that was not reached: `reachable` false, a grey light and no
// `status`. Code that fills this and stops early leaves that picture standing.
struct AppStatus {
    bool reachable = false;
    // Free text and not an enum with `Words`, so the compiler does not catch a misspelt colour.
    std::string light = "grey";
    std::string headline;
    std::string version_line;
    // None differs from a status whose members all hold their defaults; test it before reading
    // inside.
    std::optional<machine::StatusGet> status;
    std::vector<Blocking> blocking;
    // The same type as the lines of the audit answer, so a change to `control::AuditLine` shows up
    // here too.
    std::optional<control::AuditLine> last_action;
    std::optional<std::string> error;
};

// `granted_now` starts false, so an answer filled only with `asked` claims no grant.
struct Asked {
    std::string asked;
    bool granted_now = false;
};

struct Copied {
    bool copied = false;
};

struct Accepted {
    std::uint32_t version = 0;
};

// The two numbers are independent: when only `expires_in` can be used it is still kept, and
// `resend_in` is none.
struct SigninSent {
    std::optional<std::uint32_t> resend_in;
    std::optional<std::uint32_t> expires_in;
};

// The enumerators stand in the same order as the `words` of `Words<SigninState>`; position is the
// only link between the two lists.
enum class SigninState : std::uint8_t { added, second_factor };

// `state` starts as `added`, so code that needs the second factor must set it explicitly. Nothing
// in the type ties `attempt` to a state, so each optional has to be tested by itself.
struct SigninAnswer {
    SigninState state = SigninState::added;
    std::optional<std::string> attempt;
    std::optional<std::string> base_url;
    std::optional<std::string> contour_name;
};

struct AppAgreement {
    std::uint32_t version = 0;
    // Starts true while `accepted` starts false, so an agreement left at its defaults reads as
    // required and not yet accepted.
    bool required = true;
    bool accepted = false;
};

struct Restarted {
    std::string result;
};

/// The answer of the e-mail step from the sign-in program's printed JSON: each of `resend_in`
/// and `expires_in` is taken only when it is an integer from 0 to 4294967295, else none.
SigninSent signin_sent_from(boost::json::value const& printed);

/// The `star` member of `app-state.json` from the file's text: null gives none. The text is read
/// strictly: a key given twice is refused ("duplicate field `days`").
norvo_json::Result<std::optional<StarMemory>> star_from_text(std::string_view text);

/// The `star` member as `app-state.json` holds it: null, or the six keys in declared order,
/// pretty-printed when the writer is.
void write_star_file(norvo_json::Writer& w, std::optional<StarMemory> const& star);

}  // namespace norvo_local_api::answer::app

// Specialized from the global namespace, hence the fully qualified names; the records after it sit
// inside `norvo_local_api::detail`.
template <>
struct norvo_local_api::detail::Record<norvo_local_api::answer::app::StarMemory> {
    using T = norvo_local_api::answer::app::StarMemory;
    static constexpr std::string_view name = "StarMemory";
    // Set only on this record of the header, which is also the only one with `required` fields.
    static constexpr bool array_needs_all = true;
    // The same six keys, in the same order, as `write_star_file` writes. Renaming `days` here
    // alone would make the reader demand a key that the writer does not produce.
    static constexpr auto fields = std::tuple{
        field("first", &T::first, Presence::optional),
        field("days", &T::days, Presence::required),
        field("last_day", &T::last_day, Presence::optional),
        field("asks", &T::asks, Presence::required),
        field("snoozed_until", &T::snoozed_until, Presence::optional),
        field("done", &T::done, Presence::required),
    };
};

namespace norvo_local_api::detail {

template <>
struct Record<answer::app::LoginAgent> {
    using T = answer::app::LoginAgent;
    static constexpr std::string_view name = "LoginAgent";
    // The macro is given one name and a presence, so the JSON key and the member share their
    // spelling.
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(file, defaulted), NORVO_LOCAL_API_F(installed, defaulted)};
};

template <>
struct Record<answer::app::AppShell> {
    using T = answer::app::AppShell;
    static constexpr std::string_view name = "AppShell";
    // `signed` calls `field` directly because its key and its member, `signed_`, differ, which a
    // single name cannot express. Elsewhere presence follows the member's type: `std::optional`
    // members are `optional`, plain ones `defaulted`.
    static constexpr auto fields = std::tuple{
        NORVO_LOCAL_API_F(version, defaulted),
        NORVO_LOCAL_API_F(commit, defaulted),
        NORVO_LOCAL_API_F(dirty, defaulted),
        NORVO_LOCAL_API_F(kind, defaulted),
        NORVO_LOCAL_API_F(control_protocol, defaulted),
        NORVO_LOCAL_API_F(helper_protocol, defaulted),
        NORVO_LOCAL_API_F(bundle_id, optional),
        NORVO_LOCAL_API_F(bundle, optional),
        NORVO_LOCAL_API_F(executable, optional),
        NORVO_LOCAL_API_F(requirement, optional),
        field("signed", &T::signed_, Presence::defaulted),
        NORVO_LOCAL_API_F(config_dir, defaulted),
        NORVO_LOCAL_API_F(log, defaulted),
        NORVO_LOCAL_API_F(helper, defaulted),
        NORVO_LOCAL_API_F(machine_label, defaulted),
        NORVO_LOCAL_API_F(machine_running, defaulted),
        NORVO_LOCAL_API_F(login_agent, optional),
        NORVO_LOCAL_API_F(updates, defaulted),
        NORVO_LOCAL_API_F(cli_note, optional),
    };
};

template <>
struct Record<answer::app::Blocking> {
    using T = answer::app::Blocking;
    static constexpr std::string_view name = "Blocking";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(kind, defaulted), NORVO_LOCAL_API_F(action, optional),
                   NORVO_LOCAL_API_F(text, defaulted), NORVO_LOCAL_API_F(id, optional)};
};

template <>
struct Record<answer::app::AppStatus> {
    using T = answer::app::AppStatus;
    static constexpr std::string_view name = "AppStatus";
    // `status`, `blocking` and `last_action` take their inner keys from the records of their own
    // types, so a key added there needs no change here.
    static constexpr auto fields = std::tuple{
        NORVO_LOCAL_API_F(reachable, defaulted),  NORVO_LOCAL_API_F(light, defaulted),
        NORVO_LOCAL_API_F(headline, defaulted),   NORVO_LOCAL_API_F(version_line, defaulted),
        NORVO_LOCAL_API_F(status, optional),      NORVO_LOCAL_API_F(blocking, defaulted),
        NORVO_LOCAL_API_F(last_action, optional), NORVO_LOCAL_API_F(error, optional)};
};

template <>
struct Record<answer::app::Asked> {
    using T = answer::app::Asked;
    static constexpr std::string_view name = "Asked";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(asked, defaulted), NORVO_LOCAL_API_F(granted_now, defaulted)};
};

template <>
struct Record<answer::app::Copied> {
    using T = answer::app::Copied;
    static constexpr std::string_view name = "Copied";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(copied, defaulted)};
};

template <>
struct Record<answer::app::Accepted> {
    using T = answer::app::Accepted;
    static constexpr std::string_view name = "Accepted";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(version, defaulted)};
};

template <>
struct Record<answer::app::SigninSent> {
    using T = answer::app::SigninSent;
    static constexpr std::string_view name = "SigninSent";
    // Both are `optional`, in line with `signin_sent_from`, which may find either one, both or
    // neither.
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(resend_in, optional), NORVO_LOCAL_API_F(expires_in, optional)};
};

template <>
struct Record<answer::app::SigninAnswer> {
    using T = answer::app::SigninAnswer;
    static constexpr std::string_view name = "SigninAnswer";
    static constexpr auto fields = std::tuple{
        NORVO_LOCAL_API_F(state, defaulted), NORVO_LOCAL_API_F(attempt, optional),
        NORVO_LOCAL_API_F(base_url, optional), NORVO_LOCAL_API_F(contour_name, optional)};
};

template <>
struct Words<answer::app::SigninState> {
    // `second_factor` has the value 1 and its word sits at index 1. There is no `catch_all`, as
    // the enum has no `unknown` member to fall back to.
    static constexpr std::array<std::string_view, 2> words{"added", "second_factor"};
};

template <>
struct Record<answer::app::AppAgreement> {
    using T = answer::app::AppAgreement;
    static constexpr std::string_view name = "AppAgreement";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(version, defaulted), NORVO_LOCAL_API_F(required, defaulted),
                   NORVO_LOCAL_API_F(accepted, defaulted)};
};

template <>
struct Record<answer::app::Restarted> {
    using T = answer::app::Restarted;
    static constexpr std::string_view name = "Restarted";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(result, defaulted)};
};

}  // namespace norvo_local_api::detail
