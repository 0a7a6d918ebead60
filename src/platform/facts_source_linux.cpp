#include <unistd.h>

#include "platform/facts_source.hpp"
#include "platform/sys.hpp"
#include "platform/sys_host.hpp"

namespace norvo_platform {

namespace {

// The architecture this program was built for. Not uname(2)'s machine, which names the
// processor the program happens to run on (an emulated x86_64 build on arm64 says "aarch64").
constexpr char const* built_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

class LiveFactsSource final : public FactsSource {
public:
    uid_t effective_uid() const override { return sys::geteuid(); }

    uid_t real_uid() const override { return sys::getuid(); }

    std::optional<std::string> env(std::string_view name) const override {
        return sys::getenv(name);
    }

    std::optional<std::filesystem::path> user_home(uid_t uid) const override {
        auto home = sys::user_home(uid);
        if (!home) {
            return std::nullopt;
        }
        return std::move(*home);
    }

    std::optional<std::filesystem::path> executable() const override {
        auto path = sys::executable_path();
        if (!path) {
            return std::nullopt;
        }
        return std::move(*path);
    }

    std::optional<std::filesystem::path> real_path(
        std::filesystem::path const& path) const override {
        auto resolved = sys::realpath(path);
        if (!resolved) {
            return std::nullopt;
        }
        return std::move(*resolved);
    }

    std::string node_name() const override {
        auto names = sys::uname();
        return names ? std::move(names->node) : std::string{};
    }

    std::string arch() const override { return built_arch(); }

    Os os() const override { return built_os; }
};

}  // namespace

FactsSource const& live_facts_source() {
    static LiveFactsSource const source;
    return source;
}

}  // namespace norvo_platform
