#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "json/codec.hpp"
#include "tools/tool_error.hpp"

/// The three messages of the control socket, each one IPC frame.
namespace norvo_machine::control_transport {

/// A client's request: its id is echoed in the answer; absent `args` read as null.
struct Request {
    std::uint64_t id = 0;
    std::string op;
    boost::json::value args{};
};

/// The service's answer to one request: `ok` with a value or `err` with a tool error. Id 0
/// answers no request (a bad message, a refused connection).
struct Answer {
    std::uint64_t id = 0;
    std::variant<boost::json::value, norvo_tools::ToolError> result;

    static Answer ok(std::uint64_t id, boost::json::value value) {
        return Answer{id, std::move(value)};
    }

    static Answer err(std::uint64_t id, norvo_tools::ToolError error) {
        return Answer{id, std::move(error)};
    }
};

/// An event the service sends to its subscribers.
struct Event {
    std::string event;
    boost::json::value data{};

    /// The topic of the name: the text before the first dot mapped onto "status",
    /// "permissions", "control", "audit" or "stage"; nothing for any other text.
    std::optional<std::string_view> topic() const { return topic_of(event); }

    static std::optional<std::string_view> topic_of(std::string_view name);
};

/// Compact JSON of a message, as it goes into a frame.
std::string encode(Answer const& answer);
std::string encode(Event const& event);
std::string encode(Request const& request);

/// The whole frame of a message as the socket carries it: the JSON's length (four bytes, big
/// end first), the JSON as encode writes it and an empty attachment, built in one string.
std::string encode_frame(Answer const& answer);
std::string encode_frame(Event const& event);

/// The frame of Answer::ok(id, value) given the value's compact JSON with sorted keys, as
/// encode writes it: the same bytes, without the value. `ok_json` is a norvo_json::Writer's
/// text, so UTF-8; it is copied as it is.
std::string encode_ok_frame(std::uint64_t id, std::string_view ok_json);

}  // namespace norvo_machine::control_transport

/// An object of `id`, `op` and optional `args` (other keys skipped), or an array of two or
/// three elements in that order; any other shape is refused naming "struct Request".
template <>
struct norvo_json::Codec<norvo_machine::control_transport::Request> {
    static Result<norvo_machine::control_transport::Request> read(boost::json::value const& v);
    static void write(Writer& w, norvo_machine::control_transport::Request const& r);
};

/// Written as `id` then `ok` or `err`.
template <>
struct norvo_json::Codec<norvo_machine::control_transport::Answer> {
    static void write(Writer& w, norvo_machine::control_transport::Answer const& a);
};

/// An object of `event` and `data`, or a two-element array of both; else "struct Event".
template <>
struct norvo_json::Codec<norvo_machine::control_transport::Event> {
    static Result<norvo_machine::control_transport::Event> read(boost::json::value const& v);
    static void write(Writer& w, norvo_machine::control_transport::Event const& e);
};
