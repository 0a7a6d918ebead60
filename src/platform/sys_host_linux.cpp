/*
 * Asks the C library and /proc about the user, the machine and running executables, and returns
 * owned copies of the answers. Calls that fill a caller's buffer are repeated with a doubled one,
 * up to 1 MiB, when the answer may not have fitted. System failures come back as an Error with the
 * call's name, while an unset environment variable is simply nullopt.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "platform/sys_host.hpp"

namespace norvo_platform::sys {

namespace {

// A fixed-size field of struct utsname, up to its first zero byte.
template <std::size_t N>
std::string field(char const (&chars)[N]) {
    // strnlen stops at N, so a field without a closing zero byte is not read past its end.
    return std::string(chars, ::strnlen(chars, N));
}

// Reads the /proc link `link` names. The kernel appends " (deleted)" to the target of a
// process whose executable was unlinked; a file of that very name that exists is left alone.
Result<std::filesystem::path> executable_path_at(std::string const& link) {
    constexpr std::string_view deleted = " (deleted)";
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        ssize_t const n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            return Error::failure("readlink", errno, link);
        }
        // A result that fills the buffer may have been cut short.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string target(buffer.data(), static_cast<std::size_t>(n));

            struct stat st {};

            // "/opt/app (deleted)" becomes "/opt/app" only when lstat finds nothing under the
            // longer name. lstat also counts a dangling link of that name as existing.
            if (target.ends_with(deleted) && ::lstat(target.c_str(), &st) < 0) {
                target.resize(target.size() - deleted.size());
            }
            return std::filesystem::path(std::move(target));
        }
        if (buffer.size() >= (std::size_t{1} << 20)) {
            return Error::failure("readlink", ENAMETOOLONG, link);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::optional<std::string> getenv(std::string_view name) {
    // A string_view need not end in a zero byte, hence the copy. The value is copied too, since a
    // later setenv may invalidate the pointer.
    char const* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

Result<std::filesystem::path> user_home(uid_t uid) {
    long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion; 1024 is then just a first try.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int const rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // At the 1 MiB cap ERANGE is no longer retried and falls through to the error return
        // below.
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == EINTR) {
            continue;
        }
        if (rc != 0) {
            return Error::failure("getpwuid_r", rc);
        }
        // A missing entry is not an error to getpwuid_r: it returns 0 and leaves `found` null.
        if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
            return Error::failure("getpwuid_r", ENOENT);
        }
        // pw_dir points into `buffer`, so the path must be built before the buffer goes.
        return std::filesystem::path(found->pw_dir);
    }
}

Result<Uname> uname() {
    struct utsname names {};

    if (::uname(&names) < 0) {
        return Error::failure("uname", errno);
    }
    return Uname{.node = field(names.nodename), .machine = field(names.machine)};
}

Result<std::filesystem::path> executable_path() { return executable_path_at("/proc/self/exe"); }

Result<std::filesystem::path> executable_path(pid_t pid) {
    return executable_path_at("/proc/" + std::to_string(pid) + "/exe");
}

Result<std::filesystem::path> realpath(std::filesystem::path const& path) {
    // With a null second argument realpath allocates the result with malloc, so it must be
    // released with free. Every component has to exist, else the call fails.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
        return Error::failure("realpath", errno, path);
    }
    return std::filesystem::path(resolved.get());
}

}  // namespace norvo_platform::sys
