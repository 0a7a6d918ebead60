#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvo_machine::tools {

/// How far `bytes` are valid UTF-8: the length of the longest valid prefix, and whether the only
/// fault after it is a multi-byte character cut short by the end of the text.
struct Utf8Scan {
    std::size_t valid = 0;
    bool cut_at_end = false;
};

Utf8Scan scan_utf8(std::string_view bytes);

inline bool is_utf8(std::string_view bytes) { return scan_utf8(bytes).valid == bytes.size(); }

/// The scalar values of valid UTF-8 text.
std::u32string decode_utf8(std::string_view text);

/// `text` (valid UTF-8) lower-cased character by character by the C library's Unicode table
/// (a small table of Latin, Greek and Cyrillic capitals where the system has no UTF-8 locale).
std::string lower_utf8(std::string_view text);

/// The first `n` scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace norvo_machine::tools
