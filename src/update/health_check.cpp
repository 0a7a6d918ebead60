#include "update/health_check.hpp"

#include <optional>
#include <sys/stat.h>

#include "base/utf8.hpp"
#include "platform/sys.hpp"
#include "update/detail/child_run.hpp"
#include "update/root_walk.hpp"

namespace norvo_update {

HealthCheckSpec HealthCheckSpec::make(std::vector<std::string> args) {
    return HealthCheckSpec{.args = std::move(args), .timeout = std::chrono::seconds{5}};
}

namespace {

// `walked`: the file as a walk from `/` opened it, run from that descriptor.
UpdateResult<HealthCheckResult> health_run(std::filesystem::path const& path,
                                           HealthCheckSpec const& spec,
                                           std::optional<Walked> walked) {
    auto reason = [&](std::string text) {
        UpdateError e(UpdateError::Kind::HealthCheck, std::move(text));
        e.path = path;
        return std::unexpected(std::move(e));
    };

    struct stat st {};

    if (walked) {
        st = walked->st;
    } else {
        auto plain = norvo_platform::sys::stat(path);
        if (!plain) {
            return std::unexpected(UpdateError::io(path, plain.error().code));
        }
        st = *plain;
    }
    if (!S_ISREG(st.st_mode)) {
        return reason("health-check target is not a regular file");
    }
    if (spec.timeout <= std::chrono::nanoseconds::zero()) {
        return reason("health-check timeout must be greater than zero");
    }
    detail::RunSpec run_spec{
        .program = path, .args = spec.args, .cwd = spec.current_dir, .timeout = spec.timeout};
    if (walked) {
        run_spec.program_fd = walked->fd.get();
        if (!spec.current_dir) {
            run_spec.cwd_fd = walked->folder.get();
        }
    }
    auto run = detail::run_captured(run_spec);
    if (!run) {
        return std::unexpected(UpdateError::io(path, run.error().code));
    }
    using End = detail::RunOutcome::End;
    if (run->end == End::timed_out) {
        UpdateError e(UpdateError::Kind::HealthCheckTimeout);
        e.path = path;
        e.timeout = spec.timeout;
        return std::unexpected(std::move(e));
    }
    if (run->end == End::exited && run->status == 0) {
        return HealthCheckResult{std::move(run->out), std::move(run->err), 0};
    }
    UpdateError e(UpdateError::Kind::HealthCheckFailed, norvo_base::utf8::lossy(run->err));
    e.path = path;
    e.exit_code = run->end == End::exited ? run->status : -1;
    return std::unexpected(std::move(e));
}

}  // namespace

UpdateResult<HealthCheckResult> run_staged_health_check(std::filesystem::path const& path,
                                                        HealthCheckSpec const& spec) {
    return health_run(path, spec, std::nullopt);
}

UpdateResult<HealthCheckResult> run_proven_health_check(std::filesystem::path const& path,
                                                        HealthCheckSpec const& spec) {
    auto walked = NORVO_TRY(walk_from_root("staged program", path));
    return health_run(path, spec, std::move(walked));
}

}  // namespace norvo_update
