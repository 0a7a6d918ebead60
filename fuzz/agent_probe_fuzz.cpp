// The login shell's probe output: any text gives a probe or none, every value read is non-empty,
// and the version comparison of any two version texts is a strict order (never both lower).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent-catalog/installed.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace norvo_agent_catalog::installed;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto probe = read_probe(text)) {
        if (probe->path && probe->path->empty()) {
            std::abort();
        }
        for (auto const& [k, v] : probe->vars) {
            if (v.empty()) {
                std::abort();
            }
        }
    }
    auto half = text.find('\n');
    auto a = text.substr(0, half);
    auto b = half == std::string_view::npos ? std::string_view{} : text.substr(half + 1);
    Candidate ca{.version = std::string(a), .usable = true};
    Candidate cb{.version = std::string(b), .usable = true};
    if (is_old(b, ca) && is_old(a, cb)) {
        std::abort();
    }
    return 0;
}
