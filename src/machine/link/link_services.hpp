#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "link/cancel_token.hpp"
#include "link/change_signal.hpp"
#include "link/clock.hpp"
#include "link/outbox.hpp"
#include "link/stream.hpp"
#include "link/wake.hpp"
#include "machine/link/link_error.hpp"
#include "machine/link/link_toolbox.hpp"
#include "machine/link/random.hpp"
#include "machine/toolbox/call_answer.hpp"
#include "seal/primitives.hpp"
#include "seal/replay_guard.hpp"
#include "tools/tool_error.hpp"
#include "wire/capability_ref.hpp"
#include "wire/exposure.hpp"
#include "wire/gate_open.hpp"
#include "wire/gate_refusal.hpp"
#include "wire/session_file.hpp"
#include "wire/summary.hpp"
#include "wire/task_info.hpp"
#include "wire/usage_slice.hpp"

/// What a link session reaches of the rest of the service, each through a small interface of
/// its own, so that the link depends on none of them: the toolbox, the task table, the control
/// service, the HTTP gate, the session index and the usage ledger, and time itself.
namespace norvo_machine::link {

using Instant = std::chrono::steady_clock::time_point;

/// The monotonic clock with the waits the session needs, and the wall clock.
class LinkClock : public norvo_link::Clock {
public:
    /// Completes once `now()` has reached `at`, or when the awaiting operation is cancelled.
    virtual boost::asio::awaitable<void> sleep_until(Instant at) const = 0;

    /// Completes once `wake` is fired (see `Wake::wait`) or `now()` has reached `at`, whichever
    /// comes first, or when the awaiting operation is cancelled.
    virtual boost::asio::awaitable<void> wake_or_sleep(norvo_link::Wake& wake, Instant at) const;

    /// Whole seconds since 1970; 0 for a clock before it.
    virtual std::uint64_t unix_seconds() const = 0;
};

/// The system's clocks.
class SystemLinkClock final : public LinkClock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }

    boost::asio::awaitable<void> sleep_until(Instant at) const override;
    boost::asio::awaitable<void> wake_or_sleep(norvo_link::Wake& wake, Instant at) const override;
    std::uint64_t unix_seconds() const override;
};

/// One streaming tool's output sink: each call sends one chunk text; the returned wait
/// delivers it (at once, or paced by the call's credit).
using ChunkSink = std::shared_ptr<std::function<boost::asio::awaitable<void>(std::string)>>;

/// One call as the toolbox runs it.
struct ToolCall {
    std::string tool{};
    std::string author{};
    std::vector<std::string> grant{};
    std::string args{};  // JSON text
    std::uint64_t call = 0;
    std::optional<std::uint64_t> task{};
    std::string door{};
    std::string client{};
    std::optional<norvo_wire::CapabilityRef> capability{};
    std::optional<std::string> upload_owner{};
    norvo_link::CancelToken cancel{};  // the call token: the tool stops when it fires
    ChunkSink sink{};                  // none unless the call streams
    // Where the toolbox keeps the hook that carries the call token's cancellation to the tool,
    // held by the caller until the call's task ends; none: the toolbox holds it itself.
    std::optional<norvo_link::CancelToken::Hook>* follow = nullptr;
    bool paired = false;
    bool sealed = false;
    bool quiet = false;
};

/// A call's answer: the outcome's JSON text (`bytes`) and its name ("ok" or the error code).
/// The toolbox's own type, so that its answer reaches the link without being moved into
/// another.
using ToolAnswer = tools::CallAnswer;

/// What a link session needs of the toolbox beside what opening a link needs.
class SessionToolbox : public LinkToolbox {
public:
    /// Runs one call: gates it again (the ceiling's unpaired part unless `paired`), journals it
    /// unless quiet, and answers. May throw; the session answers a thrown call `failed`.
    virtual boost::asio::awaitable<ToolAnswer> call(ToolCall call) = 0;

    /// Admits a call before a sealed payload is opened, or the refusal.
    virtual std::optional<norvo_tools::ToolError> gate(
        std::string_view tool, std::span<std::string const> grants, bool paired,
        std::optional<norvo_wire::CapabilityRef> const& capability) const = 0;

    /// Writes the journal line of a call refused before it ran (nothing without a journal).
    virtual void journal_refusal(ToolCall const& call, std::string_view outcome,
                                 std::string_view detail) const {
        (void)call;
        (void)outcome;
        (void)detail;
    }

    /// Whether a sealed call's sender is one of this machine's paired clients (false without a
    /// configuration folder).
    virtual bool is_paired(norvo_seal::Key const& sender) const {
        (void)sender;
        return false;
    }

    /// The replay guard of sealed calls, kept for the service's whole run.
    virtual norvo_seal::ReplayGuard& replay_guard() const = 0;

    /// True while the pause file exists.
    virtual bool is_paused() const { return false; }

    /// The ceiling's version: it advances on every change (a new ceiling, or a mark that the
    /// tools must be announced again).
    virtual std::uint64_t ceiling_version() const = 0;

    /// Calls `wake` after every later ceiling change, on the thread that made it, while `owner`
    /// lives; a subscription whose owner is gone is forgotten.
    virtual void on_ceiling_change(std::weak_ptr<void const> owner, std::function<void()> wake) = 0;

    // Resource probes.

    /// The ceiling lets resource reports out: its flag is on and `read` lies within the limit
    /// of calls not sealed by a paired client.
    virtual bool resource_reporting_allowed() const { return false; }

    /// Free permits of the 8 call permits.
    virtual int free_call_permits() const { return 0; }

    /// The one snapshot permit together with one call permit, held until dropped; null when
    /// either is missing.
    virtual std::shared_ptr<void> try_snapshot_permit() const { return nullptr; }

    /// When the last resource sample started (kept across links), and its replacement.
    virtual std::optional<Instant> last_snapshot() const { return std::nullopt; }

    virtual void set_last_snapshot(Instant at) const { (void)at; }

    /// One resource sample, or none (cancelled, paused, not allowed, implausible). Releases
    /// `permit` when the sampling is over.
    virtual boost::asio::awaitable<std::optional<norvo_wire::Summary>> resource_sample(
        norvo_link::CancelToken cancel, bool work_storage, std::shared_ptr<void> permit) const;
};

/// The task table as the feed reads it.
class LinkTasks {
public:
    virtual ~LinkTasks() = default;

    struct Ended {
        std::uint64_t task = 0;
        std::optional<std::int32_t> code{};
        std::optional<std::int32_t> signal{};
    };

    virtual std::vector<norvo_wire::TaskInfo> running() const = 0;
    virtual std::vector<std::pair<std::uint64_t, std::uint32_t>> take_started() const = 0;
    virtual void return_started(
        std::vector<std::pair<std::uint64_t, std::uint32_t>> const& items) const = 0;
    virtual std::vector<Ended> take_endings() const = 0;
    virtual void return_endings(std::vector<Ended> const& items) const = 0;

    /// Completes at the next task event (one given while nobody waited is kept), or when the
    /// awaiting operation is cancelled.
    virtual boost::asio::awaitable<void> ended() const = 0;
};

/// A flag that watchers follow: the control service's pause flag.
class FlagWatch {
public:
    virtual ~FlagWatch() = default;

    /// Whether a new value was stored since the last look.
    virtual bool has_changed() const = 0;

    /// The current value, marked as seen.
    virtual bool look() = 0;

    /// Whether the flag's sender went away.
    virtual bool closed() const { return false; }

    /// Fires `wake` after every later change (one subscription per watch).
    virtual void watch(norvo_link::WakePtr const& wake) = 0;
};

using FlagWatchPtr = std::unique_ptr<FlagWatch>;

/// The control service as the link reaches it.
class LinkControl {
public:
    virtual ~LinkControl() = default;

    /// A new watch of the pause flag (true while paused); its current value counts as seen.
    virtual FlagWatchPtr watch_paused() = 0;

    /// True while the pause file exists.
    virtual bool is_paused() const = 0;

    /// `control.pause` in the configuration folder.
    virtual std::filesystem::path pause_file() const = 0;

    /// Stores the pause state in the pause flag (waking its watchers when it changed) and
    /// emits "control.changed".
    virtual void pause_changed(bool paused) = 0;

    /// Writes status.json under the publish lock and emits "status.changed"; never fails.
    virtual boost::asio::awaitable<void> publish() = 0;

    /// Reads the control state (as the local pause answers it) and drops it.
    virtual void read_control_state() {}

    /// Releases every key and button computer use holds down, on the blocking pool; nothing
    /// without computer use. Its failure is ignored.
    virtual boost::asio::awaitable<void> release_computer() { co_return; }
};

using LinkControlPtr = std::shared_ptr<LinkControl>;

/// An admitted gate request, whatever the gate keeps of it.
class GateAdmitted {
public:
    virtual ~GateAdmitted() = default;
};

using GateAdmittedPtr = std::unique_ptr<GateAdmitted>;

/// The HTTP gate as the read loop reaches it. The defaults stand for a machine without
/// exposures (whose links never negotiate streams, so they are never asked): nothing admitted,
/// no own ports, nothing forwarded.
class LinkGate {
public:
    virtual ~LinkGate() = default;

    /// The loopback ports this program itself listens on.
    virtual std::vector<std::uint16_t> own_ports() const { return {}; }

    /// Admits the request against the exposures, the own ports and the pause state, or the
    /// refusal's code.
    virtual std::expected<GateAdmittedPtr, norvo_wire::gate::GateRefusal> admit(
        norvo_wire::gate::GateOpen const& open, std::vector<norvo_wire::Exposure> const& exposures,
        std::vector<std::uint16_t> const& own_ports, bool paused);

    /// Refuses the held `stream_open`: resets its stream and, with a code, tells the server
    /// with `gate_refused`. An error ends the link.
    virtual std::expected<void, LinkError> refuse(
        norvo_link::Outbox& outbox, norvo_wire::Envelope const& stream_open,
        std::optional<norvo_wire::gate::GateRefusal> code);

    /// Forwards one admitted request whose body stream was accepted; ends when the exchange is
    /// over or `link` fires. Runs in the session's join set.
    virtual boost::asio::awaitable<void> forward(GateAdmittedPtr admitted,
                                                 norvo_link::Outbox outbox,
                                                 norvo_link::CancelToken link, std::uint64_t epoch,
                                                 norvo_link::stream::Pending stream);
};

/// The coding agents' session index, as the feed reads it.
class FeedSessions {
public:
    virtual ~FeedSessions() = default;

    /// The session files changed after `generation` (0: all), sorted, and the index's current
    /// generation.
    virtual std::pair<std::vector<norvo_wire::SessionFile>, std::uint64_t> changed_since(
        std::uint64_t generation) = 0;

    /// Signalled whenever the index changes.
    virtual norvo_link::ChangeSignal& changes() = 0;
};

/// The usage ledger, as the feed and the session's end use it. Each runs on the ledger's store
/// thread; a failure is the store error's text.
class FeedUsage {
public:
    virtual ~FeedUsage() = default;

    /// Marks every hour with events since `cutoff_ms` (Unix milliseconds) unsent again.
    virtual boost::asio::awaitable<std::expected<std::uint64_t, std::string>> resend_recent(
        std::int64_t cutoff_ms) = 0;

    /// Takes up to `n` unsent agent-hours, oldest first, as slices.
    virtual boost::asio::awaitable<std::expected<std::vector<norvo_wire::UsageSlice>, std::string>>
    take(std::size_t n) = 0;

    /// Marks the hours of `slices` unsent again.
    virtual boost::asio::awaitable<std::expected<void, std::string>> put_back(
        std::vector<norvo_wire::UsageSlice> slices) = 0;

    /// Signalled when new hours become unsent.
    virtual norvo_link::ChangeSignal& changes() = 0;
};

/// The neighbours one run's sessions share; the reconnect loop owns them.
struct SessionServices {
    SessionToolbox& toolbox;
    LinkTasks& tasks;
    LinkClock const& clock;
    /// Orders racing waits.
    Random& random;
    /// None: no probes are answered, hello offers no resource snapshots, no `paused` is sent,
    /// and a server pause is only logged.
    LinkControlPtr control{};
    /// None: the machine has no exposures to forward to.
    LinkGate* gate = nullptr;
    /// None: no session files are fed.
    FeedSessions* sessions = nullptr;
    /// None: no usage is fed.
    FeedUsage* usage = nullptr;
};

}  // namespace norvo_machine::link
