/*
 * Passes the work on to `macos::command` with the launcher from `host`; the Landlock parts of the
 * interface have fixed answers here.
 */
#include "exec/sandbox/command.hpp"
#include "exec/sandbox/macos_profile.hpp"

namespace norvo_exec::sandbox {

std::expected<SpawnSpec, SandboxError> command(Profile const& profile, std::string const& program,
                                               std::vector<std::string> const& args,
                                               Host const& host) {
    return macos::command(profile, program, args, host.launcher);
}

int landlock_abi() { return 0; }

// Runs nothing and reports the helper's failure code.
int run_helper(int, char**) { return 125; }

}  // namespace norvo_exec::sandbox
