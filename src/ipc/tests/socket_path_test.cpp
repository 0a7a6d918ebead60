#include "ipc/socket_path.hpp"

#include <gtest/gtest.h>

#include "ipc/detail/lossy_utf8.hpp"

namespace norvo_ipc {
namespace {

TEST(SocketPath, HundredBytesPassAndOneMoreIsRefused) {
    std::string ok = "/tmp/" + std::string(95, 's');
    ASSERT_EQ(ok.size(), 100u);
    EXPECT_TRUE(check_socket_path(ok));

    auto r = check_socket_path(ok + "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_input);
    EXPECT_EQ(r.error().message(), "socket path is too long for a Unix socket: " + ok + "k");
}

TEST(SocketPath, BytesThatAreNotUtf8AreShownAsReplacementCharacters) {
    std::string path = "/tmp/\xff" + std::string(100, 'a');
    auto r = check_socket_path(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "socket path is too long for a Unix socket: /tmp/\xEF\xBF\xBD" +
                                       std::string(100, 'a'));
}

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSequenceOnce) {
    struct Case {
        std::string in;
        std::string out;
    };

    std::string const r = "\xEF\xBF\xBD";
    Case const cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\x80z", "a" + r + "z"},
        {"\xE2\x82", r},  // cut short: one replacement
        {"\xE2\x82z", r + "z"},
        {"\xED\xA0\x80", r + r + r},          // a surrogate is three ill-formed bytes
        {"\xC0\xAF", r + r},                  // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(detail::lossy_utf8(c.in), c.out);
    }
}

}  // namespace
}  // namespace norvo_ipc
