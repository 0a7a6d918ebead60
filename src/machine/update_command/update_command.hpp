#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "machine/update_seam/self_update.hpp"

/// `norvo update`: install the newest release, check for one, install from a stage folder, ask
/// the running service to update itself, or report what the automatic update did.
namespace norvo_machine::update_command {

/// What one run uses: the self-update, its streams, where this program is and the clock.
struct UpdateRun {
    update_seam::SelfUpdate& self;
    std::ostream& out;
    std::ostream& err;
    /// This program's executable, or the system's error text.
    std::function<std::expected<std::filesystem::path, std::string>()> program_path{};
    /// The Unix time in whole seconds.
    std::function<std::uint64_t()> unix_now{};
};

/// The plain form (`check`: only say whether a newer release exists). Status 0 when up to date
/// or installed, 4 when a newer release was not installed.
std::expected<int, std::string> update_command(std::filesystem::path const& config, bool check,
                                               UpdateRun& run);

/// `--from STAGE [--again]`.
std::expected<int, std::string> update_from_command(std::filesystem::path const& config,
                                                    std::filesystem::path const& stage, bool again,
                                                    UpdateRun& run);

/// `--now`: asks the running service over control.sock; without one, the plain form.
std::expected<int, std::string> update_now_command(std::filesystem::path const& config,
                                                   UpdateRun& run);

/// `--status`: the report from the record files; always 0.
int update_status_command(std::filesystem::path const& config,
                          std::optional<std::filesystem::path> const& log, UpdateRun& run);

}  // namespace norvo_machine::update_command
