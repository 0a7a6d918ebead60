#pragma once

#include <cstdint>
#include <optional>

namespace norvo_platform {

/// Tells a reader of logind's answers whether they may have changed since it read them, from
/// logind's own notices: its signals on the system bus (a property changed, a session came or
/// went, logind itself restarted) and the changes of its state folders under /run/systemd.
/// Anything unexpected (a lost connection, a notice that cannot be read) counts as a change.
class SessionWatch {
public:
    virtual ~SessionWatch() = default;

    /// Called before a read, which it precedes: may block (the first call connects and
    /// subscribes). The mark to give `settle` after the read, or nothing when no notices can
    /// be had, so that the read must not be kept.
    virtual std::optional<std::uint64_t> begin() = 0;

    /// Called after the read begun at `mark`; may block. Takes in what arrived meanwhile. The
    /// stamp to give `unchanged` when no notice came in since `begin`, else nothing.
    virtual std::optional<std::uint64_t> settle(std::uint64_t mark) = 0;

    /// Never waits; any thread may ask. Whether no notice has arrived, and logind was not asked
    /// again by anyone, since `settle` gave `stamp`.
    virtual bool unchanged(std::uint64_t stamp) = 0;
};

}  // namespace norvo_platform
