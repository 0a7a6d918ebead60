#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// The one place that knows what well-formed UTF-8 is: no overlong forms, no surrogates, nothing
/// past U+10FFFF. Everything else that checks or repairs text calls these.
namespace norvo_base::utf8 {

/// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view replacement = "\xEF\xBF\xBD";

/// The length of the well-formed sequence that starts at `s[i]` as a positive number, or the
/// length of its longest ill-formed prefix (Unicode's "maximal subpart", at least 1) as a
/// negative one. Precondition: i < s.size().
int sequence_at(std::string_view s, std::size_t i);

/// The length of the sequence of two to four bytes that `lead` starts in well-formed UTF-8;
/// 0 for an ASCII byte, a continuation byte and a byte that starts none (0xC0, 0xC1, 0xF5 up).
std::size_t lead_length(unsigned char lead);

/// The offset of the first byte that is not part of a well-formed sequence, or
/// std::string_view::npos when all of `s` is UTF-8.
std::size_t first_invalid(std::string_view s);

/// Whether all of `s` is well-formed UTF-8.
inline bool is_valid(std::string_view s) { return first_invalid(s) == std::string_view::npos; }

/// How far `s` is well-formed: the length of its longest well-formed prefix, and whether the
/// only fault after it is a sequence that the end of `s` cuts short (more bytes may complete it).
struct Scan {
    std::size_t valid = 0;
    bool cut_at_end = false;
};

Scan scan(std::string_view s);

/// The first `n` characters of `s`; each maximal ill-formed subsequence counts as one.
std::string_view first_chars(std::string_view s, std::size_t n);

/// Appends the scalar value `c` in UTF-8. Precondition: `c` is a scalar value.
void append(std::string& out, char32_t c);

/// Appends `bytes` as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view bytes);

/// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

/// The number of characters in UTF-8 text, counted as the bytes that do not continue a
/// sequence: the number of scalar values when `s` is well-formed.
std::size_t scalar_count(std::string_view s);

}  // namespace norvo_base::utf8
