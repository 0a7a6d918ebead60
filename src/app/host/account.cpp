/*
 * Runs the norvo program as a child and turns what it printed into an account result. `run` finds
 * the program, builds its arguments and hands them to `run_collecting`, which spawns the child,
 * drains both of its outputs and waits for it to end. `interpret` then reads the collected
 * `Finished`: JSON on standard output decides first, the exit status second, and standard error
 * serves when no JSON came. Calls block until the child has closed both outputs and exited.
 */
#include "app/host/account.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/host/texts.hpp"
#include "json/parse.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace norvo_app_host::account {

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using norvo_local_api::IpcCode;
using norvo_local_api::IpcError;

// ENOENT, for instance, gives "No such file or directory (os error 2)" in the C locale.
std::string os_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// A text of blanks alone gives an empty view. For " {}\n" the first kept index is 1 and the last
// is 2, so the length is 2 - 1 + 1 = 2. The view points into `s`, which must outlive it.
std::string_view trim(std::string_view s) {
    auto const blank = " \t\r\n\f\v";
    auto b = s.find_first_not_of(blank);
    if (b == std::string_view::npos) {
        return {};
    }
    return s.substr(b, s.find_last_not_of(blank) - b + 1);
}

// Invalid UTF-8 replaced by U+FFFD.
std::string lossy(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        // The lead byte's high bits give the sequence length: 0xE2 >> 4 is 14, so three bytes. A
        // stray continuation byte such as 0x80 matches no row and gets 0, which marks it invalid.
        std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        bool ok = n != 0 && i + n <= raw.size();
        // Continuation bytes have 10 as their top bits, so shifting by 6 must leave 2. `ok`
        // already tells that all n bytes lie inside `raw`.
        for (std::size_t k = 1; ok && k < n; ++k) {
            ok = (static_cast<unsigned char>(raw[i + k]) >> 6) == 2;
        }
        if (ok) {
            out.append(raw, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // One byte is skipped, not n, so readable text right after a broken sequence is kept.
            ++i;
        }
    }
    return out;
}

// Drops one line ending, then takes what follows the last remaining newline: "a\nb\n" gives "b",
// while "a\n\n" gives an empty string.
std::string last_line(std::string_view err) {
    if (err.ends_with("\r\n")) {
        err.remove_suffix(2);
    } else if (err.ends_with('\n')) {
        err.remove_suffix(1);
    }
    auto at = err.rfind('\n');
    return std::string(at == std::string_view::npos ? err : err.substr(at + 1));
}

}  // namespace

std::expected<Finished, std::string> run_collecting(std::string const& program,
                                                    std::vector<std::string> const& args) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the child from inheriting the original pipe ends. The copies that dup2
    // makes as 1 and 2 lack that flag and stay open in the child.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(os_text(errno));
    }
    norvo_platform::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(os_text(errno));
    }
    norvo_platform::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
    // child whatever this process has set.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // posix_spawn wants writable `char*` entries, so the arguments are copied. `owned` must not
    // change once its pointers are in `argv`; the program path itself is argv[0].
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int started = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno.
    if (started != 0) {
        return std::unexpected(os_text(started));
    }
    // The parent's write ends must go before reading starts. While they stay open the pipes never
    // reach end of file and the loop below would wait forever.
    out_w.reset();
    err_w.reset();
    Finished f;
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    std::string* sinks[2] = {&f.out, &f.err};
    int open_count = 2;
    char buf[8192];
    // Both pipes are served together, since a child blocked on a full error pipe would never
    // finish its output if that were read to the end first.
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with data still in the pipe, so it leads to a read too; the end
            // is taken from a read of 0.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    // poll skips entries with a negative descriptor, so the finished pipe no
                    // longer wakes the loop.
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is mapped the way shells do it: signal 9 becomes 137.
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return f;
}

Outcome<json::value> interpret(Finished const& finished) {
    std::string out = lossy(finished.out);
    // The answer is parsed before the status is looked at, because a failing child may still print
    // JSON that says why.
    auto parsed = norvo_json::parse(trim(out));
    if (!parsed) {
        std::string line = last_line(lossy(finished.err));
        return std::unexpected(IpcError{
            IpcCode::failed, finished.err.empty() ? "norvo gave no answer" : line, std::nullopt});
    }
    if (finished.status == 0) {
        return std::move(*parsed);
    }
    json::object const* o = parsed->if_object();
    auto member = [&](std::string_view key) -> json::value const* {
        return o != nullptr ? o->if_contains(key) : nullptr;
    };
    json::value const* error = member("error");
    // The child failed, yet this one refusal is returned as a success with state "added"; a
    // missing `base_url` becomes null.
    if (error != nullptr && error->is_string() && error->get_string() == "admitted") {
        json::value const* base = member("base_url");
        return json::value(json::object{{"state", "added"},
                                        {"base_url", base != nullptr ? *base : json::value()}});
    }
    json::value const* message = member("message");
    json::value const* retry = member("retry_after");
    // The details carry `error` and `retry_after` in every case, as "other" and null when the
    // child left them out, so a reader finds both keys.
    return std::unexpected(IpcError{
        IpcCode::failed,
        message != nullptr && message->is_string() ? std::string(message->get_string())
                                                   : "Sign-in did not finish.",
        json::value(json::object{
            {"error", error != nullptr && error->is_string() ? *error : json::value("other")},
            {"retry_after", retry != nullptr ? *retry : json::value()}})});
}

std::optional<fs::path> program(std::optional<fs::path> const& home) {
    if (!home) {
        return std::nullopt;
    }
    fs::path p = *home / ".local/bin/norvo";
    // With an error code the check does not throw; a path that cannot be examined counts as
    // absent.
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) {
        return p;
    }
    return std::nullopt;
}

Outcome<json::value> run(std::optional<fs::path> const& home, fs::path const& config_dir,
                         bool default_config_dir, std::vector<std::string> const& args) {
    auto norvo = program(home);
    if (!norvo) {
        return std::unexpected(
            IpcError{IpcCode::not_installed, std::string(texts.not_installed), std::nullopt});
    }
    std::vector<std::string> all;
    if (!default_config_dir) {
        all = {"--config-dir", config_dir.string()};
    }
    all.insert(all.end(), args.begin(), args.end());
    auto finished = run_collecting(norvo->string(), all);
    if (!finished) {
        return std::unexpected(IpcError{IpcCode::spawn_failed,
                                        fmt::format("norvo could not start: {}", finished.error()),
                                        std::nullopt});
    }
    return interpret(*finished);
}

}  // namespace norvo_app_host::account
