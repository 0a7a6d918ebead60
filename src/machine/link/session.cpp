#include "machine/link/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "link/outbox.hpp"
#include "machine/link/answer.hpp"
#include "machine/link/connect.hpp"
#include "machine/link/feed.hpp"
#include "machine/link/read_loop.hpp"
#include "machine/link/resources.hpp"
#include "observe/log.hpp"

namespace norvo_machine::link {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::string_view target = "norvo_machine::link";

constexpr auto drain_for = std::chrono::seconds{5};
constexpr auto abort_for = std::chrono::seconds{1};
constexpr auto close_for = std::chrono::seconds{2};

bool cancelled(net::cancellation_state const& state) {
    return state.cancelled() != net::cancellation_type::none;
}

// Waits for the spawned tasks, aborting what is left after 5 s and giving up 1 s later.
net::awaitable<void> drain(JoinSet& joins, LinkClock const& clock) {
    auto first = co_await (joins.reap() || clock.sleep_until(clock.now() + drain_for));
    // Cancelled from outside, both branches end and the sleep may end first: that is no
    // timeout.
    auto const after_first = co_await net::this_coro::cancellation_state;
    if (first.index() == 0 || cancelled(after_first)) {
        co_return;
    }
    NORVO_WARN(target, "call drain timed out; aborting remaining link waiters",
               {"remaining", joins.size()});
    joins.abort_all();
    auto second = co_await (joins.reap() || clock.sleep_until(clock.now() + abort_for));
    auto const after_second = co_await net::this_coro::cancellation_state;
    if (second.index() == 1 && !cancelled(after_second)) {
        NORVO_WARN(target, "call abort drain timed out", {"remaining", joins.size()});
    }
}

}  // namespace

net::awaitable<SessionOutcome> session(SessionInputs in) {
    auto const& services = in.services;
    auto const& clock = services.clock;
    CeilingWatch ceiling{services.toolbox};

    ConnectContext ctx{.identity = in.identity,
                       .machine = in.machine,
                       .config = in.config,
                       .toolbox = services.toolbox,
                       .offers_resources = resources::offered(services),
                       .unix_now = [&clock] { return clock.unix_seconds(); }};
    auto dialled = co_await (connect(in.server, ctx) || in.stop.wait());
    if (dialled.index() == 1) {
        co_return false;
    }
    auto connected = std::move(std::get<0>(dialled));
    if (!connected) {
        co_return std::unexpected(std::move(connected.error()));
    }

    auto executor = co_await net::this_coro::executor;
    auto [outbox, queues] = norvo_link::queues(connected->streams, connected->epoch, clock);
    Live live{
        .scope = upload_owner::scope(in.server, connected->contour),
        .outbox = outbox,
        .config = in.config,
        .services = services,
        .link = outbox.ledger().token(),
        .epoch = connected->epoch,
        .result_pieces = connected->result_pieces,
        .usage = connected->usage,
        .resource_snapshots = connected->resource_snapshots,
        .work_storage = connected->work_storage,
        .call_credits = connected->call_credits,
        .streams = connected->streams,
        .pool = executor,
        .ceiling = &ceiling,
    };
    in.state.replace(LinkState{LinkState::Up{.epoch = live.epoch, .contour = connected->contour}});
    in.up_since = clock.now();
    JoinSet joins;

    CarrierSend* closer = connected->send.get();
    norvo_link::SendHalfPtr send = std::move(connected->send);
    RecvHalfPtr recv = std::move(connected->recv);
    std::optional<ReadOutcome> read_out;
    std::optional<norvo_link::Stopped> stopped;
    auto reader = [&]() -> net::awaitable<void> {
        read_out =
            co_await read(live, std::move(recv), in.identity, in.state, in.stop, ceiling, joins);
        live.link.cancel();
    };
    auto writer = [&]() -> net::awaitable<void> {
        stopped = co_await norvo_link::write(std::move(queues), std::move(send), live.link);
        live.link.cancel();
    };
    auto feeder = [&]() -> net::awaitable<void> { co_await feed::feed(live); };
    co_await (reader() && writer() && feeder());

    live.link.cancel();
    co_await drain(joins, clock);
    NORVO_ASSERT(stopped.has_value() && read_out.has_value());
    co_await feed::return_task_events(services.tasks, live.usage ? services.usage : nullptr,
                                      std::move(stopped->unsent));

    if (!*read_out) {
        co_return std::unexpected(std::move(read_out->error()));
    }
    auto const end = **read_out;
    if (end == ReadEnd::link_token) {
        if (stopped->error) {
            co_return std::unexpected(LinkError::from_link(*stopped->error));
        }
        co_return std::unexpected(LinkError::closed());
    }
    if (stopped->send) {
        std::string no_reason;
        auto closed = co_await (closer->close(1000, std::move(no_reason)) ||
                                clock.sleep_until(clock.now() + close_for));
        (void)closed;
    }
    co_return end == ReadEnd::ceiling_changed;
}

}  // namespace norvo_machine::link
