/*
 * Follows one agent run from its first output line to its published end. The coroutine turns each
 * line into events, forwards them to the task output and the progress sink, and gathers what
 * matters for the verdict in a working state. Once the output closes it waits for the recorded
 * exit and passes both to a pure function that picks outcome, error and text. It then records the
 * sign-in, releases the run's resources and publishes, in that order, so whoever wakes on the end
 * finds everything settled.
 */
#include "machine/bridge/follow.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "base/utf8.hpp"
#include "machine/bridge/parse.hpp"
#include "machine/bridge/run_folder.hpp"
#include "observe/log.hpp"

namespace norvo_machine::bridge::follow {

namespace net = boost::asio;
namespace json = boost::json;
using norvo_tools::agent::Tier;

namespace {

constexpr std::string_view target = "norvo_machine::bridge";
constexpr std::string_view signed_out_text =
    "the agent is not signed in on this machine, or its sign-in expired and could not be "
    "renewed: its owner signs it in there (run it once in a terminal).";

bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Both ends are inclusive positions, hence the plus one: for "  hi\n" they are 2 and 3, which
// gives two characters.
std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) {
        return {};
    }
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

// The first `n` characters of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    std::size_t count = 0;
    while (i < s.size() && count < n) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length, so a cut never splits a well-formed character:
        // two characters of "aé€" are 1 + 2 = 3 bytes. The clamp below covers a sequence cut short
        // at the end of the text.
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        i = std::min(s.size(), i + len);
        ++count;
    }
    return std::string(s.substr(0, i));
}

std::optional<std::string> last_stderr_line(std::string_view tail) {
    std::optional<std::string> out;
    // Each non-blank line overwrites the one before, so "warn\nfatal: x\n\n" yields "fatal: x".
    // Text with no such line yields nothing, and the caller falls back to the exit status.
    while (!tail.empty()) {
        auto nl = tail.find('\n');
        auto line = tail.substr(0, nl);
        tail = nl == std::string_view::npos ? std::string_view{} : tail.substr(nl + 1);
        if (!blank(line)) {
            out = first_chars(trim(line), 300);
        }
    }
    return out;
}

net::awaitable<void> emit(Sink const& sink, std::string_view kind, json::value data) {
    if (!sink) {
        co_return;
    }
    json::object event;
    event["kind"] = kind;
    event["data"] = std::move(data);
    co_await (*sink)(json::serialize(event));
}

}  // namespace

RunEnd decide(Working w, std::optional<std::int32_t> code, bool by_signal, bool paused,
              std::string_view stderr_tail) {
    RunEnd end;
    // Tested before the signal because the stop requested for a refused tool can itself end the
    // process by signal, which would otherwise read as an ordinary stop or a pause.
    if (w.tool_refused) {
        end.outcome = RunOutcome::stopped;
        w.error = "the agent tried to use a tool on a text-only run";
    } else if (by_signal) {
        // An agent ended by signal is not blamed for it, even if it had reported an error; that
        // error text is still passed on.
        end.outcome = paused ? RunOutcome::paused : RunOutcome::stopped;
    } else if (code == 0 && !w.error && w.answer) {
        // Success needs all three: exit status 0, no reported error and an answer, which may be
        // empty. An answer followed by exit status 3 is a failure.
        end.outcome = RunOutcome::done;
    } else if (w.error) {
        end.outcome = RunOutcome::failed;
    } else {
        end.outcome = RunOutcome::failed;
        if (auto line = last_stderr_line(stderr_tail)) {
            w.error = std::move(line);
        } else {
            w.error = code ? fmt::format("the agent exited with status {}", *code)
                           : std::string("the agent ended without an exit status");
        }
    }
    // Applies to failures only: a run that reported a sign-in problem but still finished counts as
    // done. The agent's own words are kept after the fixed advice.
    if (end.outcome == RunOutcome::failed && w.saw_signed_out) {
        w.error = fmt::format("{} It said: {}", signed_out_text, w.error.value_or(""));
        end.signed_out = true;
    }
    end.error = std::move(w.error);
    end.tool_refused = w.tool_refused;
    // Text is filled for every outcome, so a failed or stopped run still returns what it said. An
    // empty answer falls back to all the messages joined by newlines.
    if (w.answer && !w.answer->empty()) {
        end.text = std::move(w.answer);
    } else if (!w.texts.empty()) {
        std::string joined;
        for (auto const& t : w.texts) {
            joined += (joined.empty() ? "" : "\n") + t;
        }
        end.text = std::move(joined);
    }
    return end;
}

// Takes its arguments by value because the coroutine frame must own them: the launch that spawned
// it returns without waiting.
net::awaitable<void> Follow::run(Follow f, tasks::LineReceiver lines) {
    Working w;
    bool stop_asked = false;
    // The sink is awaited inside this loop, so a slow sink delays reading the next line. The loop
    // runs until the output closes, even after a stop was requested.
    while (auto line = co_await lines.next()) {
        for (auto& parsed : parse(f.dialect, *line)) {
            if (auto* s = std::get_if<Parsed::Session>(&parsed.event)) {
                *f.entry->session.lock() = std::move(s->id);
            } else if (auto* t = std::get_if<Parsed::Text>(&parsed.event)) {
                f.tasks.append(f.task, t->text + "\n");
                co_await emit(f.sink, "text", json::string(t->text));
                w.last_text = t->text;
                // The text is moved only here, after its last other use.
                w.texts.push_back(std::move(t->text));
            } else if (auto* fin = std::get_if<Parsed::Final>(&parsed.event)) {
                w.answer = std::move(fin->text);
            } else if (auto* call = std::get_if<Parsed::ToolCall>(&parsed.event)) {
                // The name is copied out before the value is moved into the event below. A missing
                // or non-string name is shown as "a tool".
                auto const* name = call->value.as_object().if_contains("name");
                std::string shown = name && name->is_string() ? std::string(name->get_string())
                                                              : std::string("a tool");
                f.tasks.append(f.task, "[" + shown + "]\n");
                co_await emit(f.sink, "tool_call", std::move(call->value));
                // The call is reported first, then the run is stopped; the flag keeps later calls
                // from asking again.
                if (f.tier == Tier::text_only && !w.tool_refused) {
                    w.tool_refused = true;
                    if (!stop_asked) {
                        stop_asked = true;
                        (void)f.tasks.stop(f.task);
                    }
                }
            } else if (auto* result = std::get_if<Parsed::ToolResult>(&parsed.event)) {
                co_await emit(f.sink, "tool_result", std::move(result->value));
            } else if (auto* p = std::get_if<Parsed::Permission>(&parsed.event)) {
                co_await emit(f.sink, "permission", std::move(p->value));
            } else if (auto* u = std::get_if<Parsed::UsageData>(&parsed.event)) {
                co_await emit(f.sink, "usage", std::move(u->value));
            } else if (std::holds_alternative<Parsed::TurnDone>(parsed.event)) {
                // This event carries no text, so the latest message becomes the answer, or an
                // empty one if there was none.
                w.answer = w.last_text;
            } else if (auto* failed = std::get_if<Parsed::Failed>(&parsed.event)) {
                // A failure without words clears the error, which lets the verdict look for a
                // reason in standard error or the exit status.
                if (blank(failed->text)) {
                    w.error.reset();
                } else {
                    w.error = std::move(failed->text);
                }
            } else if (std::holds_alternative<Parsed::SignedOut>(parsed.event)) {
                w.saw_signed_out = true;
            }
        }
    }

    std::optional<tasks::Ended> ended;
    net::steady_timer timer(co_await net::this_coro::executor);
    // Output can close before the exit is recorded, so this polls every 20 ms. It also leaves when
    // the task is no longer running and has no record; the exit code then stays empty and the run
    // cannot count as done.
    for (;;) {
        ended = f.tasks.ending(f.task);
        if (ended || !f.tasks.is_running(f.task)) {
            break;
        }
        timer.expires_after(std::chrono::milliseconds{20});
        co_await timer.async_wait(net::use_awaitable);
    }
    std::optional<std::int32_t> code = ended ? ended->code : std::nullopt;
    bool by_signal = ended && ended->signal.has_value();
    bool paused = by_signal && f.paused && f.paused();
    auto tail = f.tasks.stderr_tail(f.task).value_or("");
    // Saved because the working state is moved away on the next line.
    bool refused = w.tool_refused;
    auto end = decide(std::move(w), code, by_signal, paused, tail);

    auto const& agent = f.entry->agent;
    f.bridge.saw_sign_in(agent, end.outcome, end.signed_out);
    end.session = *f.entry->session.lock();
    auto elapsed = f.now() - f.started;
    // A negative span is logged as 0, since the cast to unsigned would turn it into a huge number.
    std::uint64_t ms =
        elapsed.count() < 0
            ? 0
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    // A refused tool has the outcome stopped, so the log gives it a label of its own.
    auto logged = refused ? std::string_view("refused") : outcome_name(end.outcome);
    if (end.outcome == RunOutcome::failed) {
        norvo_observe::Value code_field = norvo_observe::empty;
        if (code) {
            code_field = *code;
        }
        NORVO_WARN(target, "agent run ended without an answer", {"task", f.task}, {"agent", agent},
                   {"code", code_field}, {"outcome", logged}, {"ms", ms});
    } else {
        NORVO_INFO(target, "agent run ended", {"task", f.task}, {"agent", agent},
                   {"session", end.session.value_or("")}, {"outcome", logged}, {"ms", ms});
    }
    // Publishing comes last: a waiter that starts the agent's next prompt at once finds the proxy
    // gone, the folder cleared and the agent no longer busy.
    f.egress.reset();
    run_folder::remove(f.bridge.temporary(), f.run_folder_name);
    f.bridge.forget(f.task);
    f.entry->ended->publish(std::move(end));
}

}  // namespace norvo_machine::bridge::follow
