#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace norvo_update {

/// A value refused as a file-name segment, with the field name the message prints.
struct PathSegmentError {
    std::string name;
    std::string value;

    /// "unsafe {name} path segment: {value}" with the value quoted.
    std::string message() const;
};

/// Whether `c` is a control character (U+0000 to U+001F, U+007F to U+009F).
bool is_control(char32_t c);

/// Whether `text`, read as UTF-8 (ill-formed bytes as U+FFFD), holds a control character.
bool has_control(std::string_view text);

/// Accepts a text that can stand as exactly one file-name component: not empty, "." or "..",
/// and without "/", a backslash or a control character.
std::expected<void, PathSegmentError> validate_segment(std::string_view name,
                                                       std::string_view value);

/// Whether `text` is exactly 64 hexadecimal digits (either case).
bool is_hex_digest(std::string_view text);

/// Whether `text` is not empty once Unicode white space is taken off both ends.
bool not_blank(std::string_view text);

}  // namespace norvo_update
