/*
 * Builds the message for a refused agent id or hour from the error's kind, adding the length or
 * the seconds where that kind carries one.
 */
#include "wire/usage_error.hpp"

#include <fmt/format.h>

#include "wire/agent_id.hpp"

namespace norvo_wire {

std::string UsageError::message() const {
    switch (kind) {
        case Kind::EmptyAgentId:
            return "an agent id may not be empty";
        case Kind::AgentIdTooLong:
            return fmt::format("an agent id is at most {} bytes, this one is {}",
                               AgentId::max_bytes, len);
        case Kind::AgentIdCharacters:
            return "an agent id holds only a-z, 0-9 and '-', and starts with a letter or a digit";
        case Kind::NotAnHour:
            return fmt::format("{} is not the start of a UTC hour at or after 1970", secs);
    }
    // Reached only if `kind` holds none of the four enumerators, since every case returns.
    return "usage record refused";
}

}  // namespace norvo_wire
