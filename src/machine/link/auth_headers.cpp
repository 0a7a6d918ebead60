#include <fmt/format.h>

#include "base/base64.hpp"
#include "machine/link/connect_checks.hpp"

namespace norvo_machine::link {

std::string auth_text(std::string_view authority, std::uint64_t unix_seconds) {
    return fmt::format("norvo.v1 machine-auth\n{}\n{}", authority, unix_seconds);
}

std::vector<Header> auth_headers(identity::Identity const& identity, std::string_view authority,
                                 std::uint64_t unix_seconds) {
    auto signature = identity.sign(auth_text(authority, unix_seconds));
    return {
        {"x-norvo-key", identity.public_key_text()},
        {"x-norvo-ts", std::to_string(unix_seconds)},
        {"x-norvo-sig", norvo_base::b64(signature)},
    };
}

}  // namespace norvo_machine::link
