#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>

#include "base/guarded.hpp"
#include "computer/computer.hpp"
#include "link/async_mutex.hpp"
#include "link/cancel_token.hpp"
#include "machine/config/environment.hpp"
#include "machine/config/platform_profile.hpp"
#include "machine/control/broadcast.hpp"
#include "machine/control/config_cache.hpp"
#include "machine/control/now_door.hpp"
#include "machine/control/seams.hpp"
#include "machine/control/status_memo.hpp"
#include "machine/control_transport/messages.hpp"
#include "machine/control_transport/peer.hpp"
#include "machine/journal/journal.hpp"
#include "machine/presence/presence.hpp"
#include "machine/stage/stage_door.hpp"
#include "machine/status/link_status.hpp"
#include "machine/tasks/tasks.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "machine/tools/picture/picture.hpp"
#include "tools/tool_error.hpp"

/// The one object behind the control socket of the running service.
namespace norvo_machine::control {

using control_transport::Event;
using control_transport::PeerFacts;

/// One event as it goes out: encoded once, as a whole frame, for every connection, by the first
/// that sends it, so that an event no connection wants is never encoded.
struct SentEvent {
    Event event;
    std::optional<std::string_view> topic;

    /// The frame; any thread may ask.
    std::string const& frame() const {
        std::call_once(encoded_, [this] { frame_ = control_transport::encode_frame(event); });
        return frame_;
    }

private:
    mutable std::once_flag encoded_;
    mutable std::string frame_;
};

using EventPtr = std::shared_ptr<SentEvent const>;
using EventReceiver = Broadcast<EventPtr>::Receiver;

/// The answer of an operation: its JSON value, or the tool error that becomes `err`.
using OpResult = std::expected<boost::json::value, norvo_tools::ToolError>;

/// An answer as JSON text, or the tool error that becomes `err`.
using TextResult = std::expected<OpText, norvo_tools::ToolError>;

/// Sleeps on the caller's executor; tests pass one that moves a clock on at once.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

/// Completes the update loop's outcome with its `message` (an object by then).
using UpdateAnswer = std::function<boost::json::object(boost::json::object)>;

/// The process view of processes.snapshot, given the running tasks; blocking.
using ProcessSnapshot =
    std::function<std::expected<picture::local::Snapshot, picture::local::ReadError>(
        std::vector<norvo_wire::TaskInfo> const&)>;

struct ControlOptions {
    std::shared_ptr<presence::Presence> presence{};
    /// Period of the pause watcher; above zero. 2 s when none.
    std::optional<std::chrono::nanoseconds> watch_period{};
    /// How long update.check waits for the loop.
    std::chrono::nanoseconds update_wait = std::chrono::seconds{900};
    Sleep sleep{};
    UpdateAnswer update_answer{};
    /// The blocking pool; without one the object runs a small pool of its own.
    std::optional<boost::asio::any_io_executor> blocking{};
    /// The service's tool executor, whose ceiling is in force; without one the ceiling is read
    /// from the folder's ceiling.json.
    std::optional<norvo_machine::Toolbox> toolbox{};
    /// The service's environment, for the start-up overrides; null: this process's.
    config::Environment const* environment = nullptr;
    /// The platform the start-up policy resolves on; empty: this computer.
    std::function<config::PlatformProfile()> profile{};
    /// The same platform when it can be had without waiting (no question to logind); nothing
    /// leaves `profile` to the blocking pool. Empty: never at once when `profile` is given,
    /// else this computer's wherever logind need not be asked.
    std::function<std::optional<config::PlatformProfile>()> profile_at_once{};
    /// Wall-clock seconds since the epoch, for the pause file.
    std::function<std::uint64_t()> wall_clock{};
    /// The process view; empty: the live process table.
    ProcessSnapshot processes{};
};

class Control : public std::enable_shared_from_this<Control> {
    struct Private {};

public:
    static constexpr std::size_t event_capacity = 256;

    /// The control object for the configuration folder `dir`. `server` and `name` go to the
    /// link status; `probes` answers for the permission hub and the platform. With a toolbox,
    /// its permission hub (made over its ceiling when it has none) is named `name`, and null
    /// `probes` read that hub.
    static std::shared_ptr<Control> with_options(std::filesystem::path dir, std::string server,
                                                 std::string name, StatusProbesPtr probes,
                                                 ControlOptions options = {});

    Control(Private, std::filesystem::path dir, std::string server, std::string name,
            StatusProbesPtr probes, ControlOptions options);
    ~Control();

    Control(Control const&) = delete;
    Control& operator=(Control const&) = delete;

    // Events.

    /// Sends one event to every subscriber; never waits, and drops it when there is none.
    void emit(std::string_view name, boost::json::value data);

    /// Whether an event emitted now would reach a subscriber: callers with a costly event may
    /// leave it unbuilt when none would.
    bool has_subscribers() const { return events_.has_receivers(); }

    /// A receiver of the events sent from now on.
    EventReceiver subscribe();

    std::size_t events_held_for_test() const { return events_.held_for_test(); }

    std::size_t subscribers_for_test() const { return events_.receivers_for_test(); }

    /// The hello object: caps, config_dir, os, pid, protocol, version.
    boost::json::object hello() const;

    // Pause.

    std::filesystem::path const& pause_file() const { return pause_file_; }

    /// Whether the pause marker exists (following links); checked afresh on every call.
    bool is_paused() const;
    /// Stores the flag (waking its watchers when it changed) and emits "control.changed".
    void pause_changed(bool paused);
    /// {"lease", "pause_file", "paused"}; `lease` is null without a computer-use service.
    boost::json::object control_state() const;

    /// The Toolbox's computer-use service, or null while none is installed.
    std::shared_ptr<norvo_computer::Computer> computer() const;

    Watch<bool>::Receiver watch_paused() { return paused_.subscribe(); }

    // Status.

    /// The status object: the link status with paused, permissions and update.
    boost::json::object status_json() const;
    /// Writes status.json under the publish lock and emits "status.changed"; never fails.
    boost::asio::awaitable<void> publish();
    /// The status.get answer.
    boost::asio::awaitable<OpResult> status_get();
    /// The same answer as the socket sends it: status_get's value as text, keys sorted. An
    /// answer is given again while everything it is made of reads the same, the readings that
    /// may wait read anew on the blocking pool for each request.
    boost::asio::awaitable<TextResult> status_text();
    /// Replaces the update status and publishes.
    boost::asio::awaitable<void> set_update(boost::json::value update);

    status::LinkStatus& link() { return link_; }

    // Slots filled once by the run loop.

    /// The usage ledger; a later call changes nothing.
    void set_usage(UsagePtr usage);

    /// The task table; a later call changes nothing.
    void set_tasks(tasks::Tasks tasks);

    /// The receiving end of the check-now queue, once.
    std::optional<now::Door::Requests> update_requests() { return door_.take_requests(); }

    // Requests.

    /// The request table: the answer of `op` with `args` for `peer`.
    boost::asio::awaitable<OpResult> handle(PeerFacts peer, std::string op,
                                            boost::json::value args);

    /// Starts the background work: the journal's lines become "audit.line" events, the
    /// permissions are read once and the status published, then the pause and permission
    /// watcher runs on `executor` until `stop` is cancelled.
    boost::asio::awaitable<void> start(std::optional<journal::Journal> journal,
                                       norvo_link::CancelToken stop,
                                       boost::asio::any_io_executor executor);

    /// Runs the pause watcher until `stop` is cancelled: every watch period a marker that
    /// differs from the stored flag is announced and published.
    boost::asio::awaitable<void> watch_pause(norvo_link::CancelToken stop);

    /// The toolbox's journal: its lines feed "audit.line" (through a sink that does not keep
    /// this object alive) and the tails read its folder. Called once at start.
    void attach_journal(journal::Journal journal);

    /// The stage door: the toolbox's, or one of this object's own without a toolbox. Its
    /// "stage.show" and "stage.cancel" travel on this object's events.
    stage::StageDoor& stage_door() { return toolbox_ ? toolbox_->stage_door() : *own_door_; }

    /// The config.get answer: machine.json as loaded, the effective start-up policy with its
    /// origins and how it resolves here; `failed` with the loader's or the environment's text.
    OpResult config_get() const;

    /// The ceiling in force as ceiling.get shows it to `peer`.
    boost::json::object ceiling_get(PeerFacts const& peer) const;
    /// {"lines": the newest tool calls, finished and running, as audit lines, oldest first}.
    OpResult audit_tail(boost::json::value const& args) const;
    /// {"lines": the newest journal entries matching the filters, oldest first}.
    OpResult journal_tail(boost::json::value const& args) const;

    std::filesystem::path const& dir() const { return dir_; }

    boost::asio::any_io_executor blocking_pool() const { return blocking_; }

    std::chrono::nanoseconds watch_period() const { return watch_period_; }

    /// ceiling.apply after the presence check: the patch applied, the permissions read again,
    /// the status published, then the ceiling view for `peer`.
    boost::asio::awaitable<OpResult> ceiling_apply(PeerFacts peer, boost::json::value args);
    /// {"rows", "terminal_supported", "pipe_supported"} of the task table.
    boost::asio::awaitable<OpResult> task_snapshot(PeerFacts peer);
    /// {"other_count", "rows"}: the user's processes and who started them.
    boost::asio::awaitable<OpResult> process_snapshot(PeerFacts peer);
    /// The capabilities listing; empty without local tools.
    boost::asio::awaitable<OpResult> capabilities_list();
    boost::asio::awaitable<OpResult> capabilities_approve(boost::json::value args);
    boost::asio::awaitable<OpResult> capabilities_revoke(boost::json::value args);

private:
    boost::asio::awaitable<OpResult> pause();
    boost::asio::awaitable<OpResult> resume();
    boost::asio::awaitable<OpResult> update_check();
    boost::asio::awaitable<OpResult> selftest();
    OpResult usage_get(boost::json::value const& args) const;

    /// The readings of status.get that never wait beside the permissions and the platform.
    struct StatusFacts {
        bool paused = false;
        std::shared_ptr<norvo_computer::Computer> computer{};
        std::string machine{};
        std::string session{};
        std::optional<std::string> machine_kind{};
    };

    StatusFacts status_facts() const;

    /// Every reading of a status.get answer, and the computer-use service then
    /// installed, which the key leaves out.
    struct StatusReadings {
        StatusKey key;
        std::shared_ptr<norvo_computer::Computer> computer{};
    };

    /// The readings of the permissions, the platform, machine.json and the environment when
    /// none needs waiting, else nothing; may throw. The link and the update status are counted
    /// first, before the answer is made from them. `config_now` is machine.json's outcome
    /// when the cache has it, also when something else must wait.
    std::optional<StatusReadings> status_at_once(
        std::shared_ptr<ConfigCache::Loaded const>& config_now) const;
    /// status_at_once with a throw as the error a blocking job's throw gives.
    std::optional<std::expected<StatusReadings, norvo_tools::ToolError>> status_at_once_caught(
        std::shared_ptr<ConfigCache::Loaded const>& config_now) const;
    /// Every reading of status_at_once, those that may wait made on the blocking pool; the
    /// facts are left to add_facts. `config_now` is machine.json's outcome when the cache has
    /// it, else machine.json is read on the pool.
    boost::asio::awaitable<std::expected<StatusReadings, norvo_tools::ToolError>> status_pooled(
        std::shared_ptr<ConfigCache::Loaded const> config_now);
    /// Every reading of a status.get answer with its facts: at once where none waits, else
    /// those that may wait read on the blocking pool.
    boost::asio::awaitable<std::expected<StatusReadings, norvo_tools::ToolError>> status_readings();
    /// Adds status_facts to `readings`.
    void add_facts(StatusReadings& readings) const;
    /// status.get's answer from the readings that may wait and `facts`; the link and the
    /// update status are read here.
    OpResult status_answer(boost::json::object permissions, boost::json::object startup,
                           boost::json::value platform, StatusFacts facts) const;
    OpResult status_answer(StatusReadings const& readings) const;
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d);
    struct UpdateTimer;
    static boost::asio::awaitable<void> run_update_timer(std::shared_ptr<Control> self,
                                                         std::shared_ptr<UpdateTimer> timer);

    std::filesystem::path journal_dir() const;

    std::filesystem::path dir_;
    std::filesystem::path pause_file_;
    std::optional<journal::Journal> journal_;
    std::optional<norvo_machine::Toolbox> toolbox_;
    std::unique_ptr<stage::StageDoor> own_door_;
    config::Environment const* environment_;
    std::function<config::PlatformProfile()> profile_;
    std::function<std::optional<config::PlatformProfile>()> profile_at_once_;
    // Shared with a pool job that may outlive a cancelled request.
    std::shared_ptr<ConfigCache> config_cache_;
    std::chrono::nanoseconds watch_period_;
    std::chrono::nanoseconds update_wait_;
    StatusProbesPtr probes_;
    status::LinkStatus link_;
    Broadcast<EventPtr> events_{event_capacity};
    norvo_link::AsyncMutex publish_lock_;
    std::shared_ptr<presence::Presence> presence_;
    Watch<bool> paused_{false};
    /// Pause and resume requests under way: the watcher leaves the marker to them meanwhile,
    /// else it could announce the file a request just wrote before the request does.
    std::atomic<int> pause_requests_{0};
    mutable norvo_base::Guarded<UsagePtr> usage_;
    SetOnce<tasks::Tasks> tasks_;
    mutable norvo_base::Guarded<boost::json::value> update_;
    /// Raised after each change of update_.
    std::atomic<std::uint64_t> update_generation_{0};
    StatusMemo status_memo_;
    now::Door door_;
    Sleep sleep_;
    UpdateAnswer update_answer_;
    std::function<std::uint64_t()> wall_clock_;
    ProcessSnapshot processes_;
    std::unique_ptr<boost::asio::thread_pool> own_pool_;
    boost::asio::any_io_executor blocking_;
    /// This process's id, asked once: every hello and status answer carries it.
    std::uint64_t pid_;
};

using ControlPtr = std::shared_ptr<Control>;

/// The permissions.list answer of a reading: every row with `detail` and `deep_link`, and the
/// list with `next_action`, null where the reading has none.
boost::json::object permission_list_answer(boost::json::object list);

/// The audit line of a journal entry: nothing when it is not a tool call.
std::optional<boost::json::object> audit_line(boost::json::value const& entry);

/// The permission summary: one {detail, id, need, state} row per permission of a list in its
/// JSON form, `detail` null when absent.
boost::json::array summary(boost::json::object const& permission_list);

/// Whether the peer came over the private local transport: a socket peer with a known user,
/// or a named-pipe peer without one.
bool private_transport(PeerFacts const& peer);

/// The member `name` of `args` as text, or bad_args "give `{}`".
std::expected<std::string, norvo_tools::ToolError> text_arg(boost::json::value const& args,
                                                            std::string_view name);

/// The window of usage.get: `to` defaults to `now`, `from` to `to` minus seven days; `from`
/// must be at least 0 and below `to`, and the window at most 400 days.
std::expected<std::pair<std::int64_t, std::int64_t>, norvo_tools::ToolError> usage_period(
    std::optional<std::int64_t> from, std::optional<std::int64_t> to, std::int64_t now);

}  // namespace norvo_machine::control
