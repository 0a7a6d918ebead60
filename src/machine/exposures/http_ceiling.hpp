#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "json/codec.hpp"
#include "machine/exposures/own_ports.hpp"

namespace norvo_machine::exposures {

/// The "http" section of ceiling.json: the owner's bound on what may be exposed. A port in
/// `public_` that is not in `expose` allows nothing.
struct HttpCeiling {
    /// Ports that may be exposed through the gate.
    PortSet expose{};
    /// Ports whose exposure may be public (reachable without a token).
    PortSet public_{};

    bool operator==(HttpCeiling const&) const = default;
};

/// ceiling.json's "http" section; empty when the file is missing, is not an object or has no
/// "http" key. A file that does not read passes its text through; a section that does not fit
/// is "ceiling.json http: {reader text}".
std::expected<HttpCeiling, std::string> read_http(std::filesystem::path const& folder);

}  // namespace norvo_machine::exposures

/// Keys `expose` and `public`, both optional lists of ports (repeats collapse), any other key
/// refused. Written with each key only when its set is not empty, in ascending order.
template <>
struct norvo_json::Codec<norvo_machine::exposures::HttpCeiling> {
    static Result<norvo_machine::exposures::HttpCeiling> read(boost::json::value const& v);
    static void write(Writer& w, norvo_machine::exposures::HttpCeiling const& v);
};
