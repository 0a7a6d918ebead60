#include "platform/fault.hpp"

#include <fmt/format.h>
#include <utility>

namespace norvo_platform {

Fault Fault::sudo(std::string invoking) {
    return Fault{.kind = FaultKind::sudo, .invoking = std::move(invoking)};
}

Fault Fault::no_config_folder() { return Fault{.kind = FaultKind::no_config_folder}; }

std::string Fault::message() const {
    switch (kind) {
        case FaultKind::sudo:
            return fmt::format(
                "started with sudo by {}, so root's folders would be used: run it without sudo, "
                "or pass --config-dir",
                invoking);
        case FaultKind::no_config_folder:
            return "no config folder on this system: pass --config-dir";
    }
    return "unknown platform fault";
}

std::string Fault::debug() const {
    switch (kind) {
        case FaultKind::sudo:
            return fmt::format("Sudo {{ invoking: {:?} }}", invoking);
        case FaultKind::no_config_folder:
            return "NoConfigFolder";
    }
    return "Fault";
}

}  // namespace norvo_platform
