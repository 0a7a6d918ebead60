#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/health.hpp"
#include "platform/unique_fd.hpp"

/// app.sock: the running app's door for one text line and one answer line.
namespace norvo_app::shell {

/// Where a request's effect lands: the event loop, reached through its proxy.
class AppSocketSink {
public:
    virtual ~AppSocketSink() = default;
    /// Each gives false when the event could not be posted (the loop has ended).
    virtual bool show() = 0;
    virtual bool stage() = 0;
    virtual bool quit() = 0;
    /// Posts a health request and waits up to 2 s for the record; nothing when none came.
    virtual std::optional<AppHealth> health() = 0;
};

/// Publishes a listening socket at `config`/app.sock: the folder is made and set to 0700
/// without following a link, the socket is bound under a temporary name, set to 0600 and
/// renamed over app.sock. The error's text says what failed.
std::expected<norvo_platform::UniqueFd, std::string> publish_app_socket(
    std::filesystem::path const& config);

/// The answer line to `request` (a line with its line feed), after doing what it asks; nothing
/// when the line is refused or no answer is due.
std::optional<std::string> answer_request(std::string_view line, AppSocketSink& sink);

/// Serves one accepted connection: a peer of another user (root aside) is dropped, then one
/// line of at most 128 bytes is read (2 s) and answered.
void serve_connection(int fd, AppSocketSink& sink);

/// Accepts and serves connections one at a time until the process ends.
[[noreturn]] void run_app_socket(norvo_platform::UniqueFd listener, AppSocketSink& sink);

}  // namespace norvo_app::shell
