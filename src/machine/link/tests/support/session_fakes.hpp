/*
 * Stands in for the services behind a link session with in-memory state that a test sets up,
 * changes while the session runs and reads afterwards. The session reaches the fakes through the
 * interfaces they implement, while the test uses their public fields and a few extra methods.
 * Waiting code subscribes a wake first and then rechecks its condition in a loop, so the test's
 * side has to change the state before it fires the wakes. Mutexes cover the lists and values
 * shared this way, and they are released before wakes, callbacks or tool bodies run, since those
 * may call back into the same fake.
 */
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "link/wake.hpp"
#include "machine/link/link_services.hpp"
#include "tools/outcome.hpp"

/// Fakes of what a link session reaches: a clock the test moves, a toolbox whose tools are
/// test code, a task table, a control service, a session index and a usage ledger.
namespace norvo_machine::link::testing {

using namespace boost::asio::experimental::awaitable_operators;

/// A monotonic clock that stands still until the test moves it.
class ManualLinkClock final : public LinkClock {
public:
    Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    // Subscribes before the first look at the clock, so an advance between the look and the wait
    // still leaves a wake behind. A wake only means that time moved: with a deadline 10 s away, an
    // advance of 4 s wakes the sleeper, which finds the time short and waits again. A deadline
    // already reached returns without waiting.
    boost::asio::awaitable<void> sleep_until(Instant at) const override {
        auto wake = norvo_link::Wake::make(co_await boost::asio::this_coro::executor);
        auto sub = wakes_.subscribe(wake);
        while (now() < at) {
            co_await wake->wait();
            auto state = co_await boost::asio::this_coro::cancellation_state;
            // A cancelled sleep ends here with the deadline possibly not reached, instead of going
            // round the loop again.
            if (state.cancelled() != boost::asio::cancellation_type::none) {
                co_return;
            }
        }
    }

    std::uint64_t unix_seconds() const override { return unix_.load(); }

    void advance(std::chrono::nanoseconds d) {
        {
            // The lock covers only the move of the time. A woken sleeper calls now(), which takes
            // the same mutex, and it must find the new time there.
            std::lock_guard lock(mutex_);
            now_ += std::chrono::duration_cast<Instant::duration>(d);
        }
        // Wall time moves by whole seconds of each call: advance(1500ms) moves the monotonic clock
        // by 1.5 s and this one by 1.
        unix_ +=
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        wakes_.fire_all();
    }

    std::atomic<std::uint64_t> unix_{1'700'000'000};

private:
    mutable std::mutex mutex_;
    // One hour past the clock's zero, so a test can form instants up to an hour back without going
    // negative.
    Instant now_{std::chrono::hours{1}};
    mutable norvo_link::WakeList wakes_;
};

/// Always the same number, so that branch orders are pinned.
class FixedRandom final : public Random {
public:
    double uniform() override { return value; }

    double value = 0.5;
};

/// A toolbox whose tools are functions of the test.
class FakeTools final : public SessionToolbox {
public:
    using Body = std::function<boost::asio::awaitable<ToolAnswer>(ToolCall)>;

    std::vector<norvo_wire::ToolInfo> announce() const override { return {}; }

    std::vector<std::string> unpaired_risks() const override { return {"read"}; }

    std::vector<norvo_wire::Exposure> exposures() const override { return exposed; }

    void record_exposures_taken(std::vector<std::string> names) override { (void)names; }

    boost::asio::awaitable<ToolAnswer> call(ToolCall call) override {
        {
            std::lock_guard lock(mutex);
            // Recorded before the lookup, so calls of tools the test did not define are seen too.
            seen.push_back(call.tool + " " + call.args);
        }
        auto it = tools.find(call.tool);
        if (it == tools.end()) {
            co_return ToolAnswer{R"({"ok":"done"})", "ok"};
        }
        // The body runs out of the function stored in the map. A lambda coroutine reaches its
        // captures through that stored object, so the entry must stay in place until the call has
        // ended.
        co_return co_await it->second(std::move(call));
    }

    std::optional<norvo_tools::ToolError> gate(
        std::string_view tool, std::span<std::string const> grants, bool paired,
        std::optional<norvo_wire::CapabilityRef> const& capability) const override {
        (void)grants;
        (void)paired;
        (void)capability;
        // The name alone decides; grants, pairing and capability have no influence on the answer.
        if (refused.contains(std::string(tool))) {
            return norvo_tools::ToolError{.code = norvo_tools::ErrorCode::denied,
                                          .message = "not here"};
        }
        return std::nullopt;
    }

    norvo_seal::ReplayGuard& replay_guard() const override { return guard; }

    bool is_paused() const override { return paused_file.load(); }

    std::uint64_t ceiling_version() const override { return version.load(); }

    void on_ceiling_change(std::weak_ptr<void const> owner, std::function<void()> wake) override {
        std::lock_guard lock(mutex);
        // The owner is looked at when the ceiling changes, not now. An entry whose owner is gone
        // stays in the list and does nothing.
        wakes.push_back([owner = std::move(owner), wake = std::move(wake)] {
            if (!owner.expired()) {
                wake();
            }
        });
    }

    /// A new ceiling.
    void change_ceiling() {
        // Raised before the callbacks run, so that one reading ceiling_version() gets the new
        // number.
        ++version;
        std::vector<std::function<void()>> all;
        {
            std::lock_guard lock(mutex);
            // The callbacks run from a copy with the mutex free: one that registers another
            // callback would otherwise lock a mutex its own thread holds. A callback added
            // meanwhile is first called at the next change.
            all = wakes;
        }
        for (auto& w : all) {
            w();
        }
    }

    bool resource_reporting_allowed() const override { return reporting.load(); }

    int free_call_permits() const override { return free_permits.load(); }

    // Null means busy. Otherwise the permit is just a non-null pointer: permits are not counted,
    // so several can be out at once unless the test sets `snapshot_busy`.
    std::shared_ptr<void> try_snapshot_permit() const override {
        if (snapshot_busy.load()) {
            return nullptr;
        }
        return std::make_shared<int>(0);
    }

    std::optional<Instant> last_snapshot() const override {
        std::lock_guard lock(mutex);
        return last;
    }

    void set_last_snapshot(Instant at) const override {
        std::lock_guard lock(mutex);
        last = at;
    }

    boost::asio::awaitable<std::optional<norvo_wire::Summary>> resource_sample(
        norvo_link::CancelToken cancel, bool work_storage,
        std::shared_ptr<void> permit) const override {
        (void)work_storage;
        if (hold_samples.load()) {
            // Whichever comes first ends the hold, and the sample is returned in both cases, also
            // after a cancel.
            co_await (release.wait() || cancel.wait());
        }
        // Given up before the result is handed over; as a parameter it would otherwise live on in
        // the coroutine's frame.
        permit.reset();
        co_return sample;
    }

    std::map<std::string, Body> tools{};
    std::set<std::string> refused{};
    std::vector<norvo_wire::Exposure> exposed{};
    mutable std::vector<std::string> seen{};
    mutable norvo_seal::ReplayGuard guard{};
    // A plain switch, unrelated to the file that FakeControl looks for.
    std::atomic<bool> paused_file{false};
    std::atomic<std::uint64_t> version{1};
    std::atomic<bool> reporting{true};
    std::atomic<int> free_permits{8};
    std::atomic<bool> snapshot_busy{false};
    mutable std::optional<Instant> last{};
    std::optional<norvo_wire::Summary> sample{norvo_wire::Summary{.cpu_percent = 12}};
    /// While set, a sample waits for `release`.
    std::atomic<bool> hold_samples{false};
    norvo_link::CancelToken release{};
    // Guards `seen`, `last` and `wakes`. The tools, refusals, exposures and sample are read
    // without it, so they should not be changed while another thread may be using the toolbox.
    mutable std::mutex mutex;
    std::vector<std::function<void()>> wakes{};
};

/// A task table of plain lists.
class FakeTasks final : public LinkTasks {
public:
    std::vector<norvo_wire::TaskInfo> running() const override { return run; }

    std::vector<std::pair<std::uint64_t, std::uint32_t>> take_started() const override {
        std::lock_guard lock(mutex);
        return {std::make_move_iterator(started.begin()), std::make_move_iterator(started.end())};
    }

    void return_started(
        std::vector<std::pair<std::uint64_t, std::uint32_t>> const& items) const override {
        std::lock_guard lock(mutex);
        started.insert(started.begin(), items.begin(), items.end());
    }

    std::vector<Ended> take_endings() const override {
        std::lock_guard lock(mutex);
        std::vector<Ended> out(endings.begin(), endings.end());
        endings.clear();
        return out;
    }

    void return_endings(std::vector<Ended> const& items) const override {
        std::lock_guard lock(mutex);
        // Put back in front in their old order: returning 1 and 2 while 3 is queued gives 1, 2, 3.
        endings.insert(endings.begin(), items.begin(), items.end());
    }

    boost::asio::awaitable<void> ended() const override {
        auto wake = norvo_link::Wake::make(co_await boost::asio::this_coro::executor);
        auto sub = signal.subscribe(wake);
        // Takes the whole count at once, so two ends queued before this look complete a single
        // wait; the caller has to drain take_endings() rather than expect one ending per return.
        // With several waiters, one gets the count and the others wait on.
        while (pending.exchange(0) == 0) {
            co_await wake->wait();
            auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) {
                co_return;
            }
        }
    }

    /// Queues one end and wakes the feed.
    void end(std::uint64_t task, int code) {
        {
            std::lock_guard lock(mutex);
            endings.push_back(Ended{.task = task, .code = code});
        }
        // The ending is queued before the count rises, and the count rises before the wakes fire.
        // A waiter woken earlier would read zero and go back to waiting.
        ++pending;
        signal.fire_all();
    }

    // Ends announced but not yet noticed by ended(). return_endings() leaves it alone, so endings
    // put back do not wake the feed by themselves.
    mutable std::atomic<int> pending{0};

    std::vector<norvo_wire::TaskInfo> run{};
    mutable std::deque<std::pair<std::uint64_t, std::uint32_t>> started{};
    mutable std::deque<Ended> endings{};
    mutable std::mutex mutex;
    mutable norvo_link::WakeList signal;
};

/// The pause flag of a fake control service.
class FakeFlag {
public:
    void set(bool v) {
        {
            std::lock_guard lock(mutex);
            // Setting the value it already has is no change: the version stays and nobody is
            // woken.
            if (value == v) {
                return;
            }
            value = v;
            ++version;
        }
        wakes.fire_all();
    }

    std::mutex mutex;
    bool value = false;
    // Counts changes, so a watch notices a pause followed by a resume, two versions on, although
    // the value is back where it was.
    std::uint64_t version = 0;
    norvo_link::WakeList wakes;
};

// One reader's view of the flag: it remembers the last version it looked at and compares that with
// the flag's.
class FakeFlagWatch final : public FlagWatch {
public:
    explicit FakeFlagWatch(std::shared_ptr<FakeFlag> flag) : flag_(std::move(flag)) {
        std::lock_guard lock(flag_->mutex);
        // Starts from the current version, so a new watch reports only changes made after it was
        // created.
        seen_ = flag_->version;
    }

    // Asking does not use up the change; it is reported until look() is called.
    bool has_changed() const override {
        std::lock_guard lock(flag_->mutex);
        return flag_->version != seen_;
    }

    bool look() override {
        std::lock_guard lock(flag_->mutex);
        // Version and value are read under one lock, so a concurrent set() is either in the
        // returned value or still reported by has_changed().
        seen_ = flag_->version;
        return flag_->value;
    }

    void watch(norvo_link::WakePtr const& wake) override { sub_ = flag_->wakes.subscribe(wake); }

private:
    std::shared_ptr<FakeFlag> flag_;
    std::uint64_t seen_ = 0;
    // Declared after `flag_` and so destroyed before it, while the wake list it belongs to still
    // exists.
    norvo_link::WakeList::Subscription sub_{};
};

/// A control service that records what the link asked of it.
class FakeControl final : public LinkControl {
public:
    explicit FakeControl(std::filesystem::path folder) : folder_(std::move(folder)) {}

    FlagWatchPtr watch_paused() override { return std::make_unique<FakeFlagWatch>(flag); }

    // Answers from the file on disk, whereas watches follow `flag`. pause_changed() does not touch
    // the file, so a test that needs both to agree sets both.
    bool is_paused() const override { return std::filesystem::exists(pause_file()); }

    std::filesystem::path pause_file() const override { return folder_ / "control.pause"; }

    void pause_changed(bool paused) override {
        {
            std::lock_guard lock(mutex);
            // Logged before the flag is set, so whoever the flag wakes already finds the entry.
            // Repeated calls with the same value are logged each time, though the flag then wakes
            // nobody.
            log.push_back(paused ? "control.changed paused" : "control.changed resumed");
        }
        flag->set(paused);
    }

    boost::asio::awaitable<void> publish() override {
        std::lock_guard lock(mutex);
        // Being a coroutine, this logs when it is awaited, not when it is called.
        log.push_back("status.changed");
        co_return;
    }

    void read_control_state() override {
        std::lock_guard lock(mutex);
        log.push_back("control state");
    }

    boost::asio::awaitable<void> release_computer() override {
        {
            std::lock_guard lock(mutex);
            log.push_back("released");
        }
        co_return;
    }

    std::vector<std::string> events() {
        std::lock_guard lock(mutex);
        return log;
    }

    std::shared_ptr<FakeFlag> flag = std::make_shared<FakeFlag>();
    std::mutex mutex;
    std::vector<std::string> log{};

private:
    std::filesystem::path folder_;
};

/// A session index of a fixed list.
class FakeSessions final : public FeedSessions {
public:
    std::pair<std::vector<norvo_wire::SessionFile>, std::uint64_t> changed_since(
        std::uint64_t generation) override {
        std::lock_guard lock(mutex);
        std::vector<norvo_wire::SessionFile> out;
        for (auto const& [gen, file] : files) {
            // Strictly newer: with files at generations 1, 2 and 3, asking since 2 gives only the
            // third.
            if (gen > generation) {
                out.push_back(file);
            }
        }
        return {out, current};
    }

    norvo_link::ChangeSignal& changes() override { return signal; }

    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, norvo_wire::SessionFile>> files{};
    // Set by the test and not derived from `files`. A file with a higher generation than this
    // would be returned again to a caller that passes this number back.
    std::uint64_t current = 0;
    norvo_link::ChangeSignal signal;
};

/// A usage ledger of unsent slices.
class FakeUsage final : public FeedUsage {
public:
    boost::asio::awaitable<std::expected<std::uint64_t, std::string>> resend_recent(
        std::int64_t cutoff_ms) override {
        std::lock_guard lock(mutex);
        // Only the cutoff is noted; `unsent` stays as it is and zero slices are reported as
        // resent.
        resend_cutoffs.push_back(cutoff_ms);
        co_return std::uint64_t{0};
    }

    boost::asio::awaitable<std::expected<std::vector<norvo_wire::UsageSlice>, std::string>> take(
        std::size_t n) override {
        std::lock_guard lock(mutex);
        std::vector<norvo_wire::UsageSlice> out;
        // Removes what it hands out, oldest first. An empty ledger or an `n` of 0 gives an empty
        // list, not an error.
        while (!unsent.empty() && out.size() < n) {
            out.push_back(unsent.front());
            unsent.pop_front();
        }
        co_return out;
    }

    boost::asio::awaitable<std::expected<void, std::string>> put_back(
        std::vector<norvo_wire::UsageSlice> slices) override {
        std::lock_guard lock(mutex);
        // Walks backwards because each push goes to the front: putting back a, b before a waiting
        // c pushes b, then a, and leaves a, b, c.
        for (auto it = slices.rbegin(); it != slices.rend(); ++it) {
            unsent.push_front(*it);
        }
        // Counts slices, not calls.
        put_backs += slices.size();
        co_return std::expected<void, std::string>{};
    }

    norvo_link::ChangeSignal& changes() override { return signal; }

    std::mutex mutex;
    std::deque<norvo_wire::UsageSlice> unsent{};
    std::vector<std::int64_t> resend_cutoffs{};
    std::size_t put_backs = 0;
    // Fired by the test itself; neither take() nor put_back() touches it.
    norvo_link::ChangeSignal signal;
};

}  // namespace norvo_machine::link::testing
