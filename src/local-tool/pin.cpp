#include "local-tool/pin.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <openssl/evp.h>
#include <set>
#include <span>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "platform/sys.hpp"
#include "platform/sys_host.hpp"

namespace norvo_local_tool::pin {

namespace sys = norvo_platform::sys;

namespace {

std::string shown(std::filesystem::path const& p) { return norvo_base::utf8::lossy(p.native()); }

PinError io(std::filesystem::path const& p, std::string error) {
    return PinError{PinErrorKind::io, p, std::move(error)};
}

std::string reason(sys::Error const& e) {
    return std::error_code(e.code, std::generic_category()).message() +
           fmt::format(" (os error {})", e.code);
}

bool utf8(std::string_view s) { return norvo_base::utf8::is_valid(s); }

bool same(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// How long before its read a file must have last changed for its times to tell any later
// write apart, whatever the step of the kernel's coarse clock.
constexpr time_t settled_seconds = 2;

// Past this many files kept, the digests start again: files no tool pins any more go too.
constexpr std::size_t kept_at_most = 4 * max_pins;

}  // namespace

std::string Sealed::path() const { return fmt::format("/proc/{}/fd/{}", sys::getpid(), fd_.get()); }

std::optional<canon::Digest> Digests::find(std::filesystem::path const& real,
                                           struct stat const& st) {
    auto kept = find_read(real, st);
    if (!kept) {
        return std::nullopt;
    }
    return kept->digest;
}

std::optional<Read> Digests::find_read(std::filesystem::path const& real, struct stat const& st) {
    auto seen = seen_.lock();
    auto it = seen->find(real);
    if (it == seen->end()) {
        return std::nullopt;
    }
    auto const& s = it->second;
    if (s.dev != st.st_dev || s.ino != st.st_ino || s.size != st.st_size ||
        !same(s.mtime, st.st_mtim) || !same(s.ctime, st.st_ctim)) {
        seen->erase(it);
        return std::nullopt;
    }
    return s.read;
}

void Digests::keep(std::filesystem::path const& real, struct stat const& st, canon::Digest digest,
                   timespec read_at) {
    keep(real, st, Read{.digest = digest}, read_at);
}

void Digests::keep(std::filesystem::path const& real, struct stat const& st, Read read,
                   timespec read_at) {
    if (st.st_ctim.tv_sec >= read_at.tv_sec - settled_seconds) {
        return;
    }
    auto seen = seen_.lock();
    if (seen->size() >= kept_at_most && !seen->contains(real)) {
        seen->clear();
    }
    (*seen)[real] = Seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, std::move(read)};
}

std::string PinError::message() const {
    switch (kind) {
        case PinErrorKind::missing:
            return fmt::format("{} does not exist", shown(path));
        case PinErrorKind::io:
            return fmt::format("reading {}: {}", shown(path), error);
        case PinErrorKind::not_utf8:
            return fmt::format("{} is not valid UTF-8, which the lock cannot record", shown(path));
        case PinErrorKind::too_many:
            break;
    }
    return fmt::format("more than {} files to pin", max_pins);
}

bool protected_by_system(std::filesystem::path const& real, uid_t service_user) {
    if (service_user == 0) {
        return false;
    }
    auto at = real;
    for (;;) {
        auto st = sys::stat(at);
        if (!st || st->st_uid != 0 || (st->st_mode & 022) != 0) {
            return false;
        }
        if (at == at.root_path() || !at.has_parent_path() || at.parent_path() == at) {
            return true;
        }
        at = at.parent_path();
    }
}

namespace {

// How a hash reads: with kept digests or without, or only from them.
struct Reading {
    Digests* digests = nullptr;
    bool kept_only = false;
    std::size_t at_most = max_pins;
    // Looks at each file's status by its path and opens nothing: whether a proof from kept
    // digests alone can succeed, without an open that a watcher of the folder would see.
    bool peek = false;
};

// A file a run uses, besides its pin: the program, which is executed from its descriptor, or
// a file an argument names, which is handed to the program as a sealed copy.
struct Use {
    enum class Role { program, argument };
    Role role;
    norvo_platform::UniqueFd fd{};
    Read read{};
    bool system = false;  // a protected system file, which nobody but root can change
};

// An argument's file is copied for its run up to this size; a larger one is handed on by its
// path (a program's script is always copied).
constexpr off_t copied_at_most = off_t{16} << 20;

// The kernel reads this much of a file for its "#!" line.
constexpr std::size_t script_line_at_most = 256;

// The first line of `head` when it starts with "#!", without its end.
std::optional<std::string> script_line_of(std::string_view head) {
    if (!head.starts_with("#!")) {
        return std::nullopt;
    }
    head = head.substr(0, script_line_at_most);
    return std::string(head.substr(0, head.find('\n')));
}

// Why a file opened for a pin or a run is refused: anything but a regular file, a file of
// another user than the service's (or root), one that others may write.
std::optional<std::string> misfit(struct stat const& st, uid_t service_user) {
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    if (st.st_uid != service_user && st.st_uid != 0) {
        return fmt::format("owned by user {}, neither this service's user nor root", st.st_uid);
    }
    bool const group_others = st.st_gid != ::getegid();
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && group_others)) {
        return "writable by other users";
    }
    return std::nullopt;
}

// A fresh sealable copy in memory.
std::expected<norvo_platform::UniqueFd, sys::Error> memory_copy() {
    int fd = ::memfd_create("norvo-pinned", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return std::unexpected(sys::Error::from_errno("memfd_create", errno));
    }
    return norvo_platform::UniqueFd(fd);
}

std::expected<void, sys::Error> seal(int fd) {
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        return std::unexpected(sys::Error::from_errno("fcntl", errno));
    }
    return {};
}

// Pins the file at `real`, a path already resolved, from one descriptor: judged, then hashed
// through it (or its digest kept for that descriptor's status). With `use`, also keeps what a
// run of it needs; a protected system file is then opened and judged but not pinned.
std::expected<void, PinError> file_at(Pins& pins, std::filesystem::path real, uid_t service_user,
                                      Reading const& how, Use* use = nullptr) {
    bool const system = protected_by_system(real, service_user);
    if (use == nullptr && (system || pins.contains(real))) {
        return {};
    }
    if (!system) {
        if (!utf8(real.native())) {
            return std::unexpected(PinError{PinErrorKind::not_utf8, real});
        }
        if (!pins.contains(real) && pins.size() >= how.at_most) {
            return std::unexpected(PinError{PinErrorKind::too_many});
        }
    }
    bool const program = use != nullptr && use->role == Use::Role::program;
    if (how.peek) {
        auto st = sys::lstat(real);
        if (!st || misfit(*st, service_user)) {
            return std::unexpected(io(real, "not kept"));
        }
        if (!system) {
            auto kept = how.digests->find_read(real, *st);
            if (!kept || !(use == nullptr || kept->copy ||
                           (program ? !kept->script_line : st->st_size > copied_at_most))) {
                return std::unexpected(io(real, "not kept"));
            }
            pins.emplace(real, kept->digest);
        }
        return {};
    }
    // A FIFO or a device would hang the hash or never end it.
    auto fd = sys::open(real, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (!fd) {
        return std::unexpected(io(real, reason(fd.error())));
    }
    auto st = sys::fstat(fd->get());
    if (!st) {
        return std::unexpected(io(real, reason(st.error())));
    }
    if (auto why = misfit(*st, service_user)) {
        return std::unexpected(io(real, std::move(*why)));
    }
    if (system) {
        // Nobody but root can change it, so it is not pinned and its path may be used again;
        // a program's first line still tells whether it is a script.
        use->system = true;
        if (program) {
            std::string head(script_line_at_most, '\0');
            auto n = sys::read(fd->get(), std::as_writable_bytes(std::span(head)));
            if (!n) {
                return std::unexpected(io(real, reason(n.error())));
            }
            head.resize(*n);
            use->read.script_line = script_line_of(head);
            use->fd = std::move(*fd);
        }
        return {};
    }
    // A copy is made of an argument's file, and of a program's that turns out to be a script.
    bool const copy_argument =
        use != nullptr && use->role == Use::Role::argument && st->st_size <= copied_at_most;
    auto complete = [&](Read const& r) {
        return use == nullptr || r.copy || (program ? !r.script_line : !copy_argument);
    };
    auto done = [&](Read read) -> std::expected<void, PinError> {
        if (auto [it, fresh] = pins.emplace(real, read.digest);
            !fresh && it->second != read.digest) {
            return std::unexpected(io(real, "changed while it was read"));
        }
        if (use != nullptr) {
            use->read = std::move(read);
            if (program) {
                use->fd = std::move(*fd);
            }
        }
        return {};
    };
    if (how.digests != nullptr) {
        if (auto kept = how.digests->find_read(real, *st); kept && complete(*kept)) {
            return done(std::move(*kept));
        }
    }
    if (how.kept_only) {
        return std::unexpected(io(real, "not read yet"));
    }
    timespec read_at{};
    ::clock_gettime(CLOCK_REALTIME, &read_at);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    constexpr std::size_t chunk = 64 * 1024;
    auto buf = std::make_unique_for_overwrite<std::byte[]>(chunk);
    Read read;
    std::optional<norvo_platform::UniqueFd> copy;
    bool first = true;
    for (;;) {
        auto n = sys::read(fd->get(), std::span(buf.get(), chunk));
        if (!n) {
            return std::unexpected(io(real, reason(n.error())));
        }
        if (first) {
            first = false;
            read.script_line =
                script_line_of(std::string_view(reinterpret_cast<char const*>(buf.get()), *n));
            if (copy_argument || (program && read.script_line)) {
                auto made = memory_copy();
                if (!made) {
                    return std::unexpected(io(real, reason(made.error())));
                }
                copy = std::move(*made);
            }
        }
        if (*n == 0) {
            break;
        }
        EVP_DigestUpdate(ctx.get(), buf.get(), *n);
        if (copy) {
            if (auto w = sys::write_all(copy->get(), std::span<std::byte const>(buf.get(), *n));
                !w) {
                return std::unexpected(io(real, reason(w.error())));
            }
        }
    }
    EVP_DigestFinal_ex(ctx.get(), read.digest.data(), nullptr);
    if (copy) {
        if (auto sealed = seal(copy->get()); !sealed) {
            return std::unexpected(io(real, reason(sealed.error())));
        }
        read.copy = std::make_shared<Sealed const>(std::move(*copy));
    }
    if (how.digests != nullptr && sys::local_file_system(fd->get())) {
        how.digests->keep(real, *st, read, read_at);
    }
    return done(std::move(read));
}

std::expected<void, PinError> file(Pins& pins, std::filesystem::path const& path,
                                   uid_t service_user, Reading const& how) {
    auto real = sys::realpath(path);
    if (!real) {
        return std::unexpected(io(path, reason(real.error())));
    }
    return file_at(pins, std::move(*real), service_user, how);
}

// Pins the one file a run uses at `path`; a program that is missing is refused, an argument's
// file gone since it was seen is passed over.
std::expected<void, PinError> used(Pins& pins, std::filesystem::path const& path,
                                   uid_t service_user, Reading const& how, Use& use) {
    auto real = sys::realpath(path);
    if (!real) {
        if (real.error().code == ENOENT) {
            if (use.role == Use::Role::argument) {
                return {};
            }
            return std::unexpected(PinError{PinErrorKind::missing, path});
        }
        return std::unexpected(io(path, reason(real.error())));
    }
    return file_at(pins, std::move(*real), service_user, how, &use);
}

std::expected<void, PinError> add(Pins& pins, std::filesystem::path const& path, bool required,
                                  uid_t service_user, Reading const& how) {
    auto real = sys::realpath(path);
    if (!real) {
        if (real.error().code == ENOENT) {
            if (!required) {
                return {};
            }
            return std::unexpected(PinError{PinErrorKind::missing, path});
        }
        return std::unexpected(io(path, reason(real.error())));
    }
    auto st = sys::stat(*real);
    if (!st || !S_ISDIR(st->st_mode)) {
        return file_at(pins, std::move(*real), service_user, how);
    }
    // Folders already walked are remembered, so a link back up ends the walk.
    std::set<std::filesystem::path> walked{*real};
    std::vector<std::filesystem::path> stack{*real};
    while (!stack.empty()) {
        auto folder = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec);
        if (ec) {
            return std::unexpected(
                io(folder, ec.message() + fmt::format(" (os error {})", ec.value())));
        }
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            auto joined = folder / it->path().filename();
            // The folder is a real path, so an entry that is no link is one too; the listing
            // gives its type on most file systems.
            std::error_code type_ec;
            bool const plain = !it->is_symlink(type_ec) && !type_ec;
            if (plain && it->is_directory(type_ec) && !type_ec) {
                if (walked.insert(joined).second) {
                    stack.push_back(std::move(joined));
                }
                continue;
            }
            if (plain && it->is_regular_file(type_ec) && !type_ec) {
                NORVO_TRY(file_at(pins, std::move(joined), service_user, how));
                continue;
            }
            auto entry = sys::stat(joined);
            if (entry && S_ISDIR(entry->st_mode)) {
                auto sub = sys::realpath(joined);
                if (!sub) {
                    return std::unexpected(io(joined, reason(sub.error())));
                }
                if (walked.insert(*sub).second) {
                    stack.push_back(std::move(*sub));
                }
                continue;
            }
            if (auto pinned = file(pins, joined, service_user, how); !pinned) {
                return pinned;
            }
        }
        if (ec) {
            return std::unexpected(
                io(folder, ec.message() + fmt::format(" (os error {})", ec.value())));
        }
    }
    return {};
}

// Opens the interpreter a script's first line names, as the kernel would find it.
std::expected<void, PinError> interpreter_of(Opened& opened, LocalTool const& tool,
                                             uid_t service_user) {
    auto words = interpreter_words(*opened.script_line);
    if (words.empty()) {
        return std::unexpected(io(tool.program, "its first line names no interpreter"));
    }
    std::filesystem::path interpreter = words.front();
    if (interpreter.is_relative()) {
        interpreter = tool.cwd / interpreter;
    }
    auto fd = sys::open(interpreter, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!fd) {
        return std::unexpected(io(interpreter, reason(fd.error())));
    }
    auto st = sys::fstat(fd->get());
    if (!st) {
        return std::unexpected(io(interpreter, reason(st.error())));
    }
    // Not pinned, but run all the same: it is judged as a pinned file is.
    if (auto why = misfit(*st, service_user)) {
        return std::unexpected(io(interpreter, std::move(*why)));
    }
    opened.interpreter = std::move(*fd);
    opened.interpreter_words = std::move(words);
    return {};
}

std::expected<Pins, PinError> hash_with(LocalTool const& tool, uid_t service_user,
                                        Reading const& how, Opened* opened = nullptr) {
    Pins pins;
    if (opened != nullptr) {
        Use program{.role = Use::Role::program};
        NORVO_TRY(used(pins, tool.program, service_user, how, program));
        opened->program = std::move(program.fd);
        opened->script_line = std::move(program.read.script_line);
        if (opened->script_line) {
            if (program.system) {
                auto real = sys::realpath(tool.program);
                if (!real) {
                    return std::unexpected(io(tool.program, reason(real.error())));
                }
                opened->script_path = std::move(*real);
            } else {
                opened->script_copy = std::move(program.read.copy);
            }
            if (!how.peek) {
                NORVO_TRY(interpreter_of(*opened, tool, service_user));
            }
        }
        opened->args.assign(tool.args.size(), nullptr);
    } else {
        NORVO_TRY(add(pins, tool.program, true, service_user, how));
    }
    for (std::size_t i = 0; i < tool.args.size(); ++i) {
        auto const& arg = tool.args[i];
        std::filesystem::path p =
            arg.starts_with("/") ? std::filesystem::path(arg) : tool.cwd / arg;
        auto st = sys::stat(p);
        if (st && S_ISREG(st->st_mode)) {
            if (opened != nullptr) {
                Use argument{.role = Use::Role::argument};
                NORVO_TRY(used(pins, p, service_user, how, argument));
                opened->args[i] = std::move(argument.read.copy);
            } else {
                NORVO_TRY(add(pins, p, false, service_user, how));
            }
        }
    }
    for (auto const& entry : tool.pin) {
        NORVO_TRY(add(pins, entry, true, service_user, how));
    }
    return pins;
}

}  // namespace

std::vector<std::string> interpreter_words(std::string_view line) {
    if (line.starts_with("#!")) {
        line.remove_prefix(2);
    }
    line = line.substr(0, line.find('\0'));
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!line.empty() && blank(line.front())) {
        line.remove_prefix(1);
    }
    while (!line.empty() && (blank(line.back()) || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    std::vector<std::string> words;
    if (line.empty()) {
        return words;
    }
    auto end = std::find_if(line.begin(), line.end(), blank);
    words.emplace_back(line.begin(), end);
    auto rest = std::string_view(end, line.end());
    while (!rest.empty() && blank(rest.front())) {
        rest.remove_prefix(1);
    }
    if (!rest.empty()) {
        words.emplace_back(rest);
    }
    return words;
}

std::expected<Pins, PinError> hash(LocalTool const& tool) { return hash(tool, sys::geteuid()); }

std::expected<Pins, PinError> hash(LocalTool const& tool, Digests& digests) {
    return hash(tool, sys::geteuid(), &digests);
}

std::expected<Pins, PinError> hash(LocalTool const& tool, uid_t service_user, Digests* digests) {
    return hash_with(tool, service_user, Reading{.digests = digests});
}

std::expected<Proven, PinError> prove(LocalTool const& tool, uid_t service_user, Digests* digests) {
    Opened opened;
    auto pins = hash_with(tool, service_user, Reading{.digests = digests}, &opened);
    if (!pins) {
        return std::unexpected(std::move(pins).error());
    }
    return Proven{std::move(*pins), std::move(opened)};
}

std::optional<Proven> kept(LocalTool const& tool, Digests& digests, std::size_t at_most) {
    try {
        Opened opened;
        auto const service_user = sys::geteuid();
        Reading how{.digests = &digests, .kept_only = true, .at_most = at_most, .peek = true};
        if (!hash_with(tool, service_user, how, &opened)) {
            return std::nullopt;
        }
        opened = {};
        how.peek = false;
        auto pins = hash_with(tool, service_user, how, &opened);
        if (pins) {
            return Proven{std::move(*pins), std::move(opened)};
        }
    } catch (std::exception const&) {
    }
    return std::nullopt;
}

}  // namespace norvo_local_tool::pin
