#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "wire/stream_id.hpp"
#include "wire/wire_error.hpp"

/// The binary stream frame: an 18-byte header (kind, version, stream identity and sequence, both
/// big-endian) followed by the payload, which runs to the end of the message.
namespace norvo_wire::frame {

inline constexpr std::size_t HEADER_BYTES = 18;
inline constexpr std::size_t MAX_DATA_BYTES = 65'536;
inline constexpr std::uint8_t KIND_DATA = 3;
inline constexpr std::uint8_t KIND_FIN = 4;
inline constexpr std::uint8_t VERSION = 1;

struct Header {
    std::uint8_t kind = KIND_DATA;
    std::uint8_t version = VERSION;
    std::uint64_t id = 0;
    std::uint64_t seq = 0;

    /// The whole message: the header and a copy of `payload`, in one allocation of the final
    /// size. Checks nothing: callers build only valid stream headers.
    std::vector<std::uint8_t> encode(std::span<std::uint8_t const> payload) const;

    /// Writes the header's bytes to `out`, as `encode` puts them in front of the payload.
    void write(std::span<std::uint8_t, HEADER_BYTES> out) const;
};

/// A data frame or a FIN of one stream. `data` views the decoded message; none for a FIN.
struct StreamFrame {
    StreamId stream;
    std::uint64_t seq = 0;
    std::optional<std::span<std::uint8_t const>> data{};
};

enum class OtherClass { Kind1, Kind2, Unrecognised };

/// A frame of a kind without stream meaning, as read, with a copy of its payload.
struct OtherFrame {
    Header header{};
    OtherClass type = OtherClass::Unrecognised;
    std::vector<std::uint8_t> payload{};
};

using Decoded = std::variant<StreamFrame, OtherFrame>;

/// Reads one binary message. Fails with a BadFrame error, the first failing check deciding:
/// "shorter than header", then (kinds 3 and 4 only) "unsupported stream frame version",
/// "invalid stream identity", "stream FIN carries data", "invalid stream data size". Stream
/// frames borrow `bytes`; only other kinds copy.
std::expected<Decoded, WireError> decode(std::span<std::uint8_t const> bytes);

}  // namespace norvo_wire::frame
