/*
 * Admits only whole UTC hours: the JSON reader decodes a signed integer and passes it through the
 * same `make` as any other caller.
 */
#include "wire/utc_hour.hpp"

#include <fmt/format.h>

namespace norvo_wire {

std::expected<UtcHour, UsageError> UtcHour::make(std::int64_t secs) {
    // Both tests are needed: -3600 % 3600 is 0, so the remainder alone would let it pass.
    if (secs < 0 || secs % 3600 != 0) {
        return std::unexpected(UsageError{.kind = UsageError::Kind::NotAnHour, .secs = secs});
    }
    return UtcHour(secs);
}

void describe(std::string& out, UtcHour v) {
    fmt::format_to(std::back_inserter(out), "{}", v.secs());
}

}  // namespace norvo_wire

namespace norvo_json {

Result<norvo_wire::UtcHour> Codec<norvo_wire::UtcHour>::read(boost::json::value const& v) {
    auto secs = NORVO_TRY(Codec<std::int64_t>::read(v));
    auto hour = norvo_wire::UtcHour::make(secs);
    if (!hour) {
        // Turns the UsageError into a JSON error, keeping its message.
        return std::unexpected(custom(hour.error().message()));
    }
    return *hour;
}

}  // namespace norvo_json
