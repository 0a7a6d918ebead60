#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

/// Replacing the desktop app bundle: unpacking, verifying, swapping it in with the old bundle
/// kept, putting the old one back, and asking the running window to restart on the new one.
/// Failures are plain sentences.
namespace norvo_update_macos::app_bundle {

/// The system tools these steps run, each by absolute path; tests point them at fakes.
struct Tools {
    std::filesystem::path ditto = "/usr/bin/ditto";
    std::filesystem::path codesign = "/usr/bin/codesign";
    std::filesystem::path plist_buddy = "/usr/libexec/PlistBuddy";
    std::filesystem::path spctl = "/usr/sbin/spctl";
    std::filesystem::path open = "/usr/bin/open";
};

/// Who must have signed the app.
struct Signer {
    std::string bundle_identifier = "example.norvo.app";
    std::string team_identifier = "NRV0EXMPL1";  // the maker's code-signing team
};

/// A program and its arguments, run to completion with both outputs captured.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args{};

    /// The program and each argument as quoted strings, separated by spaces.
    std::string debug() const;
};

/// The standard output followed by the standard error; a sentence when the command cannot be
/// started or ends unsuccessfully.
std::expected<std::string, std::string> run(Command const& command);

/// Unpacks the archive into `destination`; the path of the "norvo.app" it held.
std::expected<std::filesystem::path, std::string> unpack(std::filesystem::path const& archive,
                                                         std::filesystem::path const& destination,
                                                         Tools const& tools = {});

/// The signature (deep and strict), its identifier and team, the version the bundle states and
/// the system's assessment for execution, in this order.
std::expected<void, std::string> verify(std::filesystem::path const& app,
                                        std::string_view expected_version, Tools const& tools = {},
                                        Signer const& signer = {});

/// The kept bundle beside `app`: its name with ".prev" appended.
std::filesystem::path prev_of(std::filesystem::path const& app);

/// Puts `new_app` at `live` (call it qualified: std::swap also matches two paths), the old bundle
/// kept at `prev_of(live)` (an older kept bundle is removed first). A failed placement moves the
/// old bundle back.
std::expected<void, std::string> swap(std::filesystem::path const& live,
                                      std::filesystem::path const& new_app);

/// Puts the kept bundle back at `live`; the failed bundle is moved aside, then removed.
std::expected<void, std::string> put_back(std::filesystem::path const& live);

/// Sleeps between two looks at the window's socket.
using Sleep = std::function<void(std::chrono::milliseconds)>;

/// Asks the window listening on `socket` to quit, waits up to 10 s for its socket to go and
/// starts `app` in the background. No when no window answers the connection.
std::expected<bool, std::string> restart_window(std::filesystem::path const& socket,
                                                std::filesystem::path const& app,
                                                Tools const& tools = {}, Sleep const& sleep = {});

}  // namespace norvo_update_macos::app_bundle
