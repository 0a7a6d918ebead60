#include "platform/facts.hpp"

#include <array>
#include <fmt/format.h>
#include <string_view>
#include <utility>

#include "base/utf8.hpp"

namespace norvo_platform {

namespace {

// A variable counts only when it is set and not empty.
std::optional<std::string> non_empty(FactsSource const& source, std::string_view name) {
    auto value = source.env(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

// The person who started a root process, from the first of SUDO_USER, DOAS_USER and PKEXEC_UID
// that names one. The value is used as it is: not trimmed, not looked up.
std::optional<std::string> invoking_user(FactsSource const& source) {
    for (std::string_view name : std::array<std::string_view, 2>{"SUDO_USER", "DOAS_USER"}) {
        if (auto value = non_empty(source, name)) {
            return norvo_base::utf8::lossy(*value);
        }
    }
    if (auto uid = non_empty(source, "PKEXEC_UID")) {
        return fmt::format("uid {}", norvo_base::utf8::lossy(*uid));
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_home(FactsSource const& source) {
    if (auto home = non_empty(source, "HOME")) {
        return std::filesystem::path(std::move(*home));
    }
    return source.user_home(source.real_uid());
}

std::optional<Exe> find_exe(FactsSource const& source) {
    auto path = source.executable();
    if (!path) {
        return std::nullopt;
    }
    auto resolved = source.real_path(*path);
    return Exe::from(std::move(*path), std::move(resolved));
}

}  // namespace

FactsResult<Facts> Facts::make(std::optional<std::filesystem::path> config_dir) {
    return make(std::move(config_dir), live_facts_source());
}

FactsResult<Facts> Facts::make(std::optional<std::filesystem::path> config_dir,
                               FactsSource const& source) {
    uid_t const euid = source.effective_uid();

    // Root's own folders are not the person's: refuse before anything is named.
    Invoking invoking = Invoking::not_root();
    if (euid == 0) {
        if (auto name = invoking_user(source)) {
            if (!config_dir) {
                return std::unexpected(Fault::sudo(std::move(*name)));
            }
            invoking = Invoking::user(std::move(*name));
        } else {
            invoking = Invoking::plain_root();
        }
    }

    auto home = find_home(source);
    auto env = [&source](std::string_view name) { return source.env(name); };
    auto dirs = Dirs::name(source.os(), home, std::move(config_dir), env);
    if (!dirs) {
        return std::unexpected(Fault::no_config_folder());
    }

    return Facts{
        .dirs = std::move(*dirs),
        .host = norvo_base::utf8::lossy(source.node_name()),
        .home = std::move(home),
        .uid = static_cast<std::uint32_t>(euid),
        .exe = find_exe(source),
        .invoking = std::move(invoking),
        .arch = source.arch(),
        .os = source.os(),
    };
}

}  // namespace norvo_platform
