#pragma once

#include <string>
#include <utility>
#include <vector>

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
    std::vector<std::string> words = {"--", program("norvo-app").string(), "--isolated",
                                      "--config-dir", owner.config().string()};
    words.insert(words.end(), args.begin(), args.end());
    return Launch{.program = "/usr/bin/dbus-run-session",
                  .args = std::move(words),
                  .environment = std::move(env),
                  .label = "norvo-app"};
}

}  // namespace norvo_e2e
