#include "machine/link/live.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/version.hpp>

#include "observe/log.hpp"

namespace norvo_machine::link {

namespace net = boost::asio;

namespace {

constexpr std::string_view target = "norvo_machine::link::calls";

std::string describe(std::exception_ptr const& e) {
    try {
        std::rethrow_exception(e);
    } catch (std::exception const& ex) {
        return ex.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

}  // namespace

// The older credit.

void CreditCounter::add(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        available_ += bytes;
    }
    wakes_.fire_all();
}

net::awaitable<bool> CreditCounter::take(std::uint64_t bytes, norvo_link::CancelToken cancel) {
    auto wake = norvo_link::Wake::make(co_await net::this_coro::executor);
    auto mine = wakes_.subscribe(wake);
    auto cancelled = cancel.subscribe(wake);
    for (;;) {
        if (cancel.cancelled()) {
            co_return false;
        }
        {
            std::lock_guard lock(mutex_);
            if (available_ >= bytes) {
                available_ -= bytes;
                co_return true;
            }
        }
        co_await wake->wait();
        auto state = co_await net::this_coro::cancellation_state;
        if (state.cancelled() != net::cancellation_type::none) {
            co_return false;
        }
    }
}

// Running calls.

std::expected<Running, std::string> register_call(std::shared_ptr<Calls> const& calls,
                                                  std::uint64_t id,
                                                  norvo_link::CancelToken const& link) {
    std::lock_guard lock(calls->mutex_);
    if (link.cancelled()) {
        return std::unexpected(std::string("call link is stopping"));
    }
    if (calls->tokens_.contains(id)) {
        return std::unexpected(std::string("duplicate active call identity"));
    }
    if (calls->tokens_.size() >= Calls::max_registered) {
        return std::unexpected(std::string("too many outstanding call registrations"));
    }
    auto token = link.child();
    calls->tokens_.emplace(id, token);
    return Running(calls, std::move(token), id);
}

Running::~Running() {
    if (!calls_) {
        return;
    }
    std::lock_guard lock(calls_->mutex_);
    auto it = calls_->tokens_.find(id_);
    if (it != calls_->tokens_.end() && it->second.same(token_)) {
        calls_->tokens_.erase(it);
    }
}

void Calls::cancel(std::uint64_t id) {
    std::optional<norvo_link::CancelToken> token;
    {
        std::lock_guard lock(mutex_);
        auto it = tokens_.find(id);
        if (it != tokens_.end()) {
            token = it->second;
        }
    }
    if (token) {
        token->cancel();
    }
}

std::size_t Calls::size() const {
    std::lock_guard lock(mutex_);
    return tokens_.size();
}

// Credits.

std::expected<std::shared_ptr<CreditInner>, std::string> register_credit(
    std::shared_ptr<Credits> const& credits, std::uint64_t id) {
    std::lock_guard lock(credits->mutex_);
    if (credits->semaphores_.contains(id)) {
        return std::unexpected(std::string("duplicate call credit identity"));
    }
    auto counter = std::make_shared<CreditCounter>(Credits::initial);
    credits->semaphores_.emplace(id, counter);
    return std::make_shared<CreditInner>(credits, std::move(counter), id);
}

CreditInner::~CreditInner() {
    std::lock_guard lock(credits_->mutex_);
    auto it = credits_->semaphores_.find(id_);
    if (it != credits_->semaphores_.end() && it->second == semaphore_) {
        credits_->semaphores_.erase(it);
    }
}

std::shared_ptr<CreditCounter> Credits::find(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = semaphores_.find(id);
    return it == semaphores_.end() ? nullptr : it->second;
}

void Credits::give(std::uint64_t id, std::uint64_t bytes) {
    auto counter = find(id);
    if (!counter) {
        return;
    }
    auto available = counter->available();
    std::uint64_t room = available >= initial ? 0 : initial - available;
    auto add = std::min(bytes, room);
    if (add > 0) {
        counter->add(add);
    }
}

// The ceiling.

CeilingWatch::CeilingWatch(SessionToolbox& toolbox)
    : toolbox_(toolbox), seen_(toolbox.ceiling_version()) {
    std::weak_ptr<norvo_link::WakeList> relay = relay_;
    toolbox.on_ceiling_change(relay_, [relay] {
        if (auto r = relay.lock()) {
            r->fire_all();
        }
    });
}

// The join set.

namespace {

// A task's end as the join set keeps it.
void finish(std::shared_ptr<JoinSet::Core> const& core,
            std::shared_ptr<JoinSet::Entry> const& entry, std::exception_ptr const& e) {
    bool failed = false;
    {
        std::lock_guard lock(core->mutex);
        core->entries.remove(entry);
        if (e && !entry->aborted) {
            core->failures.push_back(describe(e));
            core->failed.store(true, std::memory_order_release);
            failed = true;
        }
    }
    core->wakes.fire_all();
    if (failed) {
        core->failure_wakes.fire_all();
    }
}

// Asio's entry type and thread of awaitables are its own, not its interface: the run at once is
// built only on the Asio it was read against, and any other runs every task as spawn does.
#if BOOST_ASIO_VERSION == 102600
#define NORVO_SPAWN_HERE 1
#endif

#ifdef NORVO_SPAWN_HERE
using HereExecutor = net::any_io_executor;
using HereEntry = net::awaitable<net::detail::awaitable_thread_entry_point, HereExecutor>;

// The bottom of a task run at once: as co_spawn's own, less its first dispatch (the caller is
// on the executor already) and the post before the end, so that a task that never waits ends
// within the call that started it. co_spawn has no way to leave that post out, so this uses
// Asio's own entry type and thread of awaitables as co_spawn does.
HereEntry run_here(net::awaitable<void> task, std::shared_ptr<JoinSet::Core> core,
                   std::shared_ptr<JoinSet::Entry> entry) {
    auto work = net::prefer(entry->executor, net::execution::outstanding_work.tracked);
    std::exception_ptr e;
    try {
        co_await std::move(task);
    } catch (...) {
        e = std::current_exception();
    }
    finish(core, entry, e);
}
#endif

}  // namespace

void JoinSet::spawn(net::any_io_executor executor, net::awaitable<void> task) {
    auto entry = std::make_shared<Entry>(std::move(executor));
    {
        std::lock_guard lock(core_->mutex);
        core_->entries.push_back(entry);
    }
    auto core = core_;
    net::co_spawn(
        entry->executor, std::move(task),
        net::bind_cancellation_slot(
            entry->signal.slot(), [core, entry](std::exception_ptr e) { finish(core, entry, e); }));
}

void JoinSet::spawn_here(net::any_io_executor executor, net::awaitable<void> task) {
#ifndef NORVO_SPAWN_HERE
    spawn(std::move(executor), std::move(task));
#else
    auto const* home = executor.target<net::io_context::executor_type>();
    if (home == nullptr || !home->running_in_this_thread()) {
        spawn(std::move(executor), std::move(task));
        return;
    }
    auto entry = std::make_shared<Entry>(std::move(executor));
    {
        std::lock_guard lock(core_->mutex);
        core_->entries.push_back(entry);
    }
    auto slot = entry->signal.slot();
    auto bottom = run_here(std::move(task), core_, entry);
    net::detail::awaitable_thread<HereExecutor>(std::move(bottom), entry->executor, slot,
                                                net::cancellation_state(slot))
        .launch();
#endif
}

std::size_t JoinSet::size() const {
    std::lock_guard lock(core_->mutex);
    return core_->entries.size();
}

std::optional<std::string> JoinSet::take_failure() {
    std::lock_guard lock(core_->mutex);
    if (core_->failures.empty()) {
        return std::nullopt;
    }
    auto text = std::move(core_->failures.front());
    core_->failures.pop_front();
    core_->failed.store(!core_->failures.empty(), std::memory_order_release);
    return text;
}

bool JoinSet::has_failure() const { return core_->failed.load(std::memory_order_acquire); }

void JoinSet::abort_all() {
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard lock(core_->mutex);
        for (auto const& e : core_->entries) {
            e->aborted = true;
            entries.push_back(e);
        }
    }
    for (auto& e : entries) {
        net::post(e->executor, [e] { e->signal.emit(net::cancellation_type::all); });
    }
}

net::awaitable<void> JoinSet::reap() {
    auto wake = norvo_link::Wake::make(co_await net::this_coro::executor);
    auto sub = subscribe(wake);
    for (;;) {
        while (auto failure = take_failure()) {
            NORVO_WARN(target, "link call task panicked", {"error", *failure});
        }
        if (size() == 0) {
            co_return;
        }
        co_await wake->wait();
        auto state = co_await net::this_coro::cancellation_state;
        if (state.cancelled() != net::cancellation_type::none) {
            co_return;
        }
    }
}

norvo_link::WakeList::Subscription JoinSet::subscribe(norvo_link::WakePtr const& wake) {
    return core_->wakes.subscribe(wake);
}

norvo_link::WakeList::Subscription JoinSet::subscribe_failures(norvo_link::WakePtr const& wake) {
    return core_->failure_wakes.subscribe(wake);
}

}  // namespace norvo_machine::link
