/*
 * Checks for a newer release on a timer or on request, and installs it when policy and
 * surroundings allow. `run` waits for whichever comes first, then awaits `round`, which takes the
 * install lock, has `check` fetch and judge the release document, and chooses between reporting
 * and installing. The outcome comes back as a JSON status that `run` may save and publish, and
 * that it sends to those who asked. After an installation `run` cancels the shared stop token and
 * ends, so that the program can be started again on the new file.
 */
#include "machine/selfupdate/loop.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "machine/config/machine_config.hpp"
#include "machine/https/https_client.hpp"
#include "machine/selfupdate/state.hpp"
#include "machine/selfupdate/trial.hpp"
#include "observe/log.hpp"
#include "platform/facts.hpp"
#include "platform/sys_host.hpp"
#include "platform/sys_random.hpp"

namespace norvo_machine::selfupdate {

namespace json = boost::json;

namespace {

constexpr std::string_view target = "norvo::selfupdate";

std::uint64_t wall_seconds() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which would turn into a huge number once
    // unsigned, so it reads as 0.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Two clocks meet here: the file gets a wall-clock time that other processes can read, while the
// returned delay is added to the loop's own clock. `run` does not read the file back, so a changed
// system time alters what is shown and not when the loop wakes.
std::chrono::seconds next_check(std::filesystem::path const& config, std::chrono::seconds delay) {
    auto const at = wall_seconds() + static_cast<std::uint64_t>(delay.count());
    record::save_next_check(config, at);
    NORVO_INFO(target, "next update check", {"at", utc(at)});
    return delay;
}

std::string text_or(json::value const& v, std::string_view key, std::string_view otherwise) {
    if (auto const* o = v.if_object()) {
        if (auto const* found = o->if_contains(key)) {
            if (auto const* s = found->if_string()) {
                return std::string(*s);
            }
        }
    }
    return std::string(otherwise);
}

// The status is saved before `publish` is awaited, so a publish that suspends for long or throws
// does not hold up the record on disk.
boost::asio::awaitable<void> report(std::filesystem::path const& config, LoopPorts& ports,
                                    json::value const& value) {
    NORVO_INFO(target, "update check", {"state", text_or(value, "state", "?")},
               {"version", text_or(value, "version", "")}, {"error", text_or(value, "error", "")});
    record::save_status(config, value);
    if (ports.publish) {
        co_await ports.publish(value);
    }
}

RoundOutcome failed(std::string const& error) {
    NORVO_WARN(target, "update check failed", {"error", error});
    return RoundOutcome{status("failed", std::nullopt, error), false};
}

}  // namespace

bool restarted_by_service() {
    // An empty label or "0" does not count as a launchd job, since processes started from a
    // terminal session can carry "0". After that the mere presence of systemd's INVOCATION_ID
    // decides, whatever its value.
    if (auto label = norvo_platform::sys::getenv("XPC_SERVICE_NAME");
        label && !label->empty() && *label != "0") {
        return true;
    }
    return norvo_platform::sys::getenv("INVOCATION_ID").has_value();
}

// Sets only what depends on this program or machine; `platform`, `install` and `clock` keep the
// defaults of the struct. If `uname` fails, `architecture` stays empty.
LoopDeps LoopDeps::program_deps() {
    LoopDeps deps;
    deps.manifest = norvo_product::PRODUCT->release.manifest;
    deps.accept = AcceptContext::program();
    if (auto name = norvo_platform::sys::uname()) {
        deps.architecture = name->machine;
    }
    deps.restarted_by_service = [] { return selfupdate::restarted_by_service(); };
    deps.program = []() -> std::expected<std::filesystem::path, std::string> {
        auto path = norvo_platform::sys::executable_path();
        if (!path) {
            return std::unexpected(path.error().message());
        }
        return *path;
    };
    deps.random = []() -> std::optional<std::uint64_t> {
        std::uint64_t r = 0;
        if (!norvo_platform::sys::getentropy(std::as_writable_bytes(std::span(&r, 1)))) {
            return std::nullopt;
        }
        return r;
    };
    deps.policy = [](std::filesystem::path const& config) {
        auto loaded = config::load_with_metadata(config);
        if (!loaded) {
            return std::pair{config::UpdateMode::auto_, config::RestartPolicy::on_failure};
        }
        return std::pair{loaded->config.update.mode, loaded->config.daemon.restart};
    };
    return deps;
}

// The parameters are taken by value so that the coroutine's frame owns them across suspensions.
// There are three results to tell apart: an accepted release, an empty optional for "nothing
// newer", and an error text.
boost::asio::awaitable<std::expected<std::optional<Accepted>, std::string>> check(
    std::filesystem::path config, LoopDeps deps) {
    using Result = std::expected<std::optional<Accepted>, std::string>;
    auto got = co_await https::get(document_timeout, deps.manifest, std::nullopt, document_limit);
    if (!got) {
        co_return std::unexpected(got.error().message());
    }
    // A 404 is read as "nothing published" and not as a failure, so `round` reports it as up to
    // date. Other codes besides 200 become an error, such as "{manifest}: HTTP 503".
    if (got->status == 404) {
        co_return Result{std::nullopt};
    }
    if (got->status != 200) {
        co_return std::unexpected(fmt::format("{}: HTTP {}", deps.manifest, got->status));
    }
    std::string body(got->body.begin(), got->body.end());
    auto accepted =
        accept_with(config, std::move(body), deps.platform, deps.architecture, false, deps.accept);
    if (!accepted) {
        auto const& e = accepted.error();
        // A release that is not newer is the everyday answer for a current program, so it joins
        // the "nothing" result; any other refusal stays an error.
        if (e.release && e.release->kind == norvo_update::release::ReleaseError::Kind::NotNewer) {
            co_return Result{std::nullopt};
        }
        co_return std::unexpected(e.message());
    }
    co_return Result{std::move(*accepted)};
}

boost::asio::awaitable<RoundOutcome> round(std::filesystem::path config, LoopDeps deps) {
    // Without a policy function the same pair applies as for a configuration that does not load.
    auto const [mode, restart] =
        deps.policy ? deps.policy(config)
                    : std::pair{config::UpdateMode::auto_, config::RestartPolicy::on_failure};
    if (mode == config::UpdateMode::off) {
        co_return RoundOutcome{json::object{{"state", "off"}}, false};
    }
    // A person's `norvo update` may be installing: this round then leaves everything as it
    // is, the record of the last check too.
    auto lock = InstallLock::take(config);
    if (!lock) {
        NORVO_INFO(target, "no update check now", {"reason", lock.error()});
        co_return RoundOutcome{json::object{{"state", "failed"}, {"error", lock.error()}}, false};
    }
    // Shared ownership ties the lock to `deps` and its copies, so it stays held through every
    // suspension of the check and the installation below. `check` gets a copy of `deps` and shares
    // the same lock.
    deps.install.lock = std::make_shared<InstallLock const>(std::move(*lock));
    auto checked = co_await check(config, deps);
    if (!checked) {
        co_return failed(checked.error());
    }
    if (!*checked) {
        auto const own = norvo_update::release::Version::from_str(installed_text());
        co_return RoundOutcome{
            status("up_to_date",
                   own ? std::optional(*own) : std::optional<norvo_update::release::Version>{}),
            false};
    }
    auto accepted = std::move(**checked);
    auto version = norvo_update::release::Version::from_str(accepted.release.version);
    if (!version) {
        co_return failed(version.error().message());
    }
    auto const text = version->to_string();
    // The list is compared with the text that `to_string()` gives for the parsed version, so an
    // entry must have that same spelling to match.
    auto const skipped = record::skipped(config);
    if (std::find(skipped.begin(), skipped.end(), text) != skipped.end()) {
        co_return RoundOutcome{
            status("skipped", *version,
                   fmt::format("{} did not start healthy after an update and was put back; "
                               "staying on {}",
                               text, deps.accept.installed.to_string())),
            false};
    }
    auto program = deps.program();
    if (!program) {
        co_return failed(program.error());
    }
    // The first reason found wins, and an empty `reason` means the installation goes ahead. With
    // mode `notify` and restart policy `never` the answer is "update.mode is notify", and neither
    // the service manager nor the program's layout is looked at.
    std::optional<std::string> reason;
    if (mode == config::UpdateMode::notify) {
        reason = "update.mode is notify";
    } else if (restart == config::RestartPolicy::never || !deps.restarted_by_service ||
               !deps.restarted_by_service()) {
        reason = "nothing would start the program again; run `norvo update`";
    } else {
        reason = cannot_install(*program, deps.install.layout);
    }
    if (reason) {
        NORVO_INFO(target, "a newer release is published", {"version", text}, {"reason", *reason});
        co_return RoundOutcome{status("available", *version, *reason), false};
    }
    NORVO_INFO(target, "installing the newer release", {"version", text});
    auto installed = co_await install(config, *program, std::move(accepted), deps.install);
    if (!installed) {
        co_return failed(installed.error());
    }
    NORVO_INFO(target, "installed; stopping so the service manager starts the new program",
               {"version", *installed});
    auto parsed = norvo_update::release::Version::from_str(*installed);
    co_return RoundOutcome{
        status("installed",
               parsed ? std::optional(*parsed) : std::optional<norvo_update::release::Version>{}),
        true};
}

boost::asio::awaitable<bool> run(std::filesystem::path config, LoopPorts ports,
                                 service::LinkStateReceiver link, norvo_link::CancelToken stop,
                                 bool on_trial, LoopDeps deps) {
    auto executor = co_await boost::asio::this_coro::executor;
    // Publishing the kept status first lets readers see the last result before the first timed
    // check, which is 600 s away.
    if (auto kept = record::load_status(config); kept && ports.publish) {
        co_await ports.publish(*kept);
    }
    // The proof of health runs beside the loop and is started before the test for `requests`, so a
    // program on trial is still proved when this loop then returns without checking.
    if (on_trial) {
        boost::asio::co_spawn(executor, prove_healthy(config, std::move(link), stop, deps.clock),
                              boost::asio::detached);
    }
    if (!ports.requests) {
        NORVO_WARN(target, "the update loop runs once per program; a second one does not check");
        co_return false;
    }
    auto& requests = *ports.requests;
    auto& clock = *deps.clock;
    // The same wake goes to the request queue, the stop token and the clock's wait, so that a
    // request or a cancel can end a wait before the deadline.
    auto wake = norvo_link::Wake::make(executor);
    auto const asked = requests.subscribe(wake);
    auto const stopped = stop.subscribe(wake);
    auto deadline = clock.now() + next_check(config, first_check);
    std::vector<control::now::Reply> pending;
    for (;;) {
        // Each wake-up tests all three causes afresh, so waking without a cause only leads to
        // another wait. Stop comes first, so no round begins once it is seen. A request leaves the
        // deadline as it was, so the timed check keeps its schedule.
        for (;;) {
            if (stop.cancelled()) {
                co_return false;
            }
            if (auto request = requests.try_take()) {
                pending.push_back(std::move(*request));
                break;
            }
            auto const now = clock.now();
            if (now >= deadline) {
                auto const random = deps.random ? deps.random() : std::nullopt;
                // The jitter is 0 to 299 s: a random value of 1234 gives 1234 % 300 = 34, so the
                // next check is 3634 s after `now`. Without a random value it is 3600 s. The
                // deadline is set before the round runs, so a slow round does not push it back.
                auto const jitter =
                    random ? std::chrono::seconds(*random % 300) : std::chrono::seconds(0);
                deadline = now + next_check(config, check_interval + jitter);
                break;
            }
            co_await clock.wait(deadline, wake);
        }
        auto outcome = co_await round(config, deps);
        // `status()` adds `checked_at`, while the "off" and lock-refused answers of `round` are
        // built without it. Those two therefore go to waiting requesters only and leave the saved
        // and published status alone.
        if (outcome.status.as_object().contains("checked_at")) {
            co_await report(config, ports, outcome.status);
        }
        // Requests that arrived while the round was running share its outcome instead of starting
        // a round of their own.
        while (auto request = requests.try_take()) {
            pending.push_back(std::move(*request));
        }
        for (auto& reply : pending) {
            (void)reply.send(outcome.status);
        }
        pending.clear();
        if (outcome.installed) {
            // The replies are sent before this cancel, so requesters get the outcome before the
            // shutdown it sets off.
            stop.cancel();
            co_return true;
        }
    }
}

}  // namespace norvo_machine::selfupdate
