#include <filesystem>
#include <string>

#include "machine/kind/kind.hpp"
#include "platform/sys.hpp"
#include "wire/machine_kind_rules.hpp"

namespace norvo_machine::kind::detail {

std::optional<MachineKind> probe() {
    auto read = [](std::string_view path) -> std::optional<std::string> {
        auto text = norvo_platform::sys::read_file(std::filesystem::path(path));
        if (!text) {
            return std::nullopt;
        }
        return std::move(*text);
    };
    namespace mk = norvo_wire::machine_kind;
    return mk::from_linux_signs(mk::read_linux_signs(read));
}

}  // namespace norvo_machine::kind::detail
