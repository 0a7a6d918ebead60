#pragma once

#include <filesystem>
#include <iosfwd>

/// The `status` subcommand: whether the app and the sockets around it answer.
namespace norvo_app::shell {

/// A line per socket on `out`; 0 when the app answered on app.sock, else 1.
int status(std::filesystem::path const& config, std::ostream& out);

/// One line of JSON readiness on `out`; 0 when every check is confirmed, else 1.
int strict_status(std::filesystem::path const& config, std::ostream& out);

}  // namespace norvo_app::shell
