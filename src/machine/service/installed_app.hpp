#pragma once

#include <filesystem>
#include <optional>

#include "platform/facts.hpp"

namespace norvo_machine::service {

/// The desktop app's executable, whose process control.sock marks as the signed app. On Linux
/// the app is installed beside this program, as `norvo-app` in the folder of its resolved
/// executable; the path is resolved too, as /proc/PID/exe shows it. None when the executable
/// is unknown, and on macOS, where the app is recognised by its code signature instead.
std::optional<std::filesystem::path> installed_app(norvo_platform::Facts const& facts);

}  // namespace norvo_machine::service
