// capabilities.lock: a text that reads writes back (to_vec) to a text that reads to the same
// lock and writes the same bytes; a JSON value's canonical form parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

#include "local-tool/canon.hpp"
#include "local-tool/lock.hpp"

namespace {

// Boost.JSON 1.81 parses some long decimals one unit off in the last place, so a value holding
// floating numbers need not read back bit for bit; those are left out of the round trip.
bool has_double(boost::json::value const& v) {
    if (v.is_double()) {
        return true;
    }
    if (auto const* a = v.if_array()) {
        for (auto const& e : *a) {
            if (has_double(e)) {
                return true;
            }
        }
    }
    if (auto const* o = v.if_object()) {
        for (auto const& kv : *o) {
            if (has_double(kv.value())) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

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
    if (!ec && !has_double(value)) {
        auto canonical = canon::to_string(value);
        auto back = boost::json::parse(canonical, ec);
        if (ec || canon::to_string(back) != canonical) {
            std::abort();
        }
    }
    return 0;
}
