#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wire/machine_kind.hpp"

namespace norvo_machine::link {

/// What the machine states about itself in every hello; built once per run.
struct MachineInfo {
    std::string name;
    std::string os;       // "linux", "macos"
    std::string arch;     // "x86_64", "aarch64"
    std::string program;  // the program's version
    std::optional<norvo_wire::machine_kind::MachineKind> kind{};

    /// The configured name, or `fallback` when none is configured; the build's system,
    /// architecture and version; the kind detected once per process.
    static MachineInfo this_machine(std::optional<std::string> name, std::string_view fallback);
};

/// The architecture the program was built for, in the words hello uses.
std::string_view build_arch();

}  // namespace norvo_machine::link
