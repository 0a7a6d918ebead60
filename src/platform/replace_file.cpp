/*
 * Writes new content to a randomly named file beside the target and renames it into place, with
 * each system call wrapped as a step that can be made to fail. Everything up to the rename runs in
 * one lambda, so a single spot cleans up after any failure there. A failure after the rename is
 * reported differently, because the target has already changed. The same name format serves three
 * functions: two build it and is_replace_temporary recognises it, so they must change together.
 */
#include "platform/replace_file.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <fmt/format.h>

#include "base/result.hpp"
#include "platform/own_file.hpp"
#include "platform/sys_random.hpp"

namespace norvo_platform {

namespace {

// Eight bytes make the 16 hex digits of a temporary name; is_replace_temporary derives its
// expected length from this too.
constexpr std::size_t random_bytes = 8;
constexpr int create_attempts = 8;

sys::Result<std::string> random_hex() {
    std::array<std::byte, random_bytes> raw{};
    if (auto got = sys::getentropy(raw); !got) {
        return std::unexpected(got.error());
    }
    std::string out;
    for (auto b : raw) {
        // Two digits per byte keep the leading zero (10 becomes "0a"), so the length is fixed.
        out += fmt::format("{:02x}", static_cast<unsigned>(b));
    }
    return out;
}

// The system call a step makes, as its error names it.
std::string_view call_of(ReplaceStep step) {
    switch (step) {
        case ReplaceStep::create_temp:
            return "open";
        case ReplaceStep::set_mode:
            return "fchmod";
        case ReplaceStep::write:
            return "write";
        case ReplaceStep::flush:
        case ReplaceStep::flush_folder:
            return "fsync";
        case ReplaceStep::rename:
            return "rename";
    }
    return "unknown";
}

}  // namespace

std::string_view to_string(ReplaceStep step) {
    switch (step) {
        case ReplaceStep::create_temp:
            return "create_temp";
        case ReplaceStep::set_mode:
            return "set_mode";
        case ReplaceStep::write:
            return "write";
        case ReplaceStep::flush:
            return "flush";
        case ReplaceStep::rename:
            return "rename";
        case ReplaceStep::flush_folder:
            return "flush_folder";
    }
    return "unknown";
}

std::string ReplaceError::message() const {
    // The error's own path is the temporary file's or the folder's; the target is what the
    // reader knows.
    auto cause = error;
    // A copy is cleared, so the caller's error keeps its path.
    cause.path.clear();
    if (in_place()) {
        return fmt::format(
            "saved {}, but its folder could not be flushed, so the new content may not survive "
            "a power cut: {}",
            target.string(), cause.message());
    }
    return fmt::format("{}: {}", target.string(), cause.message());
}

sys::Result<TemporaryFile> create_temporary_beside(std::filesystem::path const& target,
                                                   mode_t mode) {
    auto const folder = target.parent_path();
    auto const name = target.filename().string();
    // These paths name no file that could be replaced: "dir/" has an empty filename, and "." and
    // ".." are folders.
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(sys::Error::from_errno("open", EINVAL, target.string()));
    }
    for (int attempt = 1;; ++attempt) {
        auto hex = NORVO_TRY(random_hex());
        auto path = (folder.empty() ? std::filesystem::path(".") : folder) /
                    fmt::format(".{}.{}.tmp", name, hex);
        // O_EXCL makes the open fail with EEXIST when anything already has the name, a symbolic
        // link included, so an existing file is never opened or truncated.
        auto fd = sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd) {
            return TemporaryFile{std::move(path), std::move(*fd)};
        }
        // Only a taken name is worth another draw; other errors return at once, and the eighth
        // collision returns EEXIST.
        if (fd.error().code != EEXIST || attempt == create_attempts) {
            return std::unexpected(std::move(fd).error());
        }
    }
}

bool is_replace_temporary(std::string_view name, std::string_view target_name) {
    auto const prefix = fmt::format(".{}.", target_name);
    constexpr std::string_view suffix = ".tmp";
    // The exact length leaves room for just the 16 digits and keeps prefix and suffix from
    // overlapping. For target "a" that is 3 + 16 + 4 = 23 characters.
    if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
        name.size() != prefix.size() + 2 * random_bytes + suffix.size()) {
        return false;
    }
    auto hex = name.substr(prefix.size(), 2 * random_bytes);
    return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::expected<void, ReplaceError> replace_file(std::filesystem::path const& target,
                                               std::string_view bytes,
                                               ReplaceOptions const& options) {
    auto const folder = target.parent_path();
    auto const name = target.filename().string();
    auto fail = [&](ReplaceStep step, sys::Error error) {
        return std::unexpected(ReplaceError{step, target, std::move(error)});
    };
    // Runs one step, unless the test seam fails it first with the error the system would give.
    auto step = [&](ReplaceStep s, std::filesystem::path const& path, auto&& fn) {
        if (options.fault) {
            if (int code = options.fault(s); code != 0) {
                // The failure is built as the very type fn returns, so callers handle an injected
                // error and a real one alike.
                return decltype(fn())(
                    std::unexpected(sys::Error::from_errno(call_of(s), code, path.string())));
            }
        }
        return fn();
    };
    if (name.empty() || name == "." || name == "..") {
        return fail(ReplaceStep::create_temp,
                    sys::Error::from_errno("open", EINVAL, target.string()));
    }

    // A random name cannot be planted ahead; should one exist all the same, the next is tried.
    std::filesystem::path temp;
    // A placeholder, since the type needs a value; the first pass of the loop either overwrites it
    // or returns.
    sys::Result<UniqueFd> fd = std::unexpected(sys::Error{});
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        // Drawn anew on each pass, as repeating a taken name would only collide again.
        auto hex = random_hex();
        if (!hex) {
            return fail(ReplaceStep::create_temp, hex.error());
        }
        temp = (folder.empty() ? std::filesystem::path(".") : folder) /
               fmt::format(".{}.{}.tmp", name, *hex);
        fd = step(ReplaceStep::create_temp, temp, [&] {
            return sys::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, options.mode);
        });
        if (fd || fd.error().code != EEXIST) {
            break;
        }
    }
    if (!fd) {
        return fail(ReplaceStep::create_temp, fd.error());
    }

    // Called on the spot: each early return inside lands in the one cleanup below.
    auto written = [&]() -> std::expected<void, ReplaceError> {
        // The mode given to open is narrowed by the umask, so it is set again on the descriptor,
        // before any content is written.
        if (auto r = step(ReplaceStep::set_mode, temp,
                          [&] { return sys::fchmod(fd->get(), options.mode); });
            !r) {
            return fail(ReplaceStep::set_mode, r.error());
        }
        // Done while the file is still empty and under its temporary name, so the target never
        // appears with the wrong owner. A failure is reported as set_mode.
        if (options.give_to_folder_owner) {
            if (auto r = norvo_platform::give_to_folder_owner(fd->get(), folder); !r) {
                return fail(ReplaceStep::set_mode, r.error());
            }
        }
        if (auto r =
                step(ReplaceStep::write, temp, [&] { return sys::write_all(fd->get(), bytes); });
            !r) {
            return fail(ReplaceStep::write, r.error());
        }
        // The content must be on storage before the rename. Otherwise a power cut could leave the
        // target's name on a file whose bytes were never stored.
        if (options.durable) {
            if (auto r = step(ReplaceStep::flush, temp, [&] { return sys::fsync(fd->get()); });
                !r) {
                return fail(ReplaceStep::flush, r.error());
            }
        }
        // The descriptor's work is done, so it is closed before the file takes the target's name.
        fd->reset();
        if (auto r = step(ReplaceStep::rename, target, [&] { return sys::rename(temp, target); });
            !r) {
            return fail(ReplaceStep::rename, r.error());
        }
        return {};
    }();
    // Reached only when the rename did not succeed, so the temporary name is still this call's to
    // remove. The result of unlink is ignored so that the caller gets the error that caused the
    // failure.
    if (!written) {
        fd->reset();
        (void)sys::unlink(temp);
        return written;
    }
    if (options.durable) {
        // The rename lasts only once the folder that records it is on stable storage.
        auto const dir = folder.empty() ? std::filesystem::path(".") : folder;
        // A failure here removes nothing, as the temporary name is gone and the target holds the
        // new bytes. The flush_folder step makes in_place() true, which tells the caller so.
        if (auto r = step(ReplaceStep::flush_folder, dir, [&] { return sys::fsync_dir(dir); });
            !r) {
            return fail(ReplaceStep::flush_folder, r.error());
        }
    }
    return {};
}

}  // namespace norvo_platform
