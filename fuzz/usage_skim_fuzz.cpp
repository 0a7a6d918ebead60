// Any bytes as one line of a log that the quick pass reads (the first byte modulo 3 picks Claude
// Code, Qwen Code or a Codex token count): wherever the quick pass answers, the strict parse reads
// the line too and gives the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "usage/detail/claude_line.hpp"
#include "usage/detail/codex_line.hpp"
#include "usage/detail/qwen_line.hpp"

namespace {

template <class Skim, class Parse>
void same(std::string_view text, Skim skim, Parse parse) {
    auto skimmed = skim(text);
    if (!skimmed) {
        return;
    }
    std::optional<boost::json::value> held;
    auto parsed = parse(text, held);
    if (!parsed || !(*parsed == *skimmed)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view text(reinterpret_cast<char const*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            same(text, norvo_usage::claude_code::detail::skim_line,
                 norvo_usage::claude_code::detail::parse_line);
            break;
        case 1:
            same(text, norvo_usage::qwen_code::detail::skim_line,
                 norvo_usage::qwen_code::detail::parse_line);
            break;
        default:
            same(text, norvo_usage::codex::detail::skim_count_line,
                 norvo_usage::codex::detail::parse_count_line);
            break;
    }
    return 0;
}
