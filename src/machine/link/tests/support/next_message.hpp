#pragma once

// The server's reading of a machine's link in program tests.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "machine/link/tests/support/fake_link_server.hpp"
#include "wire/envelope.hpp"

namespace norvo_machine::link::testing {

/// The next text message of the given kind, skipping the others; none once the link closed.
inline boost::asio::awaitable<std::optional<norvo_wire::Envelope>> next_of(Peer& peer,
                                                                           std::string_view kind) {
    for (;;) {
        auto frame = co_await peer.read();
        if (!frame) {
            co_return std::nullopt;
        }
        auto const* text = std::get_if<std::string>(&*frame);
        if (!text) {
            continue;
        }
        auto envelope = norvo_wire::Envelope::from_json(*text);
        if (envelope && norvo_wire::variant_name(envelope->body) == kind) {
            co_return std::move(*envelope);
        }
    }
}

}  // namespace norvo_machine::link::testing
