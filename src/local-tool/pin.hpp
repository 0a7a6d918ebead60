#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <vector>

#include "base/guarded.hpp"
#include "local-tool/canon.hpp"
#include "local-tool/local_tool.hpp"
#include "platform/unique_fd.hpp"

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

/// A file's bytes copied into this process's memory and sealed (no write, growth or shrinking
/// is possible any more): what a child reads through `path` is what was hashed, whatever
/// happens to the file afterwards.
class Sealed {
public:
    explicit Sealed(norvo_platform::UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }

    /// "/proc/{pid}/fd/{n}": the copy as a child of this process opens it, while it lives.
    std::string path() const;

private:
    norvo_platform::UniqueFd fd_;
};

using SealedPtr = std::shared_ptr<Sealed const>;

/// What a file read for a run holds besides its digest.
struct Read {
    canon::Digest digest{};
    /// The first line of a file that starts with "#!" (at most 256 bytes, without its end).
    std::optional<std::string> script_line{};
    /// Its bytes, sealed, when a run hands them to a program.
    SealedPtr copy{};
};

/// The digests of files already read, each with the status it was read at, so a file whose
/// status is unchanged is not read again. Only a file on a local file system whose last
/// change came well before its read is kept: a later write then always moves its change time.
/// The status is always that of the descriptor the caller opened and goes on using, never of
/// a path looked at again.
class Digests {
public:
    /// The digest kept for `real` when `st` is the status it was read at.
    std::optional<canon::Digest> find(std::filesystem::path const& real, struct stat const& st);
    /// As `find`, with what else was kept of the file.
    std::optional<Read> find_read(std::filesystem::path const& real, struct stat const& st);
    /// Keeps a digest read from the file whose status was `st` when the read began at `read_at`
    /// (the real-time clock); a file changed too recently is not kept.
    void keep(std::filesystem::path const& real, struct stat const& st, canon::Digest digest,
              timespec read_at);
    void keep(std::filesystem::path const& real, struct stat const& st, Read read,
              timespec read_at);

private:
    struct Seen {
        dev_t dev;
        ino_t ino;
        off_t size;
        timespec mtime;
        timespec ctime;
        Read read;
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
/// entry (required), each by its real path, each opened once and hashed through that
/// descriptor. A pinned file must be a regular file of the service's user or of root that no
/// other user may write (not every user, nor a group other than the service's); anything else
/// is refused, naming it. Protected system files are left out; the service
/// user is this process's effective user unless given.
/// With `digests`, a file it holds unchanged is not read again.
std::expected<Pins, PinError> hash(LocalTool const& tool);
std::expected<Pins, PinError> hash(LocalTool const& tool, Digests& digests);
std::expected<Pins, PinError> hash(LocalTool const& tool, uid_t service_user,
                                   Digests* digests = nullptr);

/// What a run starts, each file opened once, judged on its descriptor and hashed through it:
/// the run executes these descriptors and copies, never the paths again.
struct Opened {
    /// The program as opened, which the run executes from this descriptor.
    norvo_platform::UniqueFd program{};
    /// The program's first line when it starts with "#!": its interpreter is run instead, from
    /// its own descriptor, with the words of that line and then the script.
    std::optional<std::string> script_line{};
    norvo_platform::UniqueFd interpreter{};
    std::vector<std::string> interpreter_words{};
    /// What the interpreter reads: the sealed copy of a pinned script, or the real path of a
    /// protected system script, which nobody but root can change.
    SealedPtr script_copy{};
    std::filesystem::path script_path{};
    /// For each argument of the tool, the sealed copy of the pinned file it names (null for an
    /// argument that names none): the program is handed the copy in its place.
    std::vector<SealedPtr> args{};
};

/// The interpreter and its one optional argument that a "#!" line names, as the kernel reads
/// them: blanks around each trimmed, the rest of the line after the first word taken whole.
std::vector<std::string> interpreter_words(std::string_view line);

/// A tool's pins with the files its run starts.
struct Proven {
    Pins pins;
    Opened opened;
};

/// As `hash`, also keeping what the run starts open (`Opened`). The program must be a regular
/// file; a script's interpreter is opened too and judged as a pinned file is, but not pinned.
std::expected<Proven, PinError> prove(LocalTool const& tool, uid_t service_user,
                                      Digests* digests = nullptr);

/// The proof when every file's digest and copy is kept and there are at most `at_most` files:
/// a check that reads no file's contents. Nothing when a file is to be read or anything fails,
/// which `prove` then reports.
std::optional<Proven> kept(LocalTool const& tool, Digests& digests, std::size_t at_most);

}  // namespace norvo_local_tool::pin
