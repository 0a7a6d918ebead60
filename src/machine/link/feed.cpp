#include "machine/link/feed.hpp"

#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "observe/log.hpp"

namespace norvo_machine::link::feed {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::string_view target = "norvo_machine::link::feed";

norvo_wire::Envelope message(Live const& live, norvo_wire::Body body) {
    return norvo_wire::Envelope{.epoch = live.epoch, .body = std::move(body)};
}

class Feed {
public:
    explicit Feed(Live& live)
        : live_(live)
        , tasks_(live.services.tasks)
        , sessions_(live.services.sessions)
        , usage_(live.usage ? live.services.usage : nullptr) {}

    net::awaitable<void> run();

private:
    net::awaitable<bool> send(norvo_wire::Body body) {
        co_return co_await live_.outbox.bulk_unless(message(live_, std::move(body)), live_.link);
    }

    net::awaitable<bool> queue_paused();
    net::awaitable<bool> queue_task_events();
    net::awaitable<bool> queue_sessions();
    // False when the feed must end; a failed take only ends the cycle.
    net::awaitable<bool> queue_usage();
    net::awaitable<bool> cycle();

    Live& live_;
    LinkTasks& tasks_;
    FeedSessions* sessions_;
    FeedUsage* usage_;
    FlagWatchPtr pause_{};
    bool pause_changed_ = false;
    std::uint64_t generation_ = 0;
};

net::awaitable<bool> Feed::queue_paused() {
    if (!pause_) {
        co_return true;
    }
    bool now = pause_->look();
    co_return co_await send(norvo_wire::Paused{.paused = now});
}

net::awaitable<bool> Feed::queue_task_events() {
    auto started = tasks_.take_started();
    for (std::size_t i = 0; i < started.size(); ++i) {
        auto [task, pid] = started[i];
        bool queued = co_await send(norvo_wire::TaskStarted{.task = task, .pid = pid});
        if (!queued) {
            tasks_.return_started(
                {started.begin() + static_cast<std::ptrdiff_t>(i), started.end()});
            co_return false;
        }
    }
    auto endings = tasks_.take_endings();
    for (std::size_t i = 0; i < endings.size(); ++i) {
        auto const& e = endings[i];
        bool queued = co_await send(
            norvo_wire::TaskEnded{.task = e.task, .code = e.code, .signal = e.signal});
        if (!queued) {
            tasks_.return_endings(
                {endings.begin() + static_cast<std::ptrdiff_t>(i), endings.end()});
            co_return false;
        }
    }
    co_return true;
}

net::awaitable<bool> Feed::queue_sessions() {
    if (sessions_ == nullptr) {
        co_return true;
    }
    auto [files, generation] = sessions_->changed_since(generation_);
    for (std::size_t from = 0; from < files.size(); from += files_per_message) {
        auto to = std::min(files.size(), from + files_per_message);
        std::vector<norvo_wire::SessionFile> batch(
            std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(from)),
            std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(to)));
        bool queued = co_await send(norvo_wire::Sessions{.files = std::move(batch)});
        if (!queued) {
            co_return false;
        }
    }
    generation_ = generation;
    co_return true;
}

net::awaitable<bool> Feed::queue_usage() {
    if (usage_ == nullptr) {
        co_return true;
    }
    for (;;) {
        auto taken = co_await usage_->take(hours_per_take);
        if (!taken) {
            NORVO_WARN(target, "usage not read for sending", {"error", taken.error()});
            co_return true;
        }
        if (taken->empty()) {
            co_return true;
        }
        auto slices = *taken;
        bool queued = co_await send(norvo_wire::Usage{.slices = std::move(*taken)});
        if (!queued) {
            auto back = co_await usage_->put_back(std::move(slices));
            if (!back) {
                NORVO_WARN(target, "usage hours not put back; they go with the next change",
                           {"error", back.error()});
            }
            co_return false;
        }
    }
}

net::awaitable<bool> Feed::cycle() {
    if (pause_changed_) {
        bool queued = co_await queue_paused();
        if (!queued) {
            co_return false;
        }
    }
    bool tasks = co_await queue_task_events();
    if (!tasks) {
        co_return false;
    }
    bool sessions = co_await queue_sessions();
    if (!sessions) {
        co_return false;
    }
    bool usage = co_await queue_usage();
    if (!usage) {
        co_return false;
    }
    pause_changed_ = false;
    co_return true;
}

net::awaitable<void> Feed::run() {
    auto const& clock = live_.services.clock;
    bool inventory = co_await send(norvo_wire::Inventory{.tasks = tasks_.running()});
    if (!inventory) {
        co_return;
    }
    auto wake = norvo_link::Wake::make(co_await net::this_coro::executor);
    if (live_.services.control) {
        pause_ = live_.services.control->watch_paused();
        pause_->watch(wake);
        bool paused = co_await queue_paused();
        if (!paused) {
            co_return;
        }
    }
    auto const period = live_.config.ping_every;
    NORVO_ASSERT(period.count() > 0);
    auto next_tick = clock.now();
    if (usage_ != nullptr) {
        auto s = static_cast<std::int64_t>(std::min<std::uint64_t>(
            clock.unix_seconds(), std::numeric_limits<std::int64_t>::max()));
        std::int64_t cutoff = s - resend_window_s;
        std::int64_t ms = 0;
        if (__builtin_mul_overflow(cutoff, std::int64_t{1000}, &ms)) {
            ms = cutoff < 0 ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
        }
        auto marked = co_await usage_->resend_recent(ms);
        if (!marked) {
            NORVO_WARN(target, "usage hours not marked for resending", {"error", marked.error()});
        }
    }

    auto on_link = live_.link.subscribe(wake);
    norvo_link::WakeList::Subscription on_sessions;
    std::uint64_t sessions_seen = 0;
    if (sessions_ != nullptr) {
        on_sessions = sessions_->changes().subscribe(wake);
        sessions_seen = sessions_->changes().version();
    }
    norvo_link::WakeList::Subscription on_usage;
    std::uint64_t usage_seen = 0;
    if (usage_ != nullptr) {
        on_usage = usage_->changes().subscribe(wake);
        usage_seen = usage_->changes().version();
    }

    for (;;) {
        if (live_.link.cancelled()) {
            co_return;
        }
        bool due = false;
        auto const now = clock.now();
        if (now >= next_tick) {
            due = true;
            next_tick += period;
            if (next_tick <= now) {
                next_tick = now + period;
            }
        }
        if (pause_ && pause_->closed()) {
            pause_.reset();
        }
        if (pause_ && pause_->has_changed()) {
            pause_changed_ = true;
            due = true;
        }
        if (sessions_ != nullptr && sessions_->changes().version() != sessions_seen) {
            sessions_seen = sessions_->changes().version();
            due = true;
        }
        if (usage_ != nullptr && usage_->changes().version() != usage_seen) {
            usage_seen = usage_->changes().version();
            due = true;
        }
        if (!due) {
            auto raced = co_await (wake->wait() || clock.sleep_until(next_tick) || tasks_.ended());
            if (raced.index() != 2) {
                continue;
            }
        }
        bool going = co_await cycle();
        if (!going) {
            co_return;
        }
    }
}

}  // namespace

net::awaitable<void> feed(Live& live) {
    Feed f{live};
    co_await f.run();
}

net::awaitable<void> return_task_events(LinkTasks const& tasks, FeedUsage* usage,
                                        std::deque<norvo_wire::Envelope> unsent) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> started;
    std::vector<LinkTasks::Ended> endings;
    std::vector<norvo_wire::UsageSlice> slices;
    for (auto& e : unsent) {
        if (auto* s = std::get_if<norvo_wire::TaskStarted>(&e.body)) {
            started.emplace_back(s->task, s->pid);
        } else if (auto* t = std::get_if<norvo_wire::TaskEnded>(&e.body)) {
            endings.push_back(
                LinkTasks::Ended{.task = t->task, .code = t->code, .signal = t->signal});
        } else if (auto* u = std::get_if<norvo_wire::Usage>(&e.body)) {
            for (auto& slice : u->slices) {
                slices.push_back(std::move(slice));
            }
        }
    }
    if (!started.empty()) {
        tasks.return_started(started);
    }
    if (!endings.empty()) {
        tasks.return_endings(endings);
    }
    if (usage != nullptr && !slices.empty()) {
        auto back = co_await usage->put_back(std::move(slices));
        if (!back) {
            NORVO_WARN(target, "usage hours not put back; they go with the next change",
                       {"error", back.error()});
        }
    }
}

}  // namespace norvo_machine::link::feed
