#include "lifecycle/launchd_proof.hpp"

#include <cerrno>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "platform/os_error.hpp"

namespace norvo_lifecycle::launchd {

namespace {

using norvo_base::trim_space;
using norvo_base::utf8::lossy;

bool failed_to_start(norvo_platform::sys::Error const& error) {
    return error.call == "posix_spawn" || error.call == "pipe2";
}

std::string error_text(norvo_platform::sys::Error const& error, std::string_view tool) {
    if (error.code == ETIMEDOUT && !failed_to_start(error)) {
        return fmt::format("{} did not answer in {} s", tool, tool_bound.count());
    }
    return norvo_platform::os_error_text(error.code);
}

}  // namespace

std::expected<std::optional<LaunchdJobEvidence>, std::string> inspect_optional_with_process_proof(
    Tools const& tools, LaunchdScope const& scope, std::string_view label, bool proof) {
    auto args = print_args(scope, label);
    if (!args) {
        return std::unexpected(std::move(args).error());
    }
    auto program = find_on_path("launchctl", tools.search_path);
    if (!program) {
        return std::unexpected(
            fmt::format("launchctl could not run: {}", norvo_platform::os_error_text(ENOENT)));
    }
    auto run = run_tool(*program, *args, *tools.clock);
    if (!run) {
        if (failed_to_start(run.error())) {
            return std::unexpected(fmt::format("launchctl could not run: {}",
                                               norvo_platform::os_error_text(run.error().code)));
        }
        if (run.error().code == ETIMEDOUT) {
            return std::unexpected(
                fmt::format("launchctl print did not answer in {} s", tool_bound.count()));
        }
        return std::unexpected(
            fmt::format("launchctl print: {}", norvo_platform::os_error_text(run.error().code)));
    }
    auto evidence = parse_print_result(run->succeeded(), lossy(run->out), lossy(run->err));
    if (!evidence || !*evidence) {
        return evidence;
    }
    auto& job = **evidence;
    if (proof && job.pid) {
        auto live = process_executable(tools, *job.pid);
        if (!live) {
            return std::unexpected(std::move(live).error());
        }
        if (auto ok = verify_live_executable(*job.pid, job.program, *live); !ok) {
            return std::unexpected(std::move(ok).error());
        }
        job.program = std::move(*live);
    }
    return evidence;
}

std::expected<std::string, std::string> process_executable(Tools const& tools, std::uint32_t pid) {
    if (pid == 0) {
        return std::unexpected(std::string("cannot inspect pid 0"));
    }
    auto run = run_tool(tools.ps, {"-p", std::to_string(pid), "-o", "comm="}, *tools.clock);
    if (!run) {
        if (failed_to_start(run.error())) {
            return std::unexpected(fmt::format("ps could not run: {}",
                                               norvo_platform::os_error_text(run.error().code)));
        }
        return std::unexpected(
            fmt::format("ps could not inspect pid {}: {}", pid, error_text(run.error(), "ps")));
    }
    if (!run->succeeded()) {
        return std::unexpected(
            fmt::format("ps could not inspect pid {}: {}", pid, trim_space(lossy(run->err))));
    }
    return parse_process_executable(lossy(run->out));
}

std::expected<std::string, std::string> parse_process_executable(std::string_view out) {
    std::optional<std::string_view> found;
    std::size_t start = 0;
    while (start <= out.size()) {
        auto end = out.find('\n', start);
        if (end == std::string_view::npos) {
            end = out.size();
        }
        auto line = trim_space(out.substr(start, end - start));
        if (!line.empty()) {
            if (found) {
                return std::unexpected(std::string("ps returned more than one executable path"));
            }
            found = line;
        }
        start = end + 1;
    }
    if (!found) {
        return std::unexpected(std::string("ps returned no executable path"));
    }
    if (found->front() != '/' || !is_control_free(*found)) {
        return std::unexpected(std::string("ps returned an invalid executable path"));
    }
    return std::string(*found);
}

Text verify_live_executable(std::uint32_t pid, std::optional<std::string> const& declared,
                            std::string_view live) {
    if (pid == 0) {
        return std::unexpected(std::string("cannot verify pid 0"));
    }
    if (live.empty() || live.front() != '/') {
        return std::unexpected(
            fmt::format("live executable for pid {} is not absolute: {}", pid, live));
    }
    if (declared && !reconcile::same_path(*declared, live)) {
        return std::unexpected(fmt::format(
            "launchd pid {} executable mismatch: declaration reports {}, live process is {}", pid,
            *declared, live));
    }
    return {};
}

std::expected<std::optional<std::string>, std::string> verify_code_signature(
    Tools const& tools, std::filesystem::path const& program) {
    auto verify =
        run_tool(tools.codesign, {"--verify", "--strict", program.native()}, *tools.clock);
    if (!verify) {
        if (failed_to_start(verify.error())) {
            return std::unexpected(fmt::format("codesign could not run: {}",
                                               norvo_platform::os_error_text(verify.error().code)));
        }
        return std::unexpected(fmt::format("codesign verification failed for {}: {}",
                                           program.native(),
                                           error_text(verify.error(), "codesign")));
    }
    if (!verify->succeeded()) {
        return std::unexpected(fmt::format("codesign verification failed for {}: {}",
                                           program.native(), trim_space(lossy(verify->err))));
    }
    auto query = run_tool(tools.codesign, {"-dr", "-", program.native()}, *tools.clock);
    if (!query) {
        return std::unexpected(fmt::format("codesign identity query failed: {}",
                                           error_text(query.error(), "codesign")));
    }
    return parse_designated_requirement(lossy(query->out) + lossy(query->err));
}

std::optional<std::string> parse_designated_requirement(std::string_view text) {
    constexpr std::string_view plain = "designated => ";
    constexpr std::string_view commented = "# designated => ";
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        std::optional<std::string_view> rest;
        if (line.starts_with(plain)) {
            rest = line.substr(plain.size());
        } else if (line.starts_with(commented)) {
            rest = line.substr(commented.size());
        }
        if (rest && !trim_space(*rest).empty()) {
            return std::string(trim_space(*rest));
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string signature_display(std::optional<std::string> const& requirement) {
    if (!requirement || trim_space(*requirement).empty()) {
        return "unknown";
    }
    auto trimmed = trim_space(*requirement);
    if (trimmed.starts_with("cdhash ")) {
        return "ad_hoc";
    }
    return std::string(trimmed);
}

}  // namespace norvo_lifecycle::launchd
