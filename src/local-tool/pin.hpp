#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "base/guarded.hpp"
#include "local-tool/canon.hpp"
#include "local-tool/local_tool.hpp"

namespace norvo_local_tool::pin {

inline constexpr std::size_t max_pins = 1000;

/// Orders paths component by component, so a/b comes before a.b.
struct PathOrder {
    bool operator()(std::filesystem::path const& a, std::filesystem::path const& b) const {
        return a.compare(b) < 0;
    }
};

/// A tool's pinned files: real path to the SHA-256 of the contents.
using Pins = std::map<std::filesystem::path, canon::Digest, PathOrder>;

/// The digests of files already read, each with the status it was read at, so a file whose
/// status is unchanged is not read again. Only a file on a local file system whose last
/// change came well before its read is kept: a later write then always moves its change time.
class Digests {
public:
    /// The digest kept for `real` when `st` is the status it was read at.
    std::optional<canon::Digest> find(std::filesystem::path const& real, struct stat const& st);
    /// Keeps a digest read from the file whose status was `st` when the read began at `read_at`
    /// (the real-time clock); a file changed too recently is not kept.
    void keep(std::filesystem::path const& real, struct stat const& st, canon::Digest digest,
              timespec read_at);

private:
    struct Seen {
        dev_t dev;
        ino_t ino;
        off_t size;
        timespec mtime;
        timespec ctime;
        canon::Digest digest;
    };

    norvo_base::Guarded<std::map<std::filesystem::path, Seen, PathOrder>> seen_;
};

enum class PinErrorKind { missing, io, not_utf8, too_many };

struct PinError {
    PinErrorKind kind;
    std::filesystem::path path{};
    std::string error{};

    /// "{} does not exist", "reading {}: {}", "{} is not valid UTF-8, which the lock cannot
    /// record", "more than 1000 files to pin".
    std::string message() const;
};

/// Whether a file at its real path is a protected system file for a service run by
/// `service_user`: it and every folder above it are root's and writable by nobody else, and
/// root is not that user (a root service's own files are never taken as the system's).
bool protected_by_system(std::filesystem::path const& real, uid_t service_user);

/// The program (required), every argument naming an existing regular file, and every pin
/// entry (required), each by its real path. Protected system files are left out; the service
/// user is this process's effective user unless given.
/// With `digests`, a file it holds unchanged is not read again.
std::expected<Pins, PinError> hash(LocalTool const& tool);
std::expected<Pins, PinError> hash(LocalTool const& tool, Digests& digests);
std::expected<Pins, PinError> hash(LocalTool const& tool, uid_t service_user,
                                   Digests* digests = nullptr);

/// The pins when every file's digest is kept and there are at most `at_most` files: a check
/// that reads no file's contents. Nothing when a file is to be read or anything fails, which
/// `hash` then reports.
std::optional<Pins> kept(LocalTool const& tool, Digests& digests, std::size_t at_most);

}  // namespace norvo_local_tool::pin
