/*
 * Turns the typed machine status into the words the app shows. The headline is not decided here:
 * the fields it depends on are written back to JSON and given to `shell::headline`, while the
 * version line and the billing item are put together directly. All three check for an absent
 * status before they read a field of it.
 */
#include "app/tray/view.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "buildinfo/short_commit.hpp"

namespace norvo_app::view {

namespace json = boost::json;
namespace machine = norvo_local_api::answer::machine;

namespace {

std::string_view link_word(machine::LinkState s) { return norvo_local_api::detail::word(s); }

// An unknown state gives an empty view, which the version line reads as nothing to add.
std::string_view update_words(machine::MachineUpdateState s) {
    switch (s) {
        case machine::MachineUpdateState::up_to_date:
            return "up to date";
        case machine::MachineUpdateState::available:
            return "update available";
        case machine::MachineUpdateState::installed:
            return "updating";
        case machine::MachineUpdateState::skipped:
            return "update skipped";
        case machine::MachineUpdateState::put_back:
            return "put back";
        case machine::MachineUpdateState::failed:
            return "couldn't update";
        case machine::MachineUpdateState::unknown:
            break;
    }
    return {};
}

}  // namespace

shell::Headline headline(Status const& status) {
    if (!status) {
        return shell::headline(nullptr);
    }
    // The fields the headline reads, in the shape the machine sends them.
    json::object o;
    // Absent fields are left out, not written as null, so a status without a link stays apart from
    // one whose link has no reason.
    if (status->link) {
        json::object link{{"state", link_word(status->link->state)}};
        if (status->link->reason) {
            link["reason"] = *status->link->reason;
        }
        o["link"] = std::move(link);
    }
    if (status->paused) {
        o["paused"] = *status->paused;
    }
    json::array blocking;
    for (auto const& item : status->blocking) {
        blocking.push_back(json::object{{"kind", item.kind}});
    }
    o["blocking"] = std::move(blocking);
    json::value const v = std::move(o);
    return shell::headline(&v);
}

std::string version_line(Status const& status, norvo_buildinfo::BuildValues const& own) {
    auto const own_short = norvo_buildinfo::short_commit(own.commit);
    if (!status) {
        auto out = fmt::format("NORVO {}", own.version);
        if (own_short) {
            out += fmt::format(" ({})", *own_short);
        }
        return out;
    }
    auto out = fmt::format("NORVO {}", status->version ? std::string_view(*status->version) : "?");
    std::optional<std::string_view> machine_short;
    if (status->commit) {
        machine_short = norvo_buildinfo::short_commit(*status->commit);
    }
    if (machine_short) {
        out += fmt::format(" ({})", *machine_short);
    }
    // A dev build comes first and hides the update state; an unset kind is not equal to dev and
    // goes on to the update.
    if (status->kind == machine::BuildKind::dev) {
        out += " · dev build";
    } else if (status->update) {
        if (auto words = update_words(status->update->state); !words.empty()) {
            out += fmt::format(" · {}", words);
        }
    }
    // Compares commits, not versions, and needs both: machine 0123456 and window abcdef0 add the
    // window's version, while a commit without a short form on either side adds nothing.
    if (machine_short && own_short && *machine_short != *own_short) {
        out += fmt::format(" · window {}", own.version);
    }
    return out;
}

std::optional<shell::loop::Billing> billing(Status const& status) {
    // Each test makes the next dereference valid, so the order must stay outermost first.
    if (!status || !status->link || !status->link->contour || !status->link->contour->plan ||
        !status->link->contour->plan->account) {
        return std::nullopt;
    }
    auto const& account = *status->link->contour->plan->account;
    // No address, no item; an empty email is let through and shows as empty parentheses.
    if (account.url.empty()) {
        return std::nullopt;
    }
    return shell::loop::Billing{fmt::format("Account and billing ({})…", account.email),
                                account.url};
}

}  // namespace norvo_app::view
