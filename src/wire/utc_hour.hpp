#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>

#include "json/codec.hpp"
#include "wire/usage_error.hpp"

namespace norvo_wire {

/// The start of a UTC hour: seconds since the Unix epoch, at least 0 and a multiple of 3600.
/// Only obtained through `make`.
class UtcHour {
public:
    /// Fails with NotAnHour carrying `secs`.
    static std::expected<UtcHour, UsageError> make(std::int64_t secs);

    std::int64_t secs() const { return secs_; }

    auto operator<=>(UtcHour const&) const = default;

private:
    explicit UtcHour(std::int64_t secs) : secs_(secs) {}

    std::int64_t secs_;
};

void describe(std::string& out, UtcHour v);

}  // namespace norvo_wire

/// A signed 64-bit JSON integer, checked; a failed check fails with the UsageError's text.
template <>
struct norvo_json::Codec<norvo_wire::UtcHour> {
    static Result<norvo_wire::UtcHour> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::UtcHour v) { w.number(v.secs()); }
};
