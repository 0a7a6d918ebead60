// The installed program's version line: any text gets a verdict, and a replacement only for a
// line that names a clean release.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/place/place.hpp"
#include "base/assert.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view line(reinterpret_cast<char const*>(data), size);
    auto verdict = norvo_app::place::judge(line, "0.1.25");
    if (std::holds_alternative<norvo_app::place::Replace>(verdict)) {
        NORVO_ASSERT(line.find("(release)") != std::string_view::npos);
        NORVO_ASSERT(line.find("+dirty") == std::string_view::npos);
    } else {
        (void)std::get<norvo_app::place::Kept>(verdict).note();
    }
    (void)norvo_app::place::older(line, "0.1.25");
    return 0;
}
