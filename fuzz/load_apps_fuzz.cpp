// The apps policy reader of ceiling.json: any text gives a policy or the reader's failure, and a
// policy's verdicts never fail.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "computer/apps_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto policy = norvo_computer::AppsPolicy::read_text(text);
    if (policy) {
        (void)policy->verdict("Terminal", std::string_view("Privacy"), false);
        (void)policy->verdict(text.substr(0, 64), std::nullopt, true);
    }
    return 0;
}
