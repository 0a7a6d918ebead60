#pragma once

#include <string>

namespace norvo_link {

/// A failure of the WebSocket carrier, with its text.
struct CarrierError {
    std::string text;

    std::string const& message() const { return text; }
};

enum class LinkErrorKind { Protocol, Carrier };

/// The error that ends a link: a protocol violation or inconsistency ("protocol: {}"), or a
/// failed carrier send ("link: {}").
struct LinkError {
    LinkErrorKind kind = LinkErrorKind::Protocol;
    std::string text;

    static LinkError protocol(std::string text) {
        return LinkError{LinkErrorKind::Protocol, std::move(text)};
    }

    static LinkError carrier(CarrierError e) {
        return LinkError{LinkErrorKind::Carrier, std::move(e.text)};
    }

    std::string message() const {
        return (kind == LinkErrorKind::Protocol ? "protocol: " : "link: ") + text;
    }
};

}  // namespace norvo_link
