// The `systemctl show` properties of one unit. A parse either fails or yields evidence whose
// main pid is never 0 and whose declaration and runtime can always be judged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lifecycle/systemd_unit.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto evidence = norvo_lifecycle::systemd::parse_show(text);
    if (!evidence) {
        return 0;
    }
    if (evidence->main_pid && *evidence->main_pid == 0) {
        std::abort();
    }
    norvo_lifecycle::reconcile::UnitSpec spec{.name = "u", .program = "/p", .digest = "d"};
    auto action = norvo_lifecycle::systemd::classify_unit(spec, *evidence, "/p", std::string("d"));
    (void)norvo_lifecycle::reconcile::to_text(action);
    (void)evidence->debug_text();
    return 0;
}
