// The app-pattern matcher against a backtracking reference written from its definition. The
// first byte splits the input into pattern and text; both are read as small alphabets so that
// stars and question marks are common.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "computer/apps_policy.hpp"

namespace {

bool reference(std::u32string_view p, std::u32string_view t, int& budget) {
    if (--budget < 0) {
        return false;
    }
    if (p.empty()) {
        return t.empty();
    }
    if (p[0] == U'*') {
        for (std::size_t k = 0; k <= t.size(); ++k) {
            if (reference(p.substr(1), t.substr(k), budget)) {
                return true;
            }
        }
        return false;
    }
    return !t.empty() && (p[0] == U'?' || p[0] == t[0]) &&
           reference(p.substr(1), t.substr(1), budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 1 || size > 24) {
        return 0;
    }
    static constexpr char32_t alphabet[] = {U'a', U'b', U'*', U'?', U'\u00e9', U'*'};
    std::size_t split = data[0] % size;
    std::u32string p, t;
    for (std::size_t i = 1; i < size; ++i) {
        (i <= split ? p : t).push_back(alphabet[data[i] % 6]);
    }
    int budget = 1 << 20;
    bool want = reference(p, t, budget);
    if (budget >= 0 && norvo_computer::glob_match_lowered(p, t) != want) {
        std::abort();
    }
    return 0;
}
