#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/dirs.hpp"
#include "platform/facts.hpp"

namespace norvo_machine::service {

/// The machine service's launchd label.
inline constexpr std::string_view launchd_label = "example.norvo.machine";

namespace relaunch {

/// Boots the job `$1` out of the user's graphical launchd domain once the service has exited,
/// waits while launchd still lists it (50 looks 0.2 s apart at most) and bootstraps the property
/// list `$2` again, retrying after 0.5, 1, 2 and 4 s. Exits 0 on the first bootstrap that works.
inline constexpr std::string_view script =
    "sleep 1\n"
    "target=\"gui/$(id -u)\"\n"
    "launchctl bootout \"$target/$1\" 2>/dev/null\n"
    "i=0\n"
    "while launchctl print \"$target/$1\" >/dev/null 2>&1 && [ \"$i\" -lt 50 ]; do sleep 0.2; "
    "i=$((i+1)); done\n"
    "for wait in 0.5 1 2 4; do\n"
    "  launchctl bootstrap \"$target\" \"$2\" 2>/dev/null && exit 0\n"
    "  sleep \"$wait\"\n"
    "done\n"
    "exit 1\n";

/// How the script is started; tests point it at fake tools through another environment.
struct Launch {
    std::filesystem::path shell = "/bin/sh";
    std::optional<std::vector<std::string>> environment{};  // "NAME=value"; nothing: ours
};

/// Starts the script for the service's job and `plist` in a process group of its own (so that it
/// outlives the service), its standard streams on /dev/null, without waiting for it. The
/// child's process id, or why it could not be started.
std::expected<pid_t, std::string> start(std::filesystem::path const& plist,
                                        Launch const& launch = {});

/// `start` with this process's environment; only a failure to start is reported.
std::expected<void, std::string> register_again(std::filesystem::path const& plist);

}  // namespace relaunch

/// Hands the launchd job over to a detached script that boots it out and bootstraps it again
/// from the property list at `plist`; the failure's text otherwise.
using RegisterAgain = std::function<std::expected<void, std::string>(std::filesystem::path const&)>;

/// Before the service exits with 75 under launchd (XPC_SERVICE_NAME is exactly the label),
/// asks for its agent `~/Library/LaunchAgents/{label}.plist` to be registered again, so that
/// launchd starts the program now in place. Anywhere else it does nothing. Never fails: a
/// missing home folder or a failed registration is only logged.
void reregister_agent(norvo_platform::Facts const& facts, norvo_platform::EnvLookup const& env,
                      RegisterAgain const& register_again);

/// `reregister_agent` with this process's environment and the platform's launchd hand-over;
/// on Linux, where no launchd job runs the service, it does nothing.
void exit_for_new_program(norvo_platform::Facts const& facts);

}  // namespace norvo_machine::service
