#pragma once

#include <cstdint>
#include <string>

#include "json/codec.hpp"

namespace norvo_wire {

/// A loopback port that the owner exposes through the server's HTTP gate.
struct Exposure {
    /// The name by which the server's forwarded requests select it.
    std::string name{};
    std::uint16_t port = 0;
    /// True: anyone with the address may reach the port without a token. (`public` itself
    /// is a keyword.)
    bool public_ = false;

    bool operator==(Exposure const&) const = default;
};

void describe(std::string& out, Exposure const& v);

}  // namespace norvo_wire

/// Keys in order: name, port, public (written only when true; missing reads as false, null
/// refuses). Unknown keys are skipped.
template <>
struct norvo_json::Codec<norvo_wire::Exposure> {
    static Result<norvo_wire::Exposure> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::Exposure const& v);
};
