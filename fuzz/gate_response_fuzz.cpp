// Local answers: the input is the bytes a local server answers with. A head that the parser
// reads, within the gate's limits, gives a gate_head that either fails its check or travels:
// its message reads back equal and carries no hop-by-hop name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "machine/gate/answer_head.hpp"
#include "wire/envelope.hpp"
#include "wire/gate_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    namespace http = boost::beast::http;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(norvo_machine::gate::answer_header_limit);
    parser.body_limit(boost::none);
    parser.eager(false);
    boost::system::error_code ec;
    std::size_t at = 0;
    // Fed in pieces of up to 97 bytes, as reads would bring it.
    while (!parser.is_header_done() && at < size) {
        auto piece = std::min<std::size_t>(97, size - at);
        auto used = parser.put(boost::asio::buffer(data + at, piece), ec);
        if (ec == http::error::need_more) {
            ec = {};
            if (used == 0 && piece == size - at) {
                break;
            }
        }
        if (ec) {
            return 0;
        }
        at += used == 0 ? piece : used;
    }
    if (!parser.is_header_done()) {
        return 0;
    }
    auto head = norvo_machine::gate::answer_head(norvo_wire::StreamId(5), parser.get().base());
    if (head.check()) {
        return 0;
    }
    for (auto const& h : head.headers) {
        if (norvo_wire::gate::is_hop_by_hop(h.name)) {
            std::abort();
        }
    }
    norvo_wire::Envelope message{.v = 1, .epoch = 7, .id = std::nullopt, .body = head};
    auto text = message.to_json();
    if (!text) {
        return 0;
    }
    auto back = norvo_wire::Envelope::from_json(*text);
    if (!back || !(back->body == message.body)) {
        std::abort();
    }
    return 0;
}
