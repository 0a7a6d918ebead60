#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "machine/ceiling/apps_policy.hpp"
#include "machine/ceiling/ceiling_change.hpp"
#include "machine/journal/journal.hpp"
#include "machine/permissions/permission_hub.hpp"
#include "machine/stage/stage_door.hpp"
#include "machine/tasks/tasks.hpp"
#include "machine/toolbox/cancel.hpp"
#include "machine/toolbox/ceiling_cell.hpp"
#include "machine/toolbox/clock.hpp"
#include "machine/toolbox/services.hpp"
#include "platform/dirs.hpp"
#include "platform/facts_source.hpp"
#include "tools/gate.hpp"
#include "tools/tool_error.hpp"
#include "wire/capability_ref.hpp"
#include "wire/exposure.hpp"
#include "wire/tool_info.hpp"

namespace norvo_machine {

/// A value filled at most once, from start-up code, and read without locking afterwards.
template <class T>
class SetOnce {
public:
    /// True when this call filled the cell; a later value is dropped.
    bool set(T value) {
        std::lock_guard guard(mutex_);
        if (filled_.load(std::memory_order_relaxed)) {
            return false;
        }
        value_ = std::move(value);
        filled_.store(true, std::memory_order_release);
        return true;
    }

    /// The value, or null while the cell is empty.
    T const* get() const { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

private:
    std::mutex mutex_;
    std::atomic<bool> filled_{false};
    std::optional<T> value_;
};

/// The per-call context the link session moves into `call_with`.
struct Cx {
    using Sink = std::shared_ptr<std::function<boost::asio::awaitable<void>(std::string)>>;

    std::uint64_t call = 0;
    std::optional<std::uint64_t> task{};
    std::string door{};
    std::string client{};
    std::optional<norvo_wire::CapabilityRef> capability{};
    std::optional<std::string> upload_owner{};
    tools::Cancel cancel{};
    std::optional<tasks::Tasks> tasks{};
    Sink sink{};
    bool paired = false;
    bool sealed = false;
    bool quiet = false;
};

/// One of a fixed number of slots, tried and never awaited; given back when dropped.
class Permit {
public:
    Permit() = default;

    Permit(Permit&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}

    Permit& operator=(Permit&&) = delete;
    ~Permit();

    explicit operator bool() const { return count_ != nullptr; }

    /// A slot of `count`, or an empty permit when none is free.
    static Permit try_take(std::atomic<int>& count);

private:
    explicit Permit(std::atomic<int>* count) : count_(count) {}

    std::atomic<int>* count_ = nullptr;
};

/// What the Toolbox is built with besides the ceiling and the machine folder.
struct ToolboxOptions {
    /// The blocking pool that tool bodies run on (`tools::blocking`). Required.
    boost::asio::any_io_executor blocking{};
    /// Where the home folder and the temporary folder come from.
    norvo_platform::FactsSource const* facts = nullptr;  // null: the live source
    /// The environment, for the data folder of the trash (`XDG_DATA_HOME`).
    norvo_platform::EnvLookup env{};      // empty: read through `facts`
    tools::Clock const* clock = nullptr;  // null: the steady clock
    /// The journal's wall clock; empty: the system clock.
    norvo_machine::journal::WallClock journal_clock{};
};

/// The one tool executor of the service: a cheap, cloneable handle on shared state.
class Toolbox {
public:
    static constexpr int call_permits = 8;

    /// Builds the Toolbox over `ceiling` and the machine folder (none: no journal, no upload
    /// receiver, never paused). Never fails; creates nothing on disk.
    static Toolbox make(norvo_tools::gate::Ceiling ceiling,
                        std::optional<std::filesystem::path> machine_folder,
                        ToolboxOptions options);

    /// The ceiling of `<folder>/ceiling.json` (missing: the default ceiling), or the failure's
    /// text: "{path}: {reader's message}" or "{path}: {I/O error}". A file of the older form is
    /// migrated first (`ceiling::migrate`), whose failure text is returned unchanged.
    static std::expected<norvo_tools::gate::Ceiling, std::string> load_ceiling(
        std::filesystem::path const& folder);

    /// Hands the app policy and the risk set on, then publishes `ceiling` unless it equals the
    /// ceiling in force; true when it was published.
    bool reload_ceiling(norvo_tools::gate::Ceiling ceiling, ceiling::AppsPolicy apps) const;

    /// The reload as `ceiling::apply` takes it.
    std::unique_ptr<ceiling::CeilingReload> reloader() const;

    /// A snapshot of the ceiling in force.
    tools::CeilingPtr ceiling() const;

    tools::CeilingCell& ceiling_cell() const;

    /// True while `<machine folder>/control.pause` exists (links followed, any kind of file).
    bool is_paused() const;

    bool set_hostname(std::string name) const;
    bool set_sessions(std::shared_ptr<tools::Sessions> sessions) const;
    bool set_local_tools(std::shared_ptr<tools::LocalTools> tools) const;
    bool set_computer(std::shared_ptr<tools::Computer> computer) const;
    bool set_permission_hub(std::shared_ptr<permissions::PermissionHub> hub) const;
    bool set_agents(std::shared_ptr<tools::Agents> agents) const;
    /// Installs the upload receiver; refused without a machine folder.
    bool set_uploads(std::shared_ptr<tools::Uploads> uploads) const;
    /// Installs the exposures files' reader and writer; until then nothing is announced or
    /// recorded.
    bool set_exposures_source(std::shared_ptr<tools::ExposuresSource> source) const;

    std::string const* hostname() const;
    /// The coding-agent lookup, or null while none is installed.
    std::shared_ptr<tools::Agents> agents() const;
    /// The session index, or null while none is installed.
    std::shared_ptr<tools::Sessions> sessions() const;
    tools::LocalTools const* local_tools() const;
    /// The upload receiver, or null while none is installed.
    tools::Uploads const* uploads() const;
    bool has_computer() const;
    /// The computer-use service, or null while none is installed.
    std::shared_ptr<tools::Computer> computer() const;
    /// The permission hub, or null while none is installed.
    permissions::PermissionHub* permission_hub() const;
    std::shared_ptr<permissions::PermissionHub> shared_permission_hub() const;
    stage::StageDoor& stage_door() const;

    /// Whether an installed coding agent that the ceiling allows can be prompted.
    bool prompts_agents() const;

    /// Looks for the agents again and marks the ceiling cell changed when that flips
    /// `prompts_agents`.
    void look_for_agents() const;

    /// Admits a call, or the refusal: unknown tool, the three `denied` wordings, an upload tool
    /// without receiver, a capability call without reference or local tools. No side effects.
    std::optional<norvo_tools::ToolError> gate(
        std::string_view tool, std::span<std::string const> grants, bool paired,
        std::optional<norvo_wire::CapabilityRef> const& capability) const;

    /// The tools to announce in the hello: local tools first, then the built-in ones this
    /// machine can run now.
    std::vector<norvo_wire::ToolInfo> announce() const;

    // Exposures and capability bookkeeping.

    /// A copy of the announced exposures, empty until the first refresh.
    std::vector<norvo_wire::Exposure> exposures() const;

    /// Reads the announced exposures anew and keeps them; a list that differs (names, ports,
    /// public flags or their order) marks the ceiling cell changed, and true is returned. Without
    /// a machine folder or a source nothing happens.
    bool refresh_exposures() const;

    /// Records the names the server refused as taken (none clears the record); failures are
    /// logged only.
    void record_exposures_taken(std::vector<std::string> const& names) const;

    /// Records the owner's approval of the local tool `name` as shown with `fingerprint`, or
    /// the refusal's sentence. Blocking.
    std::expected<void, std::string> approve_capability(std::string_view name,
                                                        std::string_view fingerprint) const;

    /// Removes the approval of `name`: whether the approvals changed, or the refusal's
    /// sentence. Blocking.
    std::expected<bool, std::string> revoke_capability(std::string_view name) const;

    /// The local tools, writable, or null while none are installed.
    std::shared_ptr<tools::LocalTools> shared_local_tools() const;

    // The path policy.

    /// An existing path, canonical and admitted: refused when any of its spellings (the canonical
    /// path, `given` joined to home and lexically normal, a linked floor or secret name of the
    /// home) is closed or secret. A NUL in `given` is refused first, naming the argument `key`.
    /// With `opened`, an admitted path whose canonical form was found by one lookup also hands out
    /// that lookup's O_PATH descriptor (else `opened` stays empty).
    std::expected<std::filesystem::path, norvo_tools::ToolError> resolve(
        std::string_view given, std::string_view key = "path",
        norvo_platform::UniqueFd* opened = nullptr) const;

    /// A path to write: its parent canonical (with `mkdirs`, missing folders appended by name),
    /// its last name as given; admitted by every spelling as `resolve` admits. Creates nothing. A
    /// NUL in `given` is refused first.
    std::expected<std::filesystem::path, norvo_tools::ToolError> locate(
        std::string_view given, bool mkdirs, std::string_view key = "path") const;

    /// Admits an absolute canonical path: no NUL, upload staging, secret places (by every name of
    /// the path, as `write_floor` finds them), roots.
    std::expected<std::filesystem::path, norvo_tools::ToolError> check(
        std::filesystem::path path) const;

    /// The ceiling's roots, joined to home and canonicalised where that succeeds.
    std::vector<std::filesystem::path> roots() const;

    /// The write floor's reason for a resolved `path`, with this home and machine folder, judged
    /// by every spelling of the path: itself, `given` (the caller's text, when there is one)
    /// joined to home, and each floor or secret name of the home that is a link whose target
    /// holds it. Beside the table: the places the owner's set-up moves (the service's and the
    /// login shell's `XDG_CONFIG_HOME`, `XDG_DATA_HOME`, `ZDOTDIR`, the login search path's
    /// folders in the home), the running program and the one the user unit starts, the spill
    /// folder; an installed agent's program or a path in the folder it runs from gives "an
    /// agent's program" (a folder that is or holds the home counts for the program alone).
    std::optional<std::string_view> write_floor(std::filesystem::path const& path,
                                                std::string_view given = {}) const;

    /// A place of the write floor that lies inside `folder` (by every spelling, as
    /// `write_floor`), agents' program folders and what a linked floor name names included:
    /// removing the folder would remove it.
    std::optional<std::string> floor_inside(std::filesystem::path const& folder,
                                            std::string_view given = {}) const;

    /// Whether `path`, by any of its names, is a place that holds keys or credentials, or the
    /// spill folder (ignores the ceiling).
    bool is_secret(std::filesystem::path const& path) const;

    /// Whether `path`, by any of its names, is closed whatever the ceiling says: a kernel file
    /// outside the few open ones, or the spill folder and what it holds but a spill file's own
    /// name.
    bool is_closed(std::filesystem::path const& path) const;

    /// Whether something inside `folder` (not itself secret) may be a secret place: false lets a
    /// walk skip `is_secret` for the folder's entries.
    bool may_hold_secret(std::filesystem::path const& folder) const;

    std::filesystem::path const& home() const;
    std::optional<std::filesystem::path> const& machine_folder() const;
    /// Where commands' output spills: `<temporary>/norvo-<euid>/norvo-exec`, opened and
    /// checked by the command tools before each use. Closed to the file tools: a spill file is
    /// read only by the name the command's answer gave.
    std::filesystem::path const& spill_folder() const;
    /// Removes the spill files last written a day ago or more, then the oldest while the folder
    /// holds more than its cap; false when the folder could not be looked at. Blocking.
    bool prune_spills() const;

    /// `$TMPDIR` when absolute, else /tmp.
    std::filesystem::path const& temporary_folder() const;
    /// The freedesktop home trash: `<data folder>/Trash`.
    std::filesystem::path const& trash_folder() const;
    std::optional<journal::Journal> const& journal() const;
    boost::asio::any_io_executor const& blocking_executor() const;
    tools::Clock const& clock() const;

    /// One of the 8 call permits, or none.
    Permit try_call_permit() const;
    int free_call_permits() const;

    /// The one snapshot permit of the link's resource reports, or none.
    Permit try_snapshot_permit() const;

    /// When the last resource sample started; `set_last_snapshot` records a new one.
    std::optional<std::chrono::steady_clock::time_point> last_snapshot() const;
    void set_last_snapshot(std::chrono::steady_clock::time_point at) const;

    struct Inner;

private:
    explicit Toolbox(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<Inner> inner_;
};

}  // namespace norvo_machine
