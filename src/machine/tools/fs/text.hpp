#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/defs.hpp"

namespace norvo_machine::tools::fs {

struct TextOrBase64 {
    std::string data;
    norvo_tools::defs::Encoding encoding = norvo_tools::defs::Encoding::utf8;
    std::size_t consumed = 0;
};

/// Valid UTF-8 as text; a valid beginning cut inside a character at the very end as that
/// beginning; anything else as standard base64 of all bytes.
TextOrBase64 text_or_base64(std::string bytes);

/// The whole `name` against the whole `pattern`: `?` one character, `*` any run; a pattern
/// character equal to the name's is taken literally first. Both are scalar values.
bool wildcard_match(std::u32string_view pattern, std::u32string_view name);

/// The same on bytes, for a pattern and a name that are both ASCII.
bool wildcard_match(std::string_view pattern, std::string_view name);

/// 64 lower-case hex digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

/// Whether a caller's digest names `actual`: white space trimmed, ASCII case ignored.
bool digest_matches(std::string_view expected, std::string_view actual);

}  // namespace norvo_machine::tools::fs
