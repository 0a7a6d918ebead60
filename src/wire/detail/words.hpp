#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "json/codec.hpp"

// Reading enumerations that travel as words.
namespace norvo_wire::detail {

/// The member whose word `v` is; any other string fails with "unknown variant".
template <class E>
norvo_json::Result<E> read_word(boost::json::value const& v,
                                std::span<std::string_view const> words) {
    auto i = NORVO_TRY(norvo_json::read_variant(v, words));
    return static_cast<E>(i);
}

/// The member whose word `v` is; any other string gives `fallback`. A value that is not a
/// string fails either way.
template <class E>
norvo_json::Result<E> read_word_or(boost::json::value const& v,
                                   std::span<std::string_view const> words, E fallback) {
    auto const* s = v.if_string();
    if (s == nullptr) {
        return std::unexpected(norvo_json::invalid_type(v, "variant identifier"));
    }
    std::string_view text = *s;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == text) {
            return static_cast<E>(i);
        }
    }
    return fallback;
}

}  // namespace norvo_wire::detail
