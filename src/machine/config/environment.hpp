#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace norvo_machine::config {

/// The process environment as raw bytes. The real one reads this process's variables; tests
/// fill a FixedEnvironment instead of changing their own.
class Environment {
public:
    virtual ~Environment() = default;
    /// The variable's bytes when it is set (possibly empty or not UTF-8), else nothing.
    virtual std::optional<std::string> get(std::string_view name) const = 0;
};

/// This process's environment.
Environment const& process_environment();

/// An environment given as a table.
class FixedEnvironment final : public Environment {
public:
    FixedEnvironment() = default;

    explicit FixedEnvironment(std::map<std::string, std::string, std::less<>> values)
        : values_(std::move(values)) {}

    std::optional<std::string> get(std::string_view name) const override;

private:
    std::map<std::string, std::string, std::less<>> values_;
};

/// The trimmed value of `name`: nothing when unset; "{name} is not valid UTF-8" or "{name} must
/// not be empty" (after trimming white space at both ends).
std::expected<std::optional<std::string>, std::string> env_value(Environment const& env,
                                                                 std::string_view name);

/// env_value, then exactly "true" or "false"; otherwise "{name} must be `true` or `false`, got
/// `{value}`".
std::expected<std::optional<bool>, std::string> env_bool(Environment const& env,
                                                         std::string_view name);

/// White space trimmed from both ends (space, tab, newline, carriage return, form feed and
/// vertical tab).
std::string_view trim(std::string_view s);

}  // namespace norvo_machine::config
