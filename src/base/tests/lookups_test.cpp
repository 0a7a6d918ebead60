/*
 * Tests a host lookup and its time-limited form without relying on name resolution. `look_up` is
 * given plain functions in place of getaddrinfo, which store the request in `asked` before they
 * answer, so each case checks both what was asked and how the answer was turned into endpoints or
 * an error text. `look_up_within` is given lambdas, and its result is read in two layers: the
 * outer one tells whether an answer came in time, the inner one is that answer.
 */
#include "base/lookups.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace norvo_base {
namespace {

using boost::asio::ip::tcp;

// Stand-ins for the system's getaddrinfo: each records what it was asked, then answers.
struct Asked {
    std::string host;
    std::string service;
    addrinfo hints{};
};

Asked asked;

void record(char const* host, char const* service, addrinfo const* hints) {
    asked = {host, service, *hints};
}

int numeric_loopback(char const* host, char const* service, addrinfo const* hints,
                     addrinfo** found) {
    record(host, service, hints);
    // A numeric address needs no name server, and the list comes from the real getaddrinfo, so it
    // can be freed in the usual way. The stream hint keeps it to one entry.
    return ::getaddrinfo("127.0.0.1", service, hints, found);
}

int no_such_name(char const* host, char const* service, addrinfo const* hints, addrinfo**) {
    record(host, service, hints);
    return EAI_NONAME;
}

int system_failure(char const* host, char const* service, addrinfo const* hints, addrinfo**) {
    record(host, service, hints);
    // Set after `record`, whose string copies could change errno.
    errno = ECONNREFUSED;
    return EAI_SYSTEM;
}

TEST(LookUp, GivesTheEndpointsOfThePortAskedOrTheResolversMessage) {
    struct Case {
        GetAddrInfo getaddrinfo;
        std::uint16_t port;
        std::optional<tcp::endpoint> endpoint;  // the one endpoint expected, if any
        std::string message;                    // else the error's text
    };

    Case const cases[] = {
        {numeric_loopback, 8443, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8443),
         ""},
        {no_such_name, 443, std::nullopt, ::gai_strerror(EAI_NONAME)},
        // The resolver's own failure is told by errno, not by its code's generic text.
        {system_failure, 443, std::nullopt, std::strerror(ECONNREFUSED)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.port);
        auto got = look_up("example.test", c.port, c.getaddrinfo);
        EXPECT_EQ(asked.host, "example.test");
        EXPECT_EQ(asked.service, std::to_string(c.port));
        EXPECT_EQ(asked.hints.ai_family, AF_UNSPEC);
        EXPECT_EQ(asked.hints.ai_socktype, SOCK_STREAM);
        EXPECT_EQ(asked.hints.ai_flags, AI_ADDRCONFIG | AI_NUMERICSERV);
        if (c.endpoint) {
            // The message is evaluated only when the check fails, that is, when there is an error
            // to read.
            ASSERT_TRUE(got.has_value()) << got.error();
            ASSERT_EQ(got->size(), 1u);
            EXPECT_EQ(got->front(), *c.endpoint);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.message);
        }
    }
}

TEST(LookUpWithin, GivesTheAnswerThatCameAndNothingOnceTheBoundPassed) {
    boost::asio::io_context io;
    auto answered = boost::asio::co_spawn(
        io,
        look_up_within([] { return LookupAnswer(std::unexpected(std::string("no such host"))); },
                       std::chrono::seconds{30}),
        boost::asio::use_future);
    io.run();
    auto first = answered.get();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->error(), "no such host");

    // A lookup that hangs: the caller stops waiting at its bound while the lookup runs on.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> finished;
    auto done = finished.get_future();
    // The first run ended for lack of work, which leaves the context stopped; without this the
    // second run would return at once.
    io.restart();
    auto stalled = boost::asio::co_spawn(io,
                                         look_up_within(
                                             [released, &finished] {
                                                 released.wait();
                                                 finished.set_value();
                                                 return LookupAnswer{};
                                             },
                                             std::chrono::milliseconds{20}),
                                         boost::asio::use_future);
    auto const started = std::chrono::steady_clock::now();
    io.run();
    // `release` is not set yet, so reaching this line shows that `io.run()` did not wait for the
    // lookup.
    EXPECT_FALSE(stalled.get().has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{20});
    // Lets the hung lookup go and then waits for it, since it refers to the local `finished`.
    release.set_value();
    done.wait();
}

}  // namespace
}  // namespace norvo_base
