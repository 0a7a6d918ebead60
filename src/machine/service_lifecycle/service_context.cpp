/*
 * Builds the context for a real run from this system's tools and its current platform profile.
 */
#include "machine/service_lifecycle/service_context.hpp"

namespace norvo_machine::service_lifecycle {

ServiceContext ServiceContext::current() {
    return ServiceContext{.tools = norvo_lifecycle::Tools::system(),
                          .profile = config::PlatformProfile::current()};
}

}  // namespace norvo_machine::service_lifecycle
