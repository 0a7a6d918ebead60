/*
 * Tests reading a frame in two steps: the head gives the JSON and the attachment's size, and the
 * caller must then read or skip that many bytes before it asks for the next head.
 */
#include <gtest/gtest.h>

#include "ipc/frame.hpp"
#include "ipc/tests/support/memory_stream.hpp"

namespace norvo_ipc {
namespace {

std::vector<std::byte> frame(std::string_view json, std::string_view blob) {
    std::vector<std::byte> out;
    BufferWriter w(out);
    auto bytes = std::as_bytes(std::span(blob.data(), blob.size()));
    EXPECT_TRUE(write_frame(w, json, bytes));
    return out;
}

TEST(FrameHead, LeavesTheAttachmentToBeReadOrSkippedAndTheStreamAtTheNextFrame) {
    auto bytes = frame(R"({"a":1})", std::string(200'000, 'x'));
    auto second = frame(R"({"b":2})", "tail");
    bytes.insert(bytes.end(), second.begin(), second.end());
    // At 4096 bytes a call, the 200,000-byte attachment takes at least 49 reads to skip.
    testing::MemoryReader in(bytes, 4096);

    auto head = read_frame_head(in);
    ASSERT_TRUE(head && *head);
    EXPECT_EQ((*head)->json, R"({"a":1})");
    EXPECT_EQ((*head)->attachment_size, 200'000u);
    ASSERT_TRUE(skip_attachment(in, (*head)->attachment_size));

    auto next = read_frame_head(in);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->json, R"({"b":2})");
    auto tail = read_attachment(in, (*next)->attachment_size);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->size(), 4u);

    // The end of the stream at a frame boundary is a success that holds no head, not an error.
    auto end = read_frame_head(in);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST(FrameHead, AShortAttachmentIsAShortRead) {
    auto bytes = frame("{}", "abc");
    // The head still announces 3 bytes but only 2 are left, so the head reads well and the skip
    // fails.
    bytes.pop_back();
    testing::MemoryReader in(bytes);
    auto head = read_frame_head(in);
    ASSERT_TRUE(head && *head);
    auto skipped = skip_attachment(in, (*head)->attachment_size);
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().message(), IoError::short_read().message());
}

}  // namespace
}  // namespace norvo_ipc
