#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "app/host/host.hpp"

/// Sign-in and sign-out through the machine program run as a child.
namespace norvo_app_host::account {

/// What a finished child left.
struct Finished {
    int status = 0;
    std::string out;
    std::string err;
};

/// Runs `program` with `args`, standard input empty, both outputs collected; a text when it
/// could not start.
std::expected<Finished, std::string> run_collecting(std::string const& program,
                                                    std::vector<std::string> const& args);

/// The result of a finished sign-in or sign-out child: its printed JSON, an "admitted" refusal
/// read as added, or the failure it reported.
Outcome<boost::json::value> interpret(Finished const& finished);

/// The machine program placed for the user: `home`/.local/bin/norvo when it is a regular file.
std::optional<std::filesystem::path> program(std::optional<std::filesystem::path> const& home);

/// Runs the machine program for the account: "--config-dir" first unless `config_dir` is the
/// default one, then `args`.
Outcome<boost::json::value> run(std::optional<std::filesystem::path> const& home,
                                std::filesystem::path const& config_dir, bool default_config_dir,
                                std::vector<std::string> const& args);

}  // namespace norvo_app_host::account
