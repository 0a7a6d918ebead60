#pragma once

#include <optional>
#include <string_view>

namespace norvo_platform::detail {

/// The value of the first "key=value" line of `text` (a session's properties), or nullopt
/// when no line names `key`.
std::optional<std::string_view> property_value(std::string_view text, std::string_view key);

}  // namespace norvo_platform::detail
