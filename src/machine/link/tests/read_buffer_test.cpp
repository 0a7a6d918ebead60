#include "machine/link/read_buffer.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "link/ledger.hpp"

namespace norvo_machine::link {
namespace {

struct Case {
    char const* name;
    std::size_t bytes;
    bool text;
    bool keeps_room;
    bool handed_over;  // the frame's bytes are those the message was read into
};

class ReadBufferTest : public ::testing::TestWithParam<Case> {};

// Fills `buffer` the way the WebSocket's read does: the first piece as long as a TCP frame,
// then the rest of the message in one piece. Returns where the bytes were read.
std::uint8_t const* fill(ReadBuffer& buffer, std::size_t bytes) {
    std::size_t at = 0;
    while (at < bytes) {
        auto const n = at == 0 ? std::min<std::size_t>(bytes, 1536) : bytes - at;
        auto room = buffer.prepare(n);
        auto* p = static_cast<char*>(room.data());
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = static_cast<char>('a' + (at + i) % 26);
        }
        buffer.commit(n);
        at += n;
    }
    return static_cast<std::uint8_t const*>(buffer.data().data());
}

// The frame holds exactly `bytes` bytes, as `fill` wrote them.
void expect_whole(norvo_link::Frame const& frame, bool text, std::size_t bytes) {
    std::size_t got = 0;
    bool same = true;
    if (text) {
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
    EXPECT_EQ(got, bytes);
    EXPECT_TRUE(same);
}

std::uint8_t const* bytes_of(norvo_link::Frame const& frame) {
    auto const* v = std::get_if<std::vector<std::uint8_t>>(&frame);
    return v != nullptr ? v->data() : nullptr;
}

// Empties what this thread keeps of given-back frames.
void drop_kept_frames() {
    while (norvo_link::frame_room().capacity() > 0) {
    }
}

TEST_P(ReadBufferTest, TakesTheWholeMessageAndGivesBackTheRoomOfALargeOne) {
    auto const c = GetParam();
    drop_kept_frames();
    ReadBuffer buffer;
    auto const* read_at = fill(buffer, c.bytes);
    auto const grown = buffer.capacity();
    ASSERT_GE(grown, c.bytes);

    auto frame = buffer.take_message(c.text);

    expect_whole(frame, c.text, c.bytes);
    EXPECT_EQ(buffer.size(), 0U);
    EXPECT_EQ(bytes_of(frame) == read_at, c.handed_over);
    if (c.handed_over) {
        EXPECT_EQ(buffer.capacity(), 0U);
    } else if (c.keeps_room) {
        EXPECT_EQ(buffer.capacity(), grown);
    } else {
        EXPECT_LE(buffer.capacity(), read_buffer_kept_bytes);
    }
}

// The next message after a large one is read into fresh room, whole.
TEST(ReadBuffer, AMessageAfterALargeOneIsReadWhole) {
    for (bool text : {true, false}) {
        SCOPED_TRACE(text ? "text" : "binary");
        ReadBuffer buffer;
        fill(buffer, 16'000'000);
        (void)buffer.take_message(text);
        fill(buffer, 300);
        expect_whole(buffer.take_message(text), text, 300);
    }
}

// A written frame's room, given back, is read into once a message left in its own room, and
// nothing it held before shows in a message read there.
TEST(ReadBuffer, GivenBackRoomIsReadIntoAfterAHandOverAndShowsNothingOfItsOwn) {
    for (std::size_t next : {std::size_t{18}, std::size_t{300}, handed_over_bytes,
                             std::size_t{32'776}, std::size_t{32'777}, std::size_t{65'554}}) {
        SCOPED_TRACE(next);
        drop_kept_frames();
        ReadBuffer buffer;
        std::vector<std::uint8_t> written(65'554, 'x');
        auto const* room = written.data();
        norvo_link::give_frame_bytes(std::move(written));
        fill(buffer, 65'554);
        expect_whole(buffer.take_message(false), false, 65'554);
        auto const* read_at = fill(buffer, next);
        EXPECT_EQ(read_at, room);
        auto frame = buffer.take_message(false);
        expect_whole(frame, false, next);
        // The given room holds 65,554 bytes: a message of half that or more leaves in it.
        EXPECT_EQ(bytes_of(frame) == room, next >= 32'777);
    }
    drop_kept_frames();
}

TEST(ReadBuffer, RefusesRoomPastItsLimit) {
    ReadBuffer buffer(100);
    fill(buffer, 60);
    EXPECT_THROW((void)buffer.prepare(41), std::length_error);
    EXPECT_EQ(buffer.prepare(40).size(), 40U);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReadBufferTest,
    ::testing::Values(Case{"SmallText", 180, true, true, false},
                      Case{"SmallBinary", 1000, false, true, false},
                      Case{"BinaryUnderTheHandOver", handed_over_bytes - 1, false, true, false},
                      Case{"BinaryUnderHalfItsRoom", 32'799, false, true, false},
                      Case{"BinaryAtHalfItsRoom", 32'800, false, false, true},
                      Case{"FrameBinary", 65'554, false, false, true},
                      Case{"AtTheKeptRoom", read_buffer_kept_bytes, true, true, false},
                      Case{"LargeText", 16'000'000, true, false, false},
                      Case{"LargeBinary", 16'000'000, false, false, true}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvo_machine::link
