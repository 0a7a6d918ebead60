#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lifecycle/instance_lock.hpp"
#include "platform/facts.hpp"

namespace norvo_machine::service_lifecycle {

/// Takes the component's reconcile lock without waiting, recorded as "service-reconciler:{}".
/// Fails with "no canonical config folder for service ownership" or "cannot acquire service
/// reconciliation lock: {}" with the lock's own reason.
std::expected<norvo_lifecycle::InstanceLock, std::string> take_reconcile_lock(
    norvo_platform::Facts const& facts, std::string_view component);

}  // namespace norvo_machine::service_lifecycle
