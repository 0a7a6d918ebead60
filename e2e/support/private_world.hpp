#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

/// What a journey replaces outside this machine's programs, for this test process and its
/// children only: a network of its own whose names lead to loopback, and system files covered
/// by fakes. Both need root, which the suite's CI has.
namespace norvo_e2e {

/// Whether this process runs as root.
bool is_root();

/// Why this process cannot make its mounts private, as the one sentence a journey skips with;
/// none when it can. That needs `/` to be a mount point, which it is not in a chroot or a
/// container whose root is a plain folder.
std::optional<std::string> no_private_mounts();

/// Moves this process into a network and a mount namespace of its own (once per process):
/// loopback is up, nothing else is reachable, and /etc/hosts names each of `names` as
/// 127.0.0.1. Servers of the test may then take fixed ports, such as 443, beside other
/// journeys. Fails with a sentence naming the step.
std::expected<void, std::string> enter_private_network(std::vector<std::string> const& names);

/// Covers `target` (an existing file) with `fake` by a bind mount in this process's private
/// mount namespace; `enter_private_network` must have run.
std::expected<void, std::string> cover_file(std::filesystem::path const& fake,
                                            std::filesystem::path const& target);

/// logind's record, as sd-login reads it under /run/systemd, of one local graphical session of
/// `uid` that is active on seat0: a tmpfs laid over /run/systemd (over /run where there is no
/// /run/systemd) in this process's private mount namespace, so the desk's own session check
/// passes for a display that no login manager started. `enter_private_network` must have run.
/// The session is `logind_session`.
inline constexpr char const* logind_session = "c7";
std::expected<void, std::string> stand_in_logind(uid_t uid);

}  // namespace norvo_e2e
