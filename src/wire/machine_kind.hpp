#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.hpp"

/// What kind of computer the machine is. An absent kind (none) is an empty
/// std::optional<MachineKind>.
namespace norvo_wire::machine_kind {

enum class MachineKind : std::uint8_t {
    Container,
    Vm,
    Laptop,
    Desktop,
    Server,
};

/// "container", "vm", "laptop", "desktop" or "server".
std::string_view word(MachineKind kind);

/// The kind whose word `text` is exactly (lowercase, nothing around it); none otherwise.
std::optional<MachineKind> parse(std::string_view text);

void describe(std::string& out, MachineKind kind);

}  // namespace norvo_wire::machine_kind

/// Read from one of the five words; any other string fails with "unknown variant".
template <>
struct norvo_json::Codec<norvo_wire::machine_kind::MachineKind> {
    static Result<norvo_wire::machine_kind::MachineKind> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::machine_kind::MachineKind k) {
        w.string(norvo_wire::machine_kind::word(k));
    }
};
