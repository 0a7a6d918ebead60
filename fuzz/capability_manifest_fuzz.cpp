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

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace norvo_local_tool;
    static std::filesystem::path const dir = "/nonexistent/capabilities";
    static std::filesystem::path const home = "/nonexistent/home";
    static std::set<std::string> const reserved{"bash", "read"};
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto loaded = tool::load_manifest({dir, home, reserved}, dir / "fuzz.json", text);
    for (auto const& t : loaded.tools) {
        auto canonical = canon::to_string(tool::definition_value(t));
        boost::system::error_code ec;
        auto back = boost::json::parse(canonical, ec);
        if (ec || canon::to_string(back) != canonical) {
            std::abort();
        }
    }
    return 0;
}
