#include "machine/config/environment.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/sys_host.hpp"

namespace norvo_machine::config {

namespace {

class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override {
        return norvo_platform::sys::getenv(name);
    }
};

}  // namespace

Environment const& process_environment() {
    static ProcessEnvironment const env;
    return env;
}

std::optional<std::string> FixedEnvironment::get(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

std::expected<std::optional<std::string>, std::string> env_value(Environment const& env,
                                                                 std::string_view name) {
    auto raw = env.get(name);
    if (!raw) {
        return std::optional<std::string>{};
    }
    if (!norvo_base::utf8::is_valid(*raw)) {
        return std::unexpected(fmt::format("{} is not valid UTF-8", name));
    }
    auto value = trim(*raw);
    if (value.empty()) {
        return std::unexpected(fmt::format("{} must not be empty", name));
    }
    return std::optional<std::string>(std::string(value));
}

std::expected<std::optional<bool>, std::string> env_bool(Environment const& env,
                                                         std::string_view name) {
    auto value = env_value(env, name);
    if (!value) {
        return std::unexpected(std::move(value).error());
    }
    if (!*value) {
        return std::optional<bool>{};
    }
    if (**value == "true") {
        return std::optional<bool>(true);
    }
    if (**value == "false") {
        return std::optional<bool>(false);
    }
    return std::unexpected(fmt::format("{} must be `true` or `false`, got `{}`", name, **value));
}

}  // namespace norvo_machine::config
