// The outputs of `ps -o comm=` and `codesign -dr -`. An accepted executable is one absolute
// control-free line; a requirement found is never blank and is shown as itself or "ad_hoc".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lifecycle/launchd_proof.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    namespace launchd = norvo_lifecycle::launchd;
    if (auto path = launchd::parse_process_executable(text)) {
        if (path->empty() || path->front() != '/' || path->find('\n') != std::string::npos ||
            !launchd::is_control_free(*path)) {
            std::abort();
        }
    }
    if (auto requirement = launchd::parse_designated_requirement(text)) {
        auto shown = launchd::signature_display(*requirement);
        bool const ad_hoc = requirement->starts_with("cdhash ");
        if (requirement->empty() || shown != (ad_hoc ? std::string("ad_hoc") : *requirement)) {
            std::abort();
        }
    }
    return 0;
}
