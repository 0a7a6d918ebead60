#include "machine/link/link_services.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace norvo_machine::link {
namespace {

namespace net = boost::asio;

// A race cancels the sleep that lost it: on the system's clock it ends as the test clock's
// does, without an exception, and a sleep that is not cancelled ends at its time.
TEST(SystemLinkClock, ASleepEndsAtItsTimeOrWhenCancelledWithoutAnException) {
    SystemLinkClock clock;
    net::io_context io;
    net::cancellation_signal cancel;
    std::optional<std::exception_ptr> cancelled;
    std::optional<std::exception_ptr> slept;
    auto const from = clock.now();
    std::optional<Instant> slept_at;
    net::co_spawn(
        io, clock.sleep_until(clock.now() + std::chrono::hours{1}),
        net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { cancelled = e; }));
    net::co_spawn(io, clock.sleep_until(from + std::chrono::milliseconds{20}),
                  [&](std::exception_ptr e) {
                      slept = e;
                      slept_at = clock.now();
                  });
    net::post(io, [&] { cancel.emit(net::cancellation_type::terminal); });
    io.run_for(std::chrono::seconds{60});
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(*cancelled, nullptr);
    ASSERT_TRUE(slept.has_value());
    EXPECT_EQ(*slept, nullptr);
    EXPECT_GE(*slept_at, from + std::chrono::milliseconds{20});
}

}  // namespace
}  // namespace norvo_machine::link
