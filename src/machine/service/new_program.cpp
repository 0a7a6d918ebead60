#include "machine/service/new_program.hpp"

#include <fmt/format.h>

#include "machine/service/reconnect_loop.hpp"
#include "observe/log.hpp"

namespace norvo_machine::service {

void reregister_agent(norvo_platform::Facts const& facts, norvo_platform::EnvLookup const& env,
                      RegisterAgain const& register_again) {
    auto name = env("XPC_SERVICE_NAME");
    if (!name || *name != launchd_label) {
        return;
    }
    if (!facts.home) {
        NORVO_WARN(service_target, "no home folder; launchd retries the agent");
        return;
    }
    auto plist = *facts.home / "Library" / "LaunchAgents" / fmt::format("{}.plist", launchd_label);
    if (auto done = register_again(plist); !done) {
        NORVO_WARN(service_target, "the agent is not registered again; launchd retries it",
                   {"error", done.error()});
    }
}

}  // namespace norvo_machine::service
