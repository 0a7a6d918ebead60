#include "app/move/tools.hpp"

#include <chrono>

#include "platform/sys_capture.hpp"

namespace norvo_app::move {

namespace sys = norvo_platform::sys;

std::expected<Ran, std::string> run_tool(std::filesystem::path const& program,
                                         std::vector<std::string> const& args) {
    sys::CaptureOptions options;
    // The tools are waited for as long as they take; a day stands for no bound.
    options.timeout = std::chrono::hours(24);
    options.output_limit = 1024 * 1024;
    auto got = sys::capture(program, args, options);
    if (!got) {
        return std::unexpected(got.error().message());
    }
    return Ran{got->exit_code, std::move(got->output)};
}

}  // namespace norvo_app::move
