#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace norvo_wire {

/// The ten risk classes of tools, in their fixed order. Lists of risk words on the link follow
/// this order.
enum class Risk : std::uint8_t {
    Read,
    Write,
    Destructive,
    Exec,
    Network,
    Screen,
    Control,
    Agent,
    Capability,
    Http,
};

inline constexpr std::array<Risk, 10> all_risks{
    Risk::Read,   Risk::Write,   Risk::Destructive, Risk::Exec,       Risk::Network,
    Risk::Screen, Risk::Control, Risk::Agent,       Risk::Capability, Risk::Http,
};

/// "read", "write", "destructive", "exec", "network", "screen", "control", "agent",
/// "capability" or "http".
std::string_view word(Risk risk);

/// The risk class whose word `text` is exactly; none for anything else.
std::optional<Risk> parse_risk(std::string_view text);

/// The variant name: Read, Write, ...
void describe(std::string& out, Risk risk);

}  // namespace norvo_wire

/// Read from one of the ten words; any other string fails with "unknown variant".
template <>
struct norvo_json::Codec<norvo_wire::Risk> {
    static Result<norvo_wire::Risk> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::Risk r) { w.string(norvo_wire::word(r)); }
};
