#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "wire/contour_info.hpp"

namespace norvo_machine::link {

/// What the service tells local clients about its link. The reconnect loop publishes
/// `Connecting` before each dial and `Down` after each link; the session publishes `Up` once
/// the server welcomed the machine.
struct LinkState {
    struct Connecting {
        bool operator==(Connecting const&) const = default;
    };

    struct Up {
        std::uint64_t epoch = 0;
        std::optional<norvo_wire::ContourInfo> contour{};

        bool operator==(Up const&) const = default;
    };

    struct Down {
        bool operator==(Down const&) const = default;
    };

    std::variant<Down, Connecting, Up> value{Down{}};

    bool operator==(LinkState const&) const = default;

    /// "Connecting", "Down" or "Up { epoch: 7, contour: ... }".
    std::string debug() const;
};

}  // namespace norvo_machine::link
