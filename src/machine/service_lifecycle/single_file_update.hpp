#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "machine/cli/records.hpp"
#include "machine/service_lifecycle/service_context.hpp"
#include "machine/update_seam/self_update.hpp"
#include "platform/facts.hpp"
#include "update/helper_documents.hpp"
#include "update/helper_request_store.hpp"

/// `norvo service update-macos-single-file`: a signed local release of the machine program
/// installed into an installation that launchd runs, as one journalled transaction: verified
/// only, applied in this process, or handed to the update helper.
namespace norvo_machine::service_lifecycle {

/// What one run uses besides the facts.
struct SingleFileRun {
    ServiceContext& context;
    update_seam::SelfUpdate& self;
    std::ostream& out;
    std::ostream& err;
};

/// The whole operation; 0 or the error's text.
std::expected<int, std::string> update_macos_single_file(
    norvo_platform::Facts const& facts, std::filesystem::path const& journal,
    cli::ServiceCommand::UpdateMacosSingleFile const& options, SingleFileRun& run);

/// Runs `updater launch REQUEST` up to `attempts` times (1 to 3), 200 ms apart, while no
/// launch record shows that the helper took the request; the number of the attempt that
/// succeeded.
std::expected<int, std::string> launch_external_helper_with_retry(
    std::filesystem::path const& updater, std::filesystem::path const& request,
    norvo_update::helper::HelperRequestStore const& store, std::string_view request_id,
    int attempts, SingleFileRun& run);

/// Polls for the helper's result every 100 ms until `seconds` have passed; the result when it
/// succeeded.
std::expected<norvo_update::helper::HelperResult, std::string> wait_for_helper_result(
    norvo_update::helper::HelperRequestStore const& store, std::string_view request_id,
    std::uint64_t seconds, norvo_lifecycle::Clock& clock);

/// The version text that a `--version` run reported on either output.
std::expected<std::string, std::string> reported_version(std::string_view out, std::string_view err,
                                                         std::optional<std::string_view> expected,
                                                         std::string_view subject);

}  // namespace norvo_machine::service_lifecycle
