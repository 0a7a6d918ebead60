#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "link/cancel_token.hpp"
#include "link/ledger.hpp"
#include "link/outbox.hpp"
#include "link/wake.hpp"
#include "machine/link/link_config.hpp"
#include "machine/link/link_services.hpp"
#include "wire/caller.hpp"
#include "wire/capability_ref.hpp"
#include "wire/window_size.hpp"

namespace norvo_machine::link {

class Calls;
class Credits;

/// The older credit of one streamed call: bytes of chunk payload the server still allows.
class CreditCounter {
public:
    explicit CreditCounter(std::uint64_t available) : available_(available) {}

    std::uint64_t available() const {
        std::lock_guard lock(mutex_);
        return available_;
    }

    /// Adds `bytes`.
    void add(std::uint64_t bytes);

    /// Takes `bytes` once that many are available: true, or false when `cancel` fired first.
    boost::asio::awaitable<bool> take(std::uint64_t bytes, norvo_link::CancelToken cancel);

private:
    mutable std::mutex mutex_;
    std::uint64_t available_ = 0;
    norvo_link::WakeList wakes_;
};

/// One call's registration; going away removes the entry only while it is still its own.
class Running {
public:
    Running(std::shared_ptr<Calls> calls, norvo_link::CancelToken token, std::uint64_t id)
        : calls_(std::move(calls)), token_(std::move(token)), id_(id) {}

    Running(Running&& o) noexcept
        : calls_(std::move(o.calls_)), token_(std::move(o.token_)), id_(o.id_) {}

    Running& operator=(Running&&) = delete;
    ~Running();

    norvo_link::CancelToken const& token() const { return token_; }

private:
    std::shared_ptr<Calls> calls_;
    norvo_link::CancelToken token_;
    std::uint64_t id_ = 0;
};

/// Registers call `id` under a child token of `link`, refusing with "call link is stopping",
/// "duplicate active call identity" or "too many outstanding call registrations".
std::expected<Running, std::string> register_call(std::shared_ptr<Calls> const& calls,
                                                  std::uint64_t id,
                                                  norvo_link::CancelToken const& link);

/// The running calls of one link: each request id with its call token.
class Calls {
public:
    static constexpr std::size_t max_registered = 128;

    /// Cancels the call's token; an unknown id is ignored.
    void cancel(std::uint64_t id);

    std::size_t size() const;

private:
    friend class Running;
    friend std::expected<Running, std::string> register_call(std::shared_ptr<Calls> const& calls,
                                                             std::uint64_t id,
                                                             norvo_link::CancelToken const& link);

    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, norvo_link::CancelToken> tokens_;
};

/// One call's older credit; going away removes the entry only while it is still its own.
class CreditInner {
public:
    CreditInner(std::shared_ptr<Credits> credits, std::shared_ptr<CreditCounter> semaphore,
                std::uint64_t id)
        : credits_(std::move(credits)), semaphore_(std::move(semaphore)), id_(id) {}

    CreditInner(CreditInner const&) = delete;
    CreditInner& operator=(CreditInner const&) = delete;
    ~CreditInner();

    CreditCounter& semaphore() const { return *semaphore_; }

private:
    std::shared_ptr<Credits> credits_;
    std::shared_ptr<CreditCounter> semaphore_;
    std::uint64_t id_ = 0;
};

/// Refuses with "duplicate call credit identity".
std::expected<std::shared_ptr<CreditInner>, std::string> register_credit(
    std::shared_ptr<Credits> const& credits, std::uint64_t id);

/// The older credit of streamed calls: per request id a semaphore counting chunk bytes.
class Credits {
public:
    static constexpr std::size_t initial = 262'144;

    /// Adds up to `bytes` permits to the call's semaphore, never above 262,144 available; an
    /// unknown id is ignored.
    void give(std::uint64_t id, std::uint64_t bytes);

    /// The call's semaphore, if registered.
    std::shared_ptr<CreditCounter> find(std::uint64_t id) const;

private:
    friend class CreditInner;
    friend std::expected<std::shared_ptr<CreditInner>, std::string> register_credit(
        std::shared_ptr<Credits> const& credits, std::uint64_t id);

    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<CreditCounter>> semaphores_;
};

/// How a call's streamed output is paced: not at all, by the older credit, or by its reserved
/// channel in the send ledger.
struct CallFlow {
    struct Plain {};

    struct Credit {
        std::shared_ptr<CreditInner> inner;
    };

    struct Stream {
        norvo_link::Registration owner;
    };

    std::variant<Plain, Credit, Stream> value{Plain{}};
};

/// The tasks one link spawned (calls, gate forwards, resource probes), all at the link's home.
/// A task that ends with an escaped exception is kept as a failure for the read loop; an
/// aborted one is dropped silently. Safe to use from any thread.
class JoinSet {
public:
    JoinSet() = default;
    JoinSet(JoinSet const&) = delete;
    JoinSet& operator=(JoinSet const&) = delete;

    /// Runs `task` on `executor`, the link's home: a one-thread context or a strand, which the
    /// task shares with the link's reading and writing.
    void spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

    /// `spawn` from a caller already running on `executor`, a one-thread context: the task
    /// starts at once on the caller's stack, and one that ends without waiting is over, its end
    /// kept, before this returns, with no turn of the executor between. From anywhere else it
    /// is `spawn`.
    void spawn_here(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

    /// How many tasks have not finished yet.
    std::size_t size() const;

    /// The text of a task that ended abnormally, oldest first.
    std::optional<std::string> take_failure();

    bool has_failure() const;

    /// Asks every running task to stop at its next wait.
    void abort_all();

    /// Completes once every task has finished; logs failures as "link call task panicked".
    boost::asio::awaitable<void> reap();

    /// Fires `wake` whenever a task ends.
    [[nodiscard]] norvo_link::WakeList::Subscription subscribe(norvo_link::WakePtr const& wake);

    /// Fires `wake` whenever a task ends abnormally.
    [[nodiscard]] norvo_link::WakeList::Subscription subscribe_failures(
        norvo_link::WakePtr const& wake);

    // Open only to the helpers in live.cpp that run and end the tasks.
    struct Entry {
        explicit Entry(boost::asio::any_io_executor e) : executor(std::move(e)) {}

        boost::asio::any_io_executor executor;
        boost::asio::cancellation_signal signal;
        bool aborted = false;
    };

    struct Core {
        std::mutex mutex;
        std::list<std::shared_ptr<Entry>> entries;
        std::deque<std::string> failures;
        // Whether `failures` holds any: set under `mutex`, looked at without it.
        std::atomic<bool> failed{false};
        norvo_link::WakeList wakes;
        norvo_link::WakeList failure_wakes;
    };

private:
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

/// The toolbox's ceiling as one session follows it: the version at the session's start counts
/// as seen, so that only a later change shows.
class CeilingWatch {
public:
    explicit CeilingWatch(SessionToolbox& toolbox);

    /// Whether the ceiling changed since the watch was made.
    bool changed() const { return toolbox_.ceiling_version() != seen_; }

    std::uint64_t seen() const { return seen_; }

    /// Fires `wake` after every later change.
    [[nodiscard]] norvo_link::WakeList::Subscription subscribe(norvo_link::WakePtr const& wake) {
        return relay_->subscribe(wake);
    }

    /// The wakes of later changes, for tasks that may outlive the watch.
    std::shared_ptr<norvo_link::WakeList> const& relay() const { return relay_; }

private:
    SessionToolbox& toolbox_;
    std::uint64_t seen_ = 0;
    std::shared_ptr<norvo_link::WakeList> relay_ = std::make_shared<norvo_link::WakeList>();
};

/// One accepted call, owned by its call task.
struct CallIn {
    std::uint64_t id = 0;
    std::uint64_t epoch = 0;
    std::string tool{};
    norvo_wire::Caller caller{};
    std::vector<std::string> grant{};
    std::string payload{};
    std::optional<std::uint64_t> task{};
    bool stream = false;
    std::optional<norvo_wire::WindowSize> receive_window{};
    bool quiet = false;
    std::optional<std::chrono::milliseconds> deadline{};
    std::optional<norvo_wire::CapabilityRef> capability{};
    std::optional<std::string> upload_owner{};
};

/// The context of one up link, lent to the read loop, the feed, call tasks, gate forwards and
/// resource probes.
struct Live {
    std::string scope;
    norvo_link::Outbox outbox;
    std::shared_ptr<Credits> credits = std::make_shared<Credits>();
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    LinkConfig const& config;
    SessionServices const& services;
    norvo_link::CancelToken link;
    std::uint64_t epoch = 0;
    bool result_pieces = false;
    bool usage = false;
    bool resource_snapshots = false;
    bool work_storage = false;
    bool call_credits = false;
    bool streams = false;
    /// Where spawned tasks run: the session's own executor, the link's home.
    boost::asio::any_io_executor pool{};
    /// The session's view of the ceiling.
    CeilingWatch* ceiling = nullptr;
};

}  // namespace norvo_machine::link
