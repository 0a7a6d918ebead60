#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "app/move/tools.hpp"

/// Installs the running app bundle as the user's own ~/Applications/norvo.app when the copy
/// there is older (or missing), keeping the replaced one as norvo.app.prev, and opens it.
namespace norvo_app::move {

enum class Moved {
    not_moved,   // nothing changed; the start goes on
    not_opened,  // copied, but the installed copy did not open; the start goes on
    opened,      // the installed copy runs now; this one ends with status 0
};

/// "~/Applications/norvo.app" under `home`.
std::filesystem::path destination(std::filesystem::path const& home);

/// The version a bundle's Info.plist states, when PlistBuddy gives one.
std::optional<std::string> bundle_version(std::filesystem::path const& bundle,
                                          ToolPaths const& tools);

/// Moves `bundle` into Applications as described above. Messages go to `err` as lines
/// beginning "norvo-app: ". `pid` goes into the name of the temporary copy's private folder,
/// beside a random part.
Moved into_applications(std::filesystem::path const& bundle, std::filesystem::path const& home,
                        std::string_view own_version, ToolPaths const& tools, pid_t pid,
                        std::ostream& err);

}  // namespace norvo_app::move
