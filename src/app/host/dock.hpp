#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-catalog/installed.hpp"
#include "agent-catalog/preset.hpp"
#include "app/host/host.hpp"
#include "local-api/call.hpp"
#include "local-api/events.hpp"
#include "local-api/reply.hpp"
#include "platform/unique_fd.hpp"

/// The agent dock: catalogue agents run in the login shell on real pseudo-terminals, their
/// output sent to the page as events.
namespace norvo_app_host {

namespace dock {

namespace launch {
/// `text` quoted for the POSIX shell: between single quotes, each quote written as '\''.
std::string quoted(std::string_view text);

/// The one command line the shell runs: "[PATH=dir:"$PATH" ]exec 'program'" and the preset's
/// own arguments, then its unattended ones.
std::string command_line(norvo_agent_catalog::Preset const& preset,
                         norvo_agent_catalog::installed::Installed const& installed);

/// The child's environment from `parent` ("NAME=value" entries): without CLAUDECODE and
/// CLAUDE_CODE_*, with TERM=xterm-256color and COLORTERM=truecolor.
std::vector<std::string> child_environment(std::vector<std::string> const& parent);
}  // namespace launch

/// Appends "{ms since the epoch} {text}\n" to the dock log; failures are ignored.
void note(std::filesystem::path const& log, std::string_view text);

/// The event as the page gets it: the local API's record with "at" added, the offset of its
/// first output byte in the session's stream (for an exit, the stream's length), so that a page
/// that came back to a session skips what the session's kept output already showed it.
std::string event_json(norvo_local_api::DockEvent const& event, std::uint64_t at);

}  // namespace dock

/// The installed-agent look of the coding agents.
class InstalledAgents {
public:
    using Look = std::optional<std::variant<norvo_agent_catalog::installed::Installed,
                                            norvo_agent_catalog::installed::Problem>>;
    virtual ~InstalledAgents() = default;
    /// The look for one preset: the cached one when `fresh` is false and there is one.
    virtual Look look(norvo_agent_catalog::Preset const& preset, bool fresh) = 0;
};

/// Whether the dock may start a session in a canonical folder (the machine's path rules).
using FolderPolicy = std::function<bool(std::filesystem::path const& folder)>;

/// The machine's path rules, reading `config`'s ceiling.json at each call: a place that holds
/// keys or credentials (unless the ceiling opens them) or a folder outside the ceiling's roots
/// is refused, and so is every folder while the file does not read.
FolderPolicy machine_folders(std::filesystem::path config,
                             std::optional<std::filesystem::path> home);

struct DockSettings {
    std::filesystem::path log;
    std::optional<std::filesystem::path> home;
    /// The login shell: SHELL when absolute, else /bin/zsh.
    std::string shell;
    /// The app's environment, "NAME=value".
    std::vector<std::string> environment;
    std::chrono::milliseconds close_delay{3000};
    /// Output a session may have posted and not yet run before its reader waits.
    std::size_t credit_bytes = 4 * 1024 * 1024;
    std::size_t max_queued_writes = 256;
    /// The latest output kept per session, for a page that comes back to it.
    std::size_t kept_output_bytes = 256 * 1024;
};

class Dock final : public DockOps, public std::enable_shared_from_this<Dock> {
public:
    /// Gets each event with the count of output bytes it carries (0 for exits) and the offset of
    /// its first byte in the session's output (for an exit, the output's length); the window
    /// side gives the bytes back with `returned` once it ran the event.
    using Sink =
        std::function<void(norvo_local_api::DockEvent const&, std::size_t bytes, std::uint64_t at)>;

    static std::shared_ptr<Dock> create(DockSettings settings, Sink sink,
                                        std::shared_ptr<InstalledAgents> agents,
                                        FolderPolicy policy, Runner& runner);
    ~Dock() override;

    answer::DockPresets presets() override;
    Outcome<norvo_local_api::answer::dock::DockOpened> open(
        norvo_local_api::DockOpenParams const& p) override;
    /// Queues the write behind the session's earlier ones and waits for it.
    Outcome<void> write(norvo_local_api::DockWriteParams const& p) override;
    /// Queues the write in call order and returns at once; `done` gets its reply from the
    /// session's writer. For the page channel, which posts in order on one thread.
    void write_ordered(norvo_local_api::DockWriteParams p,
                       std::function<void(norvo_local_api::Reply)> done);
    Outcome<void> copy_install(norvo_local_api::DockCopyInstallParams const& p) override;
    Outcome<void> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) override;
    void close(std::uint32_t id) override;

    /// The intake's hook that queues `dock.write` calls in posting order.
    static bool take_write(std::shared_ptr<Dock> const& dock, norvo_local_api::Call& call,
                           std::function<void(norvo_local_api::Reply)> done);

    /// Output of session `id` the window has run, handed back.
    void returned(std::uint32_t id, std::size_t bytes);

    /// Stops (true) or continues (false) every session's process group.
    void set_paused(bool paused);
    /// Hangs every session up, for the app's end.
    void hang_up_all();

    /// How many sessions run now.
    std::size_t running();

    /// The process group of a listed session.
    std::optional<int> group_of(std::uint32_t id);

    /// Whether the session table's lock is free now (it is held only briefly).
    bool table_lock_free();

private:
    struct Session;

    Dock(DockSettings settings, Sink sink, std::shared_ptr<InstalledAgents> agents,
         FolderPolicy policy, Runner& runner);

    std::string working_folder(std::optional<std::string> const& given) const;
    void read_loop(std::uint32_t id, std::shared_ptr<Session> s);
    void write_loop(std::shared_ptr<Session> s);

    DockSettings settings_;
    Sink sink_;
    std::shared_ptr<InstalledAgents> agents_;
    FolderPolicy policy_;
    Runner& runner_;

    std::mutex table_mutex_;
    std::map<std::uint32_t, std::shared_ptr<Session>> table_;
    std::atomic<std::uint32_t> next_id_{1};
    std::atomic<bool> paused_{false};
};

}  // namespace norvo_app_host
