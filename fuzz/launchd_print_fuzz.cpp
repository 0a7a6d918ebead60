// What `launchctl print` answers: the exit flag is the first byte, then standard output and
// standard error split at the first NUL. A parse either fails or yields evidence whose pid is
// never 0 and whose optional texts are never empty, and parsing the same output twice agrees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lifecycle/launchd_job.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    bool const success = (data[0] & 1) != 0;
    std::string_view rest(reinterpret_cast<char const*>(data) + 1, size - 1);
    auto split = rest.find('\0');
    auto out = rest.substr(0, split);
    auto err = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
    namespace launchd = norvo_lifecycle::launchd;
    auto once = launchd::parse_print_result(success, out, err);
    auto twice = launchd::parse_print_result(success, out, err);
    if (once.has_value() != twice.has_value() || (once && *once != *twice)) {
        std::abort();
    }
    if (once && *once) {
        auto const& e = **once;
        if ((e.pid && *e.pid == 0) || (e.path && e.path->empty()) ||
            (e.program && e.program->empty())) {
            std::abort();
        }
        (void)e.runtime(norvo_lifecycle::reconcile::ProcessOwner::declared);
        (void)e.debug_text();
    }
    return 0;
}
