/*
 * Checks both sides of the length limit and how a refused path appears in the error text.
 */
#include "ipc/socket_path.hpp"

#include <gtest/gtest.h>

namespace norvo_ipc {
namespace {

TEST(SocketPath, HundredBytesPassAndOneMoreIsRefused) {
    // The 5 bytes of "/tmp/" and 95 more make exactly 100.
    std::string ok = "/tmp/" + std::string(95, 's');
    ASSERT_EQ(ok.size(), 100u);
    EXPECT_TRUE(check_socket_path(ok));

    auto r = check_socket_path(ok + "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_input);
    EXPECT_EQ(r.error().message(), "socket path is too long for a Unix socket: " + ok + "k");
}

TEST(SocketPath, BytesThatAreNotUtf8AreShownAsReplacementCharacters) {
    // At 106 bytes the path is refused, and the FF byte appears in the message as the three bytes
    // of U+FFFD.
    std::string path = "/tmp/\xff" + std::string(100, 'a');
    auto r = check_socket_path(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "socket path is too long for a Unix socket: /tmp/\xEF\xBF\xBD" +
                                       std::string(100, 'a'));
}

}  // namespace
}  // namespace norvo_ipc
