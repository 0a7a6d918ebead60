#include "machine/control/hub_probes.hpp"

namespace norvo_machine::control {

namespace {

boost::json::object as_object(boost::json::value v) {
    if (auto* o = v.if_object()) {
        return std::move(*o);
    }
    return {};
}

}  // namespace

HubProbes::HubProbes(std::shared_ptr<permissions::PermissionHub> hub, Facts facts)
    : hub_(std::move(hub)), facts_(std::move(facts)), changes_(hub_->subscribe()) {}

boost::json::object HubProbes::fresh_permissions() { return as_object(hub_->fresh(0).to_value()); }

std::optional<boost::json::object> HubProbes::fresh_permissions_at_once() {
    if (hub_->reading_waits()) {
        return std::nullopt;
    }
    return fresh_permissions();
}

std::optional<boost::json::object> HubProbes::cached_permissions() {
    auto list = hub_->cached();
    if (!list) {
        return std::nullopt;
    }
    return as_object(list->to_value());
}

std::string HubProbes::machine() { return hub_->machine(); }

std::string HubProbes::session() { return std::string(hub_->session()); }

std::optional<std::string> HubProbes::machine_kind() {
    return facts_.machine_kind ? facts_.machine_kind() : std::nullopt;
}

void HubProbes::recheck_permissions() { (void)hub_->recheck(); }

StatusProbes::Changes HubProbes::take_changes() {
    Changes out;
    while (auto change = changes_.try_receive()) {
        out.changes.push_back(change->to_value());
    }
    auto lost = changes_.lost();
    out.lost = lost != lost_seen_;
    lost_seen_ = lost;
    return out;
}

}  // namespace norvo_machine::control
