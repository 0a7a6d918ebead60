#include "machine/control/config_cache.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "platform/sys.hpp"

namespace norvo_machine::control {

namespace sys = norvo_platform::sys;

namespace {

bool same_time(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

timespec wall_now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

}  // namespace

bool ConfigCache::Seen::operator==(Seen const& o) const {
    if (missing || o.missing) {
        return missing == o.missing;
    }
    return dev == o.dev && ino == o.ino && size == o.size && mode == o.mode &&
           same_time(mtime, o.mtime) && same_time(ctime, o.ctime);
}

ConfigCache::ConfigCache(std::filesystem::path folder, std::function<timespec()> now)
    : path_(folder / "machine.json")
    , folder_(std::move(folder))
    , now_(now ? std::move(now) : std::function<timespec()>(wall_now)) {}

std::optional<ConfigCache::Seen> ConfigCache::look() const {
    // Followed through links, as the reader's open follows them.
    auto st = sys::stat(path_);
    if (!st) {
        if (st.error().code == ENOENT) {
            return Seen{.missing = true};
        }
        return std::nullopt;
    }
    return Seen{.dev = st->st_dev,
                .ino = st->st_ino,
                .size = st->st_size,
                .mode = st->st_mode,
                .mtime = st->st_mtim,
                .ctime = st->st_ctim};
}

std::shared_ptr<ConfigCache::Loaded const> ConfigCache::at_once() {
    auto seen = look();
    if (!seen) {
        return nullptr;
    }
    auto kept = kept_.lock();
    if (!*kept || !((*kept)->seen == *seen)) {
        return nullptr;
    }
    return (*kept)->loaded;
}

std::expected<config::LoadedConfig, std::string> ConfigCache::load() {
    auto const started = now_();
    auto before = look();
    auto loaded = config::load_with_metadata(folder_);
    auto after = look();
    bool const settled =
        before && (before->missing || before->ctime.tv_sec + settle_seconds < started.tv_sec);
    if (before && after && *before == *after && settled) {
        *kept_.lock() = Kept{*before, std::make_shared<Loaded const>(loaded)};
    } else {
        *kept_.lock() = std::nullopt;
    }
    return loaded;
}

}  // namespace norvo_machine::control
