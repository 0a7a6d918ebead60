#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "wire/body.hpp"

namespace norvo_wire {

/// The longest piece of a result that one call_result_piece or call_result carries when the
/// link cuts results into pieces.
inline constexpr std::size_t RESULT_PIECE_BYTES = 65'536;

/// Cuts one call's result text into the bodies that carry it: call_result_piece messages
/// numbered from 0, then one call_result with the outcome and the number of pieces before it.
/// Bodies are handed out one at a time, so the caller queues the next only after the outbox
/// took the one before.
class ResultPieces {
public:
    /// `text` is the result (the outcome's JSON text, or its sealed form) and `outcome` its
    /// name ("ok", or the tool error code's name). Without `pieces` (the link did not agree on
    /// result pieces), or for a text of at most RESULT_PIECE_BYTES, the whole text goes in one
    /// call_result. A text longer than MAX_MESSAGE_BYTES is replaced by the "too_large" error
    /// outcome, which names its size.
    ResultPieces(std::string text, std::string outcome, bool pieces);

    /// The next body: a CallResultPiece while more follows, then the CallResult; none after.
    std::optional<Body> next();

    /// Whether the call_result was handed out.
    bool done() const { return done_; }

private:
    std::string text_;
    std::string outcome_;
    bool pieces_;
    std::size_t offset_ = 0;
    std::uint32_t sent_ = 0;
    bool done_ = false;
};

/// The end of the cut that starts at `from`: RESULT_PIECE_BYTES further, moved back while the
/// byte after it is a UTF-8 continuation byte (0x80 to 0xBF), so no character is split. Text
/// that has no character boundary in that range (not UTF-8) is cut at the full length rather
/// than not at all. `text` must hold more than RESULT_PIECE_BYTES from `from` on.
std::size_t piece_end(std::string_view text, std::size_t from);

/// The JSON text of the tool error outcome that replaces a result of `size` bytes:
/// {"error":{"code":"too_large","message":"the result is {size} bytes; one result may be at
/// most 16777216"}}.
std::string too_large_outcome(std::size_t size);

}  // namespace norvo_wire
