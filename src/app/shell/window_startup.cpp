/*
 * Turns the way the app was started, and for a background start the GUI settings in machine.json,
 * into one of three window behaviours. The checks run from the broadest to the finest, and the
 * first that settles the matter returns.
 */
#include "app/shell/window_startup.hpp"

#include <fmt/format.h>
#include <ostream>

#include "machine/config/machine_config.hpp"

namespace norvo_app::shell {

WindowStartup window_startup(bool background, std::filesystem::path const& config,
                             std::ostream& err) {
    if (!background) {
        return WindowStartup::show_now;
    }
    auto loaded = norvo_machine::config::load_with_metadata(config);
    if (!loaded) {
        err << fmt::format("norvo-app: cannot read GUI startup policy from {}: {}\n",
                           (config / "machine.json").string(), loaded.error())
            << std::flush;
        return WindowStartup::stay_hidden;
    }
    auto const& gui = loaded->config.gui;
    // Either flag wins over the launch mode: `autostart` false with `launch` at login still stays
    // hidden.
    if (!gui.enabled || !gui.autostart) {
        return WindowStartup::stay_hidden;
    }
    using norvo_machine::config::GuiLaunchMode;
    switch (gui.launch) {
        case GuiLaunchMode::login:
            return WindowStartup::show_now;
        case GuiLaunchMode::when_daemon_ready:
            return WindowStartup::show_when_machine_answers;
        case GuiLaunchMode::manual:
            break;
    }
    // Reached for `manual`, and for a launch value that matches no case.
    return WindowStartup::stay_hidden;
}

}  // namespace norvo_app::shell
