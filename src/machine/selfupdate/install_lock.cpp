/*
 * Takes the lock file in the updates folder without waiting and turns a refusal into a sentence
 * for a person, keeping a busy lock apart from other errors.
 */
#include "machine/selfupdate/install_lock.hpp"

#include <fmt/format.h>

#include "machine/selfupdate/state.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::selfupdate {

std::expected<InstallLock, std::string> InstallLock::take(std::filesystem::path const& config) {
    norvo_lifecycle::LockMetadata const holder{
        .component = "update",
        .pid = static_cast<std::uint32_t>(norvo_platform::sys::getpid()),
    };
    auto lock = norvo_lifecycle::InstanceLock::try_acquire(
        record::updates_dir(config) / "install.lock", holder);
    if (!lock) {
        auto const& e = lock.error();
        if (e.kind == norvo_lifecycle::AcquireErrorKind::busy) {
            // A pid of 0 counts as unknown, like a missing holder record, and the sentence then
            // names no process; pid 812 gives "another update is running (process 812); try again
            // once it has ended".
            auto const who = e.holder && e.holder->pid != 0
                                 ? fmt::format(" (process {})", e.holder->pid)
                                 : std::string();
            return std::unexpected(
                fmt::format("{}{}; try again once it has ended", another_update_running, who));
        }
        return std::unexpected(fmt::format("take the update lock: {}", e.message()));
    }
    return InstallLock(config, std::move(*lock));
}

}  // namespace norvo_machine::selfupdate
