#pragma once

#include <string>

namespace norvo_platform {

/// The text of an errno value as operating-system errors read: "No such file or directory (os
/// error 2)".
std::string os_error_text(int code);

}  // namespace norvo_platform
