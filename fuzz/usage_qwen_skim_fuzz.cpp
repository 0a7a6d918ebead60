// Any bytes as one Qwen Code chat line: wherever the quick pass answers, the strict parse reads
// the line too and gives the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "usage/detail/qwen_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace norvo_usage::qwen_code::detail;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto skimmed = skim_line(text);
    if (!skimmed) {
        return 0;
    }
    std::optional<boost::json::value> held;
    auto parsed = parse_line(text, held);
    if (!parsed || !(*parsed == *skimmed)) {
        std::abort();
    }
    return 0;
}
