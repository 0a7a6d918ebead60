// Server addresses and refused upgrades: any text either is refused with a sentence or gives a
// TLS flag; any body of a refused upgrade maps to one of the refusal errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "machine/link/address.hpp"
#include "machine/link/connect_checks.hpp"

using namespace norvo_machine::link;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto checked = check_url(text);
    if (!checked) {
        if (checked.error().kind != LinkErrorKind::bad_url || checked.error().message().empty()) {
            std::abort();
        }
    } else if (auto a = address(text); !a || a->host.empty()) {
        std::abort();
    }
    if (auto plan = over_plan(text); plan && plan->kind != LinkErrorKind::over_plan) {
        std::abort();
    }
    auto refused = dial_failure(CarrierError::refused(403, std::nullopt, std::string(text)));
    if (refused.kind != LinkErrorKind::refused && refused.kind != LinkErrorKind::over_plan) {
        std::abort();
    }
    auto moved = dial_failure(CarrierError::refused(308, std::string(text), std::nullopt));
    if (moved.kind != LinkErrorKind::moved || moved.text != text) {
        std::abort();
    }
    (void)header_value(text);
    return 0;
}
