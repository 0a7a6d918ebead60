#pragma once

#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/guarded.hpp"
#include "machine/config/machine_config.hpp"

namespace norvo_machine::control {

/// machine.json of one folder as config::load_with_metadata reads it, kept while a stat of the
/// file shows it unchanged: its absence, or the same inode, size, mode and times. A file changed
/// within `settle` before it was read is never kept, since a second change within the same tick
/// of the file system's clock could leave every one of those the same.
class ConfigCache {
public:
    static constexpr std::time_t settle_seconds = 1;

    using Loaded = std::expected<config::LoadedConfig, std::string>;

    /// `now` is the wall clock the file system stamps files by; tests move it on.
    explicit ConfigCache(std::filesystem::path folder, std::function<timespec()> now = {});

    /// The outcome of the last load while the file still stands as it was then: one stat, no
    /// read, and the outcome shared rather than copied. Null when the file must be read again
    /// (with `load`, which may wait).
    std::shared_ptr<Loaded const> at_once();

    /// Reads the file as config::load_with_metadata does, and keeps the outcome when the file held
    /// still while it was read, was changed before the settle window and could be examined.
    std::expected<config::LoadedConfig, std::string> load();

private:
    // What a stat of the path showed: an absent file, or the facts a change alters.
    struct Seen {
        bool missing = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        mode_t mode = 0;
        timespec mtime{};
        timespec ctime{};

        bool operator==(Seen const& o) const;
    };

    struct Kept {
        Seen seen;
        std::shared_ptr<Loaded const> loaded;
    };

    std::optional<Seen> look() const;

    std::filesystem::path path_;
    std::filesystem::path folder_;
    std::function<timespec()> now_;
    norvo_base::Guarded<std::optional<Kept>> kept_;
};

}  // namespace norvo_machine::control
