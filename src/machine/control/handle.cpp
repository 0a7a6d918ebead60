/*
 * Turns a named control call with JSON arguments into a JSON answer or a `ToolError`. `handle`
 * runs the presence check for gated calls, then picks the branch by name; work that may wait is
 * sent through `blocking` to the `blocking_` pool while the coroutine is suspended. What comes
 * back from there has an outer layer for a failure of the run itself, and inside it the job's own
 * result. Pause and resume change a marker file first, and only then the state that is published
 * and returned. An update check hands a reply channel to `door_` and sleeps on one wake that both
 * the reply and a timer can fire.
 */
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/white_space.hpp"
#include "machine/control/blocking.hpp"
#include "machine/control/control.hpp"
#include "machine/pairing/pairing.hpp"
#include "observe/log.hpp"
#include "platform/replace_file.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::control {

namespace net = boost::asio;
namespace sys = norvo_platform::sys;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

namespace {

constexpr std::int64_t week_seconds = 604'800;
// This is 400 days of 86,400 seconds. `usage_period` divides it back into days for its message, so
// a whole number of days keeps that text exact.
constexpr std::int64_t max_window_seconds = 34'560'000;

ToolError error(ErrorCode code, std::string message) {
    return ToolError{code, std::move(message), std::nullopt};
}

// Returns the unexpected half alone, so one helper fits functions with different success types:
// `OpResult`, a string or a pair.
std::unexpected<ToolError> fail(ErrorCode code, std::string message) {
    return std::unexpected(error(code, std::move(message)));
}

// Presence is asked for before any argument is read.
bool gated(std::string_view op) {
    // These names must match the ones `handle` compares with, letter for letter. `control.pause`
    // and `capabilities.revoke` are not in the list, so pausing and revoking pass without the
    // check while their opposites need it.
    return op == "pairs.add" || op == "ceiling.apply" || op == "control.resume" ||
           op == "capabilities.approve";
}

// Stands in when `update_answer_` is empty, so that `update_check` can call an answer function
// without a second path.
boost::json::object default_update_answer(boost::json::object outcome) { return outcome; }

// What the presence check is told of the connection's process.
presence::Peer presence_peer(PeerFacts const& facts) {
    presence::Peer peer{.signed_app = facts.signed_app};
    // The subject is filled only when both the process and its uid are known; with one of them
    // lacking it stays unset, and the peer carries just `signed_app`.
    if (facts.process && facts.uid) {
        auto const& token = facts.process->token;
        // The start time goes along with the pid because the system reuses pids: the pair tells
        // this process from a later one with the same number.
        peer.subject = presence::Subject{
            .process = {.pid = token.pid, .start_ticks = token.start_time, .uid = *facts.uid},
            .pidfd = facts.process->pidfd};
    }
    return peer;
}

}  // namespace

// Gives the rows a steady shape: an absent key becomes an explicit null, and a value already there
// is left alone. Rows that are not objects, and a `permissions` that is not an array, pass through
// as they are.
boost::json::object permission_list_answer(boost::json::object list) {
    if (auto* rows = list.if_contains("permissions"); rows && rows->is_array()) {
        for (auto& row : rows->as_array()) {
            if (auto* r = row.if_object()) {
                for (auto key : {"detail", "deep_link"}) {
                    if (!r->contains(key)) {
                        (*r)[key] = nullptr;
                    }
                }
            }
        }
    }
    if (!list.contains("next_action")) {
        list["next_action"] = nullptr;
    }
    return list;
}

// Shared by the waiting `update_check` and the timer coroutine, so the signal and its slot live
// until the later of the two lets go.
struct Control::UpdateTimer {
    net::cancellation_signal signal;
    norvo_link::WakePtr wake;
    std::atomic<bool> expired{false};
};

// Takes both pointers by value: the coroutine frame then owns them, and the detached timer can
// outlast the call that started it.
net::awaitable<void> Control::run_update_timer(std::shared_ptr<Control> self,
                                               std::shared_ptr<UpdateTimer> timer) {
    co_await self->sleep(self->update_wait_);
    // The end of the sleep does not prove that the wait ran out, since a stop can end it too; only
    // an uncancelled timer may report expiry.
    auto state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() == net::cancellation_type::none) {
        // The flag is set before the wake is fired, so the loop that wakes up finds it set. The
        // other way round it could look too early and go back to sleep.
        timer->expired.store(true);
        timer->wake->fire();
    }
}

ToolError panicked(std::string const& what) {
    return error(ErrorCode::failed, fmt::format("a control call panicked: {}", what));
}

// Arguments that are no object, a missing key and a value of another type all give the same
// `bad_args`. An empty string is accepted.
std::expected<std::string, ToolError> text_arg(boost::json::value const& args,
                                               std::string_view name) {
    if (auto const* o = args.if_object()) {
        if (auto const* v = o->if_contains(name); v && v->is_string()) {
            return std::string(v->as_string());
        }
    }
    return fail(ErrorCode::bad_args, fmt::format("give `{}`", name));
}

// Fills in the missing ends and checks the window. With neither end given and `now` at 1,000,000,
// the answer is 395,200 to 1,000,000. With only `from` given, the window runs up to now.
std::expected<std::pair<std::int64_t, std::int64_t>, ToolError> usage_period(
    std::optional<std::int64_t> from, std::optional<std::int64_t> to, std::int64_t now) {
    // Only the clock's value is raised to 0; a negative `to` from the caller stays negative and is
    // refused below.
    std::int64_t t = to.value_or(now < 0 ? 0 : now);
    std::int64_t f = from.value_or(t - week_seconds);
    // An empty window, with both ends equal, is refused too. A default start can also fall below
    // zero: `to` at 500,000 gives -104,800.
    if (f < 0 || f >= t) {
        return fail(ErrorCode::bad_args,
                    fmt::format("usage.get: from ({}) must be before to ({})", f, t));
    }
    // Here 0 <= f < t holds, so the subtraction cannot overflow. A window of exactly the maximum
    // is let through.
    if (t - f > max_window_seconds) {
        return fail(ErrorCode::bad_args,
                    fmt::format("usage.get: at most {} days at once", max_window_seconds / 86'400));
    }
    return std::pair{f, t};
}

OpResult Control::usage_get(boost::json::value const& args) const {
    // The handle is copied into a local, and any temporary that `lock` returns is gone after this
    // statement, so it is not held during the query below.
    auto usage = *usage_.lock();
    if (!usage) {
        return fail(ErrorCode::failed, "usage statistics are not running on this machine");
    }
    // Reads one end of the window in three outcomes: absent or null gives an empty optional, for
    // which `usage_period` picks the default; a fitting integer gives its value; anything else, a
    // fraction or a string included, is an error.
    auto bound =
        [&](std::string_view key) -> std::expected<std::optional<std::int64_t>, ToolError> {
        auto const* o = args.if_object();
        auto const* v = o ? o->if_contains(key) : nullptr;
        if (!v || v->is_null()) {
            return std::optional<std::int64_t>{};
        }
        if (auto const* i = v->if_int64()) {
            return std::optional<std::int64_t>(*i);
        }
        // The range is tested before the cast, so a large unsigned value is refused instead of
        // turning into a negative time.
        if (auto const* u = v->if_uint64(); u && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
            return std::optional<std::int64_t>(static_cast<std::int64_t>(*u));
        }
        return fail(ErrorCode::bad_args, fmt::format("usage.get: {} is unix seconds", key));
    };
    auto from = bound("from");
    if (!from) {
        return std::unexpected(from.error());
    }
    auto to = bound("to");
    if (!to) {
        return std::unexpected(to.error());
    }
    auto window = usage_period(*from, *to, static_cast<std::int64_t>(wall_clock_()));
    if (!window) {
        return std::unexpected(window.error());
    }
    auto answer = usage->get(window->first, window->second);
    if (!answer) {
        return fail(ErrorCode::failed, fmt::format("usage ledger: {}", answer.error()));
    }
    return std::move(*answer);
}

namespace {

/// Counts one pause or resume request for as long as it runs.
class PauseRequest {
public:
    // As a local of a coroutine it lives across each `co_await`, so the count stays raised while
    // the request is suspended and drops on every way out, errors and exceptions included.
    explicit PauseRequest(std::atomic<int>& count) : count_(count) { ++count_; }

    ~PauseRequest() { --count_; }

    // A copy would lower the count a second time for one request.
    PauseRequest(PauseRequest const&) = delete;
    PauseRequest& operator=(PauseRequest const&) = delete;

private:
    std::atomic<int>& count_;
};

}  // namespace

// The order matters: marker on disk, held input released, state changed, state published. If the
// marker cannot be put in place the call returns early, and `pause_changed` is not called.
net::awaitable<OpResult> Control::pause() {
    PauseRequest const request(pause_requests_);
    auto path = pause_file();
    auto text = fmt::format("paused by control socket at {}\n", wall_clock_());
    // Replaced whole, so that a link planted at the marker's name is replaced, not written
    // through.
    auto job = [path, text] { return norvo_platform::replace_file(path, text); };
    auto written = co_await blocking(blocking_, std::move(job));
    // This is the outer layer, a failure of the blocking run; the result of `replace_file` itself
    // is looked at next.
    if (!written) {
        co_return std::unexpected(std::move(written).error());
    }
    if (!*written) {
        // A marker in place pauses, flushed or not.
        if (!written->error().in_place()) {
            co_return fail(ErrorCode::failed, written->error().message());
        }
        NORVO_WARN("norvo_machine::control", "pause marker not flushed",
                   {"error", written->error().message()});
    }
    // Keys and buttons computer use holds down go up before the answer; the outcome, a throw
    // included, changes nothing of the pause.
    if (auto computer_use = computer()) {
        auto release = [computer_use] { computer_use->release_all(); };
        (void)co_await blocking(blocking_, std::move(release));
    }
    pause_changed(true);
    co_await publish();
    co_return boost::json::value(control_state());
}

// Removes the marker before the state changes, so a marker that cannot be removed leaves the call
// with an error and no `pause_changed`.
net::awaitable<OpResult> Control::resume() {
    PauseRequest const request(pause_requests_);
    auto path = pause_file();
    auto job = [path] { return sys::unlink(path); };
    auto removed = co_await blocking(blocking_, std::move(job));
    if (!removed) {
        co_return fail(ErrorCode::failed,
                       fmt::format("control.pause: {}", removed.error().message));
    }
    // A marker that is already gone counts as removed, so resuming a machine that is not paused
    // succeeds and still publishes the state.
    if (!*removed && removed->error().code != ENOENT) {
        co_return fail(ErrorCode::failed,
                       fmt::format("control.pause: {}", removed->error().message()));
    }
    pause_changed(false);
    co_await publish();
    co_return boost::json::value(control_state());
}

net::awaitable<OpResult> Control::selftest() {
    auto computer_use = computer();
    // Having nothing to test is a success: `ok` is true with no rows and a null backend, and the
    // note tells it apart from a real pass.
    if (!computer_use) {
        co_return boost::json::value(boost::json::object{
            {"ok", true},
            {"backend", nullptr},
            {"rows", boost::json::array{}},
            {"note", "this machine has no screen or input backend: nothing to test"}});
    }
    auto name = computer_use->backend().name();
    auto job = [computer_use] { return computer_use->selftest(); };
    auto tested = co_await blocking(blocking_, std::move(job));
    if (!tested) {
        co_return std::unexpected(std::move(tested).error());
    }
    bool ok = true;
    boost::json::array rows;
    for (auto const& row : *tested) {
        // One failed row makes the whole answer false, yet the loop goes on so that the later rows
        // are reported as well.
        ok = ok && row.ok;
        rows.push_back(
            boost::json::object{{"name", row.name}, {"ok", row.ok}, {"detail", row.detail}});
    }
    co_return boost::json::value(
        boost::json::object{{"ok", ok}, {"backend", name}, {"rows", std::move(rows)}});
}

// Asks the running update loop for a check and waits for its reply, for the loop's end or for
// `update_wait_` to pass, whichever is seen first.
net::awaitable<OpResult> Control::update_check() {
    if (!door_.loop_running()) {
        co_return fail(ErrorCode::failed,
                       "this program does not check for updates (it is not `norvo run`)");
    }
    // Shapes both the real reply and the busy one, so the two go through the same
    // `update_answer_`. A reply that is not an object becomes a state of `unknown`.
    auto finish = [this](boost::json::value outcome) -> OpResult {
        boost::json::object o;
        if (auto* obj = outcome.if_object()) {
            o = std::move(*obj);
        } else {
            o["state"] = "unknown";
        }
        auto answer = update_answer_ ? update_answer_ : UpdateAnswer(default_update_answer);
        return boost::json::value(answer(std::move(o)));
    };
    auto [reply, receiver] = norvo_link::oneshot::channel<boost::json::value>();
    switch (door_.try_push(std::move(reply))) {
        case now::Door::Pushed::closed:
            co_return fail(ErrorCode::failed, "the update loop has stopped");
        // A full door is answered as a normal result with state `busy`, not as an error, and
        // nothing is waited for.
        case now::Door::Pushed::full:
            co_return finish(boost::json::object{{"state", "busy"}});
        case now::Door::Pushed::queued:
            NORVO_INFO("norvo_machine::control", "update check asked", {"trigger", "asked"});
            break;
    }
    auto executor = co_await net::this_coro::executor;
    auto wake = norvo_link::Wake::make(executor);
    // Subscribed before the first `try_take`, so a reply that comes between a look and the wait
    // still fires the wake.
    auto sub = receiver.subscribe(wake);
    auto timer = std::make_shared<UpdateTimer>();
    timer->wake = wake;
    net::co_spawn(executor, run_update_timer(shared_from_this(), timer),
                  net::bind_cancellation_slot(timer->signal.slot(), net::detached));

    // The timer goes when the request is answered; the stop ends its sleep too.
    struct StopTimer {
        std::shared_ptr<UpdateTimer> timer;

        // Runs on each way out of the loop, so a timer that is still asleep does not linger for
        // the rest of `update_wait_`.
        ~StopTimer() { timer->signal.emit(net::cancellation_type::terminal); }
    } stop_timer{timer};

    for (;;) {
        // The reply is looked at before the timer, so an answer that arrives together with the
        // expiry is still delivered.
        auto [state, value] = receiver.try_take();
        if (state == norvo_link::oneshot::State::Ready) {
            co_return finish(std::move(*value));
        }
        if (state == norvo_link::oneshot::State::Closed) {
            co_return fail(ErrorCode::failed, "the program stopped before the check answered");
        }
        if (timer->expired.load()) {
            // The cast drops the remainder: a wait of 90 seconds reads as 1 min, and one under a
            // minute as 0.
            auto minutes = std::chrono::duration_cast<std::chrono::minutes>(update_wait_).count();
            co_return fail(
                ErrorCode::timed_out,
                fmt::format(
                    "no answer within {} min; the check goes on: see `norvo update --status`",
                    minutes));
        }
        // A wake does not say who fired it, so the loop looks at the reply and the flag afresh
        // each time.
        co_await wake->wait();
    }
}

// The single entry for all calls. `peer`, `op` and `args` are taken by value because the coroutine
// may be suspended long after the caller's own copies are gone.
net::awaitable<OpResult> Control::handle(PeerFacts peer, std::string op, boost::json::value args) {
    // Held for the whole call: blocking jobs below use `this`, and the last reference must not
    // go on the blocking pool, whose threads the destructor joins.
    auto self = shared_from_this();
    if (gated(op)) {
        // Gets the arguments as well as the name, and runs on this coroutine, not on the pool. A
        // refusal is returned as it is, before any branch below is reached.
        auto passed = presence_->check(op, args, presence_peer(peer));
        if (!passed) {
            co_return std::unexpected(std::move(passed).error());
        }
    }
    // The length narrows the choice before the names are compared, so a new call must stand under
    // its exact length: `pairs.add` has 9 characters. Under another case it would never match and
    // would end as `unknown_tool`.
    switch (op.size()) {
        case 5:
            if (op == "hello") {
                co_return boost::json::value(hello());
            }
            break;
        case 8:
            if (op == "selftest") {
                co_return co_await selftest();
            }
            break;
        case 9:
            if (op == "usage.get") {
                // The ledger's answer waits for its store, which a scan may hold for a while.
                auto job = [this, args] { return usage_get(args); };
                auto r = co_await blocking(blocking_, std::move(job));
                if (!r) {
                    co_return std::unexpected(std::move(r).error());
                }
                // `*r` is itself an `OpResult`, so an error from `usage_get` travels through this
                // move just like an answer.
                co_return std::move(*r);
            }
            if (op == "pairs.add") {
                auto key = text_arg(args, "key");
                if (!key) {
                    co_return std::unexpected(std::move(key).error());
                }
                std::string note;
                // `text_arg` has succeeded, which proves that `args` is an object, so `as_object`
                // cannot throw here. A note that is not a string is dropped and stored as empty.
                if (auto const* n = args.as_object().if_contains("note"); n && n->is_string()) {
                    note = n->as_string();
                }
                auto folder = dir_;
                // The trimmed key is copied into a string the job owns, so the job does not lean
                // on the coroutine's locals.
                auto job = [folder, key = std::string(norvo_base::trim_space(*key)),
                            note]() -> OpResult {
                    auto added = pairing::add(folder, key, note);
                    if (!added) {
                        // Whatever reason `pairing::add` gives is reported as `bad_args`, with its
                        // text passed on.
                        return fail(ErrorCode::bad_args, added.error().text);
                    }
                    return boost::json::value(boost::json::object{{"added", *added}});
                };
                auto r = co_await blocking(blocking_, std::move(job));
                if (!r) {
                    co_return std::unexpected(std::move(r).error());
                }
                co_return std::move(*r);
            }
            break;
        case 10:
            if (op == "status.get") {
                co_return co_await status_get();
            }
            if (op == "config.get") {
                auto job = [this] { return config_get(); };
                auto r = co_await blocking(blocking_, std::move(job));
                if (!r) {
                    co_return std::unexpected(std::move(r).error());
                }
                co_return std::move(*r);
            }
            if (op == "pairs.list") {
                auto folder = dir_;
                auto job = [folder] {
                    boost::json::array pairs;
                    for (auto const& entry : pairing::list(folder)) {
                        pairs.push_back(
                            boost::json::object{{"key", entry.key}, {"note", entry.note}});
                    }
                    return pairs;
                };
                auto listed = co_await blocking(blocking_, std::move(job));
                if (!listed) {
                    co_return std::unexpected(std::move(listed).error());
                }
                co_return boost::json::value(boost::json::object{{"pairs", std::move(*listed)}});
            }
            if (op == "audit.tail") {
                auto job = [this, args] { return audit_tail(args); };
                auto r = co_await blocking(blocking_, std::move(job));
                if (!r) {
                    co_return std::unexpected(std::move(r).error());
                }
                co_return std::move(*r);
            }
            break;
        case 11:
            if (op == "ceiling.get") {
                auto job = [this, peer] { return ceiling_get(peer); };
                auto r = co_await blocking(blocking_, std::move(job));
                if (!r) {
                    co_return std::unexpected(std::move(r).error());
                }
                co_return boost::json::value(std::move(*r));
            }
            break;
        case 12:
            if (op == "stage.accept") {
                // The two stage calls are answered directly on this coroutine, without the pool,
                // so what they do holds up its executor.
                co_return stage_door().accept(args);
            }
            if (op == "stage.result") {
                co_return stage_door().result(args);
            }
            if (op == "journal.tail") {
                auto job = [this, args] { return journal_tail(args); };
                auto r = co_await blocking(blocking_, std::move(job));
                if (!r) {
                    co_return std::unexpected(std::move(r).error());
                }
                co_return std::move(*r);
            }
            if (op == "update.check") {
                co_return co_await update_check();
            }
            break;
        case 13:
            if (op == "ceiling.apply") {
                co_return co_await ceiling_apply(peer, std::move(args));
            }
            if (op == "control.pause") {
                co_return co_await pause();
            }
            if (op == "control.state") {
                co_return boost::json::value(control_state());
            }
            break;
        case 14:
            if (op == "control.resume") {
                co_return co_await resume();
            }
            if (op == "tasks.snapshot") {
                co_return co_await task_snapshot(peer);
            }
            break;
        case 16:
            if (op == "permissions.list") {
                // Copies the `probes_` handle into the job instead of capturing `this`; the rows
                // then get their null keys back on the coroutine.
                auto job = [probes = probes_] { return probes->fresh_permissions(); };
                auto r = co_await blocking(blocking_, std::move(job));
                if (!r) {
                    co_return std::unexpected(std::move(r).error());
                }
                co_return boost::json::value(permission_list_answer(std::move(*r)));
            }
            break;
        case 17:
            if (op == "capabilities.list") {
                co_return co_await capabilities_list();
            }
            break;
        case 18:
            if (op == "presence.challenge") {
                // The person may take a while to answer: the question waits on the pool.
                auto job = [presence = presence_, asking = presence_peer(peer)] {
                    return presence->challenge(asking);
                };
                auto challenge = co_await blocking(blocking_, std::move(job));
                if (!challenge) {
                    co_return std::unexpected(std::move(challenge).error());
                }
                // There are two checks because there are two layers: the first is for the pool,
                // this one for the challenge itself, such as a refusal; only then is the inner
                // value taken.
                if (!*challenge) {
                    co_return std::unexpected(std::move(*challenge).error());
                }
                co_return std::move(**challenge);
            }
            if (op == "processes.snapshot") {
                co_return co_await process_snapshot(peer);
            }
            break;
        case 19:
            if (op == "capabilities.revoke") {
                co_return co_await capabilities_revoke(std::move(args));
            }
            break;
        case 20:
            if (op == "capabilities.approve") {
                co_return co_await capabilities_approve(std::move(args));
            }
            break;
        default:
            break;
    }
    // Reached by an unknown length and by a known length whose names did not match, since those
    // cases break out of the switch.
    co_return fail(ErrorCode::unknown_tool, fmt::format("no control call {}", op));
}

}  // namespace norvo_machine::control
