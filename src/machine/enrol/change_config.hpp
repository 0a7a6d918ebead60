#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "machine/config/machine_config.hpp"

namespace norvo_machine::enrol {

using Change = std::function<std::expected<void, std::string>(config::MachineConfig&)>;

/// One configuration transaction that changes `key`: takes the lock, loads machine.json (a
/// file that does not load has the invalid values on or under `key` removed, or the
/// transaction fails with the fix-it message), applies `change`, refuses a schema_version
/// other than 1 and saves. Nothing is written unless every step passed.
std::expected<void, std::string> change_config(std::filesystem::path const& folder,
                                               std::string_view key, Change const& change);

}  // namespace norvo_machine::enrol
