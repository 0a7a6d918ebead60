#include "update/version_check.hpp"

#include <cstring>
#include <fmt/format.h>

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "update/detail/child_run.hpp"
#include "update/update_error.hpp"

namespace norvo_update {

std::optional<std::string> version_fault(std::filesystem::path const& program_path,
                                         std::string_view expected,
                                         std::chrono::nanoseconds timeout) {
    auto const program = program_path.string();
    auto run =
        detail::run_captured({.program = program_path, .args = {"--version"}, .timeout = timeout});
    if (!run) {
        auto const& e = run.error();
        auto os = std::string(std::strerror(e.code));
        if (e.call == "spawn") {
            return fmt::format("could not execute {} --version: {}", program, os);
        }
        if (e.call == "wait") {
            return fmt::format("could not wait for {} --version: {}", program, os);
        }
        return fmt::format("could not collect {} --version output: {}", program, os);
    }
    using End = detail::RunOutcome::End;
    if (run->end == End::timed_out) {
        return fmt::format("{} --version did not finish within {}", program,
                           short_duration(timeout));
    }
    if (run->end != End::exited || run->status != 0) {
        auto status = run->end == End::exited ? fmt::format("exit status: {}", run->status)
                                              : fmt::format("signal: {}", run->status);
        return fmt::format("{} --version exited with {}", program, status);
    }
    auto out = norvo_base::utf8::lossy(run->out);
    auto err = norvo_base::utf8::lossy(run->err);
    if (out.find(expected) != std::string::npos || err.find(expected) != std::string::npos) {
        return std::nullopt;
    }
    return fmt::format("{} --version did not report expected version `{}`; stdout={} stderr={}",
                       program, expected, norvo_base::quoted(out), norvo_base::quoted(err));
}

}  // namespace norvo_update
