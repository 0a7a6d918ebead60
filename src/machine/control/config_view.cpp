#include "json/parse.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/config/policy.hpp"
#include "machine/config/startup.hpp"
#include "machine/control/control.hpp"

namespace norvo_machine::control {

OpResult Control::config_get() const {
    auto fail = [](std::string message) {
        return std::unexpected(norvo_tools::ToolError{norvo_tools::ErrorCode::failed,
                                                      std::move(message), std::nullopt});
    };
    auto loaded = config::load_with_metadata(dir_);
    if (!loaded) {
        return fail(loaded.error());
    }
    auto env = config::StartupOverrides::from_env(*environment_);
    if (!env) {
        return fail(env.error());
    }
    auto effective = loaded->effective_with_request(*env, config::StartupRequest{});
    auto link = link_.value();
    auto link_member = [&](std::string_view key) {
        auto const* v = link.if_contains(key);
        return v ? *v : boost::json::value(nullptr);
    };
    boost::json::object o;
    o["config_dir"] = dir_.string();
    o["file"] = (dir_ / "machine.json").string();
    // The file form holds every field the answer shows, optionals left out as it wants.
    auto machine = norvo_json::parse(config::file_text(loaded->config));
    o["machine"] = machine ? std::move(*machine) : boost::json::value(nullptr);
    o["effective"] = boost::json::object{{"server", link_member("server")},
                                         {"name", link_member("name")},
                                         {"daemon", config::to_value(effective.config.daemon)},
                                         {"gui", config::to_value(effective.config.gui)},
                                         {"service", config::to_value(effective.config.service)}};
    o["startup_resolution"] = config::startup_resolution(effective, profile_());
    o["file_origin"] = config::to_value(loaded->origin);
    o["needs_migration"] = loaded->origin == config::ConfigOrigin::legacy;
    o["provenance"] = effective.provenance.to_value();
    return boost::json::value(std::move(o));
}

}  // namespace norvo_machine::control
