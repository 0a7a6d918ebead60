#pragma once

#include <string>
#include <string_view>

/// Decoding to scalar values and full lowercasing, beside the UTF-8 checks of utf8.hpp.
namespace norvo_base::utf8 {

/// The Unicode scalar values of `s`; each maximal ill-formed subsequence becomes U+FFFD.
std::u32string decode(std::string_view s);

/// Full lowercasing of scalar values: the C library's simple mapping under C.UTF-8, plus the
/// two unconditional and contextual rules that change length or depend on place: U+0130 becomes
/// "i" followed by U+0307, and a capital sigma that ends a word becomes the final sigma.
std::u32string to_lower(std::u32string_view s);

/// `s` lowercased character by character by the simple mapping alone, so that a lowercased
/// needle is found in a lowercased text wherever it stood; ill-formed bytes are kept as they are.
std::string lower_simple(std::string_view s);

}  // namespace norvo_base::utf8
