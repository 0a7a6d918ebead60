#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "agent-catalog/installed.hpp"
#include "exec/childenv.hpp"
#include "platform/dirs.hpp"

/// Asking the owner's login shell for its search path and the agents' variables.
namespace norvo_machine::agents {

using norvo_agent_catalog::installed::Probe;

/// How one probe runs; `defaults` fills it from this process.
struct ProbeOptions {
    std::string shell{};
    /// The shell's whole environment.
    norvo_exec::Env env{};
    std::chrono::milliseconds limit{10'000};
    /// The most of the shell's output that is kept.
    std::size_t max_bytes = 1 << 20;

    /// The login shell with the base child environment of this moment.
    static ProbeOptions defaults();
};

/// The passwd entry's shell of the effective user, or nothing.
std::optional<std::string> account_shell();

/// The shell to run: `SHELL` when it is valid UTF-8 and an absolute path, else the account's
/// shell when absolute, else "/bin/sh".
std::string login_shell(norvo_platform::EnvLookup const& env,
                        std::function<std::optional<std::string>()> const& passwd = account_shell);

/// Runs `shell -l -i -c <probe line>` in a new session, from "/", with null stdin, the given
/// environment and stderr discarded, and reads what it prints. At the limit the shell's group is
/// killed and reading stops even when another process still holds the pipe. Nothing when the
/// shell does not start or its output lacks the markers.
std::optional<Probe> shell_probe(ProbeOptions const& options);

}  // namespace norvo_machine::agents
