#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

/// Asks polkit whether a person at this computer vouches for a process: polkit's
/// authentication agent asks for the account's password and pkcheck reports the answer.
namespace norvo_machine::presence {

/// The polkit action asked about, installed with the desktop app's policy file.
inline constexpr std::string_view action_id = "example.norvo.app.auth_self";

/// The failure text when no answer came in time.
inline constexpr std::string_view no_answer = "no answer to polkit's password prompt";

/// The failure text when polkit itself does not answer.
inline constexpr std::string_view no_authority =
    "polkit does not answer on this computer, so no password prompt can be shown";

/// One process as polkit names it: its pid, its start time (clock ticks after boot, field 22
/// of /proc/<pid>/stat) and its owner.
struct PolkitSubject {
    pid_t pid = 0;
    std::uint64_t start_ticks = 0;
    uid_t uid = 0;

    bool operator==(PolkitSubject const&) const = default;
};

struct PolkitOptions {
    std::filesystem::path pkcheck = "/usr/bin/pkcheck";
    /// How long the person has to answer; a bound past the clock's range waits without limit.
    std::chrono::milliseconds timeout{60'000};
    /// Asked every few milliseconds while pkcheck runs: once it says no, pkcheck is ended.
    std::function<bool()> go_on{};
};

/// The arguments pkcheck is run with for `subject`, letting polkit ask the person.
std::vector<std::string> pkcheck_args(PolkitSubject const& subject);

/// Asks once about `subject`: nothing when the person authenticated, else a failure text:
/// pkcheck's error output, "not confirmed" when it gave none, `no_authority` when no polkit
/// answers, or `no_answer` after pkcheck was killed at the deadline or when `go_on` said no.
/// Blocks until then.
std::expected<void, std::string> ask_polkit(PolkitSubject const& subject,
                                            PolkitOptions const& options = {});

}  // namespace norvo_machine::presence
