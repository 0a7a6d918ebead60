#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lifecycle/instance_lock.hpp"

namespace norvo_machine::selfupdate {

/// How a second update's refusal begins while one runs.
inline constexpr std::string_view another_update_running = "another update is running";

/// One update at a time for a configuration folder: the service's loop, `norvo update` and
/// `norvo update --from` are separate processes, and each holds this lock on
/// "{config}/updates/install.lock" from its check to the end of its install, so that no two
/// ever stage, run or rename the same files.
class InstallLock {
public:
    /// Takes the lock without waiting (see norvo_lifecycle::InstanceLock: the folder made when
    /// missing, the file the person's own). Held by another process: "another update is running
    /// (process {pid}); try again once it has ended" (the pid when the holder's record reads);
    /// otherwise "take the update lock: {error}".
    static std::expected<InstallLock, std::string> take(std::filesystem::path const& config);

    /// The configuration folder it guards.
    std::filesystem::path const& config() const { return config_; }

private:
    InstallLock(std::filesystem::path config, norvo_lifecycle::InstanceLock lock)
        : config_(std::move(config)), lock_(std::move(lock)) {}

    std::filesystem::path config_;
    norvo_lifecycle::InstanceLock lock_;
};

}  // namespace norvo_machine::selfupdate
