#include "machine/service/reconnect_loop.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "buildinfo/build_values.hpp"
#include "machine/config/server_address.hpp"
#include "machine/config/transaction.hpp"
#include "machine/link/backoff.hpp"
#include "machine/link/connect_checks.hpp"
#include "machine/link/exit_status.hpp"
#include "observe/log.hpp"

namespace norvo_machine::service {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto refusal_wait = std::chrono::seconds{60};

// A refused key and an exceeded plan may be cured on the server: they are tried every minute.
bool retried_every_minute(link::LinkErrorKind kind) {
    return kind == link::LinkErrorKind::refused || kind == link::LinkErrorKind::over_plan;
}

}  // namespace

Sleep timer_sleep() {
    return [](std::chrono::nanoseconds d) -> net::awaitable<void> {
        net::steady_timer timer(co_await net::this_coro::executor);
        timer.expires_after(d);
        co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    };
}

net::awaitable<bool> wait_or_stop(Sleep const& sleep, std::chrono::nanoseconds delay,
                                  norvo_link::CancelToken const& stop, link::Random& random) {
    if (stop.cancelled()) {
        co_return true;
    }
    if (random.uniform() < 0.5) {
        co_await (sleep(delay) || stop.wait());
    } else {
        co_await (stop.wait() || sleep(delay));
    }
    co_return stop.cancelled();
}

namespace {

// Why the server's certificate was refused, when that ended the attempt.
std::optional<std::string> certificate_refusal(link::SessionOutcome const& outcome) {
    if (outcome || outcome.error().kind != link::LinkErrorKind::carrier ||
        !outcome.error().carrier) {
        return std::nullopt;
    }
    return outcome.error().carrier->certificate;
}

net::awaitable<std::expected<void, link::LinkError>> inner(ReconnectParts& parts,
                                                           std::string server,
                                                           norvo_link::CancelToken stop,
                                                           Reporting* reporting) {
    // The last attempt's refusal of the server's certificate: kept when the stop meets it, so
    // that the service fails with it.
    std::optional<link::LinkError> refused;
    std::optional<std::string> refused_for;
    auto stopped = [&]() -> std::expected<void, link::LinkError> {
        if (refused) {
            return std::unexpected(*refused);
        }
        return {};
    };
    auto const& config = *parts.config;
    auto const& clock = *parts.clock;
    link::Backoff backoff(config.backoff_min, config.backoff_max, *parts.random);
    link::Reconnect diagnostics(parts.machine_id, clock);
    auto const short_id = diagnostics.machine();
    for (;;) {
        auto started = diagnostics.begin();
        auto up_since = std::make_shared<std::optional<Instant>>();
        parts.states->replace(link::LinkState{link::LinkState::Connecting{}});
        auto span = norvo_observe::Span::open(norvo_observe::Level::info, service_target, "link",
                                              {{"machine", short_id},
                                               {"attempt", diagnostics.attempt()},
                                               {"epoch", norvo_observe::empty},
                                               {"version", norvo_buildinfo::BUILD.version},
                                               {"commit", norvo_buildinfo::BUILD.commit},
                                               {"dirty", norvo_buildinfo::BUILD.dirty}});
        // A named value: GCC 12 destroys some temporaries of a co_await expression twice.
        SessionArgs args{
            .server = server, .stop = stop, .up_since = up_since, .span = std::move(span)};
        auto outcome = co_await parts.session(std::move(args));
        diagnostics.ended(outcome, *up_since, started);
        parts.states->replace(link::LinkState{link::LinkState::Down{}});
        parts.release_computer(parts.toolbox);

        // An untrusted certificate is retried like any carrier failure, but said once per
        // reason, and shown, rather than left to the debug log. A dial that the stop cut short
        // says nothing new about the certificate.
        bool const cut_by_stop = outcome && !*outcome && !*up_since;
        auto refusal = cut_by_stop ? refused_for : certificate_refusal(outcome);
        if (!cut_by_stop) {
            refused = refusal ? std::optional(outcome.error()) : std::nullopt;
        }
        if (refusal != refused_for) {
            if (refusal) {
                NORVO_ERROR(service_target, "the server's certificate is not trusted",
                            {"server", server}, {"reason", *refusal});
            }
            refused_for = refusal;
            if (reporting != nullptr) {
                if (refusal) {
                    reporting->status->set_problem(status::Untrusted{*refusal});
                } else {
                    reporting->status->set_problem(std::nullopt);
                }
                co_await reporting->publish();
            }
        }

        if (!outcome) {
            if (outcome.error().fatal()) {
                co_return std::unexpected(std::move(outcome).error());
            }
        } else if (!*outcome) {
            co_return stopped();
        } else {
            NORVO_INFO(service_target, "ceiling changed: dialling again to announce the tools");
            backoff.reset();
            continue;
        }

        if (*up_since) {
            backoff.link_ended(clock.now() - **up_since, config.stable_after);
        }
        auto delay = backoff.next();
        diagnostics.retry(delay);
        if (co_await wait_or_stop(parts.sleep, delay, stop, *parts.random)) {
            co_return stopped();
        }
    }
}

}  // namespace

net::awaitable<std::expected<void, link::LinkError>> run_link(ReconnectParts& parts,
                                                              std::string server,
                                                              norvo_link::CancelToken stop,
                                                              Reporting* reporting) {
    auto checked = link::check_url(server);
    if (!checked) {
        co_return std::unexpected(std::move(checked).error());
    }
    // The reaper's token ends with the loop, and with the stop.
    auto reaper = stop.child();
    auto loop = [&]() -> net::awaitable<std::expected<void, link::LinkError>> {
        auto done = co_await inner(parts, server, stop, reporting);
        reaper.cancel();
        co_return done;
    };
    co_return co_await (loop() && parts.reap_uploads(parts.toolbox, reaper));
}

namespace {

void rewrite_server(std::filesystem::path const& folder, std::string const& address) {
    auto saved = config::save_moved_server(folder, address);
    if (!saved) {
        NORVO_WARN(service_target, "machine.json not written; the move holds until restart",
                   {"error", saved.error()});
    }
}

}  // namespace

net::awaitable<std::optional<link::LinkError>> reconnect(ReconnectParts& parts,
                                                         Reporting& reporting, std::string& server,
                                                         norvo_link::CancelToken root) {
    auto& err = *reporting.err;
    auto& status = *reporting.status;
    for (;;) {
        auto round = root.child();
        auto left = co_await run_link(parts, server, round, &reporting);
        if (left) {
            co_return std::nullopt;
        }
        auto error = std::move(left).error();
        bool const allowed =
            error.kind == link::LinkErrorKind::moved && config::move_allowed(server, error.text);
        if (root.cancelled()) {
            if (link::kept_at_stop(error, allowed)) {
                co_return error;
            }
            co_return std::nullopt;
        }
        if (retried_every_minute(error.kind)) {
            if (error.kind == link::LinkErrorKind::refused) {
                err << fmt::format("norvo: {}\n", error.message());
                err << fmt::format("norvo: this machine's key is {}; trying again in 60 s\n",
                                   parts.machine_id);
                status.set_problem(status::Refused{parts.machine_id});
            } else {
                err << fmt::format("norvo: {}; trying again in 60 s\n", error.message());
                status.set_problem(status::OverPlan{error.plan, error.used, error.allowed});
            }
            err.flush();
            status.set_state(status::Down{});
            co_await reporting.publish();
            if (co_await wait_or_stop(parts.sleep, refusal_wait, root, *parts.random)) {
                co_return std::nullopt;
            }
            continue;
        }
        if (allowed) {
            auto const to = error.text;
            err << fmt::format("norvo: moved from {} to {}\n", server, to) << std::flush;
            rewrite_server(reporting.config_dir, to);
            status.set_problem(status::Moved{server, to});
            status.set_server(to);
            server = to;
            status.set_state(status::Connecting{});
            co_await reporting.publish();
            continue;
        }
        err << fmt::format("norvo: {}\n", error.message()) << std::flush;
        status.set_problem(status::Failed{error.message()});
        status.set_state(status::Down{});
        co_await reporting.publish();
        co_await root.wait();
        co_return error;
    }
}

}  // namespace norvo_machine::service
