// Any text either fails to decode, or decodes to an envelope that encodes to text which decodes
// to the same envelope and encodes identically. A text the plain call reader takes reads to the
// same envelope through the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/detail/plain_call.hpp"
#include "wire/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (norvo_wire::Envelope plain; norvo_wire::detail::read_plain_call(text, plain)) {
        auto tree = norvo_wire::detail::envelope_from_tree(text);
        if (!tree || !(*tree == plain)) {
            std::abort();
        }
    }
    auto env = norvo_wire::Envelope::from_json(text);
    if (!env) {
        (void)env.error().message();
        return 0;
    }
    (void)norvo_wire::debug_text(env->body);
    auto once = env->to_json();
    if (!once) {
        // Escaping may push a text that was within the limit over it; nothing else may fail.
        if (once.error().kind != norvo_wire::WireErrorKind::MessageTooLarge) {
            std::abort();
        }
        return 0;
    }
    auto again = norvo_wire::Envelope::from_json(*once);
    if (!again || !(*again == *env)) {
        std::abort();
    }
    auto twice = again->to_json();
    if (!twice || *twice != *once) {
        std::abort();
    }
    return 0;
}
