/*
 * Decides whether a request arriving through the gate may go to a local port, and builds the HTTP
 * head to send there. Admission runs from cheap refusals to the head itself, which is filled field
 * by field and returned only if all of them pass, so a caller never sees a partial one. Refusing
 * is separate: it turns a refusal code into messages on the outbox. The two share only the code,
 * and admission itself sends nothing.
 */
#include "machine/gate/admit.hpp"

#include <algorithm>
#include <string>

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "machine/gate/detail/log.hpp"
#include "wire/gate_header.hpp"
#include "wire/gate_refused.hpp"

namespace norvo_machine::gate {

namespace http = boost::beast::http;
using norvo_wire::gate::GateBody;

namespace {

// A header value, or an upgrade text, as the local head may carry it: no control character
// other than tab.
bool value_fits(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20; the
        // cast keeps UTF-8 text acceptable.
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

std::expected<LocalRequest, GateRefusal> admit(norvo_wire::gate::GateOpen const& request,
                                               std::vector<norvo_wire::Exposure> const& exposures,
                                               exposures::PortSet const& own, bool paused) {
    if (paused) {
        return std::unexpected(GateRefusal::Paused);
    }
    // A true result from `check` means that a fault was found.
    if (request.check()) {
        return std::unexpected(GateRefusal::BadRequest);
    }
    auto entry = std::find_if(exposures.begin(), exposures.end(),
                              [&](auto const& e) { return e.name == request.exposure; });
    if (entry == exposures.end()) {
        return std::unexpected(GateRefusal::NotAllowed);
    }
    // Checked again here even for a listed exposure, since the caller passes the list and the set
    // separately.
    if (own.contains(entry->port)) {
        return std::unexpected(GateRefusal::OwnPort);
    }
    if (!norvo_wire::gate::is_token(request.method)) {
        return std::unexpected(GateRefusal::BadRequest);
    }
    // Origin form is a path starting with "/" and an optional query, so a full URL or "*" is
    // refused.
    if (!boost::urls::parse_origin_form(request.path_and_query)) {
        return std::unexpected(GateRefusal::BadRequest);
    }
    LocalRequest out{.port = entry->port, .upgrade = false};
    auto& head = out.head;
    // 11 is Beast's number for HTTP/1.1.
    head.version(11);
    head.method_string(request.method);
    head.target(request.path_and_query);
    bool has_host = false;
    for (auto const& h : request.headers) {
        // Refusing control characters keeps a CR or LF in a value from ending its line and
        // starting another header.
        if (!norvo_wire::gate::is_token(h.name) || !value_fits(h.value)) {
            return std::unexpected(GateRefusal::BadRequest);
        }
        auto name = lower(h.name);
        // Framing comes from the body alone: a forwarded length could disagree with it.
        if (name == "content-length") {
            continue;
        }
        has_host = has_host || name == "host";
        // `insert` adds a field where `set` would replace it, so repeated headers all survive.
        head.insert(name, h.value);
    }
    if (!has_host) {
        // HTTP/1.1 needs one; many servers answer 400 without it.
        head.insert("host", "127.0.0.1:" + std::to_string(entry->port));
    }
    // Other body kinds get no length here.
    if (request.body.kind == GateBody::Kind::Length) {
        head.insert("content-length", std::to_string(request.body.bytes));
    }
    if (request.upgrade) {
        if (!value_fits(*request.upgrade)) {
            return std::unexpected(GateRefusal::BadRequest);
        }
        head.insert("upgrade", *request.upgrade);
        head.insert("connection", "upgrade");
        out.upgrade = true;
    }
    return out;
}

std::expected<void, norvo_link::LinkError> refuse(norvo_link::Outbox& outbox,
                                                  norvo_link::Envelope const& open,
                                                  std::optional<GateRefusal> code) {
    // Null when the message is not a stream_open; there is then no stream id to name, and the code
    // is not sent.
    auto const* offer = std::get_if<norvo_wire::StreamOpen>(&open.body);
    if (code && offer != nullptr) {
        norvo_link::Envelope refused{
            .v = 1,
            .epoch = open.epoch,
            .id = std::nullopt,
            .body = norvo_wire::gate::GateRefused{.stream = offer->stream, .code = *code},
        };
        if (!outbox.control(std::move(refused))) {
            NORVO_GATE_DEBUG("gate refusal not queued", {"code", norvo_wire::gate::word(*code)});
        }
    }
    // Runs even when the code could not be queued, and its result is the one the caller gets.
    return outbox.stream_control(open, std::nullopt);
}

}  // namespace norvo_machine::gate
