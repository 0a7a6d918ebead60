// A manifest text: loading never crashes, and every tool it yields has a definition whose
// canonical form reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include <boost/json/parse.hpp>

#include "local-tool/canon.hpp"
#include "local-tool/tool.hpp"

namespace {

// Boost.JSON 1.81 parses some long decimals one unit off in the last place; definitions holding
// floating numbers are left out of the byte comparison.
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
    static std::filesystem::path const dir = "/nonexistent/capabilities";
    static std::filesystem::path const home = "/nonexistent/home";
    static std::set<std::string> const reserved{"bash", "read"};
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto loaded = tool::load_manifest({dir, home, reserved}, dir / "fuzz.json", text);
    for (auto const& t : loaded.tools) {
        auto definition = tool::definition_value(t);
        if (has_double(definition)) {
            continue;
        }
        auto canonical = canon::to_string(definition);
        boost::system::error_code ec;
        auto back = boost::json::parse(canonical, ec);
        if (ec || canon::to_string(back) != canonical) {
            std::abort();
        }
    }
    return 0;
}
