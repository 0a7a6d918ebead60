#include "machine/service/background.hpp"

#include <chrono>
#include <exception>
#include <expected>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "link/wake.hpp"
#include "observe/log.hpp"

namespace norvo_machine::service {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

status::LinkState status_state(link::LinkState const& state) {
    if (auto const* up = std::get_if<link::LinkState::Up>(&state.value)) {
        return status::Up{up->contour, up->epoch};
    }
    if (std::holds_alternative<link::LinkState::Connecting>(state.value)) {
        return status::Connecting{};
    }
    return status::Down{};
}

net::awaitable<void> watch_signals(net::signal_set& signals, norvo_link::CancelToken root) {
    co_await signals.async_wait(net::as_tuple(net::use_awaitable));
    // A failed wait (a handler that could not be installed) asks for the stop too.
    root.cancel();
}

net::awaitable<void> publish_link_states(LinkStateReceiver states, control::ControlPtr control,
                                         norvo_link::CancelToken done) {
    auto wake = norvo_link::Wake::make(co_await net::this_coro::executor);
    states.watch(wake);
    auto sub = done.subscribe(wake);
    while (!done.cancelled()) {
        if (!states.has_changed()) {
            co_await wake->wait();
            continue;
        }
        auto state = states.borrow_and_update();
        NORVO_DEBUG(service_target, "link state", {"state", state.debug()});
        control->link().set_state(status_state(state));
        co_await control->publish();
    }
}

namespace {

using ScanResult = std::expected<std::size_t, std::string>;

net::awaitable<ScanResult> scan_once(SessionsPtr sessions) {
    try {
        co_return sessions->scan();
    } catch (std::exception const& e) {
        co_return std::unexpected(std::string(e.what()));
    } catch (...) {
        co_return std::unexpected(std::string("the scan ended abnormally"));
    }
}

}  // namespace

net::awaitable<void> scan_sessions(SessionsPtr sessions, net::any_io_executor blocking,
                                   norvo_link::CancelToken stop, Sleep sleep,
                                   link::Random& random) {
    for (;;) {
        auto scanned = co_await net::co_spawn(blocking, scan_once(sessions), net::use_awaitable);
        if (!scanned) {
            NORVO_WARN(service_target, "session scan failed", {"error", scanned.error()});
        } else if (*scanned > 0) {
            NORVO_INFO(service_target, "session files indexed", {"changed", *scanned});
        }
        if (co_await wait_or_stop(sleep, std::chrono::seconds{300}, stop, random)) {
            co_return;
        }
    }
}

net::awaitable<void> stop_tasks_on_pause(tasks::Tasks tasks, Toolbox toolbox,
                                         norvo_link::CancelToken stop) {
    auto paused = [toolbox] { return toolbox.is_paused(); };
    co_await (tasks.stop_on_pause(paused) || stop.wait());
}

}  // namespace norvo_machine::service
