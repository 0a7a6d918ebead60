#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/facts.hpp"

namespace norvo_lifecycle {

/// "{component}.reconcile.lock" in the canonical config folder, the one lock that service
/// reconciliation, updates and start-up recovery of a component share. Fails with "no
/// canonical config folder for service ownership".
std::expected<std::filesystem::path, std::string> service_reconcile_lock_path(
    norvo_platform::Facts const& facts, std::string_view component);

}  // namespace norvo_lifecycle
