#include "machine/signin/about.hpp"

#include <stdlib.h>

#include "platform/os.hpp"
#include "product/product.hpp"

namespace norvo_machine::signin {
namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        if (n == 0 || i + n > s.size()) {
            return false;
        }
        std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
        for (std::size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) {
                return false;
            }
            cp = (cp << 6) | (d & 0x3f);
        }
        bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
        if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += n;
    }
    return true;
}

bool opts_out(norvo_platform::EnvLookup const& env, std::string_view name) {
    auto value = env(name);
    return value && valid_utf8(*value) && !value->empty() && *value != "0";
}

std::string built_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

}  // namespace

About About::of(std::string name, std::optional<bool> metrics,
                std::optional<std::string> const& install_code,
                norvo_platform::EnvLookup const& env) {
    bool const allowed = metrics.value_or(true) && !opts_out(env, "NORVO_NO_METRICS") &&
                         !opts_out(env, "DO_NOT_TRACK");
    return About{
        .name = std::move(name),
        .os = norvo_platform::built_os == norvo_platform::Os::macos ? "macos" : "linux",
        .arch = built_arch(),
        .agreement_version = std::to_string(norvo_product::PRODUCT->agreement.version),
        .install_code = allowed ? install_code : std::nullopt,
    };
}

norvo_platform::EnvLookup process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        if (char const* v = ::getenv(std::string(name).c_str())) {
            return std::string(v);
        }
        return std::nullopt;
    };
}

}  // namespace norvo_machine::signin
