#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

/// The system tools the app's start-up runs, each by its absolute path.
namespace norvo_app::move {

struct ToolPaths {
    std::filesystem::path plist_buddy = "/usr/libexec/PlistBuddy";
    std::filesystem::path ditto = "/usr/bin/ditto";
    std::filesystem::path open = "/usr/bin/open";
    std::filesystem::path launchctl = "/bin/launchctl";
};

/// How a tool ended: its exit status (-1 when a signal ended it) and its standard output.
struct Ran {
    int status = -1;
    std::string output;
};

/// Runs `program` with `args` and waits for it without a time limit; the text when it cannot
/// be started.
std::expected<Ran, std::string> run_tool(std::filesystem::path const& program,
                                         std::vector<std::string> const& args);

}  // namespace norvo_app::move
