/*
 * Turns one result text into a run of message bodies, pulled one at a time through `next()`. The
 * constructor settles the size limit first, so cutting never meets a text it has to refuse. After
 * that `offset_` marks how much was handed out and `sent_` numbers the pieces.
 */
#include "wire/result_pieces.hpp"

#include <fmt/format.h>

#include "base/assert.hpp"
#include "json/writer.hpp"
#include "wire/envelope.hpp"

namespace norvo_wire {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string too_large_outcome(std::size_t size) {
    std::string out;
    norvo_json::Writer w(out);
    w.begin_object();
    w.key("error");
    w.begin_object();
    w.field("code", "too_large");
    w.field("message", fmt::format("the result is {} bytes; one result may be at most {}", size,
                                   MAX_MESSAGE_BYTES));
    w.end_object();
    w.end_object();
    return out;
}

std::size_t piece_end(std::string_view text, std::size_t from) {
    // Strictly more, because `text[end]` is read below and must exist. With a two-byte character
    // at offsets 65535 and 65536, a cut from 0 moves back to 65535.
    NORVO_ASSERT(text.size() - from > RESULT_PIECE_BYTES);
    std::size_t end = from + RESULT_PIECE_BYTES;
    while (end > from && is_continuation(text[end])) {
        --end;
    }
    return end == from ? from + RESULT_PIECE_BYTES : end;
}

ResultPieces::ResultPieces(std::string text, std::string outcome, bool pieces)
    : text_(std::move(text)), outcome_(std::move(outcome)), pieces_(pieces) {
    if (text_.size() > MAX_MESSAGE_BYTES) {
        text_ = too_large_outcome(text_.size());
        outcome_ = "too_large";
    }
}

std::optional<Body> ResultPieces::next() {
    if (done_) {
        return std::nullopt;
    }
    std::size_t left = text_.size() - offset_;
    if (!pieces_ || left <= RESULT_PIECE_BYTES) {
        done_ = true;
        // `sent_` now equals the number of pieces before this body: 150000 ASCII bytes give pieces
        // 0 and 1, then a result with 18928 bytes and `pieces` 2.
        CallResult result{.outcome = std::move(outcome_), .pieces = sent_};
        if (offset_ == 0) {
            result.payload = std::move(text_);
        } else {
            result.payload.assign(text_, offset_);
        }
        text_ = std::string();
        return Body(std::move(result));
    }
    std::size_t end = piece_end(text_, offset_);
    CallResultPiece piece{.seq = sent_, .payload = text_.substr(offset_, end - offset_)};
    offset_ = end;
    ++sent_;
    return Body(std::move(piece));
}

}  // namespace norvo_wire
