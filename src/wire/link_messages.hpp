#pragma once

#include <string>

#include "wire/error_code.hpp"

/// The liveness and error messages, which both sides send, and the catch-all for a kind that
/// this program does not know.
namespace norvo_wire {

struct Ping {
    bool operator==(Ping const&) const = default;
};

struct Pong {
    bool operator==(Pong const&) const = default;
};

/// A refusal or failure report.
struct Error {
    ErrorCode code = ErrorCode::Other;
    std::string message{};

    bool operator==(Error const&) const = default;
};

/// A message whose "t" names no kind this program knows. Keeps nothing of the message; written
/// back with "t" "unknown" alone.
struct Unknown {
    bool operator==(Unknown const&) const = default;
};

void describe(std::string& out, Ping const& v);
void describe(std::string& out, Pong const& v);
void describe(std::string& out, Error const& v);
void describe(std::string& out, Unknown const& v);

}  // namespace norvo_wire
