#include <string>
#include <sys/sysctl.h>
#include <sys/types.h>

#include "machine/kind/kind.hpp"
#include "wire/machine_kind_rules.hpp"

namespace norvo_machine::kind::detail {

std::optional<MachineKind> probe() {
    std::size_t size = 0;
    if (::sysctlbyname("hw.model", nullptr, &size, nullptr, 0) != 0 || size == 0) {
        return std::nullopt;
    }
    std::string model(size, '\0');
    if (::sysctlbyname("hw.model", model.data(), &size, nullptr, 0) != 0) {
        return std::nullopt;
    }
    // The value ends with its terminating zero byte.
    model.resize(size > 0 && model[size - 1] == '\0' ? size - 1 : size);
    return norvo_wire::machine_kind::from_mac_model(model);
}

}  // namespace norvo_machine::kind::detail
