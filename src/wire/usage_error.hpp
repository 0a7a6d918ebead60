#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace norvo_wire {

/// Why an agent identifier or an hour was refused.
struct UsageError {
    enum class Kind : std::uint8_t { EmptyAgentId, AgentIdTooLong, AgentIdCharacters, NotAnHour };

    Kind kind = Kind::EmptyAgentId;
    std::size_t len = 0;    // AgentIdTooLong: the length of the refused text in bytes
    std::int64_t secs = 0;  // NotAnHour: the refused value

    /// "an agent id may not be empty", "an agent id is at most 64 bytes, this one is {len}",
    /// "an agent id holds only a-z, 0-9 and '-', and starts with a letter or a digit", or
    /// "{secs} is not the start of a UTC hour at or after 1970".
    std::string message() const;

    bool operator==(UsageError const&) const = default;
};

}  // namespace norvo_wire
