/*
 * Holds the state behind one machine's tools and answers whether a call may run and which paths it
 * may touch. Toolbox::make fixes the home, the temporary, output and trash folders and the journal
 * in one shared Inner; the computer, agents, hub and other parts are handed in later through
 * setters, so readers must cope with their absence. A call is judged by gate, and its paths go
 * through resolve or locate, which end in admit, where closed places, secrets and the ceiling's
 * roots are tested. The path checks share a look at the disk kept for two seconds, so a link made
 * a moment ago may not count yet. Changes that alter what announce lists are signalled through the
 * ceiling cell.
 */
#include "machine/toolbox/toolbox.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>

#include "machine/toolbox/linked_names.hpp"
#include "machine/toolbox/path.hpp"
#include "machine/toolbox/path_policy.hpp"
#include "machine/tools/exec/spill.hpp"
#include "observe/log.hpp"
#include "platform/own_file.hpp"
#include "platform/sys.hpp"
#include "platform/sys_proc.hpp"
#include "tools/file_upload.hpp"
#include "tools/floor.hpp"
#include "tools/tool_spec.hpp"

namespace norvo_machine {

using norvo_tools::ErrorCode;
using norvo_tools::ToolError;
using norvo_tools::gate::Ceiling;
using norvo_tools::gate::CeilingFile;
using norvo_tools::gate::Grant;
using norvo_wire::Risk;
namespace fs = std::filesystem;

namespace tools {

namespace {

class SteadyClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
};

}  // namespace

// The clock is built on the first call, which the language makes thread-safe, and lives until the
// program ends, so make can keep a bare pointer to it when the options bring no clock.
Clock const& steady_clock() {
    static SteadyClock const clock;
    return clock;
}

}  // namespace tools

// An empty permit has a null count_ and gives nothing back. A held one adds one to the counter it
// was taken from, so that counter must outlive it; here the counters live in Inner.
Permit::~Permit() {
    if (count_ != nullptr) {
        count_->fetch_add(1, std::memory_order_acq_rel);
    }
}

// Takes one from the count without ever waiting: at zero the caller gets an empty permit at once.
// With a count of 1 and two callers, one swaps 1 for 0 and the other then reads 0 and leaves
// empty-handed.
Permit Permit::try_take(std::atomic<int>& count) {
    int free = count.load(std::memory_order_acquire);
    while (free > 0) {
        // A failed exchange writes the present count into `free`, so the loop tests a fresh value
        // each time round and the count cannot go below zero. The weak form may also fail for no
        // reason, which the loop absorbs.
        if (count.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) {
            return Permit(&count);
        }
    }
    return Permit();
}

// Kept behind a shared_ptr, so a copied Toolbox works on the same state. That is why const methods
// of Toolbox can still change what is in here.
struct Toolbox::Inner {
    Inner(Ceiling ceiling) : cell(std::move(ceiling)) {}

    // Besides the ceiling in force, this cell carries the change signal: mark_changed is called on
    // it when exposures, capabilities or promptable agents change.
    tools::CeilingCell cell;
    fs::path home;
    // Empty when the machine has no folder of its own. Then there is no journal and no pause file,
    // exposures are not refreshed, and local tools and uploads are refused by their setters.
    std::optional<fs::path> folder;
    // The owner's pause file in `folder`, looked at before every call.
    std::string pause_file;
    tools::PathPlaces places;
    fs::path temporary;
    fs::path spill;
    fs::path trash;
    std::atomic<int> calls{call_permits};
    // One permit only, so a second snapshot cannot be taken while the first one's permit is held.
    std::atomic<int> snapshots{1};
    std::mutex last_snapshot_lock;
    std::optional<std::chrono::steady_clock::time_point> last_snapshot;
    std::unique_ptr<tools::ReplayGuard> replay_guard;
    // The SetOnce members are filled after make has returned. Until then get() answers null, and
    // each reader tests for that.
    SetOnce<std::shared_ptr<tools::Computer>> computer;
    SetOnce<std::shared_ptr<permissions::PermissionHub>> hub;
    SetOnce<std::string> hostname;
    std::optional<journal::Journal> journal;
    SetOnce<std::shared_ptr<tools::Agents>> agents;
    SetOnce<std::shared_ptr<tools::Sessions>> sessions;
    SetOnce<std::shared_ptr<tools::LocalTools>> local_tools;
    SetOnce<std::shared_ptr<tools::Uploads>> uploads;
    SetOnce<std::shared_ptr<tools::ExposuresSource>> exposures_source;
    std::mutex exposures_lock;
    // Read and written only under exposures_lock; exposures() hands out a copy so that no caller
    // keeps a reference past the lock.
    std::vector<norvo_wire::Exposure> exposures;
    std::shared_ptr<stage::StageDoor> stage = std::make_shared<stage::StageDoor>();
    boost::asio::any_io_executor blocking;
    // Borrowed, not owned: a clock passed in the options must outlive the state.
    tools::Clock const* clock = nullptr;

    // The places the floor and the secret places find on disk, as last looked at: the home's
    // floor and secret names that are links, the places the owner's set-up moves, and the
    // machine's own programs.
    struct Seen {
        // Taken before the look starts, so the time the look itself needs counts towards its age.
        std::chrono::steady_clock::time_point at{};
        std::vector<tools::LinkedName> links{};
        std::vector<norvo_tools::floor::Extra> extra{};
        // The spill folder canonical as far as it exists.
        fs::path spill{};
    };

    // Where the look starts from, fixed at start.
    std::vector<fs::path> home_names;
    norvo_tools::floor::Moved env_moved;
    // Empty when the running program's link could not be read or names a deleted file;
    // look_at_places then adds only the program named by the unit.
    std::optional<fs::path> self;
    fs::path unit;

    // Guards the pointer alone. The Seen it points to is const and shared, so a reader goes on
    // using its copy without the lock while another thread puts a newer one in place.
    std::mutex seen_lock;
    std::shared_ptr<Seen const> seen;

    std::shared_ptr<Seen const> seen_now();
    Seen look_at_places(std::chrono::steady_clock::time_point now,
                        tools::LoginShell const* login) const;
};

namespace {

// A path that cannot be made canonical, such as one that does not exist yet, comes back as given,
// so the result is no proof that anything is there.
fs::path canonical_or_same(fs::path const& path) {
    auto c = tools::canonical(path);
    return c ? *c : path;
}

// The user unit the service runs as; its ExecStart names the program it starts.
constexpr std::string_view service_unit_name = "norvo-machine.service";
constexpr std::string_view program_reason = "the machine program";
constexpr std::string_view spill_reason = "the commands' output folder";
// How long a look at the places on disk is used before the next.
constexpr auto places_seen_for = std::chrono::seconds{2};

// The program the unit's ExecStart names: its first word, after systemd's prefix characters.
// The unit is opened without blocking and read only when it is a small regular file.
std::optional<fs::path> unit_program(fs::path const& unit) {
    namespace sys = norvo_platform::sys;
    auto fd = sys::open(unit, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        return std::nullopt;
    }
    // The check is made on the open descriptor, not on the path, so the file that is judged is the
    // one that is read. A size of 65,536 bytes still passes; 65,537 does not.
    auto st = sys::fstat(fd->get());
    if (!st || !S_ISREG(st->st_mode) || st->st_size > 65'536) {
        return std::nullopt;
    }
    auto text = sys::read_all(fd->get());
    if (!text) {
        return std::nullopt;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        // On a last line without a newline `end` is npos: substr then takes all that is left, and
        // `rest` becomes empty, which ends the loop.
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        constexpr std::string_view key = "ExecStart=";
        if (!line.starts_with(key)) {
            continue;
        }
        line.remove_prefix(key.size());
        // For "ExecStart=-/usr/bin/app --serve" this drops the "-", and the cut at the first blank
        // below leaves "/usr/bin/app".
        while (!line.empty() && std::string_view("@-:+!").contains(line.front())) {
            line.remove_prefix(1);
        }
        line = line.substr(0, line.find_first_of(" \t"));
        if (line.starts_with('/')) {
            return canonical_or_same(fs::path(line));
        }
        // The first line with the key decides. When its first word is not an absolute path, no
        // later line is tried.
        return std::nullopt;
    }
    return std::nullopt;
}

// The absolute folders of a search path that lie in `home`; a leading "~/" stands for it.
std::vector<fs::path> home_search_folders(std::string_view search, fs::path const& home) {
    // With home /home/u, the search "~/bin:/usr/bin::/home/u/x/../y" gives /home/u/bin and
    // /home/u/y. Empty and relative entries leave `folder` empty and are dropped.
    std::vector<fs::path> out;
    while (true) {
        auto const end = search.find(':');
        std::string_view entry = search.substr(0, end);
        fs::path folder;
        if (entry.starts_with("~/")) {
            folder = home / fs::path(entry.substr(2));
        } else if (entry.starts_with('/')) {
            folder = fs::path(entry);
        }
        if (!folder.empty()) {
            // Made normal before the test against home, so that "/home/u/../v/bin" is seen as
            // /home/v/bin and not counted as lying in /home/u.
            folder = folder.lexically_normal();
            if (tools::starts_with(folder, home)) {
                out.push_back(std::move(folder));
            }
        }
        // Tested after the entry was handled, so the last entry, which has no ":" behind it, still
        // counts.
        if (end == std::string_view::npos) {
            return out;
        }
        search.remove_prefix(end + 1);
    }
}

// A variable that is unset, empty or relative counts as not set; the empty test must come before
// front(), which needs at least one character.
std::optional<fs::path> login_var(tools::LoginShell const& login, std::string const& name) {
    auto it = login.vars.find(name);
    if (it == login.vars.end() || it->second.empty() || it->second.front() != '/') {
        return std::nullopt;
    }
    return fs::path(it->second);
}

}  // namespace

Toolbox::Inner::Seen Toolbox::Inner::look_at_places(std::chrono::steady_clock::time_point now,
                                                    tools::LoginShell const* login) const {
    namespace floor = norvo_tools::floor;
    // The order matters: moved places are gathered first, links are looked up from their names,
    // and only then are the programs and the output folder added, so those last ones do not become
    // names to look up as links.
    Seen out;
    out.at = now;
    out.extra = floor::moved_places(home, env_moved);
    if (login != nullptr) {
        floor::Moved moved{.config = login_var(*login, "XDG_CONFIG_HOME"),
                           .data = login_var(*login, "XDG_DATA_HOME"),
                           .zdotdir = login_var(*login, "ZDOTDIR"),
                           .search = login->path ? home_search_folders(*login->path, home)
                                                 : std::vector<fs::path>{}};
        // The service's environment and the owner's login shell can differ, so the places of both
        // are kept side by side instead of one replacing the other.
        for (auto& e : floor::moved_places(home, moved)) {
            out.extra.push_back(std::move(e));
        }
    }
    // The names a link may stand for: the table's and the moved places', up to a "*".
    std::vector<fs::path> names = home_names;
    for (auto const& e : out.extra) {
        fs::path name;
        for (auto const& part : e.place) {
            if (part.native().contains('*')) {
                break;
            }
            name /= part;
        }
        names.push_back(std::move(name));
    }
    out.links = tools::linked_names(home, names);
    if (self) {
        out.extra.push_back({.place = *self, .reason = program_reason, .folder = false});
    }
    // The unit may name another program than the one running, for instance after the unit was
    // edited; both are then listed. When they are the same it is not added twice.
    if (auto program = unit_program(unit); program && program != self) {
        out.extra.push_back({.place = *program, .reason = program_reason, .folder = false});
    }
    // The folder may not exist yet or may be reached through a link, so it is listed both as make
    // spelled it and as the disk resolves it now.
    out.spill = tools::canonical_as_far_as_exists(spill);
    for (fs::path const* folder : std::array<fs::path const*, 2>{&spill, &out.spill}) {
        out.extra.push_back({.place = *folder, .reason = spill_reason, .folder = true});
    }
    return out;
}

// Gives the shared look, renewing it once it is two seconds old: a look made at 10.0 s serves
// until just before 12.0 s. The lock is let go while the disk is read, so two threads may both
// look; each returns its own result and the one stored last stays.
std::shared_ptr<Toolbox::Inner::Seen const> Toolbox::Inner::seen_now() {
    // Real time, not the injected clock: this is a cache of the disk, whatever a test steers.
    auto const now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(seen_lock);
        // `now` was read before the lock was taken, so another thread may have stored a look with
        // a later time. The first comparison turns that one down, and the subtraction never works
        // on a negative age.
        if (seen && now >= seen->at && now - seen->at < places_seen_for) {
            return seen;
        }
    }
    std::shared_ptr<tools::LoginShell const> login;
    // The login shell is known through the agents only, so until set_agents was called the look
    // rests on the service's own environment.
    if (auto const* found = agents.get()) {
        login = (*found)->login_shell();
    }
    // `login` holds the shell's record alive while look_at_places uses the bare pointer.
    auto fresh = std::make_shared<Seen const>(look_at_places(now, login.get()));
    std::lock_guard guard(seen_lock);
    seen = fresh;
    return fresh;
}

// Builds the state in order of dependence: the home comes first, because the path places, the
// trash, the floor names and the unit's place are derived from it. A missing home or folder is not
// an error; fallbacks are used instead.
Toolbox Toolbox::make(Ceiling ceiling, std::optional<fs::path> machine_folder,
                      ToolboxOptions options) {
    auto const& facts =
        options.facts != nullptr ? *options.facts : norvo_platform::live_facts_source();
    norvo_platform::EnvLookup env = options.env;
    if (!env) {
        env = [&facts](std::string_view name) { return facts.env(name); };
    }
    auto inner = std::make_shared<Inner>(std::move(ceiling));

    std::optional<fs::path> home;
    // HOME counts only when it is an absolute path. Otherwise the user's home from the platform
    // facts is taken, and failing that "/".
    if (auto h = env("HOME"); h && !h->empty() && h->front() == '/') {
        home = fs::path(*h);
    } else if (auto u = facts.user_home(facts.effective_uid())) {
        home = *u;
    }
    inner->home = canonical_or_same(home.value_or(fs::path("/")));

    if (machine_folder) {
        inner->folder = canonical_or_same(*machine_folder);
        inner->pause_file = (*inner->folder / "control.pause").native();
        // The first limit, 2,592,000 seconds, is 30 days.
        inner->journal = journal::Journal::with_limits(*inner->folder / "journal",
                                                       std::chrono::seconds{2'592'000}, 524'288'000,
                                                       options.journal_clock);
    }
    inner->places = tools::PathPlaces{.home = inner->home, .folder = inner->folder};
    fs::path temp = "/tmp";
    if (auto t = env("TMPDIR"); t && !t->empty() && t->front() == '/') {
        temp = fs::path(*t);
    }
    // The service's private temporary folder, which the command tools open and check.
    inner->temporary = temp;
    // The effective user id is part of the name, so users who share one temporary folder get
    // separate places: user 1000 with /tmp gets /tmp/norvo-1000/norvo-exec. prune_spills builds
    // its folder from the same two values, so change both together.
    inner->spill = temp / fmt::format("norvo-{}", norvo_platform::sys::geteuid()) / "norvo-exec";
    // The trash is reached by a walk that follows no link, so its folder is named canonically.
    auto const bases = norvo_platform::platform_bases(norvo_platform::Os::linux_, inner->home, env);
    inner->trash = canonical_or_same(bases.data) / "Trash";
    inner->home_names = norvo_tools::floor::home_names(inner->home);
    // As with HOME above, an empty or relative value is treated as unset, so the floor is not told
    // of a place that depends on the working folder.
    auto absolute = [&](std::string_view name) -> std::optional<fs::path> {
        if (auto v = env(name); v && !v->empty() && v->front() == '/') {
            return fs::path(*v);
        }
        return std::nullopt;
    };
    inner->env_moved = {.config = absolute("XDG_CONFIG_HOME"),
                        .data = absolute("XDG_DATA_HOME"),
                        .zdotdir = absolute("ZDOTDIR"),
                        .search = {}};
    // The program running now; a program replaced since it started reads "... (deleted)".
    if (auto self = norvo_platform::sys::readlink("/proc/self/exe");
        self && self->starts_with('/') && !self->ends_with(" (deleted)")) {
        inner->self = canonical_or_same(fs::path(*self));
    }
    inner->unit = bases.config / "systemd/user" / service_unit_name;
    inner->blocking = std::move(options.blocking);
    inner->clock = options.clock != nullptr ? options.clock : &tools::steady_clock();
    return Toolbox(std::move(inner));
}

// Four outcomes: an unreadable or malformed file gives an error naming the file; a good file with
// a failed migration gives the migration's message; no file after a good migration gives the
// default ceiling; otherwise the file's own ceiling is used. The migration runs before the read,
// so the read sees what it left behind.
std::expected<Ceiling, std::string> Toolbox::load_ceiling(fs::path const& folder) {
    auto const migrated = ceiling::migrate(folder);
    // A file that does not read is reported by the reader's own words below, which name the
    // fault's place; the migration's refusal is shown only for a file that reads.
    fs::path const file = folder / "ceiling.json";
    // Read without waiting on what is there: a FIFO or a folder in its place is named.
    auto found = norvo_platform::read_regular_file(file);
    if (!found) {
        auto const& e = found.error();
        return std::unexpected(fmt::format(
            "{}: {}", tools::path_text(file),
            e.not_regular() ? std::string("is not a regular file") : tools::os_error_text(e.code)));
    }
    auto const& text = *found;
    // `found` without text means that there is no file. That is accepted only when the migration
    // succeeded; otherwise its refusal is returned further down.
    if (!text && migrated) {
        return Ceiling::from(CeilingFile{});
    }
    std::optional<CeilingFile> parsed;
    if (text) {
        auto read = CeilingFile::read(*text);
        if (!read) {
            return std::unexpected(
                fmt::format("{}: {}", tools::path_text(file), read.error().message()));
        }
        parsed = std::move(*read);
    }
    if (!migrated) {
        return std::unexpected(migrated.error().message());
    }
    return Ceiling::from(parsed.value_or(CeilingFile{}));
}

namespace {

// Lets the ceiling code push a new ceiling without knowing Toolbox. It holds a Toolbox by value
// and so keeps the shared state alive for as long as it exists.
class Reloader final : public ceiling::CeilingReload {
public:
    explicit Reloader(Toolbox toolbox) : toolbox_(std::move(toolbox)) {}

    bool reload_ceiling(Ceiling ceiling, ceiling::AppsPolicy apps) override {
        return toolbox_.reload_ceiling(std::move(ceiling), std::move(apps));
    }

private:
    Toolbox toolbox_;
};

}  // namespace

std::unique_ptr<ceiling::CeilingReload> Toolbox::reloader() const {
    return std::make_unique<Reloader>(*this);
}

// The computer's policy and the hub's risks are set before the cell is replaced, so whoever reacts
// to the new ceiling finds them in place. `ceiling.allowed` must also be read before `ceiling` is
// moved away. A computer or hub that is not there is skipped.
bool Toolbox::reload_ceiling(Ceiling ceiling, ceiling::AppsPolicy apps) const {
    if (auto const* computer = inner_->computer.get()) {
        (*computer)->set_policy(std::move(apps));
    }
    if (auto const* hub = inner_->hub.get()) {
        (*hub)->set_risks(ceiling.allowed);
    }
    return inner_->cell.replace(std::move(ceiling));
}

tools::CeilingPtr Toolbox::ceiling() const { return inner_->cell.current(); }

tools::CeilingCell& Toolbox::ceiling_cell() const { return inner_->cell; }

bool Toolbox::is_paused() const {
    if (!inner_->folder) {
        return false;
    }

    struct stat st {};

    // Anything found at that path pauses the machine, whatever its type or content. The disk is
    // asked on each call, so removing the file takes effect without a restart.
    if (::stat(inner_->pause_file.c_str(), &st) == 0) {
        return true;
    }
    // Only a file that is plainly not there resumes the machine; a pause file that cannot be
    // examined (a link loop, a folder we may not search) keeps it paused.
    return errno != ENOENT && errno != ENOTDIR;
}

bool Toolbox::set_hostname(std::string name) const { return inner_->hostname.set(std::move(name)); }

bool Toolbox::set_sessions(std::shared_ptr<tools::Sessions> sessions) const {
    return inner_->sessions.set(std::move(sessions));
}

// Refused without a machine folder, so has-a-folder holds whenever local_tools() is not null.
// set_uploads keeps the same rule.
bool Toolbox::set_local_tools(std::shared_ptr<tools::LocalTools> tools) const {
    if (!inner_->folder) {
        return false;
    }
    return inner_->local_tools.set(std::move(tools));
}

bool Toolbox::set_uploads(std::shared_ptr<tools::Uploads> uploads) const {
    if (!inner_->folder) {
        return false;
    }
    return inner_->uploads.set(std::move(uploads));
}

// The pointer is borrowed from the shared state: use it only while a Toolbox is held. Null means
// that no receiver was set, which gate and announce treat as the upload tools not existing.
tools::Uploads const* Toolbox::uploads() const {
    auto const* cell = inner_->uploads.get();
    return cell != nullptr ? cell->get() : nullptr;
}

bool Toolbox::set_exposures_source(std::shared_ptr<tools::ExposuresSource> source) const {
    return inner_->exposures_source.set(std::move(source));
}

std::vector<norvo_wire::Exposure> Toolbox::exposures() const {
    std::lock_guard guard(inner_->exposures_lock);
    return inner_->exposures;
}

// Answers true only when the list changed. False covers both an unchanged list and a machine
// without a folder or source.
bool Toolbox::refresh_exposures() const {
    auto const* source = inner_->exposures_source.get();
    if (!inner_->folder || source == nullptr) {
        return false;
    }
    // The source is asked before the lock is taken, so readers of exposures() do not wait for it.
    auto fresh = (*source)->announced(*inner_->folder);
    bool differed = false;
    {
        std::lock_guard guard(inner_->exposures_lock);
        // The comparison has to come before the move, which leaves `fresh` without its content.
        differed = fresh != inner_->exposures;
        inner_->exposures = std::move(fresh);
    }
    if (differed) {
        inner_->cell.mark_changed();
    }
    return differed;
}

// The log line is written only for refused names, but an empty list is still handed to
// write_taken. A failed write is logged and otherwise has no effect on the caller.
void Toolbox::record_exposures_taken(std::vector<std::string> const& names) const {
    auto const* source = inner_->exposures_source.get();
    if (!inner_->folder || source == nullptr) {
        return;
    }
    if (!names.empty()) {
        boost::json::array taken;
        for (auto const& name : names) {
            taken.emplace_back(name);
        }
        auto const text = boost::json::serialize(taken);
        NORVO_WARN("norvo_machine::toolbox", "the server refused exposure names", {"taken", text},
                   {"reason", "name_taken"});
    }
    if (auto written = (*source)->write_taken(*inner_->folder, names); !written) {
        NORVO_WARN("norvo_machine::toolbox", "cannot keep the exposures' status",
                   {"error", written.error()});
    }
}

std::shared_ptr<tools::LocalTools> Toolbox::shared_local_tools() const {
    auto const* cell = inner_->local_tools.get();
    return cell != nullptr ? *cell : nullptr;
}

// Approves a capability only in the form the owner saw: the caller passes the fingerprint it
// showed, and a capability that differs by now is refused, so the owner must look again.
std::expected<void, std::string> Toolbox::approve_capability(std::string_view name,
                                                             std::string_view fingerprint) const {
    auto tools = shared_local_tools();
    if (!tools) {
        return std::unexpected(std::string("this machine keeps no capabilities"));
    }
    auto shown = tools->review(name);
    if (!shown) {
        return std::unexpected(std::move(shown).error());
    }
    if ((*shown)->fingerprint() != fingerprint) {
        return std::unexpected(
            fmt::format("{} changed since it was shown; look at it again", name));
    }
    // The very object whose fingerprint was compared is approved, rather than looking it up by
    // name again, so a change on disk between the two steps cannot slip in another content here.
    auto approved = tools->approve(**shown);
    if (!approved) {
        return std::unexpected(std::move(approved).error());
    }
    // A false answer is still success, but nothing changed, so no change is signalled.
    if (*approved) {
        inner_->cell.mark_changed();
    }
    return {};
}

// Three outcomes: an error, true when something was revoked and the change signalled, and false
// when there was nothing to do.
std::expected<bool, std::string> Toolbox::revoke_capability(std::string_view name) const {
    auto tools = shared_local_tools();
    if (!tools) {
        return std::unexpected(std::string("this machine keeps no capabilities"));
    }
    auto revoked = tools->revoke(name);
    if (!revoked) {
        return std::unexpected(std::move(revoked).error());
    }
    if (*revoked) {
        inner_->cell.mark_changed();
    }
    return *revoked;
}

bool Toolbox::set_computer(std::shared_ptr<tools::Computer> computer) const {
    return inner_->computer.set(std::move(computer));
}

bool Toolbox::set_permission_hub(std::shared_ptr<permissions::PermissionHub> hub) const {
    return inner_->hub.set(std::move(hub));
}

bool Toolbox::set_agents(std::shared_ptr<tools::Agents> agents) const {
    return inner_->agents.set(std::move(agents));
}

std::string const* Toolbox::hostname() const { return inner_->hostname.get(); }

// Returns an owning copy, so the agents stay alive for the caller. permission_hub() and
// local_tools() give bare pointers instead, which are good only while the shared state lives.
std::shared_ptr<tools::Agents> Toolbox::agents() const {
    auto const* agents = inner_->agents.get();
    return agents == nullptr ? nullptr : *agents;
}

std::shared_ptr<tools::Sessions> Toolbox::sessions() const {
    auto const* sessions = inner_->sessions.get();
    return sessions == nullptr ? nullptr : *sessions;
}

tools::LocalTools const* Toolbox::local_tools() const {
    auto const* cell = inner_->local_tools.get();
    return cell != nullptr ? cell->get() : nullptr;
}

bool Toolbox::has_computer() const { return inner_->computer.get() != nullptr; }

std::shared_ptr<tools::Computer> Toolbox::computer() const {
    auto const* computer = inner_->computer.get();
    return computer == nullptr ? nullptr : *computer;
}

permissions::PermissionHub* Toolbox::permission_hub() const {
    auto const* hub = inner_->hub.get();
    return hub != nullptr ? hub->get() : nullptr;
}

std::shared_ptr<permissions::PermissionHub> Toolbox::shared_permission_hub() const {
    auto const* hub = inner_->hub.get();
    return hub != nullptr ? *hub : nullptr;
}

stage::StageDoor& Toolbox::stage_door() const { return *inner_->stage; }

Permit Toolbox::try_snapshot_permit() const { return Permit::try_take(inner_->snapshots); }

// Empty until set_last_snapshot was called once. The lock is needed because an optional time point
// cannot be read and written by two threads at once.
std::optional<std::chrono::steady_clock::time_point> Toolbox::last_snapshot() const {
    std::lock_guard guard(inner_->last_snapshot_lock);
    return inner_->last_snapshot;
}

void Toolbox::set_last_snapshot(std::chrono::steady_clock::time_point at) const {
    std::lock_guard guard(inner_->last_snapshot_lock);
    inner_->last_snapshot = at;
}

// Needs both the ceiling's Agent risk and an agent that can be prompted under that same ceiling.
// One ceiling is fetched for both questions, so a reload in between cannot mix two of them.
bool Toolbox::prompts_agents() const {
    auto ceiling = this->ceiling();
    if (!ceiling->allowed.contains(Risk::Agent)) {
        return false;
    }
    auto const* agents = inner_->agents.get();
    return agents != nullptr && (*agents)->promptable(*ceiling);
}

// Compares the answer before and after the refresh, because announce lists the agent_ tools by
// that answer alone. A refresh that finds other agents but leaves the answer as it was signals
// nothing.
void Toolbox::look_for_agents() const {
    auto const* agents = inner_->agents.get();
    if (agents == nullptr) {
        return;
    }
    bool const before = prompts_agents();
    (*agents)->refresh();
    if (prompts_agents() != before) {
        inner_->cell.mark_changed();
    }
}

// An empty result means that the call may go on. The order decides which error a caller sees:
// unknown tool first, then the grant and ceiling, then a missing upload receiver, and for
// capabilities the local tools' own check last.
std::optional<ToolError> Toolbox::gate(
    std::string_view tool, std::span<std::string const> grants, bool paired,
    std::optional<norvo_wire::CapabilityRef> const& capability) const {
    auto risk = norvo_tools::risk_of(tool);
    if (!risk) {
        return ToolError{ErrorCode::unknown_tool, fmt::format("this machine has no tool {}", tool)};
    }
    Grant const grant = Grant::from_names(grants);
    auto const ceiling = this->ceiling();
    // allows() alone gives the verdict; the tests below only choose whom the message names. A risk
    // absent from the ceiling blames the machine, one present but cut for unpaired calls blames
    // the missing pairing, and what is left is the caller's grant.
    if (!ceiling->allows(grant, *risk, paired)) {
        std::string_view party = "this caller's grant";
        if (!ceiling->allowed.contains(*risk)) {
            party = "this machine's ceiling";
        } else if (!ceiling->limit(paired).contains(*risk)) {
            party = "this machine's ceiling for calls not sealed by a paired client";
        }
        return ToolError{ErrorCode::denied, fmt::format("{} needs `{}`, which {} does not allow",
                                                        tool, norvo_wire::word(*risk), party)};
    }
    if (norvo_tools::file_upload::is_tool(tool) && uploads() == nullptr) {
        return ToolError{ErrorCode::unknown_tool, "this machine has no durable upload receiver"};
    }
    // The grant check above covers only the kind of risk. Which capability may run is decided by
    // the local tools from the reference, so a call without one is refused.
    if (*risk == Risk::Capability) {
        auto const* tools = local_tools();
        if (!capability || tools == nullptr) {
            return ToolError{ErrorCode::unknown_tool,
                             "this machine runs no capability by that call"};
        }
        return tools->gate(*capability);
    }
    return std::nullopt;
}

// Lists what this machine can offer now. Only screen, control, agent and capability tools are
// filtered by the ceiling; other built-in tools are listed regardless, and gate refuses a call the
// ceiling does not allow.
std::vector<norvo_wire::ToolInfo> Toolbox::announce() const {
    bool const computer = has_computer();
    bool const journal = inner_->journal.has_value();
    bool const agents = prompts_agents();
    auto const ceiling = this->ceiling();
    auto const* tools = local_tools();

    // The built-in tools first, then the owner's local tools, as the hello lists them.
    std::vector<norvo_wire::ToolInfo> out;
    for (auto const& spec : norvo_tools::facts()) {
        // These need both a computer to act on and the ceiling's consent; with either one missing
        // the tool is not named at all.
        if (spec.risk == Risk::Screen || spec.risk == Risk::Control) {
            if (!computer || !ceiling->allowed.contains(spec.risk)) {
                continue;
            }
        }
        if (spec.name.starts_with("agent_") && !agents) {
            continue;
        }
        if (spec.name == "journal_search" && !journal) {
            continue;
        }
        if (norvo_tools::file_upload::is_tool(spec.name) && uploads() == nullptr) {
            continue;
        }
        out.push_back(norvo_wire::ToolInfo{.name = std::string(spec.name),
                                           .version = std::string(spec.version),
                                           .origin = "builtin",
                                           .capability = {}});
    }
    if (tools != nullptr && ceiling->allowed.contains(Risk::Capability)) {
        auto local = tools->announce();
        out.insert(out.end(), std::make_move_iterator(local.begin()),
                   std::make_move_iterator(local.end()));
    }
    return out;
}

// The path policy.

namespace {

using Seen = Toolbox::Inner::Seen;

// One rule for every path the file tools judge: a path is what each of its spellings is. The
// first answer `judge` gives wins, asked of the path itself (canonical, or its parent canonical
// for a name to make), of `given` (the caller's spelling joined to home, lexically normal) when
// there is one, and of every floor or secret name of the home that is a link whose target holds
// the path: the shell reads `~/.bashrc` by that name whatever it points at.
template <class F>
auto first_spelling(Seen const& seen, fs::path const& path, fs::path const* given, F const& judge)
    -> decltype(judge(path)) {
    // The answer type must test as true or false, and its default value must mean no answer: false
    // for bool, nullopt for an optional. `judge` may run several times for one path, so it should
    // have no side effects.
    if (auto answer = judge(path)) {
        return answer;
    }
    if (given != nullptr && given->native() != path.native()) {
        if (auto answer = judge(*given)) {
            return answer;
        }
    }
    // If /home/u/.bashrc is a link to /home/u/dots/bashrc, then the path /home/u/dots/bashrc is
    // judged a second time as /home/u/.bashrc.
    for (auto const& link : seen.links) {
        if (auto spelled = tools::linked_spelling(link, path)) {
            if (auto answer = judge(*spelled)) {
                return answer;
            }
        }
    }
    // Reached only when no spelling got an answer.
    return {};
}

// The caller's spelling of a path: joined to home, and lexically normal when it names "..".
fs::path spelling_of(fs::path const& home, std::string_view given) {
    fs::path joined = tools::join_home(home, given);
    // Done on the text alone, without the disk: with home /home/u, "x/../.ssh/id" becomes
    // /home/u/.ssh/id even if x is a link elsewhere. A name that merely contains two dots, like
    // "a..b", also comes through here and stays as it is.
    if (joined.native().contains("..")) {
        return joined.lexically_normal();
    }
    return joined;
}

// What a floor check of one path reads first: the names seen now, the folders of the agents'
// programs, and the caller's spelling of the path when one was given.
struct FloorLook {
    std::shared_ptr<Seen const> seen;
    std::vector<fs::path> programs;
    std::optional<fs::path> spelled;

    // Points into this object, so the FloorLook must live as long as the pointer is in use.
    fs::path const* given() const { return spelled ? &*spelled : nullptr; }
};

// Gathers everything once, so all spellings of one path are judged against the same look. An empty
// `given` means that the caller has no spelling of its own, and none is judged.
FloorLook floor_look(Toolbox const& box, Toolbox::Inner& inner, std::string_view given) {
    FloorLook look;
    look.seen = inner.seen_now();
    auto const found = box.agents();
    if (found) {
        look.programs = found->program_folders();
    }
    if (!given.empty()) {
        look.spelled = spelling_of(inner.home, given);
    }
    return look;
}

// `named` is the one kind of place inside the folder that tools may open.
enum class Spill { none, named, closed };

// Where `path` lies for the spill folder `spill`: outside it, a spill file named exactly as a
// call's answer gave it, or the folder and anything else in it.
Spill spill_place(fs::path const& spill, fs::path const& path) {
    if (!tools::starts_with(path, spill)) {
        return Spill::none;
    }
    auto rel = path.lexically_relative(spill);
    auto first = rel.begin();
    // Exactly one component below the folder is asked for: a file "a" directly inside can be
    // `named`, while "a/b" has two and is closed. The test against end comes first because an
    // empty path has no first component to read.
    if (first != rel.end() && std::next(first) == rel.end() &&
        tools::exec::SpillFolder::named_by_answer(first->native())) {
        return Spill::named;
    }
    return Spill::closed;
}

bool spill_closed(Toolbox::Inner const& inner, Seen const& seen, fs::path const& path) {
    // Told by the text first: the canonical spelling of a path in the spill folder begins with
    // the folder's canonical text, and that spelling is always judged.
    auto closed_in = [&](fs::path const& spill) {
        std::string const& p = path.native();
        std::string const& t = spill.native();
        // The character after the shared text must be a "/", or the text must end there. Without
        // this, /tmp/norvo-1000/norvo-exec2 would count as lying in /tmp/norvo-1000/norvo-exec.
        if (!p.starts_with(t) || (p.size() > t.size() && p[t.size()] != '/')) {
            return false;
        }
        return spill_place(spill, path) == Spill::closed;
    };
    // The folder's second spelling is tried only when it differs from the first, which saves
    // judging the same text twice.
    return closed_in(inner.spill) ||
           (seen.spill.native() != inner.spill.native() && closed_in(seen.spill));
}

}  // namespace

// Answers for the place itself, whatever the ceiling says: unlike admit, it does not look at
// ceiling.secrets. The output folder counts as secret except for files named by an answer.
bool Toolbox::is_secret(fs::path const& path) const {
    auto const seen = inner_->seen_now();
    return first_spelling(*seen, path, nullptr, [&](fs::path const& p) {
        return tools::is_secret(inner_->places, p) || spill_closed(*inner_, *seen, p);
    });
}

// Unlike is_secret, this leaves out keys and credentials: what it reports is refused by admit
// under any ceiling, even one that opens secrets.
bool Toolbox::is_closed(fs::path const& path) const {
    auto const seen = inner_->seen_now();
    return first_spelling(*seen, path, nullptr, [&](fs::path const& p) {
        return tools::is_closed(p) || spill_closed(*inner_, *seen, p);
    });
}

// Asks about a whole folder, so overlap in either direction counts: /tmp holds the output folder
// /tmp/norvo-1000/norvo-exec, and a folder beneath that one lies in it. The test that needs no
// look at the disk names comes first.
bool Toolbox::may_hold_secret(fs::path const& folder) const {
    if (tools::may_hold_secret(inner_->places, folder)) {
        return true;
    }
    auto const seen = inner_->seen_now();
    for (fs::path const* spill : std::array<fs::path const*, 2>{&inner_->spill, &seen->spill}) {
        if (tools::starts_with(*spill, folder) || tools::starts_with(folder, *spill)) {
            return true;
        }
    }
    // A folder that holds what a linked name names, or lies in it.
    for (auto const& link : seen->links) {
        if (tools::starts_with(link.target, folder) || tools::starts_with(folder, link.target)) {
            return true;
        }
    }
    return false;
}

std::vector<fs::path> Toolbox::roots() const {
    return tools::roots(inner_->places, this->ceiling()->roots);
}

// Gives the reason why `path` must not be written, or nothing when the floor does not cover it.
// The floor's own table is asked before the agents' program folders.
std::optional<std::string_view> Toolbox::write_floor(fs::path const& path,
                                                     std::string_view given) const {
    auto const look = floor_look(*this, *inner_, given);
    auto const& seen = look.seen;
    auto const& programs = look.programs;
    return first_spelling(
        *seen, path, look.given(), [&](fs::path const& p) -> std::optional<std::string_view> {
            if (auto reason =
                    norvo_tools::floor::write_floor(p, inner_->home, inner_->folder, seen->extra)) {
                return reason;
            }
            for (auto const& place : programs) {
                // A program folder that is the home itself or lies above it is left out, since it
                // would close the whole home to writing. With home /home/u, /opt/agent/bin is
                // guarded but a program folder of /home/u is not.
                if (!tools::starts_with(inner_->home, place) && tools::starts_with(p, place)) {
                    return "an agent's program";
                }
            }
            return std::nullopt;
        });
}

// The other direction from write_floor: it names a guarded place that lies beneath `folder`, for
// actions such as moving or removing a folder with all it holds.
std::optional<std::string> Toolbox::floor_inside(fs::path const& folder,
                                                 std::string_view given) const {
    auto const look = floor_look(*this, *inner_, given);
    auto const& seen = look.seen;
    auto const& programs = look.programs;
    return first_spelling(
        *seen, folder, look.given(), [&](fs::path const& f) -> std::optional<std::string> {
            if (auto place = norvo_tools::floor::held_place(f, inner_->home, seen->extra)) {
                return std::string(*place);
            }
            for (auto const& place : programs) {
                // Only a place strictly beneath the folder counts. A folder that is the program
                // folder itself, or lies in it, is what write_floor answers for.
                if (tools::starts_with(place, f) && !tools::starts_with(f, place)) {
                    return tools::path_text(place);
                }
            }
            // What a floor or secret name of the home names, kept in a folder of the owner's.
            for (auto const& link : seen->links) {
                // The link's name is returned, not its target: for a folder /home/u/dots that
                // holds what ~/.bashrc points at, the answer names .bashrc, which tells the owner
                // why the folder matters.
                if (tools::starts_with(link.target, f)) {
                    return tools::path_text(link.name);
                }
            }
            return std::nullopt;
        });
}

namespace {

// The secret places and roots of `check`, for a path whose names were checked already:
// refused when any spelling of it is closed or, unless the ceiling opens them, secret.
std::expected<fs::path, ToolError> admit(Toolbox::Inner& inner, Ceiling const& ceiling,
                                         fs::path&& path, fs::path const* given) {
    auto const seen = inner.seen_now();
    // The first two refusals hold under any ceiling; only the third is lifted by ceiling.secrets.
    // The output and secret messages name `path`, not the spelling that matched.
    auto refusal =
        first_spelling(*seen, path, given, [&](fs::path const& p) -> std::optional<ToolError> {
            if (tools::is_closed(p)) {
                return ToolError{ErrorCode::denied, tools::closed_kernel_text(p)};
            }
            if (spill_closed(inner, *seen, p)) {
                return ToolError{
                    ErrorCode::denied,
                    fmt::format("{} holds commands' output, which this machine opens to tools "
                                "only by the file name the command's answer gave",
                                tools::path_text(path))};
            }
            if (!ceiling.secrets && tools::is_secret(inner.places, p)) {
                return ToolError{
                    ErrorCode::denied,
                    fmt::format(
                        "{} holds keys or credentials; this machine does not open it to tools",
                        tools::path_text(path))};
            }
            return std::nullopt;
        });
    if (refusal) {
        return std::unexpected(std::move(*refusal));
    }
    // An empty list of roots means no limit by folder, not that nothing is allowed.
    if (ceiling.roots.empty()) {
        return path;
    }
    // Only `path` is held against the roots, not its other spellings. With the root /home/u/work,
    // a link in it that leads to /etc resolves to a path under /etc and is refused.
    for (auto const& root : tools::roots(inner.places, ceiling.roots)) {
        if (tools::starts_with(path, root)) {
            return path;
        }
    }
    return std::unexpected(ToolError{
        ErrorCode::denied,
        fmt::format("{} is outside the folders this machine allows", tools::path_text(path))});
}

}  // namespace

// Judges a path as it stands, without following links in it, so a caller whose path may contain
// links should go through resolve or locate.
std::expected<fs::path, ToolError> Toolbox::check(fs::path path) const {
    NORVO_TRY(tools::refuse_nul(path.native(), "path"));
    NORVO_TRY(upload_call::protect_upload_path(path));
    return admit(*inner_, *this->ceiling(), std::move(path), nullptr);
}

// For a path that must exist. The names are checked both as given and as canonical, then admit
// judges both spellings. `opened`, when not null, receives the descriptor found on the way.
std::expected<fs::path, ToolError> Toolbox::resolve(std::string_view given, std::string_view key,
                                                    norvo_platform::UniqueFd* opened) const {
    NORVO_TRY(tools::refuse_nul(given, key));
    fs::path p = tools::join_home(inner_->home, given);
    NORVO_TRY(upload_call::protect_upload_path(p));
    // The caller's spelling, judged beside the canonical path when that differs.
    fs::path spelled = p;
    norvo_platform::UniqueFd found;
    // The joined path becomes its canonical path in place; on failure it stays as joined.
    auto changed = tools::make_canonical(p, &found);
    if (!changed) {
        if (changed.error() == ENOENT) {
            return std::unexpected(
                ToolError{ErrorCode::not_found,
                          fmt::format("{}: no such file or folder", tools::path_text(p))});
        }
        return std::unexpected(ToolError{
            ErrorCode::failed,
            fmt::format("{}: {}", tools::path_text(p), tools::os_error_text(changed.error()))});
    }
    std::expected<fs::path, ToolError> admitted;
    // True when the canonical path differs from the joined one, so a link or a dotted part was
    // resolved.
    if (*changed) {
        // The names of the canonical path are checked as the caller's were; the caller's
        // spelling is judged beside it.
        NORVO_TRY(upload_call::protect_upload_path(p));
        if (spelled.native().contains("..")) {
            spelled = spelled.lexically_normal();
        }
        admitted = admit(*inner_, *this->ceiling(), std::move(p), &spelled);
    } else {
        // A path that is its own canonical path had its names checked above.
        admitted = admit(*inner_, *this->ceiling(), std::move(p), nullptr);
    }
    // On a refusal `*opened` is left untouched and `found` closes its descriptor on return, so a
    // caller never holds an open file it was not allowed.
    if (admitted && opened != nullptr) {
        *opened = std::move(found);
    }
    return admitted;
}

// For a path whose last name may not exist yet. With mkdirs, missing parent folders are accepted
// too, but none are created here. If only /home/u exists, /home/u/a/b/c.txt collects b, then a,
// finds /home/u canonical and is built up again to the full path for admit to judge.
std::expected<fs::path, ToolError> Toolbox::locate(std::string_view given, bool mkdirs,
                                                   std::string_view key) const {
    NORVO_TRY(tools::refuse_nul(given, key));
    fs::path const p = tools::join_home(inner_->home, given);
    NORVO_TRY(upload_call::protect_upload_path(p));
    auto parts = tools::components(p.native());
    // Refused because parts of the path may not exist, and what ".." leads to cannot be asked of
    // the disk there.
    for (auto name : parts) {
        if (name == "." || name == "..") {
            return std::unexpected(ToolError{
                ErrorCode::bad_args,
                fmt::format("{}: give the path without `.` or `..`", tools::path_text(p))});
        }
    }
    // The root folder has no last name to split off, so it is handled as an existing path.
    if (parts.empty() || parts.back() == "/") {
        return resolve(given, key);
    }
    std::string const name(parts.back());
    parts.pop_back();
    auto join = [](std::span<std::string_view const> names) {
        fs::path out;
        for (auto n : names) {
            out /= fs::path(n);
        }
        return out;
    };
    fs::path parent = join(parts);
    std::vector<std::string> missing;
    fs::path base;
    while (true) {
        auto c = tools::canonical(parent.empty() ? fs::path(".") : parent);
        if (c) {
            base = std::move(*c);
            break;
        }
        // Only a missing folder lets the search climb to the parent. Other errors, such as a
        // parent that is a file or may not be searched, end it at once.
        if (c.error() != ENOENT) {
            return std::unexpected(tools::io_err(parent, c.error()));
        }
        if (!mkdirs) {
            return std::unexpected(ToolError{
                ErrorCode::not_found,
                fmt::format("{}: no such folder (mkdirs creates it)", tools::path_text(parent))});
        }
        // Nothing is left to climb to, so the error is returned; this is what ends the loop when
        // no parent can be resolved.
        if (parts.empty() || parts.back() == "/") {
            return std::unexpected(tools::io_err(parent, c.error()));
        }
        missing.emplace_back(parts.back());
        parts.pop_back();
        parent = join(parts);
    }
    // `missing` was filled from the deepest folder upwards, so it is walked backwards to put the
    // names in path order.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        base /= *it;
    }
    // The last name is added as given and not followed, so if it is a link the result is the path
    // of the link itself.
    base /= name;
    NORVO_TRY(upload_call::protect_upload_path(base));
    fs::path const spelled = spelling_of(inner_->home, given);
    return admit(*inner_, *this->ceiling(), std::move(base), &spelled);
}

fs::path const& Toolbox::home() const { return inner_->home; }

std::optional<fs::path> const& Toolbox::machine_folder() const { return inner_->folder; }

fs::path const& Toolbox::spill_folder() const { return inner_->spill; }

// Uses the real wall clock, not the injected one. True means that the pruning ran without an
// error, even if there was nothing to remove.
bool Toolbox::prune_spills() const {
    tools::exec::SpillFolder folder(inner_->temporary, norvo_platform::sys::geteuid());
    return folder.prune(std::chrono::system_clock::now()).has_value();
}

fs::path const& Toolbox::temporary_folder() const { return inner_->temporary; }

fs::path const& Toolbox::trash_folder() const { return inner_->trash; }

std::optional<journal::Journal> const& Toolbox::journal() const { return inner_->journal; }

boost::asio::any_io_executor const& Toolbox::blocking_executor() const { return inner_->blocking; }

tools::Clock const& Toolbox::clock() const { return *inner_->clock; }

// The permit is given back when it is destroyed, so the caller must keep it for as long as the
// call runs; an empty permit means that all of them are taken.
Permit Toolbox::try_call_permit() const { return Permit::try_take(inner_->calls); }

// A glimpse for reporting: the number may be out of date as soon as it is returned, so use
// try_call_permit to decide whether a call can start.
int Toolbox::free_call_permits() const { return inner_->calls.load(std::memory_order_acquire); }

}  // namespace norvo_machine
