#include "machine/enrol/linger.hpp"

#include <pwd.h>
#include <vector>

#include "platform/sys.hpp"

namespace norvo_machine::enrol {

namespace {

// "yes" or "no" from loginctl's `Linger=` line; nothing for any other answer.
std::optional<bool> linger_answer(std::string const& text) {
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        auto line =
            std::string_view(text).substr(at, end == std::string::npos ? text.npos : end - at);
        if (line == "Linger=yes") {
            return true;
        }
        if (line == "Linger=no") {
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> recorded_name(std::uint32_t uid) {
    std::vector<char> buffer(16384);

    struct passwd entry {};

    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr || *found->pw_name == '\0') {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

}  // namespace

std::string user_name_of(std::uint32_t uid) {
    return recorded_name(uid).value_or(std::to_string(uid));
}

bool user_lingers(norvo_lifecycle::setup::CommandRunner const& runner, std::uint32_t uid) {
    auto asked = runner.run("loginctl", {"show-user", std::to_string(uid), "-p", "Linger"});
    if (asked && asked->exit_code == 0) {
        if (auto answer = linger_answer(asked->stdout_text)) {
            return *answer;
        }
    }
    // Without logind's answer (no system bus, a container), its marker file says it.
    auto const name = recorded_name(uid);
    return name && name->find('/') == std::string::npos &&
           norvo_platform::sys::lstat(std::filesystem::path("/var/lib/systemd/linger") / *name)
               .has_value();
}

}  // namespace norvo_machine::enrol
