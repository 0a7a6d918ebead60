#include "local-tool/pin.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <openssl/evp.h>
#include <set>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <time.h>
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

std::optional<canon::Digest> Digests::find(std::filesystem::path const& real,
                                           struct stat const& st) {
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
    return s.digest;
}

void Digests::keep(std::filesystem::path const& real, struct stat const& st, canon::Digest digest,
                   timespec read_at) {
    if (st.st_ctim.tv_sec >= read_at.tv_sec - settled_seconds) {
        return;
    }
    auto seen = seen_.lock();
    if (seen->size() >= kept_at_most && !seen->contains(real)) {
        seen->clear();
    }
    (*seen)[real] = Seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, digest};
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
};

// Pins the file at `real`, a path already resolved.
std::expected<void, PinError> file_at(Pins& pins, std::filesystem::path real, uid_t service_user,
                                      Reading const& how) {
    if (protected_by_system(real, service_user)) {
        return {};
    }
    if (pins.contains(real)) {
        return {};
    }
    if (!utf8(real.native())) {
        return std::unexpected(PinError{PinErrorKind::not_utf8, real});
    }
    if (pins.size() >= how.at_most) {
        return std::unexpected(PinError{PinErrorKind::too_many});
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
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(io(real, "not a regular file"));
    }
    if (how.digests != nullptr) {
        if (auto kept = how.digests->find(real, *st)) {
            pins.emplace(std::move(real), *kept);
            return {};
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
    for (;;) {
        auto n = sys::read(fd->get(), std::span(buf.get(), chunk));
        if (!n) {
            return std::unexpected(io(real, reason(n.error())));
        }
        if (*n == 0) {
            break;
        }
        EVP_DigestUpdate(ctx.get(), buf.get(), *n);
    }
    canon::Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), d.data(), &len);
    if (how.digests != nullptr && sys::local_file_system(fd->get())) {
        how.digests->keep(real, *st, d, read_at);
    }
    pins.emplace(std::move(real), d);
    return {};
}

std::expected<void, PinError> file(Pins& pins, std::filesystem::path const& path,
                                   uid_t service_user, Reading const& how) {
    auto real = sys::realpath(path);
    if (!real) {
        return std::unexpected(io(path, reason(real.error())));
    }
    return file_at(pins, std::move(*real), service_user, how);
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

std::expected<Pins, PinError> hash_with(LocalTool const& tool, uid_t service_user,
                                        Reading const& how) {
    Pins pins;
    NORVO_TRY(add(pins, tool.program, true, service_user, how));
    for (auto const& arg : tool.args) {
        std::filesystem::path p =
            arg.starts_with("/") ? std::filesystem::path(arg) : tool.cwd / arg;
        auto st = sys::stat(p);
        if (st && S_ISREG(st->st_mode)) {
            NORVO_TRY(add(pins, p, false, service_user, how));
        }
    }
    for (auto const& entry : tool.pin) {
        NORVO_TRY(add(pins, entry, true, service_user, how));
    }
    return pins;
}

}  // namespace

std::expected<Pins, PinError> hash(LocalTool const& tool) { return hash(tool, sys::geteuid()); }

std::expected<Pins, PinError> hash(LocalTool const& tool, Digests& digests) {
    return hash(tool, sys::geteuid(), &digests);
}

std::expected<Pins, PinError> hash(LocalTool const& tool, uid_t service_user, Digests* digests) {
    return hash_with(tool, service_user, Reading{.digests = digests});
}

std::optional<Pins> kept(LocalTool const& tool, Digests& digests, std::size_t at_most) {
    try {
        auto pins = hash_with(tool, sys::geteuid(),
                              Reading{.digests = &digests, .kept_only = true, .at_most = at_most});
        if (pins) {
            return std::move(*pins);
        }
    } catch (std::exception const&) {
    }
    return std::nullopt;
}

}  // namespace norvo_local_tool::pin
