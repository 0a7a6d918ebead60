#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/dirs.hpp"
#include "platform/facts.hpp"

namespace norvo_machine::service {

/// The machine service's launchd label.
inline constexpr std::string_view launchd_label = "example.norvo.machine";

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
