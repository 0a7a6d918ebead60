#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "base/guarded.hpp"
#include "buildinfo/build_values.hpp"
#include "wire/contour_info.hpp"

/// What the running service tells others about its link to the server.
namespace norvo_machine::status {

/// The link's state: connecting, up on a contour with its epoch, or down.
struct Connecting {
    bool operator==(Connecting const&) const = default;
};

/// The contour is the one the welcome named; a welcome may name none.
struct Up {
    std::optional<norvo_wire::ContourInfo> contour{};
    std::uint64_t epoch = 0;

    bool operator==(Up const&) const = default;
};

struct Down {
    bool operator==(Down const&) const = default;
};

using LinkState = std::variant<Connecting, Up, Down>;

/// The last problem that kept the link down.
struct Refused {
    std::string key;
};

struct OverPlan {
    std::string plan;
    std::uint32_t used = 0;
    std::uint32_t allowed = 0;
};

struct Failed {
    std::string reason;
};

struct Moved {
    std::string from;
    std::string to;
};

/// The server's certificate is not trusted; the link keeps trying.
struct Untrusted {
    std::string reason;
};

using Problem = std::variant<Refused, OverPlan, Failed, Moved, Untrusted>;

/// The link part of the status as a JSON object (keys sorted when written): state, epoch,
/// server, name, pid, since, commit, dirty, the contour while up with one, and the problem's
/// keys while not up (its "state" replacing the link's).
boost::json::object render_value(LinkState const& state, std::optional<Problem> const& problem,
                                 std::string const& server, std::string const& name,
                                 std::uint32_t pid, std::uint64_t since,
                                 norvo_buildinfo::BuildValues const& build);

/// The link's status record, shared between its writers and the control service's readers.
class LinkStatus {
public:
    /// Seconds since the epoch; tests pass a fixed clock.
    using Clock = std::function<std::uint64_t()>;

    /// Connecting, no problem, since now, the current process id.
    LinkStatus(std::string server, std::string name, Clock clock = {});

    void set_server(std::string server);
    void set_problem(std::optional<Problem> problem);
    /// Up clears the problem first; `since` becomes now on every call.
    void set_state(LinkState state);

    /// The link part of the status, rendered under the lock.
    boost::json::object value() const;

    /// A count of the changes made so far, raised after each one: a value rendered after
    /// reading a generation is at least as new as that generation.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    std::string name() const;

private:
    struct Fields {
        std::string server;
        std::string name;
        LinkState state = Connecting{};
        std::optional<Problem> problem{};
        std::uint64_t since = 0;
        std::uint32_t pid = 0;
    };

    void changed() { generation_.fetch_add(1, std::memory_order_release); }

    Clock clock_;
    mutable norvo_base::Guarded<Fields> fields_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace norvo_machine::status
