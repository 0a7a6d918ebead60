#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace norvo_usage::test_support {

// One of `seeds` with one to three bytes replaced, inserted or removed at random, the new bytes
// drawn from JSON's punctuation, digits, letters of its words and pieces of UTF-8.
inline std::string changed_line(std::vector<std::string> const& seeds, std::mt19937_64& rng) {
    constexpr std::string_view alphabet =
        "{}[]:,\"\\ \t\nu0123456789.eE+-aeflnrstux\x80\xC3\xA9\xED";
    std::string text = seeds[rng() % seeds.size()];
    int const edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
        std::size_t const at = rng() % text.size();
        char const c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
            case 0:
                text[at] = c;
                break;
            case 1:
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                break;
            default:
                text.erase(at, 1);
                break;
        }
    }
    return text;
}

}  // namespace norvo_usage::test_support
