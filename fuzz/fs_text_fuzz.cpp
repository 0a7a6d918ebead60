// The file tools' text rules: `text_or_base64` gives back the bytes it consumed, standard base64
// takes exactly the canonical text of some bytes and gives back the bytes of any text it wrote, and
// the wildcard matcher agrees with a plain backtracking reference on names without "*".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/std_base64.hpp"
#include "base/utf8.hpp"
#include "base/utf8_case.hpp"
#include "machine/tools/fs/text.hpp"

namespace {

bool reference(std::u32string_view p, std::u32string_view n) {
    if (p.empty()) {
        return n.empty();
    }
    if (p[0] == U'*') {
        for (std::size_t i = 0; i <= n.size(); ++i) {
            if (reference(p.substr(1), n.substr(i))) {
                return true;
            }
        }
        return false;
    }
    if (n.empty()) {
        return false;
    }
    return (p[0] == U'?' || p[0] == n[0]) && reference(p.substr(1), n.substr(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string bytes(reinterpret_cast<char const*>(data), size);
    namespace fs = norvo_machine::tools::fs;

    auto t = fs::text_or_base64(bytes);
    if (t.encoding == norvo_tools::defs::Encoding::base64) {
        auto back = norvo_base::std_unb64(t.data);
        if (!back || *back != bytes || t.consumed != bytes.size()) {
            std::abort();
        }
    } else if (t.data != bytes.substr(0, t.consumed) || !norvo_base::utf8::is_valid(t.data) ||
               (t.consumed != bytes.size() && bytes.size() - t.consumed > 3)) {
        std::abort();
    }

    if (auto decoded = norvo_base::std_unb64(bytes)) {
        if (norvo_base::std_b64(*decoded) != bytes) {
            std::abort();
        }
    }
    // Every text the encoder writes is taken back whole, whichever decoding path reads it.
    if (auto again = norvo_base::std_unb64(norvo_base::std_b64(bytes)); !again || *again != bytes) {
        std::abort();
    }

    // Pattern and name: the text split at its first newline, names without "*".
    auto cut = bytes.find('\n');
    if (cut != std::string::npos && norvo_base::utf8::is_valid(bytes)) {
        auto pattern = norvo_base::utf8::decode(std::string_view(bytes).substr(0, cut));
        auto name = norvo_base::utf8::decode(std::string_view(bytes).substr(cut + 1));
        if (pattern.size() <= 32 && name.size() <= 32 &&
            std::count(pattern.begin(), pattern.end(), U'*') <= 4 &&
            name.find(U'*') == std::u32string::npos &&
            fs::wildcard_match(pattern, name) != reference(pattern, name)) {
            std::abort();
        }
    }
    return 0;
}
