#pragma once

#include <expected>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "lifecycle/systemctl.hpp"
#include "machine/config/environment.hpp"
#include "machine/identity/identity.hpp"
#include "platform/facts.hpp"
#include "product/product.hpp"

namespace norvo_machine::enrol {

/// The options of `norvo setup`.
struct SetupOptions {
    std::optional<std::string> server{};
    std::optional<std::string> name{};
    std::optional<std::string> install_code{};
    bool cli_profile = false;  // --install-profile cli: no App step
};

/// The process's standard streams and what they are connected to.
struct Terminal {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool stdin_terminal = false;
    bool stdout_terminal = false;
};

/// Exit status 2: the machine must be signed in and nobody can be asked.
inline constexpr int needs_signin = 2;

/// `norvo setup`: saves the given options, signs the machine in at the terminal when it has no
/// server, installs and (re)starts the service (on Linux the systemd user unit, through
/// `runner`) and prints the ending. Gives 0, `needs_signin`, or the error for "norvo: {}".
std::expected<int, std::string> setup_command(norvo_platform::Facts const& facts,
                                              identity::Identity const& identity,
                                              SetupOptions const& options,
                                              norvo_product::Product const& product,
                                              config::Environment const& env,
                                              norvo_lifecycle::setup::CommandRunner const& runner,
                                              Terminal& terminal);

/// Whether status.json in `folder` names a live service of another build than `commit`.
bool stale_service(std::filesystem::path const& folder, std::string_view commit);

}  // namespace norvo_machine::enrol
