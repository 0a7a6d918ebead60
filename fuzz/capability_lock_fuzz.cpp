// capabilities.lock: a text that reads writes back (to_vec) to a text that reads to the same
// lock and writes the same bytes; any JSON value's canonical form parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

#include "local-tool/canon.hpp"
#include "local-tool/lock.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace norvo_local_tool;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto lock = lock::Lock::from_slice(text)) {
        auto written = lock->to_vec();
        auto again = lock::Lock::from_slice(written);
        if (!again || again->to_vec() != written) {
            std::abort();
        }
    }
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    if (!ec) {
        auto canonical = canon::to_string(value);
        auto back = boost::json::parse(canonical, ec);
        if (ec || canon::to_string(back) != canonical) {
            std::abort();
        }
    }
    return 0;
}
