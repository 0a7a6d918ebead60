#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "machine/config/environment.hpp"

namespace norvo_machine::enrol {

/// The parsed `norvo config` subcommand.
struct ConfigShow {
    std::vector<std::string> requests{};  // KEY=VALUE
};

struct ConfigMigrate {
    bool dry_run = false;
    std::optional<std::filesystem::path> rollback{};
};

struct ConfigSet {
    std::string key;
    std::string value;
};

using ConfigCommand = std::variant<ConfigShow, ConfigMigrate, ConfigSet>;

/// Runs `norvo config` on `folder`, printing to `out` and `err`. Gives the exit status, or the
/// error the entry prints as "norvo: {}".
std::expected<int, std::string> config_command(std::filesystem::path const& folder,
                                               ConfigCommand const& command,
                                               config::Environment const& env, std::ostream& out,
                                               std::ostream& err);

}  // namespace norvo_machine::enrol
