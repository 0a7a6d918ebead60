#pragma once

#include <span>
#include <string_view>

namespace norvo_machine::tls {

/// One public root of the built-in set.
struct FallbackRoot {
    std::string_view name;                  // the name its source package gives it
    std::string_view pem;                   // one CERTIFICATE section
    std::string_view permitted_dns_suffix;  // when not empty, only names under it may chain here
};

/// The public roots compiled into the program, trusted only when the system yields none.
std::span<FallbackRoot const> fallback_roots();

}  // namespace norvo_machine::tls
