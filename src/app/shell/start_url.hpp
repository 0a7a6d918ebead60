#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/args.hpp"

namespace norvo_app::shell {

/// The address a page opens at, under app://localhost ("/activity/tasks" for tasks).
std::string_view page_path(WindowPage page);

/// The main window's first address. A dock agent id of other than ASCII letters, digits and "-"
/// is refused with a line on `err`, and the dock opens with no agent.
std::string start_url(WindowPage page, std::optional<std::string_view> dock, std::ostream& err);

}  // namespace norvo_app::shell
