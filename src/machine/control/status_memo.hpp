#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "base/guarded.hpp"
#include "machine/config/platform_profile.hpp"
#include "machine/config/startup.hpp"
#include "machine/control/config_cache.hpp"

namespace norvo_machine::control {

/// An answer already written as JSON text, shared by every request it answers.
using OpText = std::shared_ptr<std::string const>;

/// Everything a status.get answer is made of, read for one request. Values that
/// can change back and forth are held as read; the link and the update status by the count of
/// their changes, which only grows; machine.json by the cache's outcome, held so that its
/// address is not reused.
struct StatusKey {
    std::uint64_t link_generation = 0;
    std::uint64_t update_generation = 0;
    std::shared_ptr<ConfigCache::Loaded const> config{};
    std::expected<config::StartupOverrides, std::string> overrides{};
    config::PlatformProfile profile{};
    boost::json::object permissions{};
    bool paused = false;
    std::string machine{};
    std::string session{};
    std::optional<std::string> machine_kind{};

    bool operator==(StatusKey const& o) const;
};

/// The last status.get answer, with what it was made of. An answer is given
/// again only for a key equal to its own, so it is as fresh as one made anew.
class StatusMemo {
public:
    /// The text kept for `key`; null when none is kept or it was made of something else.
    OpText find(StatusKey const& key) const;

    /// Keeps `text` as the answer for `key`, in place of the last one.
    void keep(StatusKey key, OpText text);

private:
    struct Kept {
        StatusKey key;
        OpText text;
    };

    mutable norvo_base::Guarded<std::optional<Kept>> kept_;
};

}  // namespace norvo_machine::control
