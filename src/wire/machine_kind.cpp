#include "wire/machine_kind.hpp"

#include "wire/detail/words.hpp"

namespace norvo_wire::machine_kind {

namespace {

constexpr std::string_view words[] = {"container", "vm", "laptop", "desktop", "server"};
constexpr std::string_view names[] = {"Container", "Vm", "Laptop", "Desktop", "Server"};

}  // namespace

std::string_view word(MachineKind kind) { return words[static_cast<std::size_t>(kind)]; }

std::optional<MachineKind> parse(std::string_view text) {
    for (std::size_t i = 0; i < std::size(words); ++i) {
        if (words[i] == text) {
            return static_cast<MachineKind>(i);
        }
    }
    return std::nullopt;
}

void describe(std::string& out, MachineKind kind) { out += names[static_cast<std::size_t>(kind)]; }

}  // namespace norvo_wire::machine_kind

namespace norvo_json {

Result<norvo_wire::machine_kind::MachineKind> Codec<norvo_wire::machine_kind::MachineKind>::read(
    boost::json::value const& v) {
    return norvo_wire::detail::read_word<norvo_wire::machine_kind::MachineKind>(
        v, norvo_wire::machine_kind::words);
}

}  // namespace norvo_json
