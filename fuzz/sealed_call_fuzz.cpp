// Sealed call tokens: any text either is refused with one of the sealing errors or opens, and an
// opened call's identity passes the replay guard at most once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "seal/replay_guard.hpp"
#include "seal/sealed_call.hpp"

using namespace norvo_seal;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static Key const secret = [] {
        Key k{};
        k.fill(0x11);
        return k;
    }();
    static Keys const keys{norvo_secret::BoxSecret{secret}};
    static ReplayGuard guard;
    std::string_view payload(reinterpret_cast<char const*>(data), size);
    (void)sender_of(payload);
    auto opened = open_call(keys, CallBinding{"machine", "fs_read"}, payload);
    if (!opened) {
        if (opened.error().message().empty()) {
            std::abort();
        }
        return 0;
    }
    auto first = guard.check(opened->ephemeral_key, opened->ts, opened->ts);
    auto again = guard.check(opened->ephemeral_key, opened->ts, opened->ts);
    if (first && again) {
        std::abort();
    }
    (void)opened->replies.seal_result({data, size});
    return 0;
}
