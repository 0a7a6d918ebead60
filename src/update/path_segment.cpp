/*
 * Checks on text that is to become a file name, a digest or a required field. They look at the
 * characters alone and never ask the file system. has_control does the UTF-8 scan that
 * validate_segment builds on, and a refused segment comes back with its field name for the
 * message.
 */
#include "update/path_segment.hpp"

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"

namespace norvo_update {

std::string PathSegmentError::message() const {
    return "unsafe " + name + " path segment: " + norvo_base::quoted(value);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (is_control(c)) {
                return true;
            }
            ++i;
            continue;
        }
        // A result of zero or less marks ill-formed bytes. They are skipped by -n, or by 1 when n
        // is 0, so the loop moves forward each time and cannot hang.
        int n = norvo_base::utf8::sequence_at(text, i);
        if (n <= 0) {
            i += static_cast<std::size_t>(n < 0 ? -n : 1);
            continue;
        }
        // Only two-byte sequences reach U+0080 to U+009F: C2 80 to C2 9F.
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            return true;
        }
        i += static_cast<std::size_t>(n);
    }
    return false;
}

// The dot names are refused as whole values, so "a..b" and "..." pass while ".." does not. The
// backslash is refused on every platform.
std::expected<void, PathSegmentError> validate_segment(std::string_view name,
                                                       std::string_view value) {
    bool bad = value.empty() || value == "." || value == ".." ||
               value.find('/') != std::string_view::npos ||
               value.find('\\') != std::string_view::npos || has_control(value);
    if (bad) {
        return std::unexpected(PathSegmentError{std::string(name), std::string(value)});
    }
    return {};
}

bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    // Compares explicit ranges, so the answer does not depend on the locale or on whether char is
    // signed.
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool not_blank(std::string_view text) { return !norvo_base::trim_space(text).empty(); }

}  // namespace norvo_update
