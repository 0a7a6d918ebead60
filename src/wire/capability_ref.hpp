#pragma once

#include <string>

#include "json/codec.hpp"

namespace norvo_wire {

/// The capability that a call addresses, and the fingerprint the caller's grant was made for.
struct CapabilityRef {
    std::string name{};
    /// 64 lowercase hexadecimal digits, compared byte for byte by the capabilities service.
    std::string hash{};

    bool operator==(CapabilityRef const&) const = default;
};

void describe(std::string& out, CapabilityRef const& v);

}  // namespace norvo_wire

/// Keys in order: name, hash; both required. Unknown keys are skipped.
template <>
struct norvo_json::Codec<norvo_wire::CapabilityRef> {
    static Result<norvo_wire::CapabilityRef> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::CapabilityRef const& v);
};
