#include "machine/link/address.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace norvo_machine::link {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Answer {
    boost::system::error_code error;
    std::vector<tcp::endpoint> endpoints;
};

Answer answer_of(std::expected<tcp::resolver::results_type, boost::system::error_code> const& r) {
    if (!r) {
        return {r.error(), {}};
    }
    Answer a;
    for (auto const& entry : *r) {
        a.endpoints.push_back(entry.endpoint());
    }
    return a;
}

struct LookUpCase {
    std::string name;
    std::string host;
    std::string port;
};

class LookUpTest : public ::testing::TestWithParam<LookUpCase> {};

// The lookup on the pool gives what Asio's own resolver gives for the same host and port:
// the same addresses in the same order, or the same error.
TEST_P(LookUpTest, GivesWhatAsiosResolverGives) {
    auto const& c = GetParam();
    net::io_context io;
    Answer ours;
    Answer asio;
    auto body = [&]() -> net::awaitable<void> {
        ours = answer_of(co_await look_up(c.host, c.port));
        tcp::resolver resolver(io);
        auto [ec, results] =
            co_await resolver.async_resolve(c.host, c.port, net::as_tuple(net::use_awaitable));
        asio.error = ec;
        for (auto const& entry : results) {
            asio.endpoints.push_back(entry.endpoint());
        }
    };
    auto done = net::co_spawn(io, body(), net::use_future);
    io.run();
    done.get();
    EXPECT_EQ(ours.error, asio.error) << ours.error.message() << " / " << asio.error.message();
    EXPECT_EQ(ours.endpoints, asio.endpoints);
    if (c.name.starts_with("found")) {
        EXPECT_FALSE(ours.endpoints.empty());
    } else {
        EXPECT_TRUE(ours.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, LookUpTest,
    ::testing::Values(LookUpCase{"found_ipv4_literal", "127.0.0.1", "443"},
                      LookUpCase{"found_ipv6_literal", "::1", "80"},
                      LookUpCase{"found_name", "localhost", "8080"},
                      LookUpCase{"refused_unknown_name", "nothing-here.invalid", "443"},
                      LookUpCase{"refused_unknown_service", "127.0.0.1", "no-such-service"}),
    [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace norvo_machine::link
