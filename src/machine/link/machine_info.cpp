#include "machine/link/machine_info.hpp"

#include "buildinfo/build_values.hpp"
#include "machine/kind/kind.hpp"

namespace norvo_machine::link {

std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

MachineInfo MachineInfo::this_machine(std::optional<std::string> name, std::string_view fallback) {
    return MachineInfo{
        .name = name ? std::move(*name) : std::string(fallback),
        .os = "linux",
        .arch = std::string(build_arch()),
        .program = std::string(norvo_buildinfo::BUILD.version),
        .kind = kind::detect(),  // detected once per process
    };
}

}  // namespace norvo_machine::link
