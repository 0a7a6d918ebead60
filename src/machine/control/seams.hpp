#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

/// What the control service asks of neighbours that are wired in by the run loop.
namespace norvo_machine::control {

/// The permission hub and the machine's kind, as the status answers show them. The permission
/// lists are in their JSON form: {"checked_at", "next_action" (optional), "permissions",
/// "source"}.
class StatusProbes {
public:
    virtual ~StatusProbes() = default;

    /// Reads every permission anew; blocking, and may throw.
    virtual boost::json::object fresh_permissions() = 0;

    /// The same reading when it needs no waiting (no other process or disk is asked); nothing
    /// when it must be read with fresh_permissions on the blocking pool.
    virtual std::optional<boost::json::object> fresh_permissions_at_once() { return std::nullopt; }

    /// The list last read, without probing; nothing before the first reading.
    virtual std::optional<boost::json::object> cached_permissions() = 0;
    /// The machine label and the session description known to the permission hub.
    virtual std::string machine() = 0;
    virtual std::string session() = 0;
    /// "container", "vm", "laptop", "desktop" or "server", when the probe found one.
    virtual std::optional<std::string> machine_kind() = 0;

    /// Reads the permissions anew so that their changes reach take_changes; blocking.
    virtual void recheck_permissions() { (void)fresh_permissions(); }

    /// The permission changes found since the last call, as "permission.changed" data, and
    /// whether some were lost on the way.
    struct Changes {
        std::vector<boost::json::value> changes;
        bool lost = false;
    };

    virtual Changes take_changes() { return {}; }
};

using StatusProbesPtr = std::shared_ptr<StatusProbes>;

/// The usage ledger's answer for a checked window.
class Usage {
public:
    virtual ~Usage() = default;

    /// The usage answer for [from, to), or the ledger's failure text.
    virtual std::expected<boost::json::value, std::string> get(std::int64_t from,
                                                               std::int64_t to) = 0;
};

using UsagePtr = std::shared_ptr<Usage>;

}  // namespace norvo_machine::control
