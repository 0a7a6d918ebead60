#pragma once

#include <cstdint>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace norvo_machine::gate {

using RequestHead = boost::beast::http::request_header<>;

/// An admitted gate request, as it goes to 127.0.0.1 on `port`: method, target and HTTP/1.1,
/// header names lower-case, repeated names with all their values in order.
struct LocalRequest {
    RequestHead head{};
    std::uint16_t port = 0;
    /// The gate_open asked for an upgrade; `head` carries it.
    bool upgrade = false;
};

}  // namespace norvo_machine::gate
