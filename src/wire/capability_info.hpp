#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "json/codec.hpp"

namespace norvo_wire {

/// An owner-declared capability as its announced tool describes it.
struct CapabilityInfo {
    std::string description{};
    /// One of the ten risk words; a reader keeps any string unchanged.
    std::string risk{};
    /// JSON Schema of the input; null is a value.
    boost::json::value input{};
    /// JSON Schema of the output, when the manifest declares one.
    std::optional<boost::json::value> output{};
    std::uint64_t timeout_secs = 0;
    /// The definition's fingerprint: 64 lowercase hexadecimal digits.
    std::string hash{};
    /// "ready", "changed" or "broken"; a reader keeps any string unchanged.
    std::string state{};

    bool operator==(CapabilityInfo const&) const = default;
};

void describe(std::string& out, CapabilityInfo const& v);

}  // namespace norvo_wire

/// Keys in order: description, risk, input, output (left out when none), timeout_secs, hash,
/// state. Unknown keys are skipped; "output" null reads as none.
template <>
struct norvo_json::Codec<norvo_wire::CapabilityInfo> {
    static Result<norvo_wire::CapabilityInfo> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::CapabilityInfo const& v);
};
