#pragma once

#include <cstddef>

#include <boost/beast/core/flat_buffer.hpp>

#include "link/frame.hpp"

namespace norvo_machine::link {

/// The most room the link's read buffer keeps between messages. A larger message's room is
/// given back once the message is taken, so that one large message does not hold its size for
/// the rest of the link's life; smaller ones reuse the room they grew.
inline constexpr std::size_t read_buffer_kept_bytes = std::size_t{1} << 20;

/// Takes the whole message in `buffer` as a text (`text`) or binary frame and empties the
/// buffer, releasing its room when it grew past `read_buffer_kept_bytes`.
norvo_link::Frame take_message(boost::beast::flat_buffer& buffer, bool text);

}  // namespace norvo_machine::link
