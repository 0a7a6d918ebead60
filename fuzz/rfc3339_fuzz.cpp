// The RFC 3339 parser over any text: a parsed time is the same with "Z" as with "+00:00", and
// moving the offset one hour east moves the instant one hour back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto ms = norvo_base::parse_rfc3339_millis(text);
    if (!ms || !text.ends_with('Z')) {
        return 0;
    }
    std::string base(text.substr(0, text.size() - 1));
    auto utc = norvo_base::parse_rfc3339_millis(base + "+00:00");
    auto east = norvo_base::parse_rfc3339_millis(base + "+01:00");
    if (utc != ms || !east || *east != *ms - 3'600'000) {
        std::abort();
    }
    return 0;
}
