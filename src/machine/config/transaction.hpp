#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "lifecycle/instance_lock.hpp"
#include "machine/config/faults.hpp"
#include "machine/config/invalid.hpp"
#include "machine/config/machine_config.hpp"

/// Changes of the config folder: the configuration lock that serialises them between
/// processes, the atomic private writers, saving machine.json, and repairing a file that does
/// not load. Readers take no lock: every write replaces its file by one rename.
namespace norvo_machine::config {

enum class IoErrorKind { would_block, other };

/// A failed step of a transaction, as one sentence.
struct IoError {
    IoErrorKind kind = IoErrorKind::other;
    std::string text;
    /// The replacing write got as far as the rename: the new file is in place, but the folder
    /// could not be flushed after it.
    bool in_place = false;

    std::string const& message() const { return text; }

    static IoError from(norvo_platform::sys::Error const& e);
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline constexpr std::string_view config_lock_name = "machine.json.lock";
inline constexpr auto config_lock_wait = std::chrono::seconds{2};
inline constexpr auto config_lock_poll = std::chrono::milliseconds{10};

/// Takes the configuration lock `machine.json.lock` in `folder` (creating the folder with mode
/// 0700 when missing), polling every 10 ms for up to `wait`. Held elsewhere past the deadline:
/// would_block with "configuration transaction is already owned: another process owns {path}"
/// and " ({component} pid {pid})" from the holder's record. Other failures come back at once.
IoResult<norvo_lifecycle::InstanceLock> acquire_config_lock(
    std::filesystem::path const& folder,
    std::chrono::milliseconds wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(config_lock_wait));

/// Replaces machine.json in `folder` with `bytes` through norvo_platform::replace_file (0600),
/// after removing the temporary files of machine.json that killed writers left. A failure
/// before the rename leaves the old file and no temporary file and reads "{path}: {error}"; a
/// failed folder flush is reported with the new file in place (`in_place`) and says so. The
/// caller holds the lock.
IoResult<void> write_bytes_locked_with_fault(std::filesystem::path const& folder,
                                             std::string_view bytes, Faults& faults = no_faults());

/// Writes `config` as machine.json with schema_version 1. The caller holds the lock.
IoResult<void> save_locked_with_fault(std::filesystem::path const& folder,
                                      MachineConfig const& config, Faults& faults = no_faults());

/// Replaces `folder`/`name` atomically with mode 0600 through norvo_platform::replace_file,
/// after removing the temporary files of `name` that killed writers left. Before the rename, a
/// failure leaves the target as it was. The caller holds the lock, or is the running service
/// writing a file that only it writes. Root writing in a person's folder gives the file to
/// that person, as every writer here does.
IoResult<void> write_private(std::filesystem::path const& folder, std::string_view name,
                             std::string_view bytes, Faults& faults = no_faults());

/// Flushes the folder itself to stable storage.
IoResult<void> sync_parent_directory(std::filesystem::path const& folder,
                                     Faults& faults = no_faults());

/// A machine.json that parses but does not type: the raw tree and its first problem.
struct Diagnosis {
    boost::json::value raw;
    Invalid invalid;
};

/// Nothing when there is no machine.json or it types; the raw value and its Invalid when it
/// does not; "{path}: {reason}" when it cannot be read or parsed.
std::expected<std::optional<Diagnosis>, std::string> diagnose(std::filesystem::path const& folder);

/// Removes the key at the dotted `path` from `value`; whether something was removed.
bool remove_path(boost::json::value& value, std::string_view path);

/// Follows the server to `address` in one transaction: takes the lock, loads machine.json,
/// sets `server`, refuses a schema_version other than 1 with check_schema_version's text, and
/// saves. Lock failures read "{lock path}: configuration transaction could not start: {error}".
std::expected<void, std::string> save_moved_server(std::filesystem::path const& folder,
                                                   std::string_view address,
                                                   Faults& faults = no_faults());

/// Removes from `raw` the invalid values on or under `key`, starting from `invalid`, until the
/// value types; the last Invalid when one that does not concern `key` remains.
std::expected<MachineConfig, Invalid> repair_value(boost::json::value raw, Invalid invalid,
                                                   std::string_view key);

/// The keys `norvo config set` takes, in the order its refusal lists them.
inline constexpr std::array<std::string_view, 12> settable_keys{
    "server",          "name",          "daemon.autostart", "daemon.restart",
    "gui.enabled",     "gui.autostart", "gui.launch",       "service.scope",
    "service.manager", "update.mode",   "metrics",          "install_code"};

/// Whether `path` is one of settable_keys or lies under one.
bool settable(std::string_view path);

/// What mends `invalid` in the machine.json at `file`: "fix it with `norvo config set {key}`"
/// when the path lies on a key `config set` takes; "set `schema_version` to 1 in {file}" for the
/// version; "{file} must hold a JSON object such as {...}: replace its content" for the whole
/// document; otherwise "edit or remove `{path}` in {file}".
std::string remedy(Invalid const& invalid, std::filesystem::path const& file);

/// The record of a machine.json that does not load, with every invalid value on or under the
/// key `key` removed, so that `key` can be set again. Fails with the loader's or diagnosis'
/// message, or "{path}: {invalid} ({remedy})" when another key is at fault. The schema version
/// is not checked.
std::expected<MachineConfig, std::string> repair_key(std::filesystem::path const& folder,
                                                     std::string_view key);

}  // namespace norvo_machine::config
