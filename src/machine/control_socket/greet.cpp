/*
 * Settles how a connection starts and which events it receives. The connection loop passes
 * requests to `greet` until `hello_done` turns true, and after that hands subscribe requests to
 * `subscribe`, which fills the connection's topic list. `wants` then checks that list for each
 * event about to be written. Nothing is kept here between calls: the flag and the list belong to
 * the caller and are passed by reference.
 */
#include "machine/control_socket/greet.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace norvo_machine::control_socket {

using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

namespace {

constexpr std::array<std::string_view, 4> default_topics{"status", "permissions", "control",
                                                         "audit"};
// The refusal text in `subscribe` prints the defaults plus the last entry here, so this list must
// stay the defaults followed by one extra name.
constexpr std::array<std::string_view, 5> all_topics{"status", "permissions", "control", "audit",
                                                     "stage"};

std::optional<std::uint64_t> client_protocol(boost::json::value const& args) {
    auto const* o = args.if_object();
    auto const* p = o ? o->if_contains("protocol") : nullptr;
    if (!p) {
        return std::nullopt;
    }
    // Boost.JSON parses a small number such as 1 as int64 and uses uint64 only beyond that range,
    // so both kinds are tried. A negative number, 1.0 or "1" counts as no protocol.
    if (auto const* u = p->if_uint64()) {
        return *u;
    }
    if (auto const* i = p->if_int64(); i && *i >= 0) {
        return static_cast<std::uint64_t>(*i);
    }
    return std::nullopt;
}

ToolError bad_args(std::string message) {
    return ToolError{ErrorCode::bad_args, std::move(message), std::nullopt};
}

}  // namespace

Greeting greet(boost::json::object hello, PeerFacts const& peer, Request const& request,
               bool& hello_done) {
    if (request.op != "hello") {
        return {Answer::err(request.id,
                            bad_args("say `hello` first: "
                                     R"({"op":"hello","args":{"client":"name","protocol":1}})")),
                true};
    }
    auto client = client_protocol(request.args);
    // An empty optional never equals a number, so a missing protocol takes the refusal path too.
    if (client == protocol) {
        hello_done = true;
        hello["peer"] = boost::json::object{{"signed_app", peer.signed_app}};
        return {Answer::ok(request.id, std::move(hello)), false};
    }
    ToolError e = bad_args(
        fmt::format("this norvo speaks control protocol {}, the client {}: update the older one",
                    protocol, client ? std::to_string(*client) : std::string("none")));
    boost::json::object details{{"reason", "protocol_mismatch"}, {"server_protocol", protocol}};
    if (client) {
        details["client_protocol"] = *client;
    } else {
        details["client_protocol"] = nullptr;
    }
    e.details = std::move(details);
    return {Answer::err(request.id, std::move(e)), true};
}

std::expected<boost::json::value, ToolError> subscribe(boost::json::value const& args,
                                                       Topics& topics) {
    std::vector<std::string> asked;
    auto const* o = args.if_object();
    auto const* list = o ? o->if_contains("topics") : nullptr;
    if (!list || list->is_null()) {
        asked.assign(default_topics.begin(), default_topics.end());
    } else if (auto const* a = list->if_array()) {
        for (auto const& name : *a) {
            auto const* s = name.if_string();
            if (!s || std::find(all_topics.begin(), all_topics.end(), std::string_view(*s)) ==
                          all_topics.end()) {
                // One unknown or non-string name refuses the whole list, before `topics` is
                // touched.
                return std::unexpected(bad_args(fmt::format(
                    "topics are {}, {}", fmt::join(default_topics, ", "), all_topics.back())));
            }
            asked.emplace_back(*s);
        }
    } else {
        return std::unexpected(bad_args("`topics` is a list of names"));
    }
    boost::json::array echoed;
    for (auto const& t : asked) {
        echoed.emplace_back(t);
    }
    // Replaces the earlier list rather than adding to it: ["audit"] after ["stage"] leaves only
    // audit. An empty array still counts as subscribed.
    topics = std::move(asked);
    return boost::json::value(boost::json::object{{"topics", std::move(echoed)}});
}

bool wants(Topics const& topics, std::optional<std::string_view> topic) {
    if (!topics) {
        return false;
    }
    // An event without a topic goes to every subscribed connection, even one whose list is empty.
    if (!topic) {
        return true;
    }
    return std::find(topics->begin(), topics->end(), *topic) != topics->end();
}

}  // namespace norvo_machine::control_socket
