#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>

#include "machine/cli/records.hpp"
#include "machine/config/environment.hpp"
#include "machine/identity/identity.hpp"
#include "machine/service/seams.hpp"
#include "platform/facts.hpp"

namespace norvo_machine::service {

/// What `norvo run` is prepared with besides its options.
struct Surroundings {
    config::Environment const& environment;
    /// Standard error, for the lines the service prints itself.
    std::ostream& err;
    Seams seams{};
};

/// `norvo run`: reads machine.json, decides the server (none: prints "norvo: signed out,
/// nothing to connect to. Sign in: norvo setup, or the NORVO app" and gives 0), builds the
/// Toolbox with its ceiling, the extra roots of `--ca-file` and the session index, starts
/// logging, the capabilities and exposures watchers and the agent lookup, installs computer
/// use, and runs the service on a runtime of one thread per core beside a blocking pool, with
/// one set of signal handlers for the life of the process. Gives the service's exit status, or
/// the error the program prints before it exits 1 ("ceiling: {}", "computer use: {}", the
/// loader's and the certificate file's errors, and the service's own).
std::expected<int, std::string> run_service(norvo_platform::Facts facts,
                                            identity::Identity const& identity,
                                            cli::Command::Run const& options,
                                            Surroundings surroundings);

}  // namespace norvo_machine::service
