#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "machine/control/seams.hpp"
#include "machine/permissions/permission_hub.hpp"

namespace norvo_machine::control {

/// The status probes of a running service: the permission hub's readings and changes, with
/// the platform facts the run loop hands in.
class HubProbes final : public StatusProbes {
public:
    struct Facts {
        std::function<std::optional<std::string>()> machine_kind{};
    };

    HubProbes(std::shared_ptr<permissions::PermissionHub> hub, Facts facts);

    boost::json::object fresh_permissions() override;
    std::optional<boost::json::object> fresh_permissions_at_once() override;
    std::optional<boost::json::object> cached_permissions() override;
    std::string machine() override;
    std::string session() override;
    std::optional<std::string> machine_kind() override;
    void recheck_permissions() override;
    Changes take_changes() override;

private:
    std::shared_ptr<permissions::PermissionHub> hub_;
    Facts facts_;
    permissions::ChangeReceiver changes_;
    std::size_t lost_seen_ = 0;
};

}  // namespace norvo_machine::control
