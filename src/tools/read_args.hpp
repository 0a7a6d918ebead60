#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "json/parse.hpp"
#include "tools/detail/record.hpp"
#include "tools/payload.hpp"

namespace norvo_tools {

/// Reads a tool's input record from a call's argument text. An empty text, or one of white
/// space only, reads as {}. A failure's message() is the reader's text followed by
/// " at line L column C", ready to be the message of a `bad_args` tool error.
/// `read_args` of a text the caller has parsed already: `parsed` is what norvo_json::parse gave
/// for detail::args_text(text).
template <class R>
norvo_json::Result<R> read_args(std::string_view text, boost::json::value const& parsed) {
    auto r = Payload<R>::read(parsed);
    if (!r) {
        norvo_json::Error e = std::move(r).error();
        detail::place_error(detail::args_text(text), e);
        return std::unexpected(std::move(e));
    }
    return r;
}

template <class R>
norvo_json::Result<R> read_args(std::string_view text) {
    auto v = norvo_json::parse(detail::args_text(text));
    if (!v) {
        return std::unexpected(std::move(v).error());
    }
    return read_args<R>(text, *v);
}

/// An output record as the JSON tree of a call's result, its objects' keys in ascending byte
/// order.
template <class R>
boost::json::value to_value(R const& record) {
    return Payload<R>::write(record);
}

}  // namespace norvo_tools
