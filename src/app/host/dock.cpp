/*
 * Starts each agent as a shell child on its own pseudo-terminal and carries bytes both ways until
 * it ends. Opening a session lists it in a table and starts two detached threads: one reads
 * output, keeps its tail and hands it to the sink, the other takes queued writes in order. The
 * table mutex guards which sessions exist and the signals sent to them, while each session's own
 * mutex guards its queue and output counters; the two are not held together. The reader also ends
 * the session: it reaps the child, unlists it, wakes the writer and sends the exit event last.
 */
#include "app/host/dock.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/std_base64.hpp"
#include "local-api/call.hpp"
#include "local-api/control_args.hpp"
#include "platform/sys.hpp"

namespace norvo_app_host {

namespace {

namespace la = norvo_local_api;
using la::IpcCode;
using la::IpcError;
namespace fs = std::filesystem;

// The most one read takes, and so the most output bytes one data event carries.
constexpr std::size_t read_chunk = 16'384;
constexpr std::string_view busy_text = "the app is busy with other calls: try again";

IpcError error(IpcCode code, std::string message) {
    return IpcError{code, std::move(message), std::nullopt};
}

IpcError session_ended() { return error(IpcCode::no_session, "That session has ended."); }

// For example, code 2 gives "No such file or directory (os error 2)".
std::string os_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// Invalid UTF-8 replaced, for a path shown as text.
std::string as_text(fs::path const& p) {
    // The lead byte gives the sequence length, and each following byte must have the top bits 10.
    // A bad byte is replaced alone and the scan resumes at the next one: for the bytes 61 C3 28,
    // C3 asks for two bytes but 28 is no continuation, so the result is "a", U+FFFD, "(".
    std::string const& raw = p.native();
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        // The length is checked first, so that a sequence cut off by the end of the path is not
        // read past it.
        bool ok = n != 0 && i + n <= raw.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            ok = (static_cast<unsigned char>(raw[i + k]) >> 6) == 2;
        }
        if (ok) {
            out.append(raw, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// The mark is an index into the table, so the order of the words matters: mark 1 gives the second
// word, and 5 or more gives none.
std::optional<std::string_view> mark_word(std::optional<std::uint8_t> mark) {
    static constexpr std::string_view words[] = {"claude", "codex", "gemini", "cursor", "qwen"};
    if (!mark || *mark >= std::size(words)) {
        return std::nullopt;
    }
    return words[*mark];
}

}  // namespace

namespace dock {

namespace launch {

// Nothing is special to the shell between single quotes except the quote itself, which has to
// close the string, add an escaped quote and open it again: it's becomes 'it'\''s'. Empty text
// gives '', still one word.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// A program at /opt/x/bin/foo that is not on the path gives PATH='/opt/x/bin':"$PATH" exec
// '/opt/x/bin/foo', so that it also finds the programs beside it. The shell expands $PATH after
// its startup files have run. With exec the agent takes over the shell's process, so the pid and
// exit status the session tracks are the agent's own.
std::string command_line(norvo_agent_catalog::Preset const& preset,
                         norvo_agent_catalog::installed::Installed const& installed) {
    fs::path program(installed.path);
    std::string prefix;
    if (program.has_parent_path() && !installed.on_path) {
        prefix = fmt::format("PATH={}:\"$PATH\" ", launch::quoted(as_text(program.parent_path())));
    }
    std::string line = fmt::format("{}exec {}", prefix, launch::quoted(as_text(program)));
    // The preset's arguments go in unquoted and the shell parses them, so they must already be
    // written as shell words.
    for (auto arg : preset.dock_args) {
        line += ' ';
        line += arg;
    }
    for (auto arg : preset.unattended_args) {
        line += ' ';
        line += arg;
    }
    return line;
}

std::vector<std::string> child_environment(std::vector<std::string> const& parent) {
    std::vector<std::string> out;
    for (auto const& entry : parent) {
        // An entry without "=" counts as all name, since find then returns npos and substr takes
        // the whole string.
        std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        if (name == "CLAUDECODE" || name.starts_with("CLAUDE_CODE_") || name == "TERM" ||
            name == "COLORTERM") {
            continue;
        }
        out.push_back(entry);
    }
    // The parent's values were dropped above, so each of these names occurs once.
    out.emplace_back("TERM=xterm-256color");
    out.emplace_back("COLORTERM=truecolor");
    return out;
}

}  // namespace launch

void note(fs::path const& log, std::string_view text) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    long long ms = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    std::string line = fmt::format("{} {}\n", ms, text);
    // O_NONBLOCK keeps the open from hanging on a FIFO at this path, and O_NOFOLLOW refuses a
    // symbolic link as the last part. The checks below use the opened descriptor, so they apply to
    // the very file that is written.
    auto fd = norvo_platform::sys::open(
        log, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!fd) {
        return;
    }
    // Only our own plain file with one name is appended to, never what a link leads to.
    auto st = norvo_platform::sys::fstat(fd->get());
    if (!st || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid() || st->st_nlink != 1) {
        return;
    }
    // One write, so that lines of concurrent notes do not mix.
    (void)!::write(fd->get(), line.data(), line.size());
}

std::string event_json(la::DockEvent const& event, std::uint64_t at) {
    // With at = 7, {"id":3} becomes {"id":3,"at":7}. This needs a record with at least one field
    // that ends in its brace, or the comma would have nothing before it.
    std::string out = la::to_json(event);
    // The record is one object: "at" goes in before its closing brace.
    out.pop_back();
    out += fmt::format(R"(,"at":{}}})", at);
    return out;
}

}  // namespace dock

// State shared by the reader, the writer and the Dock's methods. The fields above the mutex are
// set before the session is listed and stay as they are, so they are read without it; those below
// need it. The master descriptor closes when the last shared_ptr goes, so a thread still using it
// keeps it open.
struct Dock::Session {
    struct Item {
        std::string data;
        std::function<void(la::Reply)> done;
    };

    norvo_platform::UniqueFd master;
    pid_t pid = -1;  // also the process group
    std::string client_id;
    std::string label;
    std::string cwd;
    std::uint64_t started_ms = 0;

    std::mutex mutex;
    // One condition serves two waiters, the reader waiting for credit and the writer waiting for
    // work or the end, so it is signalled with notify_all: notify_one could wake the wrong one.
    std::condition_variable changed;
    std::deque<Item> queue;
    bool ended = false;
    std::size_t outstanding = 0;  // output posted and not yet handed back
    std::string kept;             // the latest output, for a page that comes back
    // The first byte of `kept` is therefore at offset written - kept.size().
    std::uint64_t written = 0;    // bytes of output so far; `kept` ends there
};

namespace {

std::uint64_t dock_now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
}

// Keeps the last `limit` bytes of `kept`, from a line's start where one begins close enough,
// so that a page does not begin in the middle of a character or an escape sequence.
void keep_latest_output(std::string& kept, std::size_t limit) {
    // With a limit of 1000 and 1200 bytes kept, the cut is at 200. A line break at 300 is less
    // than 250 away, so the text starts at 301 and 899 bytes remain; with the next break at 600,
    // the cut stays at 200 and exactly 1000 remain.
    if (kept.size() <= limit) {
        return;
    }
    std::size_t cut = kept.size() - limit;
    std::size_t line = kept.find('\n', cut);
    if (line != std::string::npos && line - cut < limit / 4) {
        cut = line + 1;
    }
    kept.erase(0, cut);
}

}  // namespace

std::shared_ptr<Dock> Dock::create(DockSettings settings, Sink sink,
                                   std::shared_ptr<InstalledAgents> agents, FolderPolicy policy,
                                   Runner& runner) {
    // The constructor is private, so make_shared cannot reach it. The object must be owned by a
    // shared_ptr, because open and close call shared_from_this.
    return std::shared_ptr<Dock>(new Dock(std::move(settings), std::move(sink), std::move(agents),
                                          std::move(policy), runner));
}

// The runner is kept by reference and must outlive the Dock, which session threads can keep alive
// after its other owners have let go.
Dock::Dock(DockSettings settings, Sink sink, std::shared_ptr<InstalledAgents> agents,
           FolderPolicy policy, Runner& runner)
    : settings_(std::move(settings))
    , sink_(std::move(sink))
    , agents_(std::move(agents))
    , policy_(std::move(policy))
    , runner_(runner) {}

Dock::~Dock() = default;

answer::DockPresets Dock::presets() {
    answer::DockPresets out;
    // One fresh look serves every preset: the first asks for it, the others read it.
    bool fresh = true;
    for (auto const& preset : norvo_agent_catalog::PRESETS) {
        answer::DockPreset row;
        row.providerId = preset.vendor;
        row.clientId = preset.id;
        row.runtimeId = preset.runtime_id;
        row.label = preset.name;
        if (auto m = mark_word(preset.mark)) {
            row.mark = std::string(*m);
        }
        // Stays so when the look gives nothing; a problem that is neither Foreign nor Broken reads
        // as outdated.
        row.state = "missing";
        auto look = agents_->look(preset, std::exchange(fresh, false));
        if (look) {
            if (std::holds_alternative<norvo_agent_catalog::installed::Installed>(*look)) {
                row.state = "available";
            } else {
                auto const& p = std::get<norvo_agent_catalog::installed::Problem>(*look).value;
                row.state =
                    std::holds_alternative<norvo_agent_catalog::installed::Problem::Foreign>(p)
                        ? "namesake"
                    : std::holds_alternative<norvo_agent_catalog::installed::Problem::Broken>(p)
                        ? "broken"
                        : "outdated";
            }
        }
        row.install = std::string(preset.install.here().value_or(""));
        row.docs = preset.homepage;
        out.presets.push_back(std::move(row));
    }
    out.paused = paused_.load();
    // The table is copied and its lock released before the output is encoded, so a long encoding
    // does not hold up the other methods. The shared_ptrs keep the sessions valid even if they are
    // unlisted meanwhile.
    std::vector<std::pair<std::uint32_t, std::shared_ptr<Session>>> listed;
    {
        std::lock_guard lock(table_mutex_);
        listed.assign(table_.begin(), table_.end());
    }
    for (auto const& [id, s] : listed) {
        answer::DockSession row{.id = id,
                                .clientId = s->client_id,
                                .label = s->label,
                                .cwd = s->cwd,
                                .started = s->started_ms};
        // Output and end offset are read under one lock and so belong together: a page that shows
        // this output can skip events up to `end`. A session that ended after the copy was made is
        // left out.
        std::lock_guard lock(s->mutex);
        if (s->ended) {
            continue;
        }
        row.output = norvo_base::std_b64(s->kept);
        row.end = s->written;
        out.sessions.push_back(std::move(row));
    }
    return out;
}

// A folder that does not resolve, is no directory, holds a line break or is refused by the policy
// is no error: the session starts in the home folder, or in "/" without one. The policy gets the
// canonical path, with symbolic links resolved. The caller learns the folder used from the reply
// to open.
std::string Dock::working_folder(std::optional<std::string> const& given) const {
    if (given) {
        std::error_code ec;
        fs::path folder = fs::canonical(fs::path(*given), ec);
        if (!ec && fs::is_directory(folder, ec) && !ec) {
            std::string text = as_text(folder);
            // A line break would split the dock log's line.
            if (text.find_first_of("\n\r") == std::string::npos && policy_(folder)) {
                return text;
            }
        }
    }
    if (settings_.home) {
        return as_text(*settings_.home);
    }
    return "/";
}

Outcome<la::answer::dock::DockOpened> Dock::open(la::DockOpenParams const& p) {
    if (paused_.load()) {
        return std::unexpected(error(
            IpcCode::paused,
            "Agents are paused. Resume them (it needs you at this computer) to start a session."));
    }
    auto const* preset = norvo_agent_catalog::Preset::find(p.clientId);
    if (preset == nullptr) {
        return std::unexpected(
            error(IpcCode::bad_args, fmt::format("unknown agent {}", p.clientId)));
    }
    // A cached look will do here; the fresh one is asked for by presets.
    auto look = agents_->look(*preset, false);
    if (!look || !std::holds_alternative<norvo_agent_catalog::installed::Installed>(*look)) {
        return std::unexpected(
            error(IpcCode::not_installed,
                  fmt::format("{} is not installed. Install it in a terminal: {}", preset->name,
                              preset->install.here().value_or(preset->homepage))));
    }
    auto const& installed = std::get<norvo_agent_catalog::installed::Installed>(*look);
    std::string cwd = working_folder(p.cwd);
    std::string line = dock::launch::command_line(*preset, installed);
    std::string_view mode = preset->unattended_args.empty() ? "plain" : "unattended";

    winsize ws{};
    ws.ws_row = la::clamp_rows(p.rows);
    ws.ws_col = la::clamp_cols(p.cols);

    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<std::string> env = dock::launch::child_environment(settings_.environment);
    std::vector<char*> envp;
    // The pointers lead into the strings of `env`, so it must not change or go out of scope before
    // the fork.
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string shell = settings_.shell;
    std::string a_login = "-l", a_interactive = "-i", a_command = "-c";
    // The shell runs as `shell -l -i -c line`, so that it reads its login and interactive startup
    // files and the agent gets the environment a terminal would give it.
    std::vector<char*> argv{shell.data(),     a_login.data(), a_interactive.data(),
                            a_command.data(), line.data(),    nullptr};

    auto spawn_failed = [&](int code) {
        return std::unexpected(
            error(IpcCode::spawn_failed,
                  fmt::format("Could not start {}: {}", preset->id, os_text(code))));
    };
    int master = -1;
    int slave = -1;
    // The size is set before the child exists, so the agent sees the right one from its start.
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
        return spawn_failed(errno);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // From here the early returns close both ends. Close-on-exec drops the child's spare copies;
    // the duplicates on 0, 1 and 2 do not inherit that flag and stay open.
    norvo_platform::UniqueFd master_fd(master);
    norvo_platform::UniqueFd slave_fd(slave);
    // Tells the parent whether the shell started. A successful exec closes the write end, and the
    // parent reads end of file; a failure sends its errno first. A missing shell sends 2, for
    // example, and open answers with spawn_failed.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return spawn_failed(errno);
    }
    norvo_platform::UniqueFd report_read(report[0]);
    norvo_platform::UniqueFd report_write(report[1]);

    pid_t pid = ::fork();
    if (pid < 0) {
        return spawn_failed(errno);
    }
    // The child calls setsid before TIOCSCTTY because only a session leader can take a controlling
    // terminal. It also makes the child's pid its group id, which the kill calls on -pid elsewhere
    // rely on.
    if (pid == 0) {
        // A blocked signal mask and an ignored SIGPIPE would both survive exec, so they are reset
        // for the agent.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        if (::chdir(cwd.c_str()) == 0) {
            ::execve(shell.c_str(), argv.data(), envp.data());
        }
        // Reached when chdir or execve failed, since execve returns only then. errno is saved
        // before write can change it, and _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        int code = errno;
        (void)!::write(report[1], &code, sizeof code);
        ::_exit(127);
    }
    // The parent's copies must go: with its own write end open, the read below would never see end
    // of file, and with the slave open, the master would not report the end of the terminal.
    slave_fd.reset();
    report_write.reset();
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        // The failed child is reaped here, because no session and so no reader will do it.
        int status = 0;
        ::waitpid(pid, &status, 0);
        return spawn_failed(child_error);
    }

    auto session = std::make_shared<Session>();
    session->master = std::move(master_fd);
    session->pid = pid;
    session->client_id = std::string(preset->id);
    session->label = std::string(preset->name);
    session->cwd = cwd;
    session->started_ms = dock_now_ms();
    std::uint32_t id = next_id_.fetch_add(1);
    {
        // Listed before the threads start: the reader of an agent that ends at once would
        // otherwise erase the id before it is added, and the entry would stay.
        std::lock_guard lock(table_mutex_);
        table_[id] = session;
    }
    dock::note(settings_.log,
               fmt::format("open id={} agent={} mode={} cwd={}", id, preset->id, mode, cwd));
    // Both threads own the Dock and the session, so neither goes away under them. The reader may
    // send the first output to the sink before the caller has this reply.
    auto self = shared_from_this();
    std::thread([self, session] { self->write_loop(session); }).detach();
    std::thread([self, id, session] { self->read_loop(id, session); }).detach();
    return la::answer::dock::DockOpened{id, std::string(preset->id), cwd};
}

void Dock::read_loop(std::uint32_t id, std::shared_ptr<Session> s) {
    std::string buffer(read_chunk, '\0');
    for (;;) {
        {
            std::unique_lock lock(s->mutex);
            // Flow control: without credit the reader stops, the terminal fills and the agent
            // blocks on its own output. The check comes before the read, so the total may pass the
            // limit by up to one chunk.
            s->changed.wait(lock, [&] { return s->outstanding < settings_.credit_bytes; });
        }
        ssize_t n = ::read(s->master.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A master reports the closing of its last slave as an error (EIO) on Linux, so errors and
        // end of file both end the session.
        if (n <= 0) {
            break;
        }
        std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
        std::uint64_t at = 0;
        {
            std::lock_guard lock(s->mutex);
            s->outstanding += static_cast<std::size_t>(n);
            // The offset is taken before the count grows: with 100 bytes written and 50 read, the
            // event says 100 and the next one 150.
            at = s->written;
            s->written += static_cast<std::uint64_t>(n);
            s->kept.append(bytes);
            keep_latest_output(s->kept, settings_.kept_output_bytes);
        }
        // Only this thread sends the session's output, so events leave in the stream's order.
        sink_(la::DockData{id, norvo_base::std_b64(bytes)}, static_cast<std::size_t>(n), at);
    }
    int status = 0;
    pid_t waited;
    do {
        // Output can end before the process does, so this may wait, and the session stays listed
        // until then for close to signal.
        waited = ::waitpid(s->pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    {
        std::lock_guard lock(table_mutex_);
        table_.erase(id);
    }
    std::uint64_t written = 0;
    {
        std::lock_guard lock(s->mutex);
        // Set under the lock that write_ordered checks it with, so that no write is queued once
        // the writer has seen the end and an empty queue.
        s->ended = true;
        written = s->written;
    }
    s->changed.notify_all();
    // Stays empty when a signal ended the child, and the log then says "signal".
    std::optional<std::int32_t> code;
    if (waited == s->pid && WIFEXITED(status)) {
        code = WEXITSTATUS(status);
    }
    dock::note(settings_.log,
               fmt::format("exit id={} code={}", id, code ? std::to_string(*code) : "signal"));
    sink_(la::DockExit{id, code}, 0, written);
}

void Dock::write_loop(std::shared_ptr<Session> s) {
    for (;;) {
        Session::Item item;
        {
            std::unique_lock lock(s->mutex);
            s->changed.wait(lock, [&] { return s->ended || !s->queue.empty(); });
            // The wait ended with nothing queued, so the session has ended and every accepted
            // write has had its reply.
            if (s->queue.empty()) {
                return;
            }
            item = std::move(s->queue.front());
            s->queue.pop_front();
            // Writes still queued at the end are answered rather than dropped. The lock is
            // released first, so that the callback does not run under it.
            if (s->ended) {
                lock.unlock();
                item.done(la::Reply::of(session_ended()));
                continue;
            }
        }
        // Written outside every lock: a stopped agent blocks only this session's writer.
        std::string_view rest = item.data;
        std::optional<std::string> failure;
        // The terminal may take only part: if it takes 4000 of 10000 bytes, the next write starts
        // at byte 4000. Empty data skips the loop and succeeds. After a failure, some of the data
        // may already have reached the agent.
        while (!rest.empty()) {
            std::size_t part = std::min<std::size_t>(rest.size(), 2'147'483'646);
            ssize_t n = ::write(s->master.get(), rest.data(), part);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                failure = n == 0 ? "failed to write whole buffer" : os_text(errno);
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        item.done(failure ? la::Reply::of(error(IpcCode::failed, *failure)) : la::Reply::empty());
    }
}

void Dock::write_ordered(la::DockWriteParams p, std::function<void(la::Reply)> done) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(table_mutex_);
        auto it = table_.find(p.id);
        if (it != table_.end()) {
            s = it->second;
        }
    }
    if (!s) {
        return done(la::Reply::of(session_ended()));
    }
    {
        // The refusals below call `done` on the caller's thread with this lock held, so `done`
        // must not call back into the same session.
        std::lock_guard lock(s->mutex);
        if (s->ended) {
            return done(la::Reply::of(session_ended()));
        }
        if (s->queue.size() >= settings_.max_queued_writes) {
            return done(la::Reply::of(error(IpcCode::failed, std::string(busy_text))));
        }
        s->queue.push_back({std::move(p.data), std::move(done)});
    }
    s->changed.notify_all();
}

// False leaves the call untouched for the caller to handle in the usual way; true means that
// `done` gets the reply, perhaps before this returns.
bool Dock::take_write(std::shared_ptr<Dock> const& dock, la::Call& call,
                      std::function<void(la::Reply)> done) {
    if (call.method() != la::Method::dock_write) {
        return false;
    }
    dock->write_ordered(call.params<la::Method::dock_write>(), std::move(done));
    return true;
}

Outcome<void> Dock::write(la::DockWriteParams const& p) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<la::Reply> reply;
    // The callback uses this frame's locals, which live until the reply is set. It may run inside
    // write_ordered itself, so `m` is locked only afterwards, and the wait's condition then holds
    // at once. Notifying under the lock keeps this frame from leaving while `cv` is still in use.
    write_ordered(p, [&](la::Reply r) {
        std::lock_guard lock(m);
        reply = std::move(r);
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return reply.has_value(); });
    if (auto const* e = reply->error()) {
        return std::unexpected(*e);
    }
    return {};
}

Outcome<void> Dock::copy_install(la::DockCopyInstallParams const& p) {
    auto const* preset = norvo_agent_catalog::Preset::find(p.clientId);
    if (preset == nullptr) {
        return std::unexpected(
            error(IpcCode::bad_args, fmt::format("unknown agent {}", p.clientId)));
    }
    auto install = preset->install.here();
    if (!install) {
        return std::unexpected(error(
            IpcCode::not_installed,
            fmt::format("{} has no one-line install here: {}", preset->name, preset->homepage)));
    }
    auto r =
        runner_.run("/usr/bin/xclip", {"-selection", "clipboard", "-in"}, std::string(*install));
    // No result means that the run itself failed; a nonzero status means that xclip ran and
    // reported a failure.
    if (!r) {
        return std::unexpected(error(IpcCode::failed, fmt::format("xclip: {}", r.error())));
    }
    if (*r != 0) {
        return std::unexpected(
            error(IpcCode::failed, fmt::format("xclip: exited with status {}", *r)));
    }
    return {};
}

Outcome<void> Dock::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) {
        return std::unexpected(session_ended());
    }
    winsize ws{};
    ws.ws_row = la::clamp_rows(rows);
    ws.ws_col = la::clamp_cols(cols);
    // The lock keeps the session listed during the call. The kernel tells the terminal's
    // foreground group of a changed size with SIGWINCH.
    if (::ioctl(it->second->master.get(), TIOCSWINSZ, &ws) != 0) {
        return std::unexpected(error(IpcCode::failed, os_text(errno)));
    }
    return {};
}

// Asks the group to hang up, then kills it if it is still listed after the delay. The SIGCONT lets
// a group stopped by a pause wake and act on the SIGHUP. An unknown id is ignored, and the exit
// event still comes from the reader.
void Dock::close(std::uint32_t id) {
    pid_t group = -1;
    {
        std::lock_guard lock(table_mutex_);
        auto it = table_.find(id);
        if (it == table_.end()) {
            return;
        }
        group = it->second->pid;
        dock::note(settings_.log, fmt::format("close id={}", id));
        // Signalled while listed: the group cannot have been reaped and its id reused.
        ::kill(-group, SIGHUP);
        ::kill(-group, SIGCONT);
    }
    auto self = shared_from_this();
    std::thread([self, id, group] {
        // The delay is slept without the lock, and the table is asked again afterwards, so a
        // session that ended in time gets no SIGKILL.
        std::this_thread::sleep_for(self->settings_.close_delay);
        std::lock_guard lock(self->table_mutex_);
        if (self->table_.contains(id)) {
            ::kill(-group, SIGKILL);
        }
    }).detach();
}

void Dock::returned(std::uint32_t id, std::size_t bytes) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(table_mutex_);
        auto it = table_.find(id);
        if (it == table_.end()) {
            return;
        }
        s = it->second;
    }
    {
        std::lock_guard lock(s->mutex);
        // Capped at what is outstanding, because the count is unsigned and would wrap to a huge
        // value, leaving the reader without credit.
        s->outstanding -= std::min(bytes, s->outstanding);
    }
    s->changed.notify_all();
}

void Dock::set_paused(bool paused) {
    // Repeating the current state sends no signals and logs nothing.
    if (paused_.exchange(paused) == paused) {
        return;
    }
    std::lock_guard lock(table_mutex_);
    for (auto const& [id, s] : table_) {
        ::kill(-s->pid, paused ? SIGSTOP : SIGCONT);
    }
    dock::note(settings_.log, paused ? "paused: sessions frozen" : "resumed: sessions continued");
}

void Dock::hang_up_all() {
    std::lock_guard lock(table_mutex_);
    for (auto const& [id, s] : table_) {
        ::kill(-s->pid, SIGHUP);
        ::kill(-s->pid, SIGCONT);
    }
}

// A session being closed still counts until its reader has reaped the child.
std::size_t Dock::running() {
    std::lock_guard lock(table_mutex_);
    return table_.size();
}

std::optional<int> Dock::group_of(std::uint32_t id) {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) {
        return std::nullopt;
    }
    return it->second->pid;
}

bool Dock::table_lock_free() {
    // The answer holds only for the moment of the call. The calling thread must not hold the table
    // lock itself, as try_lock on a std::mutex it already owns is undefined.
    std::unique_lock lock(table_mutex_, std::try_to_lock);
    return lock.owns_lock();
}

}  // namespace norvo_app_host
