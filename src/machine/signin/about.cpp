#include "machine/signin/about.hpp"

#include <stdlib.h>

#include "base/utf8.hpp"
#include "platform/os.hpp"
#include "product/product.hpp"

namespace norvo_machine::signin {
namespace {

bool opts_out(norvo_platform::EnvLookup const& env, std::string_view name) {
    auto value = env(name);
    return value && norvo_base::utf8::is_valid(*value) && !value->empty() && *value != "0";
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
