// machine.json: any text either fails to load, or loads to a record whose written form loads
// back to the same record. A text that parses but does not type is repaired at the key of its
// first problem, and what the repair gives also writes and loads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "machine/config/machine_config.hpp"
#include "machine/config/transaction.hpp"

namespace {

using namespace norvo_machine::config;

void round_trip(MachineConfig config) {
    config.schema_version = 1;
    auto text = file_text(config);
    auto again = parse_loaded("machine.json", text);
    if (!again || !(again->config == config) || file_text(again->config) != text) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto loaded = parse_loaded("machine.json", text)) {
        round_trip(loaded->config);
        return 0;
    }
    auto tree = parse_tree(text);
    if (!tree) {
        return 0;
    }
    auto config = typed(*tree);
    if (config) {
        // It types, so only the version refused it.
        if (config->schema_version == 1) {
            std::abort();
        }
        return 0;
    }
    auto invalid = config.error();
    if (invalid.path.empty()) {
        return 0;
    }
    auto key = invalid.path;
    if (auto repaired = repair_value(std::move(*tree), std::move(invalid), key)) {
        round_trip(*repaired);
    } else if (repaired.error().path.empty()) {
        // The repair stops only at a problem with a place.
        std::abort();
    }
    return 0;
}
