#pragma once

#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "tools/tool_error.hpp"

namespace norvo_tools {

/// The final answer of one tool call: a JSON result or a tool error. The result's objects are
/// written with their keys in ascending byte order at every depth, as are the error's details.
class Outcome {
public:
    static Outcome ok(boost::json::value result);
    static Outcome error(ToolError error);

    bool is_ok() const { return std::holds_alternative<boost::json::value>(value_); }

    /// The result; null unless is_ok().
    boost::json::value const* result() const { return std::get_if<boost::json::value>(&value_); }

    /// The error; null when is_ok().
    ToolError const* failure() const { return std::get_if<ToolError>(&value_); }

    /// Compact JSON: {"ok":...} or {"error":{"code":...,"message":...[,"details":...]}}.
    void write(std::string& out) const;
    std::string bytes() const;

private:
    explicit Outcome(std::variant<boost::json::value, ToolError> v) : value_(std::move(v)) {}

    std::variant<boost::json::value, ToolError> value_;
};

}  // namespace norvo_tools
