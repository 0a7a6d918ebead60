// The envelope's reader, with its straight readers of plain calls and credits, gives for every
// text what the tree reader gives: the same envelope or the same refusal. Any text the straight
// credit reader takes is one both give the same credit for, and is exactly what the credit
// writer and the envelope writer write for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/detail/plain_call.hpp"
#include "wire/envelope.hpp"
#include "wire/stream_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace norvo_wire;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto tree = detail::envelope_from_tree(text);
    auto read = Envelope::from_json(text);
    if (read.has_value() != tree.has_value()) {
        std::abort();
    }
    if (read ? !(*read == *tree) : read.error().message() != tree.error().message()) {
        std::abort();
    }
    auto straight = read_flow_credit(text);
    if (!straight) {
        return 0;
    }
    Envelope same{
        .v = straight->v, .epoch = straight->epoch, .id = std::nullopt, .body = straight->credit};
    if (!tree || !(*tree == same)) {
        std::abort();
    }
    if (flow_credit_text(*straight) != text || tree->to_json().value() != text) {
        std::abort();
    }
    return 0;
}
