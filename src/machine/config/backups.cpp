#include "machine/config/backups.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "machine/config/detail/steps.hpp"
#include "machine/config/startup.hpp"
#include "platform/os_error.hpp"
#include "platform/sys_host.hpp"

namespace norvo_machine::config {

namespace sys = norvo_platform::sys;

namespace {

std::uint64_t unix_nanoseconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The bytes of `path`, read as machine.json is read everywhere else: a FIFO or any other file
// that is not regular in its place is refused, not waited on. None when it does not exist.
std::expected<std::optional<std::string>, std::string> read_if_there(
    std::filesystem::path const& path, Faults& faults) {
    if (int code = faults.inject(Step::read); code != 0) {
        return std::unexpected(
            fmt::format("{}: {}", path.string(),
                        sys::Error::from_errno("read", code, path.string()).message()));
    }
    return read_bytes(path);
}

// The bytes of `path`, which must exist.
std::expected<std::string, std::string> read_whole(std::filesystem::path const& path,
                                                   Faults& faults) {
    auto bytes = NORVO_TRY(read_if_there(path, faults));
    if (!bytes) {
        return std::unexpected(
            fmt::format("{}: {}", path.string(),
                        sys::Error::from_errno("open", ENOENT, path.string()).message()));
    }
    return std::move(*bytes);
}

std::string lock_failure(std::filesystem::path const& folder, IoError const& e) {
    return fmt::format("{}: configuration transaction could not start: {}",
                       (folder / config_lock_name).string(), e.message());
}

struct Candidate {
    std::string name;
    std::int64_t mtime_ns = 0;
    std::filesystem::path path;
};

}  // namespace

std::string backup_prefix() { return fmt::format("{}.bak.", machine_json); }

std::string backup_path_pattern() {
    return fmt::format("{}.bak.<unix-nanoseconds>.{}", machine_json, sys::getpid());
}

IoResult<std::filesystem::path> create_backup(std::filesystem::path const& folder, Faults& faults) {
    auto const source = folder / machine_json;
    auto bytes = read_whole(source, faults);
    if (!bytes) {
        return std::unexpected(IoError{IoErrorKind::other, std::move(bytes).error()});
    }
    auto const backup =
        folder / fmt::format("{}{}.{}", backup_prefix(), unix_nanoseconds(), sys::getpid());
    if (auto w = detail::write_new_file(backup, *bytes, faults); !w) {
        return std::unexpected(IoError::from(w.error()));
    }
    NORVO_TRY(sync_parent_directory(folder, faults));
    return backup;
}

IoResult<std::size_t> prune_backups(std::filesystem::path const& folder,
                                    std::span<std::filesystem::path const> spare, Faults& faults) {
    auto const prefix = backup_prefix();
    std::vector<Candidate> backups;
    if (int code = faults.inject(Step::list); code != 0) {
        return std::unexpected(
            IoError::from(sys::Error::from_errno("opendir", code, folder.string())));
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        return std::unexpected(
            IoError::from(sys::Error::from_errno("opendir", ec.value(), folder.string())));
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return std::unexpected(
                IoError::from(sys::Error::from_errno("readdir", ec.value(), folder.string())));
        }
        auto const& path = it->path();
        auto st = sys::lstat(path);
        if (!st) {
            return std::unexpected(IoError::from(st.error()));
        }
        if (!S_ISREG(st->st_mode)) {
            continue;
        }
        auto name = norvo_base::utf8::lossy(path.filename().native());
        if (!name.starts_with(prefix)) {
            continue;
        }
        std::int64_t mtime =
            static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec;
        backups.push_back({std::move(name), mtime, path});
    }
    if (ec) {
        return std::unexpected(
            IoError::from(sys::Error::from_errno("readdir", ec.value(), folder.string())));
    }
    std::sort(backups.begin(), backups.end(), [](Candidate const& a, Candidate const& b) {
        if (a.name != b.name) {
            return a.name > b.name;
        }
        return a.mtime_ns > b.mtime_ns;
    });

    std::size_t kept = 0;
    std::size_t removed = 0;
    for (auto const& b : backups) {
        bool spared = std::any_of(spare.begin(), spare.end(),
                                  [&](auto const& s) { return s.filename() == b.path.filename(); });
        if (spared) {
            continue;
        }
        if (kept < backup_retention) {
            ++kept;
            continue;
        }
        auto gone = detail::step(faults, Step::remove, b.path, [&] { return sys::unlink(b.path); });
        if (!gone) {
            return std::unexpected(IoError::from(gone.error()));
        }
        ++removed;
    }
    if (removed > 0) {
        NORVO_TRY(sync_parent_directory(folder, faults));
    }
    return removed;
}

std::expected<MigrationOutcome, std::string> migrate(std::filesystem::path const& folder,
                                                     Faults& faults) {
    auto lock = acquire_config_lock(folder);
    if (!lock) {
        return std::unexpected(lock_failure(folder, lock.error()));
    }
    auto const path = (folder / machine_json).string();
    auto loaded = load_with_metadata(folder);
    if (!loaded) {
        return std::unexpected(std::move(loaded).error());
    }
    if (loaded->origin != ConfigOrigin::legacy) {
        return MigrationOutcome{.changed = false, .origin = loaded->origin};
    }
    auto backup = create_backup(folder, faults);
    if (!backup) {
        return std::unexpected(fmt::format("{}: migration backup could not be created: {}", path,
                                           backup.error().text));
    }
    if (auto saved = save_locked_with_fault(folder, loaded->config, faults); !saved) {
        // Past the rename the new file stands; saying it was not committed would be untrue.
        if (saved.error().in_place) {
            return std::unexpected(fmt::format("{}: {}", path, saved.error().text));
        }
        return std::unexpected(
            fmt::format("{}: migration was not committed; backup preserved at {}: {}", path,
                        backup->string(), saved.error().text));
    }
    MigrationOutcome outcome{.backup = *backup, .changed = true, .origin = ConfigOrigin::legacy};
    if (auto pruned = prune_backups(folder, {}, faults); pruned) {
        outcome.pruned = *pruned;
    } else {
        outcome.warning = fmt::format(
            "migration committed, but backup retention cleanup failed: {}", pruned.error().text);
    }
    return outcome;
}

std::expected<MigrationPreview, std::string> preview_migration(
    std::filesystem::path const& folder) {
    auto loaded = load_with_metadata(folder);
    if (!loaded) {
        return std::unexpected(std::move(loaded).error());
    }
    bool legacy = loaded->origin == ConfigOrigin::legacy;
    return MigrationPreview{
        .path = folder / machine_json,
        .canonical = loaded->config,
        .backup_path_pattern = legacy ? std::optional(backup_path_pattern()) : std::nullopt,
        .changed = legacy,
        .origin = loaded->origin,
    };
}

std::expected<RollbackOutcome, std::string> rollback(std::filesystem::path const& folder,
                                                     std::filesystem::path const& source,
                                                     Faults& faults) {
    auto canonical_folder = sys::realpath(folder);
    if (!canonical_folder) {
        return std::unexpected(
            fmt::format("{}: {}", folder.string(), canonical_folder.error().message()));
    }
    auto const given = source.is_absolute() ? source : *canonical_folder / source;
    auto st = sys::lstat(given);
    if (!st && st.error().code == ENOENT) {
        // Name the backups there are, newest first, since no command lists them.
        std::vector<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(*canonical_folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            auto name = norvo_base::utf8::lossy(it->path().filename().native());
            if (name.starts_with(backup_prefix()) &&
                it->symlink_status(ec).type() == std::filesystem::file_type::regular) {
                names.push_back(std::move(name));
            }
        }
        std::sort(names.rbegin(), names.rend());
        if (names.empty()) {
            return std::unexpected(fmt::format("{}: no such backup, and {} holds none",
                                               given.string(), canonical_folder->string()));
        }
        return std::unexpected(fmt::format("{}: no such backup; {} holds {}", given.string(),
                                           canonical_folder->string(), fmt::join(names, ", ")));
    }
    if (!st) {
        return std::unexpected(
            fmt::format("{}: {}", given.string(), norvo_platform::os_error_text(st.error().code)));
    }
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(
            fmt::format("{}: rollback source must be a regular file", given.string()));
    }
    auto canonical_source = sys::realpath(given);
    if (!canonical_source) {
        return std::unexpected(
            fmt::format("{}: {}", given.string(), canonical_source.error().message()));
    }
    auto const shown = canonical_source->string();
    if (canonical_source->parent_path() != *canonical_folder) {
        return std::unexpected(fmt::format("{}: rollback source must be directly inside {}", shown,
                                           canonical_folder->string()));
    }
    auto const file_name = canonical_source->filename().native();
    if (!norvo_base::utf8::is_valid(file_name)) {
        return std::unexpected(fmt::format("{}: rollback source has no UTF-8 filename", shown));
    }
    if (!file_name.starts_with(backup_prefix())) {
        return std::unexpected(
            fmt::format("{}: rollback source must match {}.bak.*", shown, machine_json));
    }

    auto const& dir = *canonical_folder;
    auto lock = acquire_config_lock(dir);
    if (!lock) {
        return std::unexpected(lock_failure(dir, lock.error()));
    }
    auto const target = dir / machine_json;
    auto bytes = read_whole(*canonical_source, faults);
    if (!bytes) {
        return std::unexpected(std::move(bytes).error());
    }
    if (!norvo_base::utf8::is_valid(*bytes)) {
        return std::unexpected(fmt::format("{}: stream did not contain valid UTF-8", shown));
    }
    if (auto loaded = parse_loaded(*canonical_source, *bytes); !loaded) {
        return std::unexpected(std::move(loaded).error());
    }

    RollbackOutcome outcome{.source = *canonical_source, .target = target};
    auto current = read_if_there(target, faults);
    if (!current) {
        return std::unexpected(std::move(current).error());
    }
    bool const exists = current->has_value();
    if (exists && **current == *bytes) {
        return outcome;
    }
    if (exists) {
        auto safety = create_backup(dir, faults);
        if (!safety) {
            return std::unexpected(rollback_backup_failure(target.string(), safety.error().text));
        }
        outcome.safety_backup = *safety;
    }
    if (auto written = write_bytes_locked_with_fault(dir, *bytes, faults); !written) {
        // Past the rename the backup's bytes stand; saying it was not committed would be untrue.
        if (written.error().in_place) {
            return std::unexpected(fmt::format("{}: {}", target.string(), written.error().text));
        }
        if (!outcome.safety_backup) {
            return std::unexpected(fmt::format("{}: rollback was not committed: {}",
                                               target.string(), written.error().text));
        }
        return std::unexpected(
            fmt::format("{}: rollback was not committed; safety backup preserved at {}: {}",
                        target.string(), outcome.safety_backup->string(), written.error().text));
    }
    outcome.changed = true;
    std::vector<std::filesystem::path> spare{*canonical_source};
    if (outcome.safety_backup) {
        spare.push_back(*outcome.safety_backup);
    }
    if (auto pruned = prune_backups(dir, spare, faults); pruned) {
        outcome.pruned = *pruned;
    } else {
        outcome.warning = fmt::format("rollback committed, but backup retention cleanup failed: {}",
                                      pruned.error().text);
    }
    return outcome;
}

}  // namespace norvo_machine::config
