/*
 * Builds the JSON that the permissions page draws. `app_permissions` turns the tracker's verdict
 * into a banner, asks the service for its permission list, and makes one card per row, with the
 * buttons that fit the row's state. The wording that differs by platform comes in through `Texts`,
 * and an empty text there takes the matching button off every card. A failed call still gives a
 * full object with the same top-level keys, so the page can read both outcomes alike.
 */
#include "app/host/permissions.hpp"

#include <fmt/format.h>

#include <boost/json/value_from.hpp>

#include "app/host/handlers.hpp"

namespace norvo_app_host::ipc::app {

namespace {

namespace json = boost::json;
namespace machine = norvo_local_api::answer::machine;
using machine::PermissionState;

// Decides both which cards may carry the ask button and which next action is reported as a
// "prompt", so the two stay in step.
bool prompts(std::string_view id) { return id == "screen" || id == "accessibility"; }

std::string_view state_label(PermissionState s) {
    switch (s) {
        case PermissionState::granted:
            return "Granted";
        case PermissionState::denied:
            return "Switched off";
        case PermissionState::needs_restart:
            return "Restart needed";
        case PermissionState::not_applicable:
            return "Not needed";
        case PermissionState::unknown:
            break;
    }
    // Reached for `unknown` and for a value outside the enum.
    return "Not confirmed";
}

json::value hint(std::optional<std::string> const& detail, Texts const& t) {
    // The table is built on each call because some of its texts come from `t`.
    std::pair<std::string_view, std::string_view> hints[] = {
        {"helper_down", t.hint_helper_down},
        {"probe_unavailable", "The check gave no answer."},
        {"spot_check_failed", t.hint_spot_check_failed},
        {"not_reported", t.hint_not_reported},
        {"never_asked_or_denied", t.hint_never_asked_or_denied},
        {"revoked_while_running", "This was granted and has been switched off."},
    };
    for (auto const& [code, text] : hints) {
        // An empty optional equals no code, so a row without detail ends up with null, as does a
        // code that is not in the table.
        if (detail == code) {
            return json::string(text);
        }
    }
    return nullptr;
}

json::value text_or_null(std::optional<std::string> const& t) {
    return t ? json::value(json::string(*t)) : json::value(nullptr);
}

json::object action(std::string_view kind, std::string_view label, bool primary) {
    return json::object{{"kind", kind}, {"label", label}, {"primary", primary}};
}

json::object card(machine::PermissionRow const& row, std::optional<machine::NextAction> const& next,
                  Texts const& t) {
    // The settings button needs both a link in the row and a label in `t`.
    bool link = row.deep_link && !row.deep_link->empty() && !t.open_settings.empty();
    bool const ask = prompts(row.id) && !t.ask.empty();
    json::array actions;
    switch (row.state) {
        case PermissionState::granted:
            if (link) {
                actions.push_back(action("open_settings", t.open_settings, false));
            }
            break;
        case PermissionState::needs_restart:
            actions.push_back(action("restart_agent", "Restart agent", true));
            if (link) {
                actions.push_back(action("open_settings", t.open_settings, false));
            }
            break;
        case PermissionState::not_applicable:
            break;
        case PermissionState::denied:
        case PermissionState::unknown:
            // The ask button is the primary one when it is there. A denied "screen" row with both
            // texts set gets "ask_macos" as primary and "open_settings" as secondary; without the
            // ask text, "open_settings" becomes primary unless the permission is optional.
            if (ask) {
                actions.push_back(action("ask_macos", t.ask, true));
            }
            if (link) {
                actions.push_back(action("open_settings", t.open_settings,
                                         !ask && row.need != machine::Need::optional));
            }
            break;
    }
    machine::Unlocks unlocks = row.unlocks.value_or(machine::Unlocks{});
    // A granted row is not highlighted even if the next action still names it. A missing label
    // falls back to the id, and a missing reason to an empty string.
    return json::object{
        {"id", row.id},
        {"label", row.label.value_or(row.id)},
        {"why", row.why.value_or("")},
        {"state", norvo_local_api::detail::word(row.state)},
        {"state_label", state_label(row.state)},
        {"need", norvo_local_api::detail::word(row.need)},
        {"highlight", next && next->id == row.id && row.state != PermissionState::granted},
        {"hint", hint(row.detail, t)},
        {"human_action", text_or_null(row.human_action)},
        {"deep_link", text_or_null(row.deep_link)},
        {"unlocks", json::object{{"risks", json::value_from(unlocks.risks)},
                                 {"tools", json::value_from(unlocks.tools)}}},
        {"actions", std::move(actions)},
    };
}

}  // namespace

json::value banner(continuity::Verdict const& verdict, bool dismissed, Texts const& t) {
    // Dismissal is tested first and hides either kind of banner.
    if (dismissed) {
        return nullptr;
    }
    if (auto const* gone = std::get_if<continuity::Vanished>(&verdict)) {
        std::string joined;
        for (auto const& id : gone->ids) {
            // The separator goes in front of each id but the first: "screen" and "accessibility"
            // give "screen, accessibility".
            joined += joined.empty() ? id : ", " + id;
        }
        // The pattern is known only at run time, so `fmt::runtime` is needed to pass it; the
        // joined ids are its one argument.
        json::object b{
            {"kind", "grants_vanished"},
            {"title", "Some permissions are gone after the update"},
            {"text", fmt::format(fmt::runtime(t.banner_vanished), joined)},
        };
        if (!gone->ids.empty()) {
            b["ids"] = json::value_from(gone->ids);
        }
        return b;
    }
    if (std::holds_alternative<continuity::Changed>(verdict)) {
        return json::object{
            {"kind", "signature_changed"},
            {"title", "norvo is signed differently from last time"},
            {"text", t.banner_signature},
        };
    }
    return nullptr;
}

json::value app_permissions(System& system, continuity::Tracker const& tracker, Texts const& t) {
    // The banner is made before the service is called, since it depends only on the tracker and
    // belongs in the failure answer too.
    json::value b = banner(tracker.verdict(), tracker.dismissed(), t);
    auto list = call_as<machine::PermissionList>(system, "permissions.list", json::object{});
    json::object out{{"banner", std::move(b)}};
    if (!list) {
        out["reachable"] = false;
        out["cards"] = json::array{};
        out["next_action"] = nullptr;
        out["error"] = list.error().message;
        return out;
    }
    json::array cards;
    for (auto const& row : list->permissions) {
        cards.push_back(card(row, list->next_action, t));
    }
    out["reachable"] = true;
    out["cards"] = std::move(cards);
    if (list->next_action) {
        // For an id the system can prompt for, the kind sent by the service is replaced with
        // "prompt"; other kinds pass through as they came.
        out["next_action"] = json::object{
            {"id", list->next_action->id},
            {"kind", prompts(list->next_action->id) ? "prompt" : list->next_action->kind}};
    } else {
        out["next_action"] = nullptr;
    }
    out["error"] = nullptr;
    return out;
}

}  // namespace norvo_app_host::ipc::app
