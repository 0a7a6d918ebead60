/*
 * Keeps a newly installed program on trial by means of one record in the config folder. `starting`
 * clears leftovers and hands the running executable to `on_start`, which counts the start or, past
 * the limit, returns to the previous program. `prove_healthy` is the other way out: it removes the
 * same record after the link has come up and the waiting time has passed.
 */
#include "machine/selfupdate/trial.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include "machine/selfupdate/install.hpp"
#include "machine/selfupdate/install_lock.hpp"
#include "machine/selfupdate/state.hpp"
#include "observe/log.hpp"
#include "platform/sys.hpp"
#include "platform/sys_host.hpp"
#include "update-macos/app_bundle.hpp"

namespace norvo_machine::selfupdate {

namespace {

constexpr std::string_view target = "norvo::selfupdate";

}  // namespace

std::string put_back_message(std::string const& version) {
    return fmt::format("{} did not start healthy; the previous program is back", version);
}

namespace record {

std::expected<Start, std::string> on_start(std::filesystem::path const& config,
                                           std::string const& version,
                                           std::filesystem::path const& program) {
    auto read = read_trial(config);
    if (!read) {
        return std::unexpected(read.error());
    }
    if (!*read) {
        return Start{};
    }
    auto trial = std::move(**read);
    // The program on trial is not the one running, for example after a put-back whose app bundle
    // could not follow, so there is nothing to count.
    if (trial.version != version) {
        if (auto ended = end_trial(config); !ended) {
            return std::unexpected(ended.error());
        }
        return Start{};
    }
    // The count is stored before this start has proved anything, so a crash later on is still
    // counted. A stored 2 becomes 3 here, which is over the limit and is not written.
    trial.starts += 1;
    if (trial.starts <= start_limit) {
        if (auto written = write_trial(config, trial); !written) {
            return std::unexpected(written.error());
        }
        return Start{Start::Kind::counted, {}};
    }
    auto prev = program;
    prev += ".prev";
    // This is checked before anything is changed, so without a kept program the running one stays
    // as it is.
    if (!norvo_platform::sys::lstat(prev)) {
        if (auto ended = end_trial(config); !ended) {
            return std::unexpected(ended.error());
        }
        return std::unexpected(fmt::format("{} failed to start healthy {} times and {} is missing",
                                           trial.version, start_limit, prev.string()));
    }
    // The version is skipped before the rename. If this fails, no program has moved and the record
    // still says 2, so the next start tries again.
    if (auto skipped = skip(config, trial.version); !skipped) {
        return std::unexpected(skipped.error());
    }
    if (auto moved = norvo_platform::sys::rename(prev, program); !moved) {
        return std::unexpected(
            fmt::format("put {} back: {}", prev.string(), moved.error().message()));
    }
    (void)norvo_platform::sys::fsync_dir(program.parent_path());
    // The program is back already; a bundle that cannot follow keeps the trial, and the next
    // start (of another version) ends it.
    if (trial.bundle) {
        if (auto back = norvo_update_macos::app_bundle::put_back(*trial.bundle); !back) {
            return std::unexpected(back.error());
        }
    }
    if (auto ended = end_trial(config); !ended) {
        return std::unexpected(ended.error());
    }
    return Start{Start::Kind::put_back, trial.version};
}

}  // namespace record

std::expected<Start, std::string> starting(std::filesystem::path const& config) {
    auto program = norvo_platform::sys::executable_path();
    if (!program) {
        return std::unexpected(program.error().message());
    }
    // What a killed install left goes, unless an install runs now.
    if (auto lock = InstallLock::take(config)) {
        clear_leftovers(*program);
    }
    return record::on_start(config, installed_text(), *program);
}

boost::asio::awaitable<void> prove_healthy(std::filesystem::path config,
                                           service::LinkStateReceiver link,
                                           norvo_link::CancelToken stop,
                                           std::shared_ptr<LoopClock> clock) {
    auto wake = norvo_link::Wake::make(co_await boost::asio::this_coro::executor);
    // Both sources are tied to the wake before the first look at the state, so a change between
    // that look and the wait is not missed.
    link.watch(wake);
    auto const stopped = stop.subscribe(wake);
    for (;;) {
        if (stop.cancelled()) {
            co_return;
        }
        if (std::holds_alternative<link::LinkState::Up>(link.borrow_and_update().value)) {
            break;
        }
        co_await wake->wait();
    }
    // The deadline is set once and the link is not read again: up at second 1000 means 1300, even
    // if the link drops in between.
    auto const deadline = clock->now() + healthy_after;
    // The wake also fires for link changes and a stop, so the time is compared again after each
    // return.
    while (clock->now() < deadline) {
        if (stop.cancelled()) {
            co_return;
        }
        co_await clock->wait(deadline, wake);
    }
    // A stop may come together with the deadline, and the loop then ends without seeing it. The
    // stop wins and the trial stays.
    if (stop.cancelled()) {
        co_return;
    }
    if (auto ended = record::end_trial(config); ended) {
        NORVO_INFO(target, "the new release is healthy; its trial ended");
    } else {
        NORVO_WARN(target, "update trial not ended", {"error", ended.error()});
    }
}

}  // namespace norvo_machine::selfupdate
