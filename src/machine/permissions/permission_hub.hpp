#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "machine/permissions/build.hpp"
#include "machine/permissions/computer_backend.hpp"
#include "machine/permissions/permission.hpp"
#include "platform/os.hpp"
#include "tools/risk_set.hpp"
#include "tools/tool_error.hpp"

namespace norvo_machine::permissions {

inline constexpr std::size_t change_capacity = 64;

/// The receiving end of the hub's changes, from the moment it subscribed. One that falls more
/// than 64 changes behind loses the oldest.
class ChangeReceiver {
public:
    struct Queue {
        std::deque<Change> changes;
        std::size_t lost = 0;
    };

    explicit ChangeReceiver(std::shared_ptr<norvo_base::Guarded<Queue>> queue)
        : queue_(std::move(queue)) {}

    /// The oldest change not yet taken, if any.
    std::optional<Change> try_receive();

    /// How many changes were dropped because this receiver fell behind.
    std::size_t lost() const;

private:
    std::shared_ptr<norvo_base::Guarded<Queue>> queue_;
};

/// The service's one place of truth about the privacy permissions: it reads them on demand,
/// keeps the last reading, tells subscribers what changed and explains a missing permission to
/// agents. Thread-safe; probes run outside its lock.
class PermissionHub {
public:
    struct Options {
        ComputerBackendPtr computer{};
        norvo_tools::RiskSet risks{};
        std::string machine{};
        /// The owner's home folder, for the Full Disk Access spot check.
        std::optional<std::filesystem::path> home{};
        norvo_platform::Os os = norvo_platform::built_os;
        Clock const* clock = nullptr;  // the system clock when null
    };

    static std::shared_ptr<PermissionHub> create(Options options);

    void set_machine(std::string name);
    /// Takes effect from the next reading.
    void set_risks(norvo_tools::RiskSet risks);
    ChangeReceiver subscribe();
    std::optional<PermissionList> cached();
    /// The cached reading while it is younger than `max_age_seconds`, else a new one.
    PermissionList fresh(std::uint64_t max_age_seconds);
    /// A new reading; its changes are sent to the subscribers.
    PermissionList recheck();
    /// Whether a reading may wait: it asks the computer-use backend, or looks into the home
    /// folder. Without either a reading only computes.
    bool reading_waits() const;
    /// A `permission_missing` error naming a known permission becomes one an agent can act
    /// on; every other error comes back unchanged.
    norvo_tools::ToolError enrich(norvo_tools::ToolError error);
    std::string machine();
    /// "console", "locked" or "unknown".
    std::string_view session();

    explicit PermissionHub(Options options);

private:
    enum class Lock : std::uint8_t { not_locked, locked, no_answer, no_backend, probe_failed };

    struct Shared {
        std::string machine;
        std::optional<PermissionList> cached;
        std::set<Id> seen_granted;
        norvo_tools::RiskSet risks;
        Lock session_now = Lock::no_answer;
        Lock session_known = Lock::no_answer;
        std::vector<std::weak_ptr<norvo_base::Guarded<ChangeReceiver::Queue>>> subscribers;
    };

    bool spot_check() const;

    ComputerBackendPtr computer_;
    std::optional<std::filesystem::path> home_;
    norvo_platform::Os os_;
    Clock const& clock_;
    norvo_base::Guarded<Shared> shared_;
};

/// The details of an enriched `permission_missing` error.
boost::json::value missing_details(Id id, State state, std::string_view machine,
                                   norvo_platform::Os os = norvo_platform::built_os);

}  // namespace norvo_machine::permissions
