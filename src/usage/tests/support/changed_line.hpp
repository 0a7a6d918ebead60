#pragma once

#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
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

// Checks 30,000 changed lines of `seeds` with `check`, stopping at the first failure; `answers`
// says whether the quick pass read a line. Enough lines must stay plain for the comparison to
// mean something.
template <class Answers, class Check>
void check_changed_lines(std::vector<std::string> const& seeds, std::uint64_t seed, Answers answers,
                         Check check) {
    std::mt19937_64 rng(seed);
    int answered = 0;
    for (int i = 0; i < 30000; ++i) {
        std::string const text = changed_line(seeds, rng);
        if (answers(text)) {
            ++answered;
        }
        check(text);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    EXPECT_GT(answered, 3000);
}

}  // namespace norvo_usage::test_support
