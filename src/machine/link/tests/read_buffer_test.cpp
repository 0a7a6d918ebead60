#include "machine/link/read_buffer.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace norvo_machine::link {
namespace {

namespace beast = boost::beast;

struct Case {
    char const* name;
    std::size_t bytes;
    bool text;
    bool keeps_room;
};

class ReadBufferTest : public ::testing::TestWithParam<Case> {};

// Fills `buffer` the way a read does, growing it to hold `bytes`.
void fill(beast::flat_buffer& buffer, std::size_t bytes) {
    auto room = buffer.prepare(bytes);
    auto* p = static_cast<char*>(room.data());
    for (std::size_t i = 0; i < bytes; ++i) {
        p[i] = static_cast<char>('a' + i % 26);
    }
    buffer.commit(bytes);
}

TEST_P(ReadBufferTest, TakesTheWholeMessageAndGivesBackTheRoomOfALargeOne) {
    auto const c = GetParam();
    beast::flat_buffer buffer;
    fill(buffer, c.bytes);
    auto const grown = buffer.capacity();
    ASSERT_GE(grown, c.bytes);

    auto frame = take_message(buffer, c.text);

    std::size_t got = 0;
    bool same = true;
    if (c.text) {
        auto const* s = std::get_if<std::string>(&frame);
        ASSERT_NE(s, nullptr);
        got = s->size();
        for (std::size_t i = 0; i < got && same; ++i) {
            same = (*s)[i] == static_cast<char>('a' + i % 26);
        }
    } else {
        auto const* v = std::get_if<std::vector<std::uint8_t>>(&frame);
        ASSERT_NE(v, nullptr);
        got = v->size();
        for (std::size_t i = 0; i < got && same; ++i) {
            same = (*v)[i] == static_cast<std::uint8_t>('a' + i % 26);
        }
    }
    EXPECT_EQ(got, c.bytes);
    EXPECT_TRUE(same);
    EXPECT_EQ(buffer.size(), 0U);
    if (c.keeps_room) {
        EXPECT_EQ(buffer.capacity(), grown);
    } else {
        EXPECT_LE(buffer.capacity(), read_buffer_kept_bytes);
    }
}

// The next message after a large one is read into fresh room, whole.
TEST(ReadBuffer, AMessageAfterALargeOneIsReadWhole) {
    beast::flat_buffer buffer;
    fill(buffer, 16'000'000);
    (void)take_message(buffer, true);
    fill(buffer, 300);
    auto frame = take_message(buffer, true);
    auto const* s = std::get_if<std::string>(&frame);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->size(), 300U);
    EXPECT_EQ(s->substr(0, 3), "abc");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReadBufferTest,
    ::testing::Values(Case{"SmallText", 180, true, true}, Case{"SmallBinary", 65536, false, true},
                      Case{"AtTheKeptRoom", read_buffer_kept_bytes, true, true},
                      Case{"LargeText", 16'000'000, true, false},
                      Case{"LargeBinary", 16'000'000, false, false}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvo_machine::link
