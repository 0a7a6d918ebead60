#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sys_stream.hpp"

namespace norvo_platform {
namespace {

using namespace std::chrono_literals;

struct Case {
    char const* name;
    bool send = false;     // a byte waits to be read
    bool hang_up = false;  // the peer closed its end
    bool ready = false;    // what the wait says
};

TEST(WaitReadable, IsReadyForInputOrAHangUpAndOtherwiseEndsWithItsBound) {
    Case const cases[] = {
        {.name = "nothing", .ready = false},
        {.name = "a byte", .send = true, .ready = true},
        {.name = "a hang-up", .hang_up = true, .ready = true},
        {.name = "a byte, then a hang-up", .send = true, .hang_up = true, .ready = true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = sys::socketpair(AF_UNIX, SOCK_STREAM);
        ASSERT_TRUE(pair);
        auto& [mine, theirs] = *pair;
        if (c.send) {
            ASSERT_EQ(::send(theirs.get(), "x", 1, MSG_NOSIGNAL), 1);
        }
        if (c.hang_up) {
            theirs.reset();
        }
        auto const started = std::chrono::steady_clock::now();
        auto ready = sys::wait_readable(mine.get(), 20ms);
        ASSERT_TRUE(ready);
        EXPECT_EQ(*ready, c.ready);
        if (!c.ready) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
        }
    }
}

TEST(WaitReadable, ABoundPastTheClocksEndWaitsForInput) {
    auto pair = sys::socketpair(AF_UNIX, SOCK_STREAM);
    ASSERT_TRUE(pair);
    ASSERT_EQ(::send(pair->second.get(), "x", 1, MSG_NOSIGNAL), 1);
    for (auto within : {std::optional<std::chrono::nanoseconds>{},
                        std::optional(std::chrono::nanoseconds::max())}) {
        auto ready = sys::wait_readable(pair->first.get(), within);
        ASSERT_TRUE(ready);
        EXPECT_TRUE(*ready);
    }
}

TEST(WaitReadable, ADescriptorThatIsNotOpenIsReadyForTheReadToTell) {
    // poll reports a descriptor that is not open as ready (POLLNVAL): the read that follows
    // fails at once instead of the wait lasting its whole bound.
    int const not_open = 999'999;
    ASSERT_LT(::fcntl(not_open, F_GETFD), 0);
    auto ready = sys::wait_readable(not_open, std::chrono::hours{1});
    ASSERT_TRUE(ready);
    EXPECT_TRUE(*ready);
}

}  // namespace
}  // namespace norvo_platform
