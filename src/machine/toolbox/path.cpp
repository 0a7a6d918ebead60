#include "machine/toolbox/path.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"

namespace norvo_machine::tools {

using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

std::string path_text(std::filesystem::path const& path) {
    std::string const& bytes = path.native();
    // Paths are almost always UTF-8 already, which checking finds faster than rewriting.
    if (norvo_base::utf8::is_valid(bytes)) {
        return bytes;
    }
    return norvo_base::utf8::lossy(bytes);
}

std::optional<std::string_view> ComponentCursor::next() {
    bool const first = !started_;
    started_ = true;
    if (first && !path_.empty() && path_.front() == '/') {
        at_ = 1;
        return std::string_view("/");
    }
    // A "." counts only as the very first component of a relative path.
    while (at_ < path_.size()) {
        std::size_t end = path_.find('/', at_);
        if (end == std::string_view::npos) {
            end = path_.size();
        }
        std::string_view const name = path_.substr(at_, end - at_);
        at_ = end + 1;
        if (name.empty()) {
            continue;
        }
        if (name != "." || first) {
            return name;
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    // One allocation: at most one component per separator, and one more.
    out.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
    ComponentCursor cursor(path);
    while (auto name = cursor.next()) {
        out.push_back(*name);
    }
    return out;
}

bool starts_with(std::filesystem::path const& path, std::filesystem::path const& prefix) {
    ComponentCursor p(path.native());
    ComponentCursor q(prefix.native());
    while (auto want = q.next()) {
        auto got = p.next();
        if (!got || *got != *want) {
            return false;
        }
    }
    return true;
}

namespace {

// Whether `c` is a printable ASCII character other than the space: no white space begins or
// ends with one, and no other character's bytes include one.
bool plainly_printable(char c) { return c > ' ' && c < 0x7f; }

}  // namespace

std::filesystem::path join_home(std::filesystem::path const& home, std::string_view given) {
    // A text that starts and ends with plainly printable characters has nothing to trim.
    std::string_view text =
        !given.empty() && plainly_printable(given.front()) && plainly_printable(given.back())
            ? given
            : norvo_base::trim_space(given);
    if (text.empty() || text == "~") {
        return home;
    }
    if (text == "/") {
        return "/";
    }
    if (text.starts_with("~/")) {
        std::string_view rest = text.substr(2);
        if (rest.empty()) {
            return home;
        }
        return home / std::filesystem::path(rest);
    }
    if (text.starts_with('/')) {
        return std::filesystem::path(text);
    }
    return home / std::filesystem::path(text);
}

std::expected<void, ToolError> refuse_nul(std::string_view given, std::string_view key) {
    if (given.find('\0') != std::string_view::npos) {
        return std::unexpected(
            ToolError::bad_args(fmt::format("`{}` cannot hold a NUL character", key)));
    }
    return {};
}

ToolError io_err(std::filesystem::path const& path, int error_number) {
    ErrorCode code = ErrorCode::failed;
    if (error_number == ENOENT) {
        code = ErrorCode::not_found;
    } else if (error_number == EACCES || error_number == EPERM) {
        code = ErrorCode::denied;
    }
    return ToolError{code, fmt::format("{}: {}", path_text(path), os_error_text(error_number))};
}

std::expected<std::filesystem::path, ToolError> resolve_dir(std::filesystem::path const& home,
                                                            std::string_view given) {
    NORVO_TRY(refuse_nul(given, "cwd"));
    std::filesystem::path p = join_home(home, given);

    struct stat st {};

    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return p;
    }
    return std::unexpected(
        ToolError{ErrorCode::not_found, fmt::format("{}: no such folder", path_text(p))});
}

bool canonical_form(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.size() >= PATH_MAX) {
        return false;
    }
    if (path.size() == 1) {
        return true;
    }
    std::size_t i = 1;
    while (true) {
        std::size_t end = path.find('/', i);
        std::string_view const name =
            path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (name.empty() || name == "." || name == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        i = end + 1;
    }
}

namespace {

// Set once the kernel is found without openat2.
std::atomic<bool> no_openat2{false};

}  // namespace

std::expected<norvo_platform::UniqueFd, int> open_refusing_links(std::string const& path,
                                                                 int flags) {
    if (no_openat2.load(std::memory_order_relaxed)) {
        return std::unexpected(ENOSYS);
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = -1;
    do {
        fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int const err = errno;
        if (err == ENOSYS) {
            no_openat2.store(true, std::memory_order_relaxed);
        }
        return std::unexpected(err);
    }
    return norvo_platform::UniqueFd{static_cast<int>(fd)};
}

std::expected<bool, int> make_canonical(std::filesystem::path& path,
                                        norvo_platform::UniqueFd* opened) {
    // A path in canonical form with no link on it is its own canonical path. Anything else,
    // every failure included, is left to realpath, which gives its own answer and errno.
    if (canonical_form(path.native())) {
        // Without O_NOFOLLOW: O_PATH with it would open a link at the end as itself, where the
        // lookup is to refuse it as it refuses one on the way.
        if (auto fd = open_refusing_links(path.native(), O_PATH)) {
            if (opened != nullptr) {
                *opened = std::move(*fd);
            }
            return false;
        }
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::unexpected(errno);
    }
    path = std::filesystem::path(resolved);
    std::free(resolved);
    return true;
}

std::expected<std::filesystem::path, int> canonical(std::filesystem::path const& path,
                                                    norvo_platform::UniqueFd* opened) {
    std::filesystem::path out = path;
    if (auto made = make_canonical(out, opened); !made) {
        return std::unexpected(made.error());
    }
    return out;
}

}  // namespace norvo_machine::tools

namespace norvo_machine::upload_call {

bool private_upload_name(std::string_view name) {
    constexpr std::string_view prefix = ".norvo-upload-";
    if (name.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

std::expected<void, norvo_tools::ToolError> protect_upload_path(std::filesystem::path const& path) {
    tools::ComponentCursor names(path.native());
    while (auto name = names.next()) {
        if (private_upload_name(*name)) {
            return std::unexpected(norvo_tools::ToolError{
                norvo_tools::ErrorCode::denied,
                "upload temporary data is private; use the upload operations"});
        }
    }
    return {};
}

}  // namespace norvo_machine::upload_call
