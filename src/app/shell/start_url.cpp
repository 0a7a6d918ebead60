#include "app/shell/start_url.hpp"

#include <array>
#include <fmt/format.h>
#include <ostream>

#include "base/quoted.hpp"

namespace norvo_app::shell {

namespace {

constexpr std::array<std::string_view, 11> paths = {
    "/computer",
    "/computer/tools",
    "/computer/access",
    "/connections",
    "/activity/history",
    "/activity/tasks",
    "/activity/processes",
    "/activity/usage",
    "/settings",
    "/settings/about",
    "/setup",
};

bool is_agent_id(std::string_view id) {
    for (char c : id) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string_view page_path(WindowPage page) { return paths[static_cast<std::size_t>(page)]; }

std::string start_url(WindowPage page, std::optional<std::string_view> dock, std::ostream& err) {
    std::string url = fmt::format("app://localhost{}", page_path(page));
    if (!dock) {
        return url;
    }
    if (dock->empty()) {
        return url + "?dock";
    }
    if (!is_agent_id(*dock)) {
        err << fmt::format("norvo-app: --dock {} is not an agent id; the dock opens with none\n",
                           norvo_base::quoted(*dock))
            << std::flush;
        return url + "?dock";
    }
    return url + "?dock=" + std::string(*dock);
}

}  // namespace norvo_app::shell
