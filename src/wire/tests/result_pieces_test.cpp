/*
 * Checks how ResultPieces turns one result text into message bodies: zero or more pieces, then one
 * closing call result that carries the rest of the text and the number of pieces sent before it.
 * The cut helper drains the cutter and checks the sequence on the way, and joined puts the text
 * back together so that a test can compare it with the input. The cases cover the piece size,
 * characters that straddle a cut, the overall message limit and the mode in which nothing is cut.
 */
#include "wire/result_pieces.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "wire/envelope.hpp"

namespace norvo_wire {
namespace {

// The drained output: piece payloads in the order sent, and the closing result, whose payload is
// the tail of the text.
struct Cut {
    std::vector<std::string> pieces;
    CallResult result;
};

// The flag says whether the receiver takes pieces; without it the text has to stay in one body.
Cut cut(std::string text, bool pieces = true, std::string outcome = "ok") {
    ResultPieces cutter(std::move(text), std::move(outcome), pieces);
    Cut out;
    // The normal way out is the return below. Leaving through the loop condition means the cutter
    // ran dry without a closing result, which is reported as a failure.
    while (auto body = cutter.next()) {
        if (auto* piece = std::get_if<CallResultPiece>(&*body)) {
            // Checked before the push, so the size is the number of earlier pieces: numbering
            // starts at 0 and has no gaps.
            EXPECT_EQ(piece->seq, out.pieces.size());
            out.pieces.push_back(std::move(piece->payload));
        } else {
            out.result = std::get<CallResult>(std::move(*body));
            // The closing result ends the sequence: the cutter reports done, and a further call
            // gives nothing.
            EXPECT_TRUE(cutter.done());
            EXPECT_FALSE(cutter.next());
            return out;
        }
    }
    ADD_FAILURE() << "no call_result";
    return out;
}

std::string joined(Cut const& c) {
    std::string all;
    for (auto const& p : c.pieces) {
        all += p;
    }
    // The tail travels in the closing result, so the pieces alone are not the full text.
    return all + c.result.payload;
}

// Whether `s` is well-formed UTF-8 on its own: no sequence cut at either end.
bool whole_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The high bits of the first byte give the sequence length: 0xE2 shifted right by 4 is
        // 0xE, so 3 bytes. A continuation byte such as 0x80 matches no row and gives 0.
        std::size_t n = b < 0x80           ? 1
                        : (b >> 5) == 0x6  ? 2
                        : (b >> 4) == 0xE  ? 3
                        : (b >> 3) == 0x1E ? 4
                                           : 0;
        // Refusing 0 keeps the loop from standing still, and the length check keeps the inner loop
        // inside the text.
        if (n == 0 || i + n > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

TEST(ResultPieces, SendsASmallResultWhole) {
    // The limit is inclusive: a text of exactly one piece length is not cut.
    auto c = cut(std::string(RESULT_PIECE_BYTES, 'a'));
    EXPECT_TRUE(c.pieces.empty());
    EXPECT_EQ(c.result.payload.size(), 65'536u);
    EXPECT_EQ(c.result.pieces, 0u);
    EXPECT_EQ(c.result.outcome, "ok");
}

TEST(ResultPieces, SendsEverythingWholeWithoutTheFeature) {
    // More than three piece lengths, yet one body, and the given outcome passes through unchanged.
    auto c = cut(std::string(200'000, 'a'), false, "denied");
    EXPECT_TRUE(c.pieces.empty());
    EXPECT_EQ(c.result.payload.size(), 200'000u);
    EXPECT_EQ(c.result.outcome, "denied");
}

TEST(ResultPieces, CutsOneByteOver) {
    auto c = cut(std::string(RESULT_PIECE_BYTES + 1, 'a'));
    ASSERT_EQ(c.pieces.size(), 1u);
    EXPECT_EQ(c.pieces[0].size(), 65'536u);
    EXPECT_EQ(c.result.payload, "a");
    EXPECT_EQ(c.result.pieces, 1u);
}

TEST(ResultPieces, CutsALongTextFromTheFront) {
    std::string text;
    for (int i = 0; i < 150'000; ++i) {
        // The letters repeat every 26 bytes, which does not divide 65536, so swapped or shifted
        // pieces would not compare equal.
        text += static_cast<char>('a' + i % 26);
    }
    auto c = cut(text);
    ASSERT_EQ(c.pieces.size(), 2u);
    EXPECT_EQ(c.pieces[0], text.substr(0, 65'536));
    EXPECT_EQ(c.pieces[1], text.substr(65'536, 65'536));
    // 150000 less two pieces of 65536 leaves 18928.
    EXPECT_EQ(c.result.payload.size(), 18'928u);
    EXPECT_EQ(c.result.pieces, 2u);
    EXPECT_EQ(joined(c), text);
}

TEST(ResultPieces, NeverSplitsAMultiByteCharacterAtTheBoundary) {
    // A 2-, 3- and 4-byte character in every position across the first cut.
    for (std::string ch : {"\u00e9", "\u20ac", "\U0001F600"}) {
        // At 0 the character starts right after the cut, and at its own size it ends exactly on
        // it; only the values between straddle. A 3-byte character 1 byte before the cut gives a
        // first piece of 65535 bytes, and the character opens the next one.
        for (std::size_t back = 0; back < ch.size() + 1; ++back) {
            SCOPED_TRACE(testing::Message()
                         << ch.size() << "-byte character " << back << " bytes before the cut");
            std::string text(RESULT_PIECE_BYTES - back, 'a');
            text += ch;
            // Long enough that a second piece follows the first in every case, so pieces[1] exists
            // below.
            text += std::string(70'000, 'b');
            auto c = cut(text);
            ASSERT_FALSE(c.pieces.empty());
            bool straddles = back > 0 && back < ch.size();
            EXPECT_EQ(c.pieces[0].size(),
                      straddles ? RESULT_PIECE_BYTES - back : RESULT_PIECE_BYTES);
            if (straddles) {
                EXPECT_TRUE(c.pieces[1].starts_with(ch));
            }
            for (auto const& p : c.pieces) {
                EXPECT_LE(p.size(), RESULT_PIECE_BYTES);
                EXPECT_TRUE(whole_utf8(p));
            }
            EXPECT_TRUE(whole_utf8(c.result.payload));
            EXPECT_EQ(joined(c), text);
        }
    }
}

TEST(ResultPieces, CutsTextMadeOfMultiByteCharactersOnBoundaries) {
    std::string text;
    while (text.size() < 5 * RESULT_PIECE_BYTES) {
        // One group is 3 + 4 + 2 + 1 = 10 bytes. 65536 leaves 6 when divided by 10, so the first
        // cut lands inside the 4-byte character and moves back to 65533.
        text += "\u20ac\U0001F600\u00e9x";
    }
    auto c = cut(text);
    // The text is exactly five piece lengths long. As the first cut falls short, more than one
    // length is left after four pieces, and a fifth is needed.
    EXPECT_GE(c.pieces.size(), 5u);
    for (auto const& p : c.pieces) {
        // A character has at most 4 bytes, so a cut moves back by at most 3.
        EXPECT_GT(p.size(), RESULT_PIECE_BYTES - 4);
        EXPECT_TRUE(whole_utf8(p));
    }
    EXPECT_EQ(joined(c), text);
    EXPECT_EQ(c.result.pieces, c.pieces.size());
}

TEST(ResultPieces, CutsTextWithoutCharacterBoundariesAtFullLength) {
    // Not UTF-8: continuation bytes only. The cut cannot find a boundary and must still
    // advance.
    std::string text(3 * RESULT_PIECE_BYTES, '\x80');
    auto c = cut(text);
    // Three full lengths make two pieces; the last length fits into the closing result.
    ASSERT_EQ(c.pieces.size(), 2u);
    EXPECT_EQ(c.pieces[0].size(), RESULT_PIECE_BYTES);
    EXPECT_EQ(joined(c), text);
}

TEST(ResultPieces, KeepsAResultOfExactlyTheMessageLimit) {
    auto c = cut(std::string(MAX_MESSAGE_BYTES, 'a'), false);
    EXPECT_EQ(c.result.payload.size(), MAX_MESSAGE_BYTES);
    EXPECT_EQ(c.result.outcome, "ok");
}

TEST(ResultPieces, ReplacesAResultOverTheLimitByATooLargeError) {
    // The limit applies to the whole text before any cutting, so allowing pieces does not let a
    // longer result through. The error replaces both the payload and the outcome "ok".
    for (bool pieces : {false, true}) {
        auto c = cut(std::string(MAX_MESSAGE_BYTES + 1, 'a'), pieces);
        EXPECT_TRUE(c.pieces.empty());
        EXPECT_EQ(c.result.outcome, "too_large");
        EXPECT_EQ(c.result.payload,
                  R"({"error":{"code":"too_large","message":"the result is 16777217 bytes; )"
                  R"(one result may be at most 16777216"}})");
    }
}

TEST(ResultPieces, EachBodyEncodesUnderTheCallsId) {
    // Each quote takes two bytes once escaped in JSON. The piece size counts bytes before
    // escaping, so three lengths still give three bodies.
    ResultPieces cutter(std::string(3 * RESULT_PIECE_BYTES, '"'), "ok", true);
    std::vector<std::string> texts;
    while (auto body = cutter.next()) {
        auto text = Envelope{.epoch = 4, .id = 77, .body = std::move(*body)}.to_json();
        ASSERT_TRUE(text) << text.error().message();
        texts.push_back(*text);
    }
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_TRUE(
        texts[0].starts_with(R"({"v":1,"epoch":4,"id":77,"t":"call_result_piece","seq":0,)"));
    EXPECT_TRUE(texts[2].starts_with(R"({"v":1,"epoch":4,"id":77,"t":"call_result","payload":")"));
    EXPECT_TRUE(texts[2].ends_with(R"(","outcome":"ok","pieces":2})"));
}

}  // namespace
}  // namespace norvo_wire
