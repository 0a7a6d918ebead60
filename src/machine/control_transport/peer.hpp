#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/unique_fd.hpp"

namespace norvo_machine::control_transport {

/// A peer's credentials as the kernel reports them for a connected Unix socket.
struct Credentials {
    pid_t pid = 0;
    uid_t uid = 0;
};

/// Names one process for its lifetime: on Linux its pid with the start time that
/// /proc/<pid>/stat reports, so a recycled pid does not match.
struct PeerToken {
    pid_t pid = 0;
    std::uint64_t start_time = 0;

    bool operator==(PeerToken const&) const = default;
};

/// The credentials of the connected socket `fd` (SO_PEERCRED), or nothing when they cannot be
/// read.
std::optional<Credentials> peer_credentials(int fd);

/// Whether a peer may talk to us: its credentials were read and its uid is `self`. Root is no
/// exception.
bool same_user(std::optional<Credentials> const& peer, uid_t self);

/// The start time (field 22 of /proc/<pid>/stat) of a process, read through the descriptor of
/// its /proc folder; nothing when it cannot be read.
std::optional<std::uint64_t> start_time_at(int proc_dirfd);

/// The start time field of one /proc/<pid>/stat text; nothing when it is malformed.
std::optional<std::uint64_t> parse_start_time(std::string_view stat_text);

/// The token of the process `pid`, or nothing when it has gone.
std::optional<PeerToken> token_of(pid_t pid);

/// The process that connected, as an accepted connection keeps it.
struct PeerProcess {
    PeerToken token;
    /// The connecting process's pidfd, taken at the accept: it names that process alone.
    std::shared_ptr<norvo_platform::UniqueFd const> pidfd{};
    /// The inode of the peer's end of the connection.
    ino_t socket = 0;
};

/// What the request handling knows of the process at the other end of a connection.
struct PeerFacts {
    /// The peer's effective user id, when the transport could read it.
    std::optional<std::uint32_t> uid{};
    /// "socket" for the Unix socket.
    std::string transport = "socket";
    /// Whether the peer is the signed desktop app; decided after the accept.
    bool signed_app = false;
    /// The process that connected, when it could be read.
    std::optional<PeerProcess> process{};
};

/// The process that connected the accepted socket `fd`, whose credentials are `cred`: its
/// pidfd from the socket (SO_PEERPIDFD; on older kernels one opened by the pid), its token and
/// the inode of its end. Nothing when a fact cannot be read.
std::optional<PeerProcess> peer_process(int fd, Credentials const& cred);

/// Whether `peer` is the desktop app: while its pidfd shows it alive, its /proc folder (opened
/// once) has the token's start time and an `exe` that is exactly `app`, and the process holds
/// its end of the connection, only through close-on-exec descriptors. The app opens its
/// connection close-on-exec, so a connection that another program made and kept across an exec
/// of the app, in the process that exec'd or in a child, never carries the mark. No app path:
/// false. The mark says which program connected, not who runs code in it: a process of the
/// same user can load code into the app (LD_PRELOAD, GTK_MODULES, ptrace) or, where the app's
/// file is the user's, replace it. So the mark alone passes no presence gate: the machine asks
/// polkit about the process before it issues a presence nonce.
bool is_signed_app(PeerProcess const& peer, std::optional<std::filesystem::path> const& app);

/// The designated requirement the desktop app's signature must satisfy on macOS, for the
/// given bundle identifier and team identifier.
std::string signed_app_requirement(std::string_view bundle_id, std::string_view team_id);

}  // namespace norvo_machine::control_transport
