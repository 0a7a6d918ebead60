#pragma once

#include <expected>
#include <functional>
#include <ostream>
#include <string>

#include "machine/cli/records.hpp"
#include "machine/service_lifecycle/service_context.hpp"
#include "platform/facts.hpp"

namespace norvo_machine::service_lifecycle {

/// Carries out `norvo service update-macos-single-file` with the journal path chosen.
using SingleFileUpdate = std::function<std::expected<int, std::string>(
    cli::ServiceCommand::UpdateMacosSingleFile const& options,
    std::filesystem::path const& journal)>;

/// The streams and seams of one `norvo service` run.
struct ServiceRun {
    ServiceContext& context;
    std::ostream& out;
    std::ostream& err;
    SingleFileUpdate single_file_update{};  // absent: the subcommand is not available
};

/// `norvo service <subcommand>`: the exit status, or the error the entry prints after "norvo: ".
std::expected<int, std::string> service_command(norvo_platform::Facts const& facts,
                                                cli::ServiceCommand const& command,
                                                ServiceRun& run);

}  // namespace norvo_machine::service_lifecycle
