// The OpenCode message reader over any `data` text: at most one event or one diagnostic per
// row, and no event before the epoch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "usage/opencode.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace norvo_usage;
    static AgentId const agent = *AgentId::make("opencode");
    static SourceId const source = *SourceId::make(agent, "db");
    opencode::DbReader r(agent, source, FileHash::of_path("/fuzz"));
    r.row(opencode::Row{.id = "m",
                        .session_id = "s",
                        .data = std::string_view(reinterpret_cast<char const*>(data), size),
                        .version = "v"});
    auto reading = std::move(r).finish();
    if (reading.events.size() + reading.diagnostics.size() > 1) {
        std::abort();
    }
    for (auto const& e : reading.events) {
        if (e.at < 0) {
            std::abort();
        }
    }
    return 0;
}
