#pragma once

#include <optional>
#include <string_view>

namespace norvo_json {

/// The exact text of the value of the top-level member whose decoded key is `key` ("sign\u0065d"
/// counts as "signed"), from its first byte to its last, inner white space included; nothing
/// when the text is not an object or has no such member. `text` must already have passed
/// `parse` (which refuses a key given twice); on other text the answer is unspecified but the
/// call stays within `text`.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view key);

}  // namespace norvo_json
