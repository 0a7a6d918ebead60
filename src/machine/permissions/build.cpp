#include "machine/permissions/build.hpp"

namespace norvo_machine::permissions {

namespace {

struct StateDetail {
    State state;
    std::optional<std::string> detail;
};

StateDetail from_probe(Id id, std::optional<std::string> const& w, std::set<Id> const& seen) {
    if (!w) {
        return {State::unknown, "helper_down"};
    }
    if (*w == "granted") {
        return {State::granted, std::nullopt};
    }
    if (*w == "not_needed") {
        return {State::not_applicable, std::nullopt};
    }
    if (*w == "denied") {
        if (seen.contains(id)) {
            return {State::denied, "revoked_while_running"};
        }
        return {State::unknown, "never_asked_or_denied"};
    }
    return {State::unknown, "probe_unavailable"};
}

Need need_of(Id id, norvo_tools::RiskSet const& risks) {
    using norvo_tools::Risk;
    switch (id) {
        case Id::screen:
            return risks.contains(Risk::Screen) || risks.contains(Risk::Control) ? Need::required
                                                                                 : Need::optional;
        case Id::accessibility:
            return risks.contains(Risk::Control) ? Need::required : Need::optional;
        case Id::full_disk:
            return Need::recommended;
        case Id::notifications:
        case Id::automation:
            break;
    }
    return Need::optional;
}

}  // namespace

PermissionList build(BuildInput const& in) {
    static std::set<Id> const none;
    auto const& seen = in.seen_granted ? *in.seen_granted : none;
    bool const macos = in.os == norvo_platform::Os::macos;

    PermissionList list;
    list.checked_at = in.now;
    for (auto id : all_ids) {
        StateDetail sd{State::unknown, std::nullopt};
        switch (id) {
            case Id::screen:
                sd = from_probe(id, in.screen_word, seen);
                break;
            case Id::accessibility:
                sd = from_probe(id, in.accessibility_word, seen);
                break;
            case Id::notifications:
            case Id::automation:
                sd = macos ? StateDetail{State::unknown, "not_reported"}
                           : StateDetail{State::not_applicable, std::nullopt};
                break;
            case Id::full_disk:
                if (!macos) {
                    sd = {State::not_applicable, std::nullopt};
                } else if (in.full_disk_spot_check) {
                    sd = {State::granted, std::nullopt};
                } else {
                    sd = {State::unknown, "spot_check_failed"};
                }
                break;
        }
        auto const& f = facts(id, in.os);
        Permission p{
            .id = id,
            .label = std::string(f.label),
            .why = std::string(f.why),
            .need = need_of(id, in.risks),
            .state = sd.state,
            .detail = std::move(sd.detail),
            .human_action = std::string(f.human_action),
            .deep_link =
                f.deep_link.empty() ? std::nullopt : std::optional<std::string>(f.deep_link),
            .unlocks = {strings(f.risks), strings(f.tools)},
            .holder = std::string(f.holder),
            .checked_at = in.now,
            .changed_at = in.now,
        };
        if (in.cached != nullptr && in.cached->has_value()) {
            for (auto const& old : (*in.cached)->permissions) {
                if (old.id == id && old.state == p.state && old.detail == p.detail) {
                    p.changed_at = old.changed_at;
                    break;
                }
            }
        }
        list.permissions.push_back(std::move(p));
    }
    for (auto const& p : list.permissions) {
        bool wanting = p.state == State::denied || p.state == State::unknown ||
                       p.state == State::needs_restart;
        if (p.need == Need::required && wanting) {
            list.next_action = NextAction{.id = p.id};
            break;
        }
    }
    return list;
}

}  // namespace norvo_machine::permissions
