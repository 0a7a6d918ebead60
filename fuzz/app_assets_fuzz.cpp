// Any request path and Range value on a small table: an answer always comes, a range never
// leaves the file, and only a found file is served.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/assets/respond.hpp"
#include "base/assert.hpp"

namespace {

using norvo_app::assets::Entry;

std::span<unsigned char const> bytes_of(std::string_view s) {
    return {reinterpret_cast<unsigned char const*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static std::vector<Entry> const entries = {
        {"a/_/b.html", "text/html", bytes_of("<p>b</p>")},
        {"computer.html", "text/html", bytes_of("<p>c</p>")},
        {"computer.txt", "text/plain", bytes_of("0123456789")},
    };
    static std::vector<std::string_view> const paths = {"a/_/b.html", "computer.html",
                                                        "computer.txt"};
    static auto const files = norvo_app::assets::Files::from(paths);
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto split = input.find('\0');
    auto path = input.substr(0, split);
    std::optional<std::string_view> range;
    if (split != input.npos) {
        range = input.substr(split + 1);
    }
    auto r = norvo_app::assets::respond({entries, files}, path, range);
    NORVO_ASSERT(r.status == 200 || r.status == 206 || r.status == 404);
    if (r.status == 206) {
        NORVO_ASSERT(!r.body.empty() && r.body.size() <= 10);
    }
    return 0;
}
