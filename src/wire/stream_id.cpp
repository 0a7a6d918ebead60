/*
 * Keeps 0 out of StreamId: the constructor asserts on it, while `from` and the JSON codec turn it
 * into an ordinary failure that the caller can handle.
 */
#include "wire/stream_id.hpp"

#include <fmt/format.h>

#include "base/assert.hpp"

namespace norvo_wire {

StreamId::StreamId(std::uint64_t value) : value_(value) { NORVO_ASSERT(value != 0); }

std::optional<StreamId> StreamId::from(std::uint64_t value) {
    if (value == 0) {
        return std::nullopt;
    }
    return StreamId(value);
}

void describe(std::string& out, StreamId id) {
    fmt::format_to(std::back_inserter(out), "StreamId({})", id.value());
}

}  // namespace norvo_wire

namespace norvo_json {

Result<norvo_wire::StreamId> Codec<norvo_wire::StreamId>::read(boost::json::value const& v) {
    auto n = NORVO_TRY(Codec<std::uint64_t>::read(v));
    // Goes through `from` because the constructor would assert on a 0 read from text.
    auto id = norvo_wire::StreamId::from(n);
    if (!id) {
        return std::unexpected(invalid_value(v, "a nonzero stream identity"));
    }
    return *id;
}

}  // namespace norvo_json
