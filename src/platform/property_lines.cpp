/*
 * Finds the first "key=value" line for a key and returns a view into the caller's text, which must
 * outlive it.
 */
#include "platform/detail/property_lines.hpp"

namespace norvo_platform::detail {

std::optional<std::string_view> property_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        auto const end = text.find('\n');
        std::string_view const line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The length test guards the index; "ab=1" does not match key "a".
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

}  // namespace norvo_platform::detail
