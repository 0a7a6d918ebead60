/*
 * Carries a change to the machine config from load to save under one lock, and gives back the
 * first failure as text.
 */
#include "machine/enrol/change_config.hpp"

#include "base/result.hpp"
#include "machine/config/transaction.hpp"

namespace norvo_machine::enrol {

std::expected<void, std::string> change_config(std::filesystem::path const& folder,
                                               std::string_view key, Change const& change) {
    // Held until the function returns, so no other holder of the lock can save between this load
    // and this save.
    auto lock = config::acquire_config_lock(folder);
    if (!lock) {
        return std::unexpected(lock.error().text);
    }
    config::MachineConfig record;
    if (auto loaded = config::load_with_metadata(folder)) {
        record = std::move(loaded->config);
    } else {
        auto repaired = config::repair_key(folder, key);
        if (!repaired) {
            return std::unexpected(std::move(repaired).error());
        }
        record = std::move(*repaired);
    }
    NORVO_TRY(change(record));
    // Checked after `change`, so a version that `change` itself has set is refused as well.
    NORVO_TRY(config::check_schema_version(record));
    if (auto saved = config::save_locked_with_fault(folder, record); !saved) {
        return std::unexpected(saved.error().text);
    }
    return {};
}

}  // namespace norvo_machine::enrol
