#include "machine/link/resources.hpp"

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "link/report.hpp"

namespace norvo_machine::link::resources {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto report_within = std::chrono::seconds{5};
constexpr auto spacing = std::chrono::seconds{30};

/// What a report depends on: the ceiling and the pause flag as they were at the probe.
struct Fence {
    SessionToolbox& toolbox;
    std::uint64_t ceiling_version = 0;
    FlagWatchPtr pause;

    bool valid() const {
        if (toolbox.ceiling_version() != ceiling_version) {
            return false;
        }
        if (pause->closed() || pause->has_changed()) {
            return false;
        }
        return toolbox.resource_reporting_allowed() && !toolbox.is_paused();
    }
};

struct Probe {
    norvo_link::Outbox outbox;
    Fence fence;
    std::shared_ptr<void> permit;
    norvo_link::CancelToken link;
    std::uint64_t epoch = 0;
    std::uint64_t ticket = 0;
    Instant deadline{};
    bool work_storage = false;
    LinkClock const& clock;
    CeilingWatch* ceiling = nullptr;
};

// Keeps the queued report's fence up to date until its deadline or the link's end.
net::awaitable<void> guard(Probe& p, std::shared_ptr<std::atomic<bool>> flag) {
    auto wake = norvo_link::Wake::make(co_await net::this_coro::executor);
    p.fence.pause->watch(wake);
    auto on_link = p.link.subscribe(wake);
    norvo_link::WakeList::Subscription on_ceiling;
    if (p.ceiling != nullptr) {
        on_ceiling = p.ceiling->subscribe(wake);
    }
    while (flag->load()) {
        if (p.link.cancelled() || p.clock.now() > p.deadline) {
            co_return;
        }
        if (!p.fence.valid()) {
            flag->store(false);
            co_return;
        }
        (void)co_await (wake->wait() || p.clock.sleep_until(p.deadline));
    }
}

net::awaitable<void> probe(Probe p) {
    auto sample =
        co_await p.fence.toolbox.resource_sample(p.link, p.work_storage, std::move(p.permit));
    if (!sample || p.link.cancelled() || p.clock.now() > p.deadline || !p.fence.valid()) {
        co_return;
    }
    norvo_wire::Envelope e{
        .epoch = p.epoch,
        .body = norvo_wire::ResourceReport{.ticket = p.ticket, .sample = std::move(*sample)}};
    auto text = e.to_json();
    if (!text || text->size() > 1024) {
        co_return;
    }
    auto flag = std::make_shared<std::atomic<bool>>(true);
    p.outbox.resource(norvo_link::Report{
        .message = std::move(*text), .deadline = p.deadline, .fence = norvo_link::Fence(flag)});
    co_await guard(p, flag);
}

}  // namespace

bool offered(SessionServices const& services) {
    return services.control != nullptr && services.toolbox.resource_reporting_allowed();
}

void start(Live& live, std::uint64_t ticket, JoinSet& joins) {
    auto const& services = live.services;
    auto& toolbox = services.toolbox;
    if (ticket == 0 || !live.resource_snapshots || live.link.cancelled() || !services.control) {
        return;
    }
    auto const now = services.clock.now();
    Fence fence{toolbox, toolbox.ceiling_version(), services.control->watch_paused()};
    bool paused_flag = fence.pause->look();
    if (!toolbox.resource_reporting_allowed() || paused_flag || toolbox.is_paused()) {
        return;
    }
    if (!fence.valid()) {
        return;
    }
    if (toolbox.free_call_permits() < 8) {
        return;
    }
    auto permit = toolbox.try_snapshot_permit();
    if (!permit) {
        return;
    }
    if (auto last = toolbox.last_snapshot()) {
        if (now >= *last && now - *last < spacing) {
            return;
        }
        if (now < *last) {
            return;
        }
    }
    toolbox.set_last_snapshot(now);
    Probe p{
        .outbox = live.outbox,
        .fence = std::move(fence),
        .permit = std::move(permit),
        .link = live.link,
        .epoch = live.epoch,
        .ticket = ticket,
        .deadline = now + report_within,
        .work_storage = live.work_storage,
        .clock = services.clock,
        .ceiling = live.ceiling,
    };
    joins.spawn(live.pool, probe(std::move(p)));
}

}  // namespace norvo_machine::link::resources
