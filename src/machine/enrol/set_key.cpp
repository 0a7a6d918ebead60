#include "machine/enrol/set_key.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/result.hpp"
#include "base/white_space.hpp"
#include "machine/config/policy.hpp"
#include "machine/config/server_address.hpp"
#include "machine/config/transaction.hpp"

namespace norvo_machine::enrol {
namespace {

std::expected<bool, std::string> parse_bool(std::string_view key, std::string_view value) {
    if (value == "true") {
        return true;
    }
    if (value == "false") {
        return false;
    }
    return std::unexpected(fmt::format("{} must be `true` or `false`, got `{}`", key, value));
}

}  // namespace

bool valid_install_code(std::string_view code) {
    if (code.empty() || code.size() > 24) {
        return false;
    }
    for (char c : code) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return true;
}

std::expected<config::ServiceScope, std::string> parse_service_scope(std::string_view key,
                                                                     std::string_view value) {
    if (value == "user") {
        return config::ServiceScope::user;
    }
    if (value == "system") {
        return config::ServiceScope::system;
    }
    return std::unexpected(fmt::format("{} must be `user` or `system`, got `{}`", key, value));
}

std::expected<void, std::string> set_key(config::MachineConfig& c, std::string_view key,
                                         std::string_view value) {
    if (key == "server") {
        NORVO_TRY(config::check_server(value));
        c.server = std::string(value);
    } else if (key == "name") {
        auto trimmed = norvo_base::trim_space(value);
        if (trimmed.empty()) {
            return std::unexpected(fmt::format("{} must not be empty", key));
        }
        c.name = std::string(trimmed);
    } else if (key == "daemon.autostart") {
        c.daemon.autostart = NORVO_TRY(parse_bool(key, value));
    } else if (key == "daemon.restart") {
        auto v = config::restart_policy_from(value);
        if (!v) {
            return std::unexpected(
                fmt::format("{} must be `on_failure` or `never`, got `{}`", key, value));
        }
        c.daemon.restart = *v;
    } else if (key == "gui.enabled") {
        c.gui.enabled = NORVO_TRY(parse_bool(key, value));
    } else if (key == "gui.autostart") {
        c.gui.autostart = NORVO_TRY(parse_bool(key, value));
    } else if (key == "gui.launch") {
        auto v = config::gui_launch_mode_from(value);
        if (!v) {
            return std::unexpected(fmt::format(
                "{} must be `when_daemon_ready`, `login`, or `manual`, got `{}`", key, value));
        }
        c.gui.launch = *v;
    } else if (key == "service.scope") {
        c.service.scope = NORVO_TRY(parse_service_scope(key, value));
    } else if (key == "service.manager") {
        auto v = config::service_manager_from(value);
        if (!v) {
            return std::unexpected(fmt::format(
                "{} must be `auto`, `launchd`, `systemd`, or `windows`, got `{}`", key, value));
        }
        c.service.manager = *v;
    } else if (key == "update.mode") {
        auto v = config::update_mode_from(value);
        if (!v) {
            return std::unexpected(fmt::format("{} must be auto, notify or off", key));
        }
        c.update.mode = *v;
    } else if (key == "metrics") {
        c.metrics = NORVO_TRY(parse_bool(key, value));
    } else if (key == "install_code") {
        if (!valid_install_code(value)) {
            return std::unexpected(fmt::format("{} must be 1 to 24 of a-z, 0-9 and -", key));
        }
        c.install_code = std::string(value);
    } else {
        return std::unexpected(fmt::format("unknown config key `{}`; supported keys: {}", key,
                                           fmt::join(config::settable_keys, ", ")));
    }
    return {};
}

}  // namespace norvo_machine::enrol
