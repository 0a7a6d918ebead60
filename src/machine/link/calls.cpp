#include "machine/link/calls.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "observe/log.hpp"
#include "tools/error_code.hpp"

namespace norvo_machine::link {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using norvo_observe::Level;

namespace {

constexpr std::string_view target = "norvo_machine::link";

std::uint64_t whole_ms(Instant from, Instant to) {
    if (to <= from) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

struct Task {
    CallIn call;
    Running running;
    std::shared_ptr<ChunkFlow> flow;
    AnswerContext ctx;
    bool result_pieces = false;
    Instant received{};
    std::string machine_tag;
};

// The answer of a call whose task threw instead of answering.
ToolAnswer thrown(norvo_observe::Span const& span, char const* what) {
    NORVO_EVENT_IN(span, Level::warn, target, "link call task failed",
                   {"error", what != nullptr ? what : "an unknown exception"});
    return refusal(norvo_tools::ToolError{.code = norvo_tools::ErrorCode::failed,
                                          .message = what != nullptr ? what : "the call failed"});
}

// Runs `answer`, turning an exception that escapes it into a failed answer; cancels `done`
// once the answer is in.
net::awaitable<void> run_answer(Task& t, std::optional<ToolAnswer>& out,
                                norvo_link::CancelToken const& done,
                                norvo_observe::Span const& span) {
    try {
        // The call's texts go to the tool; `call_task` reads only its id and epoch afterwards.
        out = co_await answer(std::move(t.call), t.running.token(), t.ctx, t.flow);
    } catch (std::exception const& e) {
        out = thrown(span, e.what());
    } catch (...) {
        out = thrown(span, nullptr);
    }
    done.cancel();
}

// Cancels the call token once the deadline passes before the answer is done.
net::awaitable<void> enforce(Task& t, Instant at, norvo_link::CancelToken done,
                             norvo_observe::Span const& span) {
    auto raced = co_await (t.ctx.clock.sleep_until(at) || done.wait());
    // Cancelled from outside, both branches end and the sleep may end first: that is no
    // deadline.
    auto const state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none) {
        co_return;
    }
    if (raced.index() == 0 && !done.cancelled()) {
        NORVO_EVENT_IN(span, Level::debug, target, "machine call stop requested",
                       {"reason", "deadline"});
        t.running.token().cancel();
    }
}

net::awaitable<void> call_task(Task t) {
    auto span = norvo_observe::Span::open(Level::info, target, "machine call",
                                          {{"call", t.call.id},
                                           {"epoch", t.call.epoch},
                                           {"machine", t.machine_tag},
                                           {"tool", t.call.tool},
                                           {"author", t.call.caller.author}});
    auto& clock = t.ctx.clock;
    auto const id = t.call.id;
    auto const epoch = t.call.epoch;
    auto const started = clock.now();
    auto const queue_ms = whole_ms(t.received, started);
    NORVO_EVENT_IN(span, Level::debug, target, "machine call started", {"queue_ms", queue_ms});

    std::optional<ToolAnswer> answered;
    if (t.call.deadline) {
        // Only a call with a deadline has a race to end, so only it makes the token of its end.
        norvo_link::CancelToken done;
        co_await (run_answer(t, answered, done, span) &&
                  enforce(t, started + *t.call.deadline, done, span));
    } else {
        // Without a race the answer is awaited here, with no coroutine between.
        try {
            // Made apart from its await, so that its arguments are not kept in this frame.
            auto answering = answer(std::move(t.call), t.running.token(), t.ctx, t.flow);
            answered = co_await std::move(answering);
        } catch (std::exception const& e) {
            answered = thrown(span, e.what());
        } catch (...) {
            answered = thrown(span, nullptr);
        }
    }
    auto const execution_ms = whole_ms(started, clock.now());
    NORVO_EVENT_IN(span, Level::debug, target, "machine call answered",
                   {"execution_ms", execution_ms});

    auto const& token = t.running.token();
    if (token.cancelled() || !answered) {
        NORVO_EVENT_IN(span, Level::info, target, "machine answer not queued",
                       {"reason", "cancelled_or_deadline"}, {"queue_ms", queue_ms},
                       {"execution_ms", execution_ms}, {"ms", whole_ms(t.received, clock.now())});
        co_return;
    }
    auto const answer_start = clock.now();
    std::optional<norvo_link::Registration> owner;
    if (auto* stream = t.flow ? std::get_if<CallFlow::Stream>(&t.flow->flow.value) : nullptr) {
        owner = stream->owner;
    }
    bool queued = false;
    if (auto whole = whole_answer(id, epoch, *answered, t.result_pieces)) {
        // An answer in one message, as `queue_answer` sends it, from this frame: most are
        // written at once, with no coroutine between.
        std::optional<bool> now;
        if (!owner) {
            now = co_await t.ctx.outbox.answer_at_once(*whole, token);
        }
        if (now) {
            queued = *now;
        } else {
            auto sending = t.ctx.outbox.result_part(std::move(*whole), token, owner);
            queued = co_await std::move(sending);
        }
    } else {
        auto sending = queue_answer(t.ctx.outbox, id, epoch, std::move(*answered), t.result_pieces,
                                    token, owner);
        queued = co_await std::move(sending);
    }
    auto const answer_ms = whole_ms(answer_start, clock.now());
    auto const ms = whole_ms(t.received, clock.now());
    if (queued) {
        NORVO_EVENT_IN(span, Level::debug, target, "machine answer queued", {"queue_ms", queue_ms},
                       {"execution_ms", execution_ms}, {"answer_ms", answer_ms}, {"ms", ms});
    } else {
        NORVO_EVENT_IN(span, Level::info, target, "machine answer not queued",
                       {"reason", token.cancelled() ? "cancelled" : "link_closed"},
                       {"queue_ms", queue_ms}, {"execution_ms", execution_ms},
                       {"answer_ms", answer_ms}, {"ms", ms});
    }
}

}  // namespace

std::expected<void, LinkError> start_call(Live& live, CallIn&& call, norvo_seal::KeysPtr keys,
                                          std::shared_ptr<std::string const> machine_text,
                                          JoinSet& joins) {
    auto const& services = live.services;
    auto const received = services.clock.now();
    std::string tag = machine_text->substr(0, 8);
    NORVO_DEBUG(target, "machine call received", {"call", call.id}, {"tool", call.tool});
    auto running = register_call(live.calls, call.id, live.link);
    if (!running) {
        return std::unexpected(LinkError::protocol(std::move(running.error())));
    }
    CallFlow flow;
    if (call.receive_window) {
        if (call.id == 0) {
            return std::unexpected(LinkError::protocol("zero call identity"));
        }
        auto owner =
            live.outbox.ledger().register_call(call.id, *call.receive_window, running->token());
        if (!owner) {
            return std::unexpected(LinkError::protocol(owner.error().message()));
        }
        flow.value = CallFlow::Stream{std::move(*owner)};
    } else if (call.stream && live.call_credits && !live.streams) {
        auto inner = register_credit(live.credits, call.id);
        if (!inner) {
            return std::unexpected(LinkError::protocol(std::move(inner.error())));
        }
        flow.value = CallFlow::Credit{std::move(*inner)};
    }
    // Only a call that streams or holds credit has a flow to share with its chunks.
    std::shared_ptr<ChunkFlow> shared_flow;
    if (call.stream || !std::holds_alternative<CallFlow::Plain>(flow.value)) {
        shared_flow = std::make_shared<ChunkFlow>(ChunkFlow{std::move(flow), running->token()});
    }
    // The task is made in the call's argument, so the call's texts move once into its frame.
    // It runs at once: a call answered without waiting is answered before the next frame is
    // read, with no turn of the link's thread between.
    joins.spawn_here(live.pool, call_task(Task{
                                    .call = std::move(call),
                                    .running = std::move(*running),
                                    .flow = std::move(shared_flow),
                                    .ctx = AnswerContext{.outbox = live.outbox,
                                                         .toolbox = services.toolbox,
                                                         .keys = std::move(keys),
                                                         .machine_text = std::move(machine_text),
                                                         .clock = services.clock},
                                    .result_pieces = live.result_pieces,
                                    .received = received,
                                    .machine_tag = std::move(tag),
                                }));
    return {};
}

}  // namespace norvo_machine::link
