#pragma once

#include <filesystem>
#include <iosfwd>

namespace norvo_app::shell {

enum class WindowStartup { show_now, show_when_machine_answers, stay_hidden };

/// Whether the window shows at start. Only a background start asks machine.json in `config`
/// (its own values, no environment): with the GUI enabled and started automatically, its launch
/// mode decides; otherwise, and when the file cannot be read (a line on `err`), it stays hidden.
WindowStartup window_startup(bool background, std::filesystem::path const& config,
                             std::ostream& err);

}  // namespace norvo_app::shell
