#include "machine/link/link_services.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvo_machine::link {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

// A race cancels the sleep that lost it: it ends as the wait does, without an exception.
net::awaitable<void> SystemLinkClock::sleep_until(Instant at) const {
    net::steady_timer timer{co_await net::this_coro::executor, at};
    (void)co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

net::awaitable<void> LinkClock::wake_or_sleep(norvo_link::Wake& wake, Instant at) const {
    co_await (wake.wait() || sleep_until(at));
}

// One timer, the wake's own, serves both; the wake's own wait is handed back, so that a wait
// holds no frame of this step.
net::awaitable<void> SystemLinkClock::wake_or_sleep(norvo_link::Wake& wake, Instant at) const {
    return wake.wait_until(at);
}

std::uint64_t SystemLinkClock::unix_seconds() const {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

net::awaitable<std::optional<norvo_wire::Summary>> SessionToolbox::resource_sample(
    norvo_link::CancelToken cancel, bool work_storage, std::shared_ptr<void> permit) const {
    (void)cancel;
    (void)work_storage;
    permit.reset();
    co_return std::nullopt;
}

std::expected<GateAdmittedPtr, norvo_wire::gate::GateRefusal> LinkGate::admit(
    norvo_wire::gate::GateOpen const& open, std::vector<norvo_wire::Exposure> const& exposures,
    std::vector<std::uint16_t> const& own_ports, bool paused) {
    (void)open;
    (void)exposures;
    (void)own_ports;
    if (paused) {
        return std::unexpected(norvo_wire::gate::GateRefusal::Paused);
    }
    return std::unexpected(norvo_wire::gate::GateRefusal::NotAllowed);
}

std::expected<void, LinkError> LinkGate::refuse(norvo_link::Outbox& outbox,
                                                norvo_wire::Envelope const& stream_open,
                                                std::optional<norvo_wire::gate::GateRefusal> code) {
    if (code) {
        if (auto const* open = std::get_if<norvo_wire::StreamOpen>(&stream_open.body)) {
            norvo_wire::Envelope refused{
                .epoch = stream_open.epoch,
                .body = norvo_wire::gate::GateRefused{.stream = open->stream, .code = *code}};
            (void)outbox.control(std::move(refused));
        }
    }
    auto done = outbox.stream_control(stream_open, std::nullopt);
    if (!done) {
        return std::unexpected(LinkError::from_link(done.error()));
    }
    return {};
}

net::awaitable<void> LinkGate::forward(GateAdmittedPtr admitted, norvo_link::Outbox outbox,
                                       norvo_link::CancelToken link, std::uint64_t epoch,
                                       norvo_link::stream::Pending stream) {
    (void)admitted;
    (void)outbox;
    (void)link;
    (void)epoch;
    (void)stream;
    co_return;
}

}  // namespace norvo_machine::link
