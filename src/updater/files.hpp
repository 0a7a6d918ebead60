#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "lifecycle/launchd_plist.hpp"
#include "update/journal.hpp"

/// The small file and process facts the updater's commands share.
namespace norvo_updater {

using Outcome = std::expected<void, std::string>;

/// The user the per-user service domain belongs to: this process's real user.
std::uint32_t current_uid();

/// The launchd domain of an owner: a user's launch agent runs in this user's GUI domain, a
/// system launch daemon in the system domain; any other pairing names no launchd job.
std::optional<norvo_lifecycle::launchd::LaunchdScope> launchd_scope_of(
    norvo_update::OwnerKind kind, norvo_update::InstallationScope scope);

/// Opens the folder and flushes it to stable storage, retrying while interrupted: "open launch
/// declaration directory: {}" or "sync launch declaration directory: {}".
Outcome sync_directory(std::filesystem::path const& folder);

/// Writes `bytes` as a new file at `path` with `mode`: refused when anything is at the path,
/// written to a new temporary file of a random name beside it, flushed, linked into place (which
/// never replaces a file) and the folder flushed. The temporary name is removed whatever happens.
Outcome write_private_atomic(std::filesystem::path const& path, std::string_view bytes,
                             mode_t mode);

/// Whether the process runs: false for pid 0 and for a process that is gone or a zombie, from
/// /proc/{pid}/stat. "probe helper claimer pid {}: {}" when /proc cannot say.
std::expected<bool, std::string> process_is_alive(std::uint32_t pid);

/// The path as text, invalid UTF-8 bytes replaced.
std::string display(std::filesystem::path const& path);

/// The whole seconds since the Unix epoch; "clock before Unix epoch: {}" before it.
std::expected<std::uint64_t, std::string> unix_now();

}  // namespace norvo_updater
