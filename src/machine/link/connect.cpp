#include "machine/link/connect.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "buildinfo/build_values.hpp"
#include "buildinfo/short_commit.hpp"
#include "machine/link/address.hpp"
#include "machine/link/connect_checks.hpp"
#include "machine/tls/on_pool.hpp"
#include "observe/log.hpp"

namespace norvo_machine::link {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

constexpr std::string_view target = "norvo_machine::link";

bool names(std::vector<std::string> const& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::uint64_t system_unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

std::vector<std::string> hello_features(bool offers_resources, bool has_exposures) {
    std::vector<std::string> features;
    if (offers_resources) {
        features.emplace_back("resource_snapshot_v1");
    }
    if (has_exposures) {
        features.emplace_back("link_streams_v1");
    }
    return features;
}

void agree_features(std::vector<std::string> const& ours, std::vector<std::string> const& theirs,
                    Connected& c) {
    auto both = [&](std::string_view word) { return names(ours, word) && names(theirs, word); };
    c.resource_snapshots = both("resource_snapshot_v1");
    c.work_storage = c.resource_snapshots && both("resource_work_storage_v1");
    c.streams = both("link_streams_v1");
    c.result_pieces = names(theirs, "result_pieces");
    c.usage = names(theirs, "usage");
    c.call_credits = names(theirs, "call_credits");
}

norvo_wire::Envelope hello_envelope(ConnectContext const& ctx, std::vector<std::string> features) {
    auto const& build = *ctx.build;
    std::optional<std::string> commit;
    if (norvo_buildinfo::short_commit(build.commit)) {
        commit = std::string(build.commit);
    }
    norvo_wire::Hello hello{
        .machine = ctx.identity.public_key_text(),
        .name = ctx.machine.name,
        .os = ctx.machine.os,
        .arch = ctx.machine.arch,
        .program = ctx.machine.program,
        .features = std::move(features),
        .tools = ctx.toolbox.announce(),
        .box_key = ctx.identity.box_public(),
        .box_sig = ctx.identity.box_sig(),
        .commit = std::move(commit),
        .dirty = build.dirty,
        .unpaired_risks = ctx.toolbox.unpaired_risks(),
        .metrics = ctx.config.metrics,
        .install_code = ctx.config.metrics ? ctx.config.install_code : std::nullopt,
        .kind = ctx.machine.kind,
        .exposures = ctx.toolbox.exposures(),
    };
    return norvo_wire::Envelope{.epoch = 0, .body = std::move(hello)};
}

namespace {

// Made outside the coroutine, with its own copy of the roots: the job may outlive a caller
// that stopped waiting, and GCC 12 miscompiles lambdas that capture by move inside one.
auto tls_job(std::vector<tls::CertificateDer> roots) {
    return [roots = std::move(roots)] { return tls::client_config(roots); };
}

}  // namespace

net::awaitable<std::expected<Connected, LinkError>> connect(std::string_view url,
                                                            ConnectContext const& ctx) {
    auto const started = std::chrono::steady_clock::now();
    auto tls_needed = check_url(url);
    if (!tls_needed) {
        co_return std::unexpected(tls_needed.error());
    }
    auto a = address(url);
    if (!a) {
        co_return std::unexpected(LinkError::bad_url(a.error().message()));
    }
    std::uint64_t now = ctx.unix_now ? ctx.unix_now() : system_unix_now();
    Dial d{.headers = auth_headers(ctx.identity, a->authority, now), .url = std::string(url)};
    if (*tls_needed) {
        // Building the configuration reads the system's roots: never on the link's I/O thread.
        auto built = co_await tls::client_config_on_pool(tls_job(ctx.config.roots));
        if (!built) {
            co_return std::unexpected(LinkError::carrier_failed(
                CarrierError::io_error(net::error::make_error_code(net::error::operation_aborted),
                                       "the TLS configuration was not built")));
        }
        auto tls = std::move(*built);
        if (!tls) {
            co_return std::unexpected(LinkError::tls_failed(tls.error()));
        }
        d.tls = *tls;
    }

    auto executor = co_await net::this_coro::executor;
    net::steady_timer dial_bound{executor, ctx.config.welcome_timeout};
    auto dialled = co_await (dial(std::move(d)) || dial_bound.async_wait(net::use_awaitable));
    if (dialled.index() == 1) {
        co_return std::unexpected(LinkError::carrier_failed(CarrierError::timeout()));
    }
    auto link = std::move(std::get<0>(dialled));
    if (!link) {
        co_return std::unexpected(dial_failure(std::move(link.error())));
    }

    auto ours = hello_features(ctx.offers_resources, !ctx.toolbox.exposures().empty());
    auto hello = hello_envelope(ctx, ours).to_json();
    if (!hello) {
        co_return std::unexpected(LinkError::protocol(hello.error().message()));
    }
    norvo_link::Frame hello_frame{std::move(*hello)};
    auto sent = co_await link->send->send_frame(std::move(hello_frame));
    if (!sent) {
        co_return std::unexpected(LinkError::carrier_failed(std::move(sent.error())));
    }

    net::steady_timer welcome_bound{executor, ctx.config.welcome_timeout};
    auto waited =
        co_await (await_welcome(*link->recv) || welcome_bound.async_wait(net::use_awaitable));
    if (waited.index() == 1) {
        co_return std::unexpected(LinkError::silent(ctx.config.welcome_timeout));
    }
    auto seen = std::move(std::get<0>(waited));
    if (!seen) {
        co_return std::unexpected(std::move(seen.error()));
    }

    ctx.toolbox.record_exposures_taken(seen->welcome.exposures_taken);
    Connected connected{.send = std::move(link->send),
                        .recv = std::move(link->recv),
                        .contour = seen->welcome.contour,
                        .epoch = seen->epoch};
    agree_features(ours, seen->welcome.features, connected);

    auto const& build = norvo_buildinfo::BUILD;
    auto connect_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
    std::string contour = connected.contour ? connected.contour->address : std::string{};
    NORVO_INFO(target, "link up", {"epoch", connected.epoch}, {"server", seen->welcome.server},
               {"version", build.version}, {"commit", build.commit}, {"dirty", build.dirty},
               {"connect_ms", connect_ms}, {"contour", contour},
               {"result_pieces", connected.result_pieces}, {"usage", connected.usage},
               {"call_credits", connected.call_credits});
    co_return std::move(connected);
}

}  // namespace norvo_machine::link
