/*
 * Takes the lock that keeps update and reconcile work from overlapping. Running as root, it first
 * creates the lock's missing folders step by step from a checked descriptor, then acquires the
 * lock without waiting.
 */
#include "updater/reconcile_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "platform/sys.hpp"
#include "update/root_walk.hpp"

namespace norvo_updater {

namespace {

// As root, the lock's missing folders are made from the walked descriptor of the nearest one
// that exists, which only root may add names to; the lock then lies behind folders and links
// of root's alone, so its path leads nowhere else.
std::expected<void, std::string> make_lock_folders(std::filesystem::path const& path) {
    constexpr std::string_view name = "update/reconcile lock";
    // The walk stops at the nearest existing folder and lists the names still missing below it.
    auto walked = norvo_update::walk_existing(name, path.parent_path());
    if (!walked) {
        auto const& e = walked.error();
        return std::unexpected(e.kind == norvo_update::UpdateError::Kind::Helper ? e.text
                                                                                 : e.message());
    }
    auto here = std::move(walked->reached.fd);
    auto at = walked->reached.real;
    // An existing parent must be a folder. Who may change it matters here just when names will be
    // added to it.
    if (!S_ISDIR(walked->reached.st.st_mode) ||
        (!walked->missing.empty() &&
         norvo_update::changeable_by_others(walked->reached.st, false))) {
        return std::unexpected(
            fmt::format("{} can be changed by another user: {}", name, at.string()));
    }
    for (auto const& part : walked->missing) {
        at /= part;
        // A folder that another process made in the meantime is accepted, because the open and the
        // check below apply to it as well.
        if (::mkdirat(here.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(
                fmt::format("acquire {}: create {}: {}", name, at.string(), std::strerror(errno)));
        }
        // Opening relative to the held descriptor, without following a link, ties the check to
        // this very folder even if the path is changed meanwhile.
        auto next =
            norvo_platform::sys::openat(here.get(), part, O_PATH | O_NOFOLLOW | O_DIRECTORY);
        if (!next) {
            return std::unexpected(fmt::format("acquire {}: {}", name, next.error().message()));
        }
        auto st = norvo_platform::sys::fstat(next->get());
        if (!st || norvo_update::changeable_by_others(*st, false)) {
            return std::unexpected(
                fmt::format("{} can be changed by another user: {}", name, at.string()));
        }
        // The new folder becomes the base for the next name: for missing "a" and "b", "b" is made
        // inside the descriptor of "a".
        here = std::move(*next);
    }
    return {};
}

}  // namespace

std::expected<norvo_lifecycle::InstanceLock, std::string> acquire_reconcile_lock(
    std::filesystem::path const& path, norvo_update::helper::HelperRequest const& request) {
    if (norvo_platform::sys::geteuid() == 0) {
        if (auto made = make_lock_folders(path); !made) {
            return std::unexpected(made.error());
        }
    }
    norvo_lifecycle::LockMetadata metadata{
        .component = fmt::format("update-helper:{}", request.component),
        .pid = static_cast<std::uint32_t>(norvo_platform::sys::getpid()),
        .profile = std::string("production"),
    };
    auto lock = norvo_lifecycle::InstanceLock::try_acquire(path, metadata);
    if (!lock) {
        // A busy lock gets its own message, so that contention can be told from a real failure.
        if (lock.error().kind == norvo_lifecycle::AcquireErrorKind::busy) {
            return std::unexpected(
                std::string("update/reconcile lock is already owned by another process"));
        }
        return std::unexpected(
            fmt::format("acquire update/reconcile lock: {}", lock.error().message()));
    }
    // Ownership moves to the caller, which holds the lock for as long as it keeps the object.
    return std::move(*lock);
}

}  // namespace norvo_updater
