#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

/// Reading an agent's JSON event lines.
namespace norvo_machine::bridge {

/// One event of an output line.
struct Parsed {
    struct Session {
        std::string id;
    };

    struct Text {
        std::string text;
    };

    struct Final {
        std::string text;
    };

    struct ToolCall {
        boost::json::value value;
    };

    struct ToolResult {
        boost::json::value value;
    };

    struct Permission {
        boost::json::value value;
    };

    struct UsageData {
        boost::json::value value;
    };

    struct TurnDone {};

    struct Failed {
        std::string text;
    };

    struct SignedOut {};

    std::variant<Session, Text, Final, ToolCall, ToolResult, Permission, UsageData, TurnDone,
                 Failed, SignedOut>
        event;
};

/// The events of one line in `dialect` (0 the stream-json events of Claude Code, 1 the JSON
/// events of Codex), in order; none for a line that is not a JSON object or of no interest.
/// Never fails.
std::vector<Parsed> parse(std::uint8_t dialect, std::string_view line);

}  // namespace norvo_machine::bridge
