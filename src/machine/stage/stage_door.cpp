/*
 * Puts one stage at a time before a desktop app and waits for its ending. `show` registers a
 * `Pending`, emits "stage.show", then waits on two channels in turn, each against a timer: first
 * for the app's acceptance, then for the outcome. `accept` and `result` carry the app's replies;
 * they match the stage by id and signal the waiting call through those channels. The door's
 * pending stage is touched only under `pending_mutex_`, and signals and events are sent after that
 * lock is released.
 */
#include "machine/stage/stage_door.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/codec.hpp"

namespace norvo_machine::stage {

namespace net = boost::asio;
namespace json = boost::json;
using namespace net::experimental::awaitable_operators;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;
using norvo_tools::stage::StageOutcome;

namespace {

using Tok = net::as_tuple_t<net::use_awaitable_t<>>;

// Travels through the ending channel. It needs default values because a receive on a closed
// channel completes with an error code and an empty `Ending`.
struct Ending {
    StageOutcome outcome = StageOutcome::timeout;
    std::optional<std::string> answer{};
};

using ShownChannel = net::experimental::concurrent_channel<void(boost::system::error_code)>;
using EndingChannel =
    net::experimental::concurrent_channel<void(boost::system::error_code, Ending)>;

// Used both when no app can show the stage and when the app does not accept it in time.
ToolError no_stage() {
    return ToolError{.code = ErrorCode::unknown_tool,
                     .message = "this machine shows no stage: its desktop app is not running"};
}

ToolError stopped() {
    return ToolError{.code = ErrorCode::cancelled, .message = "the stage call was stopped"};
}

ToolError not_waiting(std::uint64_t id) {
    return ToolError{.code = ErrorCode::not_found,
                     .message = fmt::format("no call waits for stage {}", id)};
}

// Boost.JSON parses an integer that fits a signed 64-bit value as int64 and only larger ones as
// uint64, so 7 takes the second branch and both are needed. A negative number, a fraction, a
// string, a missing `id` or arguments that are not an object all end in the same error.
std::expected<std::uint64_t, ToolError> read_id(json::value const& args) {
    auto const* o = args.if_object();
    json::value const* id = o ? o->if_contains("id") : nullptr;
    if (id != nullptr) {
        if (auto const* u = id->if_uint64()) {
            return *u;
        }
        if (auto const* i = id->if_int64(); i != nullptr && *i >= 0) {
            return static_cast<std::uint64_t>(*i);
        }
    }
    return std::unexpected(ToolError::bad_args("`id` is the stage's number"));
}

}  // namespace

struct StageDoor::Pending {
    std::uint64_t id = 0;
    std::shared_ptr<ShownChannel> shown;  // null once the app accepted
    std::shared_ptr<EndingChannel> ending;
};

// Owned by the waiting call: clears the pending stage when the call ends and, unless the app
// reported an ending other than timeout, tells the app to take the stage down.
class StageDoor::Slot {
public:
    Slot(StageDoor& door, std::uint64_t id) : door_(door), id_(id) {}

    Slot(Slot const&) = delete;
    Slot& operator=(Slot const&) = delete;

    ~Slot() {
        std::shared_ptr<Pending> cleared;
        {
            std::lock_guard lock(door_.pending_mutex_);
            // `result` may already have taken this stage and another call may have registered its
            // own. If this slot has id 1 and the door now holds id 2, the comparison leaves the
            // newer stage alone.
            if (door_.pending_ && door_.pending_->id == id_) {
                cleared = std::move(door_.pending_);
            }
        }
        if (cleared) {
            if (cleared->shown) {
                cleared->shown->close();
            }
            cleared->ending->close();
        }
        // Runs on each early return as well, such as a stopped call or one the app did not accept,
        // since `done` is still false there.
        if (!done) {
            door_.emit("stage.cancel", json::object{{"id", id_}});
        }
    }

    bool done = false;

private:
    // A plain reference, so the door must outlive each call to `show`.
    StageDoor& door_;
    std::uint64_t id_;
};

StageDoor::StageDoor(Bounds bounds) : bounds_(bounds) {}

StageDoor::~StageDoor() = default;

// The first sink stays; later calls have no effect. `attached_` lets `show` test for a sink
// without taking `sink_mutex_`.
void StageDoor::attach(EventSink sink) {
    std::lock_guard lock(sink_mutex_);
    if (!sink_) {
        sink_ = std::move(sink);
        attached_ = true;
    }
}

void StageDoor::add_viewer() { ++viewers_; }

void StageDoor::remove_viewer() {
    auto n = viewers_.load();
    // A failed exchange reloads `n`, so the zero test is repeated with the current count. A
    // removal at zero does nothing, which keeps the count from going below zero.
    while (n > 0 && !viewers_.compare_exchange_weak(n, n - 1)) {
    }
}

void StageDoor::emit(std::string_view name, json::object data) {
    // The sink is copied under the lock and called after it is released, so a sink that calls back
    // into the door does not deadlock on `sink_mutex_`.
    EventSink sink;
    {
        std::lock_guard lock(sink_mutex_);
        sink = sink_;
    }
    if (sink) {
        sink(name, std::move(data));
    }
}

net::awaitable<std::expected<Shown, ToolError>> StageDoor::show(
    std::optional<std::string> text, std::optional<std::string> question,
    std::optional<std::vector<norvo_tools::stage::StageOption>> options, json::value caller) {
    // Without this, a cancelled coroutine would throw at its next `co_await`; here the code checks
    // for cancellation itself and returns `stopped()`.
    co_await net::this_coro::throw_if_cancelled(false);
    if (!attached_ || viewers_ == 0) {
        co_return std::unexpected(no_stage());
    }
    // The number is used up even if the call is then turned away as busy, so ids can skip values
    // but do not repeat between calls.
    auto const id = ++next_;
    auto ex = co_await net::this_coro::executor;
    // Each channel has room for one message, so a reply that comes before `show` starts to receive
    // is kept instead of lost.
    auto pending = std::make_shared<Pending>(Pending{
        .id = id,
        .shown = std::make_shared<ShownChannel>(ex, 1),
        .ending = std::make_shared<EndingChannel>(ex, 1),
    });
    {
        // Nothing in this block suspends, so the mutex is not held across a `co_await`. The busy
        // return comes before the `Slot` exists and therefore sends no "stage.cancel" for a stage
        // that was not shown.
        std::lock_guard lock(pending_mutex_);
        if (pending_) {
            co_return std::unexpected(ToolError{
                .code = ErrorCode::busy, .message = "the stage is already up for another call"});
        }
        pending_ = pending;
    }
    // The call keeps its own references: accept and result drop the door's while a wait on
    // them may still be outstanding.
    auto const shown_signal = pending->shown;
    auto const ending_channel = pending->ending;
    pending.reset();
    // Built after registration and before the event goes out, so each later exit, an exception
    // included, clears the stage.
    Slot slot(*this, id);

    // Missing options are sent as null and an empty list as an empty array, so the app can tell
    // them apart.
    json::value shown_options = nullptr;
    if (options) {
        json::array list;
        for (auto const& o : *options) {
            list.push_back(json::object{{"id", o.id}, {"label", o.label}});
        }
        shown_options = std::move(list);
    }
    auto text_or_null = [](std::optional<std::string> const& s) -> json::value {
        return s ? json::value(*s) : json::value(nullptr);
    };
    emit("stage.show", json::object{
                           {"caller", std::move(caller)},
                           {"hold_secs", 45},
                           {"id", id},
                           {"options", std::move(shown_options)},
                           {"question", text_or_null(question)},
                           {"text", text_or_null(text)},
                       });

    // The waits report errors as tuples instead of throwing, so a cancelled wait could pass for a
    // missing reply. This check after each wait tells the two apart.
    auto cancelled = [&]() -> net::awaitable<bool> {
        auto state = co_await net::this_coro::cancellation_state;
        co_return state.cancelled() != net::cancellation_type::none;
    };

    {
        net::steady_timer timer(ex, bounds_.accept);
        // The first operation to finish cancels the other. Index 0 is the channel and index 1 the
        // timer.
        auto first = co_await (shown_signal->async_receive(Tok{}) || timer.async_wait(Tok{}));
        bool const stop = co_await cancelled();
        if (stop) {
            co_return std::unexpected(stopped());
        }
        // Two cases give up here: the timer won, or the channel won with an error because it was
        // closed, as when `result` arrives before any `accept`.
        if (first.index() != 0 || std::get<0>(std::get<0>(first))) {
            co_return std::unexpected(no_stage());
        }
    }

    Shown shown{};
    {
        net::steady_timer timer(ex, bounds_.result);
        auto first = co_await (ending_channel->async_receive(Tok{}) || timer.async_wait(Tok{}));
        bool const stop = co_await cancelled();
        if (stop) {
            co_return std::unexpected(stopped());
        }
        // If the timer wins or the channel was closed, `shown` keeps its default values.
        if (first.index() == 0) {
            auto [ec, ending] = std::get<0>(std::move(first));
            if (!ec) {
                shown = Shown{.outcome = ending.outcome, .answer = std::move(ending.answer)};
            }
        }
    }
    // Must be set before returning, because the slot's destructor reads it.
    slot.done = shown.outcome != StageOutcome::timeout;
    co_return shown;
}

std::expected<json::value, ToolError> StageDoor::accept(json::value const& args) {
    auto id = read_id(args);
    if (!id) {
        return std::unexpected(std::move(id).error());
    }
    std::shared_ptr<ShownChannel> signal;
    {
        std::lock_guard lock(pending_mutex_);
        if (!pending_ || pending_->id != *id) {
            return std::unexpected(not_waiting(*id));
        }
        // Moving the signal out leaves null behind, so a repeated accept for the same id sends
        // nothing and still succeeds.
        signal = std::move(pending_->shown);
    }
    if (signal) {
        signal->try_send(boost::system::error_code{});
    }
    return json::object{};
}

std::expected<json::value, ToolError> StageDoor::result(json::value const& args) {
    auto id = read_id(args);
    if (!id) {
        return std::unexpected(std::move(id).error());
    }
    // Cannot throw: `read_id` succeeds only when the arguments are an object.
    auto const& o = args.as_object();
    Ending ending;
    auto const* outcome = o.if_contains("outcome");
    if (outcome == nullptr) {
        return std::unexpected(ToolError::bad_args("missing field `outcome`"));
    }
    auto read = norvo_tools::Payload<StageOutcome>::read(*outcome);
    if (!read) {
        return std::unexpected(ToolError::bad_args(read.error().message()));
    }
    ending.outcome = *read;
    // A null answer is treated like an absent one; any other value that is not a string is
    // refused.
    if (auto const* answer = o.if_contains("answer"); answer != nullptr && !answer->is_null()) {
        auto text = norvo_json::read<std::string>(*answer);
        if (!text) {
            return std::unexpected(ToolError::bad_args(text.error().message()));
        }
        ending.answer = std::move(*text);
    }
    // The stage is taken only after all arguments have been read, so a malformed result leaves the
    // call waiting and the app can send another.
    std::shared_ptr<Pending> taken;
    {
        std::lock_guard lock(pending_mutex_);
        if (!pending_ || pending_->id != *id) {
            return std::unexpected(not_waiting(*id));
        }
        // Removes the stage from the door, so a second result for this id gets `not_waiting` and a
        // new call may register at once.
        taken = std::move(pending_);
    }
    // A call that no longer listens drops the ending; a call still waiting for the accept
    // gives up when its signal closes.
    taken->ending->try_send(boost::system::error_code{}, std::move(ending));
    if (taken->shown) {
        taken->shown->close();
    }
    return json::object{};
}

}  // namespace norvo_machine::stage
