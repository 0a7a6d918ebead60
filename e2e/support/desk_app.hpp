#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/testing/session_bus.hpp"
#include "e2e/support/owner.hpp"
#include "e2e/support/process.hpp"

namespace norvo_e2e {

/// The owner's desktop app on the X display `display`, in a session bus of its own:
/// `norvo-app --isolated --config-dir <the owner's> <args...>`, with the owner's environment and
/// `extra` on top of it.
inline Launch desk_app(Owner const& owner, std::string const& display,
                       std::vector<std::string> const& args, Environment const& extra = {}) {
    auto env = owner.environment();
    env["DISPLAY"] = display;
    env["NO_AT_BRIDGE"] = "1";
    for (auto const& [name, value] : extra) {
        env[name] = value;
    }
    // The bus keeps its socket in the owner's runtime folder, which goes with the journey.
    auto const bus = norvo_base::testing::session_bus_config(env.at("XDG_RUNTIME_DIR"));
    std::vector<std::string> words = {"--config-file=" + bus.string(),
                                      "--",
                                      program("norvo-app").string(),
                                      "--isolated",
                                      "--config-dir",
                                      owner.config().string()};
    words.insert(words.end(), args.begin(), args.end());
    return Launch{.program = "/usr/bin/dbus-run-session",
                  .args = std::move(words),
                  .environment = std::move(env),
                  .label = "norvo-app"};
}

}  // namespace norvo_e2e
