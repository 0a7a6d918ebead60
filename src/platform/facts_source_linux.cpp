#include <unistd.h>

#include "platform/facts_source.hpp"
#include "platform/os.hpp"
#include "platform/sys.hpp"
#include "platform/sys_host.hpp"

namespace norvo_platform {

namespace {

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

    std::string arch() const override { return std::string(built_arch); }

    Os os() const override { return built_os; }
};

}  // namespace

FactsSource const& live_facts_source() {
    static LiveFactsSource const source;
    return source;
}

}  // namespace norvo_platform
