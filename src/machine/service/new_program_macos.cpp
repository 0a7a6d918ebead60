#include "machine/service/new_program.hpp"
#include "platform/sys_host.hpp"

namespace norvo_machine::service {

// Under the service's launchd job, the job is booted out and bootstrapped again after the exit,
// so that launchd starts the program now in place at once.
void exit_for_new_program(norvo_platform::Facts const& facts) {
    reregister_agent(
        facts, [](std::string_view name) { return norvo_platform::sys::getenv(name); },
        relaunch::register_again);
}

}  // namespace norvo_machine::service
