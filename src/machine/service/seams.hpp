#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "lifecycle/instance_lock.hpp"
#include "link/cancel_token.hpp"
#include "machine/capabilities/capabilities.hpp"
#include "machine/control/control.hpp"
#include "machine/control/seams.hpp"
#include "machine/link/link_services.hpp"
#include "machine/service/link_state_channel.hpp"
#include "machine/toolbox/services.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "platform/facts.hpp"
#include "wire/exposure.hpp"

/// What the service asks of modules that plug into it at start. Every seam has a default that
/// does nothing, so that the service runs before those modules are wired in; `program_seams`
/// (seams.cpp) is the one place where this build fills them.
namespace norvo_machine::service {

// Usage accounting.

/// The usage ledger (`usage.db` in the config folder) as the service uses it: the control
/// service answers usage.get from it, and its loop reads the coding agents' usage logs into it.
/// A ledger that also implements `link::FeedUsage` feeds the link's `usage` messages.
class Usage : public control::Usage {
public:
    /// Reads the usage logs into the ledger, then waits 300 s or until `stop` is cancelled,
    /// and repeats; returns once `stop` is cancelled.
    virtual boost::asio::awaitable<void> run(norvo_link::CancelToken stop) = 0;

    /// The same ledger as the link feed takes its slices from; none: no usage is fed.
    virtual link::FeedUsage* feed() { return nullptr; }
};

using UsagePtr = std::shared_ptr<Usage>;

/// Opens the ledger in the config folder, under the service's held instance lock (so that
/// nothing else opens or migrates it). Null: this build keeps no ledger (nothing is logged); an
/// error text: the service logs "usage ledger not opened; usage.get and Usage are off" with it
/// and runs without one.
using OpenUsage = std::function<std::expected<UsagePtr, std::string>(
    std::filesystem::path const& config, norvo_platform::Facts const& facts,
    norvo_lifecycle::InstanceLock const& lock)>;

// Coding agents.

/// The session index of the coding agents' session files. An index that also implements
/// `link::FeedSessions` feeds the link's `sessions` messages.
class Sessions : public tools::Sessions {
public:
    /// Scans the session roots once and returns how many session files changed. Blocking: the
    /// service runs it on the blocking pool. An exception counts as a failed scan.
    virtual std::size_t scan() = 0;
};

using SessionsPtr = std::shared_ptr<Sessions>;

/// What the service builds the session index with.
struct SessionIndexOptions {
    /// The folder that keeps links to kept session files (`kept` in the config folder with
    /// `--keep-sessions`), none otherwise.
    std::optional<std::filesystem::path> kept{};
    /// `dock.log` in the config folder.
    std::filesystem::path dock_log{};
    /// Below this much free disk space the index keeps no more hard links.
    std::uint64_t min_free_bytes = 5'368'709'120;
};

/// Builds the index over the default session roots of the coding agents. Null: none.
using MakeSessions =
    std::function<SessionsPtr(norvo_platform::Facts const& facts, SessionIndexOptions options)>;

/// One lookup of the installed coding agents (`Toolbox::look_for_agents` once agents are
/// installed); runs on the thread `agents-look`.
using LookForAgents = std::function<void(Toolbox const& toolbox)>;

/// Installs what the Toolbox holds from its start: the upload receiver and the exposures
/// files as its source. Runs once, right after the Toolbox is made. The default installs
/// nothing.
using PrepareToolbox = std::function<void(Toolbox const& toolbox)>;

// Durable uploads.

/// The upload reaper: runs beside each run of the reconnect loop's inner loop and returns once
/// `stop` is cancelled, after its final clean-up. The default idles until then.
using ReapUploads =
    std::function<boost::asio::awaitable<void>(Toolbox toolbox, norvo_link::CancelToken stop)>;

// Local tools.

/// Installs the owner's local tools into the Toolbox over the capabilities loaded at start
/// (`Toolbox::set_local_tools`). The default installs nothing: the capabilities folder is
/// watched, but no local tool is announced.
using InstallLocalTools = std::function<void(
    Toolbox const& toolbox, std::shared_ptr<capabilities::Capabilities> capabilities)>;

// Exposures and the HTTP gate.

/// The exposures the link announces in hello. Default: none, so no link negotiates streams.
using AnnouncedExposures = std::function<std::vector<norvo_wire::Exposure>(Toolbox const&)>;

/// Records the exposure names the server said are taken (after every welcome).
using RecordExposuresTaken =
    std::function<void(Toolbox const& toolbox, std::vector<std::string> names)>;

/// The HTTP gate the link's read loop admits and forwards through, timed on the link's clock;
/// null (the default): no gate, for a machine without exposures.
using MakeGate = std::function<std::shared_ptr<link::LinkGate>(link::LinkClock const& clock)>;

/// Re-reads the announced exposures; true when they differ from the list held (the watcher
/// then marks the ceiling changed, so that the link announces the tools again).
using RefreshExposures = std::function<bool(Toolbox const& toolbox)>;

// Computer use.

/// Installs the computer-use backend into the Toolbox; an error text stops the start with
/// "computer use: {}".
using InstallComputer = std::function<std::expected<void, std::string>(
    Toolbox const& toolbox, std::filesystem::path const& config, norvo_platform::Facts const&)>;

/// Releases every key and button a computer-use operation may hold; called whenever a link
/// ends.
using ReleaseComputer = std::function<void(Toolbox const& toolbox)>;

// Updates.

/// How a self-update trial settles at start.
struct TrialStart {
    enum class Kind {
        /// Nothing to settle.
        nothing,
        /// This program runs as an update trial.
        on_trial,
        /// The trial failed and the previous program is back: the service exits with 75.
        put_back,
    };

    Kind kind = Kind::nothing;
    /// put_back: the version that failed its trial.
    std::string failed_version{};
};

/// The machine's self-update.
class SelfUpdate {
public:
    virtual ~SelfUpdate() = default;

    /// Settles a trial left by the last update; an error text (with its causes) is logged as
    /// "update trial not checked" and the service runs as not on trial. Default: nothing.
    virtual std::expected<TrialStart, std::string> starting(std::filesystem::path const& config);

    /// Records the update status "put_back" with `error` as its error. Default: nothing.
    virtual void record_put_back(std::filesystem::path const& config, std::string const& error);

    /// The update.check answer of one outcome of the loop (or of "busy"): the outcome with its
    /// `message` sentence. Default: the outcome as it is.
    virtual boost::json::object answer(boost::json::object outcome);

    /// The self-update loop: checks for a release every hour and a bit, ends a trial once the
    /// program proved healthy, and returns whether it installed a new program (after which it
    /// cancels `stop`, the service's root token, itself). Default: waits for `stop`, false.
    virtual boost::asio::awaitable<bool> run(std::filesystem::path config,
                                             control::ControlPtr control, LinkStateReceiver link,
                                             norvo_link::CancelToken stop, bool on_trial);
};

using SelfUpdatePtr = std::shared_ptr<SelfUpdate>;

/// Recovers an update interrupted before activation (`update-journal.json`), under the update
/// reconcile lock. An error text is logged as "startup update recovery did not complete";
/// the start goes on either way. A busy lock is the recovery's own warning, not an error.
using RecoverStartupUpdate = std::function<std::expected<void, std::string>(
    norvo_platform::Facts const& facts, std::filesystem::path const& config)>;

/// Every seam, each filled with its do-nothing default.
struct Seams {
    OpenUsage open_usage{};
    MakeSessions make_sessions{};
    LookForAgents look_for_agents{};
    PrepareToolbox prepare_toolbox{};
    ReapUploads reap_uploads{};
    InstallLocalTools install_local_tools{};
    RefreshExposures refresh_exposures{};
    AnnouncedExposures announced_exposures{};
    RecordExposuresTaken record_exposures_taken{};
    MakeGate make_gate{};
    InstallComputer install_computer{};
    ReleaseComputer release_computer{};
    SelfUpdatePtr self_update{};
    RecoverStartupUpdate recover_startup_update{};

    /// Fills every empty member with its default.
    Seams with_defaults() &&;
};

/// The seams as this build fills them.
Seams program_seams();

}  // namespace norvo_machine::service
