#include <fmt/format.h>
#include <sys/stat.h>

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "platform/sys.hpp"
#include "update/detail/child_run.hpp"
#include "update/generation.hpp"
#include "update/root_walk.hpp"
#include "update/trusted_file.hpp"

namespace norvo_update {

UpdateResult<HealthCheckResult> GenerationHealthCheck::run(
    std::filesystem::path const& generation) const {
    NORVO_TRY(validate());
    auto const program = generation / executable;
    auto reason = [&](std::string text) {
        UpdateError e(UpdateError::Kind::HealthCheck, std::move(text));
        e.path = program;
        return std::unexpected(std::move(e));
    };
    // As root, nothing in the folder may be another user's to change before it runs; checked
    // again at every run, since the folder moves between the two. What runs is the file the
    // proven folder's descriptor leads to, never the path again.
    auto folder = NORVO_TRY(open_trusted_tree("generation", generation));
    auto target = NORVO_TRY(walk_beneath(
        "generation", {OpenFolder{.fd = folder.fd.get(), .path = folder.real}}, executable));
    if (!S_ISREG(target.st.st_mode)) {
        return reason("health-check target is not a regular file");
    }
    auto const limit = std::chrono::milliseconds(timeout_ms);
    auto run = detail::run_captured({.program = program,
                                     .args = args,
                                     .cwd = generation,
                                     .program_fd = target.fd.get(),
                                     .cwd_fd = folder.fd.get(),
                                     .timeout = limit});
    if (!run) {
        return std::unexpected(UpdateError::io(program, run.error().code));
    }
    using End = detail::RunOutcome::End;
    if (run->end == End::timed_out) {
        UpdateError e(UpdateError::Kind::HealthCheckTimeout);
        e.path = program;
        e.timeout = limit;
        return std::unexpected(std::move(e));
    }
    if (run->end != End::exited || run->status != 0) {
        UpdateError e(UpdateError::Kind::HealthCheckFailed, norvo_base::utf8::lossy(run->err));
        e.path = program;
        e.exit_code = run->end == End::exited ? run->status : -1;
        return std::unexpected(std::move(e));
    }
    auto const text = norvo_base::utf8::lossy(run->out) + "\n" + norvo_base::utf8::lossy(run->err);
    if (text.find(expected_version) == std::string::npos) {
        return reason(fmt::format("health target did not report expected version {}",
                                  norvo_base::quoted(expected_version)));
    }
    return HealthCheckResult{std::move(run->out), std::move(run->err), 0};
}

}  // namespace norvo_update
