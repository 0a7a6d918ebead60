// The Cline task reader over any text: one whole file gives events or exactly one diagnostic,
// never both, and no event before the epoch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "usage/cline.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace norvo_usage;
    static AgentId const agent = *AgentId::make("cline");
    static SourceId const source = *SourceId::make(agent, "tasks");
    auto reading = cline::read(agent, source, FileHash::of_path("/fuzz"),
                               std::string_view(reinterpret_cast<char const*>(data), size));
    if (reading.diagnostics.size() > 1 ||
        (!reading.diagnostics.empty() && !reading.events.empty())) {
        std::abort();
    }
    for (auto const& e : reading.events) {
        if (e.at < 0) {
            std::abort();
        }
    }
    return 0;
}
