#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.hpp"

namespace norvo_wire {

/// The run of the desktop app's agent dock that used a session.
struct DockRun {
    /// When the dock opened the session, in milliseconds since the Unix epoch.
    std::uint64_t started = 0;
    /// When the run ended, in milliseconds since the Unix epoch; none while it runs.
    std::optional<std::uint64_t> ended{};
    /// How the run ended, exactly as the dock log put it ("0", "1", "lost", ...).
    std::optional<std::string> exit{};

    /// The session scan notices a changed run by this equality.
    bool operator==(DockRun const&) const = default;
};

void describe(std::string& out, DockRun const& v);

}  // namespace norvo_wire

/// Keys in order: started, ended, exit; the last two left out when none, null reads as none.
template <>
struct norvo_json::Codec<norvo_wire::DockRun> {
    static Result<norvo_wire::DockRun> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::DockRun const& v);
};
