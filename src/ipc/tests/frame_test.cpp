/*
 * Pins down the frame layout and its failure rules: a 4-byte big-endian length, the JSON, a second
 * 4-byte length, then the attachment. Frames are built in memory and passed through readers and
 * writers that cut, trickle, interrupt or count the bytes, so the tests can check both the result
 * and how far the stream has moved. A read has three outcomes: an error, a frame, or a success
 * holding nothing when the stream ends between frames. Hello and its codec serve as the message
 * type throughout.
 */
#include "ipc/frame.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <thread>

#include "base/result.hpp"
#include "ipc/tests/support/memory_stream.hpp"
#include "platform/sys_stream.hpp"

namespace norvo_ipc {
namespace {

using testing::append_u32;
using testing::bytes_of;
using testing::CountingWriter;
using testing::MemoryReader;
using testing::TricklingWriter;
namespace sys = norvo_platform::sys;

struct Hello {
    std::string name;
    std::uint32_t count = 0;
};

}  // namespace
}  // namespace norvo_ipc

// The namespaces are closed around this because a specialisation of a norvo_json template cannot
// be declared inside norvo_ipc.
template <>
struct norvo_json::Codec<norvo_ipc::Hello> {
    static norvo_json::Result<norvo_ipc::Hello> read(boost::json::value const& v) {
        static constexpr std::string_view fields[] = {"name", "count"};
        auto o = NORVO_TRY(ObjectReader::open(v, "struct Hello", fields));
        // Braced initialisers run left to right, so `name` is read before `count`, whatever order
        // the JSON has them in.
        return norvo_ipc::Hello{NORVO_TRY(o.required<std::string>("name")),
                                NORVO_TRY(o.required<std::uint32_t>("count"))};
    }

    // The order of the fields matters to the tests, which compare text byte for byte: Hello{"a",
    // 1} must give {"name":"a","count":1}.
    static void write(Writer& w, norvo_ipc::Hello const& h) {
        w.begin_object();
        w.field("name", h.name);
        w.field("count", h.count);
        w.end_object();
    }
};

namespace norvo_ipc {
namespace {

// Goes around the message codec, so a test can frame text that does not read as a Hello, even an
// empty JSON part.
std::vector<std::byte> frame_bytes(std::string_view json, std::string_view attachment = {}) {
    std::vector<std::byte> out;
    BufferWriter w(out);
    NORVO_MUST(
        write_frame(w, json, std::as_bytes(std::span(attachment.data(), attachment.size()))));
    return out;
}

// The size is passed along because frames contain zero bytes, at which a plain C string would end.
std::string text_of(std::vector<std::byte> const& b) {
    return std::string(reinterpret_cast<char const*>(b.data()), b.size());
}

TEST(Frame, EmptyAttachmentGivesJsonBetweenTwoLengthsAndFourZeroBytes) {
    std::vector<std::byte> out;
    BufferWriter w(out);
    ASSERT_TRUE(write_message(w, Hello{"a", 1}));
    std::string json = R"({"name":"a","count":1})";
    // The explicit 4 keeps the three leading zero bytes of the literal. 0x16 is 22, the length of
    // the JSON text.
    EXPECT_EQ(text_of(out), std::string("\0\0\0\x16", 4) + json + std::string(4, '\0'));
}

TEST(Frame, AttachmentLengthIsBigEndianAndBytesFollowIt) {
    // 0x0102 is 258, whose two low bytes differ, so a length written in the wrong byte order would
    // show as 02 01.
    std::string blob(0x0102, 'x');
    auto out = frame_bytes("{}", blob);
    EXPECT_EQ(text_of(out), std::string("\0\0\0\x02{}\0\0\x01\x02", 10) + blob);
}

TEST(Frame, TwoFramesBackToBackReadAsTwoMessagesThenNone) {
    auto bytes = frame_bytes(R"({"name":"one","count":1})", "blob");
    // The spaces around the object count towards the JSON length, and neither they nor the swapped
    // fields may stop it from decoding.
    auto second = frame_bytes(R"( {"count":2,"name":"two"} )");
    bytes.insert(bytes.end(), second.begin(), second.end());
    MemoryReader in(bytes);

    auto first = read_message<Hello>(in);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->message.name, "one");
    EXPECT_EQ(text_of((*first)->attachment), "blob");

    auto next = read_message<Hello>(in);
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_TRUE(*next);
    EXPECT_EQ((*next)->message.name, "two");
    EXPECT_EQ((*next)->message.count, 2u);
    EXPECT_TRUE((*next)->attachment.empty());

    auto end = read_message<Hello>(in);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

// A peer that hands over one byte at a time over a real socket: every field must be
// assembled from many short reads.
TEST(Frame, RoundTripOverSocketWithOneByteWrites) {
    auto [a, b] = NORVO_MUST(sys::socketpair(AF_UNIX, SOCK_STREAM));
    std::string blob = "\x00\x01\xff pixels";
    // The thread takes over one end of the pair and writes while the main thread reads. It only
    // borrows `blob`, so it has to finish before `blob` goes away.
    std::thread peer([fd = std::move(a), &blob]() mutable {
        FdWriter socket(fd.get());
        TricklingWriter w(socket, 1);
        auto bytes = std::as_bytes(std::span(blob.data(), blob.size()));
        NORVO_MUST(write_message(w, Hello{"first \"quoted\"", 7}, bytes));
        // The second message has no attachment and carries the largest count that 32 bits hold.
        NORVO_MUST(write_message(w, Hello{"second", 4294967295u}));
        // Closing this end is what the third read sees as the end of the stream.
        fd.reset();
    });
    FdReader in(b.get());
    auto first = NORVO_MUST(read_message<Hello>(in));
    auto second = NORVO_MUST(read_message<Hello>(in));
    auto end = NORVO_MUST(read_message<Hello>(in));
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    peer.join();

    ASSERT_TRUE(first);
    EXPECT_EQ(first->message.name, "first \"quoted\"");
    EXPECT_EQ(first->message.count, 7u);
    EXPECT_EQ(text_of(first->attachment), blob);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->message.count, 4294967295u);
    EXPECT_FALSE(end);
}

// Cutting a frame at every position: a cut at 0 is a clean end, a cut inside the first length
// and a cut anywhere later are the two kinds of end-of-stream failure.
TEST(Frame, StreamEndingInsideAFrameIsUnexpectedEof) {
    auto whole = frame_bytes(R"({"name":"x","count":1})", "abc");
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        // Serves only the first `cut` bytes, one a call, so the stream runs out in the middle of a
        // length, the JSON or the attachment in turn.
        MemoryReader in({whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)}, 1);
        auto r = read_message<Hello>(in);
        if (cut == 0) {
            ASSERT_TRUE(r);
            EXPECT_FALSE(*r);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, IoErrorKind::unexpected_eof);
        // Cuts 1 to 3 leave part of the first length. From 4 on that length is complete, and what
        // is missing is a body or the second length, which gives the other message.
        EXPECT_EQ(r.error().message(),
                  cut < 4 ? "unexpected end of file" : "failed to fill whole buffer");
    }
}

TEST(Frame, TooBigNamesThePartItsSizeAndTheLimit) {
    // Checks the wording on its own; later tests reach the same text through the reader and the
    // writer.
    auto e = too_big("json", 16777217, max_json_bytes);
    EXPECT_EQ(e.kind, IoErrorKind::invalid_data);
    EXPECT_EQ(e.message(), "json of 16777217 bytes is over the 16777216 byte limit");
}

TEST(Frame, JsonLengthOverTheLimitIsRefusedBeforeItsBodyIsRead) {
    std::vector<std::byte> bytes;
    append_u32(bytes, max_json_bytes + 1);
    auto rest = bytes_of("{} and more");
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    MemoryReader in(bytes);

    auto r = read_frame(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(r.error().message(), "json of 16777217 bytes is over the 16777216 byte limit");
    // Only the 4 length bytes were taken, so the size is judged before any of the body is asked
    // for.
    EXPECT_EQ(in.consumed(), 4u);
}

// The same through a pipe: what follows the length is still in the pipe afterwards.
TEST(Frame, JsonLengthOverTheLimitLeavesTheRestOfAPipeUnread) {
    auto [rd, wr] = NORVO_MUST(sys::pipe());
    std::vector<std::byte> bytes;
    // The largest length the field can announce, 4294967295.
    append_u32(bytes, 0xffffffff);
    auto rest = bytes_of("body");
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    // These 8 bytes fit in the pipe's buffer, so the write finishes although nobody is reading
    // yet.
    NORVO_MUST(sys::write_all(wr.get(), bytes));
    // With the write end closed, read_all below meets the end of the pipe instead of waiting for
    // more.
    wr.reset();

    FdReader in(rd.get());
    auto r = read_frame(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "json of 4294967295 bytes is over the 16777216 byte limit");
    EXPECT_EQ(NORVO_MUST(sys::read_all(rd.get())), "body");
}

TEST(Frame, AttachmentLengthOverTheLimitIsRefusedBeforeItsBytesAreRead) {
    std::vector<std::byte> bytes;
    append_u32(bytes, 2);
    auto json = bytes_of("{}");
    bytes.insert(bytes.end(), json.begin(), json.end());
    append_u32(bytes, max_blob_bytes + 1);
    // The 16 extra bytes give a reader that goes too far something to take, which would push the
    // count below past 10.
    bytes.resize(bytes.size() + 16);
    MemoryReader in(bytes);

    auto r = read_frame(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(r.error().message(), "blob of 335544321 bytes is over the 335544320 byte limit");
    // 4 length bytes, 2 of JSON and 4 for the second length.
    EXPECT_EQ(in.consumed(), 10u);
}

// A peer that announces the largest attachment and sends a few bytes of it must not make the
// reader set aside the announced size.
TEST(Frame, AnnouncedAttachmentIsNotReservedBeforeItArrives) {
    std::vector<std::byte> bytes;
    append_u32(bytes, 2);
    auto json = bytes_of("{}");
    bytes.insert(bytes.end(), json.begin(), json.end());
    // Exactly the limit, so the length itself is accepted and the failure comes from the 100 bytes
    // running out.
    append_u32(bytes, max_blob_bytes);
    bytes.resize(bytes.size() + 100);
    MemoryReader in(bytes);

    auto r = read_frame(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::unexpected_eof);
    // No buffer offered to the stream reached 1 MiB, although 320 MiB were announced.
    EXPECT_LT(in.largest_offered(), std::size_t{1} << 20);
}

TEST(Frame, WriterRefusesOversizedPartsAndWritesNothing) {
    std::string json(max_json_bytes + 1, ' ');
    std::vector<std::byte> out;
    BufferWriter w(out);
    auto r = write_frame(w, json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "json of 16777217 bytes is over the 16777216 byte limit");

    // Never touched: the writer refuses on the size alone.
    auto blob = std::make_unique_for_overwrite<std::byte[]>(max_blob_bytes + 1);
    r = write_frame(w, "{}", std::span(blob.get(), max_blob_bytes + 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(r.error().message(), "blob of 335544321 bytes is over the 335544320 byte limit");
    // Checked after both refusals. For the second one the JSON was fine, so the writer has to
    // judge both sizes before it sends the first length.
    EXPECT_TRUE(out.empty());
}

TEST(Frame, MessageWithTextThatIsNotUtf8FailsNamingTheFieldAndWritesNothing) {
    std::vector<std::byte> out;
    BufferWriter w(out);
    // A lone E9 byte is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence that never
    // comes.
    auto r = write_message(w, Hello{"caf\xE9", 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::other);
    EXPECT_EQ(r.error().message(), "cannot write the message as JSON: field `name` is not UTF-8");
    EXPECT_TRUE(out.empty());
    // The same text with "é" as the two bytes C3 A9 passes, and the writer is still usable after
    // the refusal.
    EXPECT_TRUE(write_message(w, Hello{"caf\xC3\xA9", 1}));
}

TEST(Frame, JsonPartOfExactlyTheLimitIsWrittenAndRead) {
    // The text around the name is 21 bytes long, so a name of 16777216 - 21 = 16777195 letters
    // brings the encoded message exactly to the limit.
    std::string name(max_json_bytes - std::string_view(R"({"name":"","count":1})").size(), 'n');
    Hello big{name, 1};
    ASSERT_EQ(norvo_json::encode(big).size(), max_json_bytes);
    std::vector<std::byte> out;
    BufferWriter w(out);
    ASSERT_TRUE(write_message(w, big));
    // The 8 bytes on top are the two length fields; the attachment is empty.
    EXPECT_EQ(out.size(), max_json_bytes + 8);

    MemoryReader in(std::move(out));
    auto r = read_message<Hello>(in);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->message.name.size(), name.size());
}

// Serves a frame whose attachment is `size` bytes made up as they are read (each 4 KiB run holds
// its run number modulo 251), so a test of the largest attachment needs only the reader's copy.
class LargeFrameReader final : public ByteReader {
public:
    // Only the first 10 bytes of the frame are stored: the JSON length, "{}" and the attachment
    // length.
    explicit LargeFrameReader(std::uint32_t size) : size_(size) {
        append_u32(head_, 2);
        head_.push_back(std::byte{'{'});
        head_.push_back(std::byte{'}'});
        append_u32(head_, size);
    }

    // The value depends on the offset alone, so a test can check any byte without a second copy.
    // Offset 70,000 lies in run 17 and holds 17.
    static std::byte expected_at(std::size_t offset) {
        return static_cast<std::byte>((offset / 4096) % 251);
    }

    IoResult<std::size_t> read_some(std::span<std::byte> buf) override {
        // The stored head is served first, in as many calls as the buffer needs. A call never
        // mixes head and attachment, which is allowed because a read may return fewer bytes than
        // asked for.
        if (pos_ < head_.size()) {
            std::size_t n = std::min(buf.size(), head_.size() - pos_);
            std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
            pos_ += n;
            return n;
        }
        std::size_t offset = pos_ - head_.size();
        // Stopping at the end of the current run lets one fill value serve the whole call: at
        // offset 5000 the run ends at 8192, so at most 3192 bytes are given.
        std::size_t run_end = (offset / 4096 + 1) * 4096;
        // Once the offset reaches size_ this is 0, which tells the caller that the stream has
        // ended.
        std::size_t n = std::min({buf.size(), size_ - offset, run_end - offset});
        std::fill_n(buf.begin(), n, expected_at(offset));
        pos_ += n;
        return n;
    }

private:
    std::vector<std::byte> head_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

TEST(Frame, AttachmentOfExactlyTheLimitIsWrittenAndRead) {
    // The bytes stay uninitialised, which is fine because CountingWriter looks only at the size of
    // what it is given.
    auto blob = std::make_unique_for_overwrite<std::byte[]>(max_blob_bytes);
    CountingWriter w;
    ASSERT_TRUE(write_frame(w, "{}", std::span(blob.get(), max_blob_bytes)));
    EXPECT_EQ(w.written(), 2 + 8 + max_blob_bytes);
    // Released before the read, so that two buffers of 320 MiB are not held at the same time.
    blob.reset();

    LargeFrameReader in(max_blob_bytes);
    auto r = read_frame(in);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    auto const& got = (*r)->attachment;
    ASSERT_EQ(got.size(), max_blob_bytes);
    // A few offsets stand in for the whole: the first byte, one in an early run, one a third of
    // the way in and the last.
    for (std::size_t offset :
         {std::size_t{0}, std::size_t{70'000}, max_blob_bytes / 3, max_blob_bytes - 1}) {
        EXPECT_EQ(got[offset], LargeFrameReader::expected_at(offset)) << offset;
    }
    EXPECT_FALSE(*read_frame(in));
}

// A JSON part that does not read as the message fails the message, but the attachment has been
// consumed, so the next frame reads normally.
TEST(Frame, JsonPartThatDoesNotReadLeavesTheStreamAtAFrameBoundary) {
    struct Case {
        std::string json;
        std::string error;
    };

    // The cases fail in different ways: no JSON at all, a field left out, a negative number for an
    // unsigned field, and text after a complete object.
    Case const cases[] = {
        {"", "EOF while parsing a value"},
        {R"({"name":"x"})", "missing field `count`"},
        {R"({"name":"x","count":-1})", "invalid value"},
        {R"({"name":"x","count":1} x)", "trailing characters"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        // Were the 7 attachment bytes left behind, the next read would take "skip" for a length.
        auto bytes = frame_bytes(c.json, "skipped");
        auto good = frame_bytes(R"({"name":"ok","count":3})");
        bytes.insert(bytes.end(), good.begin(), good.end());
        MemoryReader in(bytes);

        auto bad = read_message<Hello>(in);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, IoErrorKind::invalid_data);
        EXPECT_THAT(bad.error().message(), ::testing::HasSubstr(c.error));
        auto next = read_message<Hello>(in);
        ASSERT_TRUE(next) << next.error().message();
        ASSERT_TRUE(*next);
        EXPECT_EQ((*next)->message.name, "ok");
    }
}

// Reports success with 0 bytes taken. A write loop that kept trying after this would never end, so
// it has to become an error.
class StuckWriter final : public ByteWriter {
public:
    IoResult<std::size_t> write_some(std::span<std::byte const>) override { return 0; }
};

TEST(Frame, WriterThatTakesNothingIsWriteZero) {
    StuckWriter w;
    auto r = write_frame(w, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::write_zero);
    EXPECT_EQ(r.error().message(), "failed to write whole buffer");
}

// Fails with EINTR every other call, as a reader woken by a signal would.
class InterruptedReader final : public ByteReader {
public:
    // At 3 bytes a call even the 4-byte length needs two reads, so interruptions also fall inside
    // a field.
    explicit InterruptedReader(std::vector<std::byte> bytes) : inner_(std::move(bytes), 3) {}

    IoResult<std::size_t> read_some(std::span<std::byte> buf) override {
        // Calls 0, 2, 4 and so on fail, the very first included. They do not touch inner_, so a
        // retry finds the stream where it was.
        if ((calls_++ % 2) == 0) {
            return std::unexpected(IoError{IoErrorKind::os, "read: Interrupted", EINTR});
        }
        return inner_.read_some(buf);
    }

private:
    MemoryReader inner_;
    int calls_ = 0;
};

TEST(Frame, InterruptedReadsAreRetriedAndOtherErrorsReturnedAsTheyAre) {
    InterruptedReader in(frame_bytes(R"({"name":"x","count":9})", "att"));
    auto r = read_message<Hello>(in);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->message.count, 9u);

    auto [rd, wr] = NORVO_MUST(sys::pipe());
    // Reading from the write end of a pipe fails with EBADF, which must come back with its code
    // rather than be retried.
    FdReader wrong_end(wr.get());
    auto e = read_frame(wrong_end);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, IoErrorKind::os);
    EXPECT_EQ(e.error().os_code, EBADF);
}

}  // namespace
}  // namespace norvo_ipc
