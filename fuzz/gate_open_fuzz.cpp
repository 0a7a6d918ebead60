// Gate requests: the input is one link message. A gate_open that admission passes gives a head
// with one host, at most one content-length (the body's own length), and upgrade and
// connection only for an upgrade.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "machine/gate/admit.hpp"
#include "wire/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto envelope = norvo_wire::Envelope::from_json(text);
    if (!envelope) {
        (void)envelope.error().message();
        return 0;
    }
    auto const* open = std::get_if<norvo_wire::gate::GateOpen>(&envelope->body);
    if (open == nullptr) {
        return 0;
    }
    std::vector<norvo_wire::Exposure> exposures{{"web", 3000, false}, {"own", 4000, true}};
    auto admitted = norvo_machine::gate::admit(*open, exposures, {4000}, size % 7 == 0);
    if (!admitted) {
        return 0;
    }
    auto const& head = admitted->head;
    std::size_t hosts = 0;
    std::size_t lengths = 0;
    std::size_t upgrades = 0;
    for (auto const& field : head) {
        auto name = field.name_string();
        hosts += name == "host";
        lengths += name == "content-length";
        upgrades += name == "upgrade" || name == "connection";
        if (name != "upgrade" && name != "connection" && norvo_wire::gate::is_hop_by_hop(name)) {
            std::abort();
        }
    }
    bool by_length = open->body.kind == norvo_wire::gate::GateBody::Kind::Length;
    if (lengths != (by_length ? 1u : 0u) || upgrades != (admitted->upgrade ? 2u : 0u) ||
        hosts == 0 || admitted->port != 3000) {
        std::abort();
    }
    if (by_length && head["content-length"] != std::to_string(open->body.bytes)) {
        std::abort();
    }
    return 0;
}
