#pragma once

#include <cstdint>

#include <boost/beast/http/message.hpp>

#include "wire/gate_head.hpp"

namespace norvo_machine::gate {

/// At most this many bytes of an answer's head are read: room for every head that
/// GateHead::check passes.
inline constexpr std::uint32_t answer_header_limit = 65536;

/// The gate_head of a local answer: its status and its headers without hop-by-hop names, names
/// lower-case in the order they first appeared with the values of one name together in their
/// order, values as UTF-8 with U+FFFD for what is not. Unchecked.
norvo_wire::gate::GateHead answer_head(norvo_wire::StreamId stream,
                                       boost::beast::http::response_header<> const& head);

}  // namespace norvo_machine::gate
