#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/unique_fd.hpp"

/// The upload receiver's only way to the file system: a folder held open by descriptor, every
/// entry reached relative to it by one name and never through a symbolic link.
namespace norvo_machine::sys::upload {

using norvo_platform::UniqueFd;

enum class IoKind {
    not_found,
    permission_denied,
    already_exists,
    would_block,
    invalid_input,
    write_zero,
    other
};

/// An I/O failure: a kind and either a fixed text or the system's error number.
struct IoError {
    IoKind kind = IoKind::other;
    std::string text{};
    int code = 0;  // errno, 0 for a fixed text

    static IoError from_errno(int code);
    static IoError fixed(IoKind kind, std::string_view text);

    /// The fixed text, or the system's text with its number: "No such file or directory (os
    /// error 2)".
    std::string message() const;
};

template <class T>
using Io = std::expected<T, IoError>;

inline constexpr std::string_view index_name = "index.json";
inline constexpr std::string_view index_next_name = "index.next";
inline constexpr std::string_view lock_name = "receiver.lock";
inline constexpr std::string_view data_name = "data";
inline constexpr std::size_t index_limit = 2097152;

/// The system calls through which the receiver changes the disk, each returning what the call
/// returns with errno set on failure; tests put faults between the receiver and the system.
class Syscalls {
public:
    virtual ~Syscalls() = default;
    virtual int mkdirat(int dir, char const* name, mode_t mode) const;
    /// openat with O_CREAT.
    virtual int create_at(int dir, char const* name, int flags, mode_t mode) const;
    virtual ssize_t write(int fd, void const* bytes, std::size_t size) const;
    virtual ssize_t pwrite(int fd, void const* bytes, std::size_t size, off_t at) const;
    virtual int fsync(int fd) const;
    virtual int ftruncate(int fd, off_t size) const;
    virtual int renameat(int from_dir, char const* from, int to_dir, char const* to) const;
    virtual int linkat(int from_dir, char const* from, int to_dir, char const* to) const;
    virtual int unlinkat(int dir, char const* name, int flags) const;
};

/// The system's own calls.
Syscalls const& real_syscalls();

/// The device and inode of an open file or folder.
struct UploadIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    static UploadIdentity of(struct stat const& st);
    static Io<UploadIdentity> of_fd(int fd);

    bool operator==(UploadIdentity const&) const = default;
};

/// An open folder and the absolute path it was opened by.
class UploadDir {
public:
    /// Walks the absolute `path` from the root without following a link; with `create`, missing
    /// folders are made (0700). Every change below it goes through `syscalls`.
    static Io<UploadDir> open(std::filesystem::path const& path, bool create,
                              Syscalls const& syscalls = real_syscalls());

    Io<UploadDir> child(std::string_view name) const;
    Io<bool> exists(std::string_view name) const;
    Io<UploadDir> create_dir(std::string_view name) const;
    Io<void> remove_dir(std::string_view name) const;
    /// A new private file (0600), exclusively, read-write.
    Io<UniqueFd> create_file(std::string_view name) const;
    /// An existing regular file, read-only or read-write, never blocking on a FIFO.
    Io<UniqueFd> open_file(std::string_view name, bool write) const;
    Io<UniqueFd> open_private(std::string_view name, bool write) const;
    Io<std::string> read_private(std::string_view name, std::size_t limit) const;
    Io<void> require_private() const;
    Io<bool> regular_file(std::string_view name) const;
    /// Writes "index.next", flushes it, renames it over "index.json" and flushes the folder.
    Io<void> replace_index(std::string_view bytes) const;
    /// Links `from`'s "data" as `name` here, never replacing; flushes this folder.
    Io<void> publish_new(std::string_view name, UploadDir const& from) const;
    Io<void> remove_file(std::string_view name) const;
    /// "receiver.lock", taken exclusively without waiting; the lock lasts as long as the guard.
    Io<UniqueFd> lock() const;
    /// Fails unless the path still opens this same folder.
    Io<void> unchanged() const;

    Io<UploadIdentity> identity() const { return UploadIdentity::of_fd(fd_.get()); }

    int fd() const { return fd_.get(); }

    /// The full flush of `fd`, a file or folder of this tree.
    Io<void> flush(int fd) const;

    Syscalls const& syscalls() const { return *sys_; }

    std::filesystem::path const& path() const { return path_; }

private:
    UploadDir(std::filesystem::path path, UniqueFd fd, Syscalls const& syscalls)
        : path_(std::move(path)), fd_(std::move(fd)), sys_(&syscalls) {}

    std::filesystem::path path_;
    UniqueFd fd_;
    Syscalls const* sys_;
};

/// Whether `name` is exactly one normal path component.
bool one_name(std::string_view name);

/// Owned by this user, nothing for group or others.
bool is_private(struct stat const& st);

/// fsync, retried while interrupted: the full flush of a file or a folder on Linux.
Io<void> full_flush(int fd, Syscalls const& syscalls = real_syscalls());

}  // namespace norvo_machine::sys::upload
