#include "lifecycle/tool_runner.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/sys_capture.hpp"

namespace norvo_lifecycle {

std::chrono::steady_clock::time_point SystemClock::now() const {
    return std::chrono::steady_clock::now();
}

void SystemClock::sleep(std::chrono::milliseconds duration) {
    // sleep_for resumes after signals until the whole time has passed.
    std::this_thread::sleep_for(duration);
}

SystemClock& SystemClock::instance() {
    static SystemClock clock;
    return clock;
}

Tools Tools::system() {
    char const* path = ::getenv("PATH");
    return Tools{.search_path = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"};
}

std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view search_path) {
    if (name.empty() || name.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t start = 0;
    while (start <= search_path.size()) {
        auto end = search_path.find(':', start);
        if (end == std::string_view::npos) {
            end = search_path.size();
        }
        auto folder = search_path.substr(start, end - start);
        std::filesystem::path candidate =
            folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder);
        candidate /= name;
        auto st = norvo_platform::sys::stat(candidate);
        if (st && S_ISREG(st->st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

norvo_platform::sys::Result<ToolRun> run_tool(std::filesystem::path const& program,
                                              std::vector<std::string> const& args, Clock& clock) {
    auto const started = clock.now();
    auto captured =
        norvo_platform::sys::capture(program, args,
                                     norvo_platform::sys::CaptureOptions{
                                         .output_limit = 1024 * 1024,
                                         .keep_error_output = true,
                                         .pace =
                                             [&clock, started] {
                                                 if (clock.now() - started >= tool_bound) {
                                                     return false;
                                                 }
                                                 clock.sleep(tool_poll);
                                                 return true;
                                             },
                                     });
    if (!captured) {
        return std::unexpected(std::move(captured).error());
    }
    return ToolRun{.exit_code = captured->exit_code,
                   .out = std::move(captured->output),
                   .err = std::move(captured->error_output)};
}

}  // namespace norvo_lifecycle
