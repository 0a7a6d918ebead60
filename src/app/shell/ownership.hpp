#pragma once

#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lifecycle/instance_lock.hpp"

/// One copy of the app per user: the gui.lock record, greeting the running copy, and the
/// hand-over to a new build of the same program file.
namespace norvo_app::shell {

/// "{size}:{seconds}:{nanoseconds}" of the file's modification time, following links; nothing
/// when it cannot be read or lies before the epoch.
std::optional<std::string> executable_fingerprint(std::filesystem::path const& path);

/// The record this copy writes into gui.lock.
norvo_lifecycle::LockMetadata own_record(std::uint32_t pid, std::filesystem::path const& config,
                                         bool isolated,
                                         std::optional<std::filesystem::path> executable);

/// Sends `line` and a line feed to the app socket at `path` and reads one answer line (2 s):
/// true only when the answer, trimmed, is exactly "ok".
bool tell_running(std::filesystem::path const& path, std::string_view line);

/// The lock, or nothing when it stayed busy until `timeout` passed; an I/O failure ends the
/// wait at once. Tries every 50 ms.
std::expected<std::optional<norvo_lifecycle::InstanceLock>, norvo_lifecycle::AcquireError>
wait_for_gui_lock(std::filesystem::path const& path, norvo_lifecycle::LockMetadata const& own,
                  std::chrono::milliseconds timeout);

using norvo_lifecycle::process_executable;

/// Sends `signal` to the holder only when the records allow it (same component, another pid
/// above 0, the same executable path on both sides, two fingerprints that differ) and the
/// process with that pid runs that very executable now. The check and the signal go through
/// one process descriptor, so a recycled pid is never signalled. True when delivered.
bool signal_owner(norvo_lifecycle::LockMetadata const& holder,
                  norvo_lifecycle::LockMetadata const& own, int signal);

/// Waits of the hand-over; tests shorten them.
struct HandOverTimes {
    std::chrono::milliseconds replace_answer{600};
    std::chrono::milliseconds after_replace{900};
    std::chrono::milliseconds after_term{2000};
    std::chrono::milliseconds after_kill{2000};
    /// For a holder already ending: its program is gone from /proc while its descriptors, and
    /// so the lock, are not closed yet (a large process takes a while to unmap its memory).
    std::chrono::milliseconds while_ending{30000};
};

/// Either the lock this copy now owns, or the exit status of a copy that leaves.
struct Ownership {
    std::optional<norvo_lifecycle::InstanceLock> lock{};
    int status = 0;  // when there is no lock
};

/// The start's decision: take gui.lock, or greet the running copy and leave, or hand over from
/// an older build of the same program file. Messages go to standard error.
Ownership take_ownership(std::filesystem::path const& lock_path,
                         norvo_lifecycle::LockMetadata const& own, std::string_view greeting,
                         HandOverTimes const& times = {});

}  // namespace norvo_app::shell
