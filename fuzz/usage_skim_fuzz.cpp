// Any bytes as one line of a log that the quick pass reads (an even first byte picks Claude Code,
// an odd one Qwen Code): wherever the quick pass answers, the strict parse reads the line too and
// gives the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "usage/detail/claude_line.hpp"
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
    if (data[0] % 2 == 0) {
        same(text, norvo_usage::claude_code::detail::skim_line,
             norvo_usage::claude_code::detail::parse_line);
    } else {
        same(text, norvo_usage::qwen_code::detail::skim_line,
             norvo_usage::qwen_code::detail::parse_line);
    }
    return 0;
}
