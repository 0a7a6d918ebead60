#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

/// Confirms that a person is at the computer through polkit: the authentication agent asks for
/// the account's password and pkcheck reports the answer.
namespace norvo_eye_macos::presence {

/// The polkit action the desktop app checks, installed with the app's policy file.
inline constexpr std::string_view action_id = "example.norvo.app.auth_self";

/// The failure text when no answer came in time.
inline constexpr std::string_view no_answer = "no answer to polkit's password prompt";

/// The failure text when polkit itself does not answer.
inline constexpr std::string_view no_authority =
    "polkit does not answer on this computer, so no password prompt can be shown";

struct Options {
    std::filesystem::path pkcheck = "/usr/bin/pkcheck";
    pid_t pid = 0;  // the process the person vouches for; 0 is this one
};

/// The arguments pkcheck is run with for process `pid` started at `start_ticks` (clock ticks
/// after boot) and owned by `uid`.
std::vector<std::string> pkcheck_args(pid_t pid, std::uint64_t start_ticks, uid_t uid);

/// Asks once, waiting at most `timeout` (a timeout past the clock's range waits without limit):
/// nothing when the person authenticated, else a failure text: pkcheck's error output, "not
/// confirmed" when it gave none, or `no_answer` after pkcheck was killed at the deadline.
/// `reason` is not shown: the authentication agent shows the action's own message.
std::expected<void, std::string> ask(std::string_view reason, std::chrono::milliseconds timeout,
                                     Options const& options = {});

}  // namespace norvo_eye_macos::presence
