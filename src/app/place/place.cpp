/*
 * Decides whether the carried program may go to ~/.local/bin/norvo, and puts it there without ever
 * showing a half-written file under that name. cli looks at the target, compares digests, asks the
 * Probe, and lets judge read the version line before it calls replace. Both place_new and replace
 * fill a temporary file beside the target through write_copy. They differ in the last step: a hard
 * link that fails on an existing name, or a rename that takes the name over. Failures come back as
 * sys::Result errors, while a file left alone is an ordinary Kept result.
 */
#include "app/place/place.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/assert.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "platform/replace_file.hpp"
#include "update/health_check.hpp"
#include "update/version.hpp"

namespace norvo_app::place {

using norvo_update::release::Version;

namespace {

// A target that keeps appearing between the look and the link must not loop forever.
constexpr int most_restarts = 8;

// Merges several lambdas into one callable for std::visit. The using line makes their call
// operators overload one another, so a variant alternative without a handler stops the build.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

// The span from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
// Plain comparison does not depend on the locale and is valid for negative char values.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns a view into the caller's text, so the result must not outlive that text. All-blank input
// gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Both letter cases pass, so 0123456789AB is as good as 0123456789ab.
bool is_hex12(std::string_view s) {
    if (s.size() != 12) {
        return false;
    }
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::optional<Version> version_of(std::string_view text) {
    auto v = Version::from_str(text);
    if (!v) {
        return std::nullopt;
    }
    return *v;
}

}  // namespace

std::string Kept::note() const {
    return std::visit(
        overloaded{
            [](NotRegular) {
                return std::string(
                    "~/.local/bin/norvo is a link, not the program itself, so "
                    "the app leaves it as it is.");
            },
            [](Unsigned) {
                return std::string(
                    "~/.local/bin/norvo is not a signed NORVO release, so the "
                    "app leaves it as it is.");
            },
            [](Developer const& d) {
                return fmt::format(
                    "~/.local/bin/norvo is a developer build ({}); the app leaves it as it is.",
                    d.shown);
            },
            [](Newer const& n) {
                return fmt::format(
                    "~/.local/bin/norvo is a newer NORVO ({}); the app leaves it as it is.",
                    n.version);
            },
            [](DevApp) {
                return std::string(
                    "This is a developer build of the app; it leaves "
                    "~/.local/bin/norvo as it is.");
            },
        },
        reason);
}

// Our version line is "{version} {commit}[-modified] {date} ({release|debug})"; a changed tree
// and a debug build both count as developer builds.
std::variant<Replace, Kept> judge(std::optional<std::string_view> line, std::string_view own) {
    if (!line) {
        return Kept{Kept::Developer{"no version"}};
    }
    auto const trimmed = trim(*line);
    auto rest = trimmed;
    if (rest.starts_with("norvo ")) {
        rest.remove_prefix(6);
    }
    // Splits on runs of blanks: "norvo 0.1.24 0123456789ab 2026-11-30 (release)" has lost its
    // first 6 characters and gives four fields. The fields are views into the caller's line.
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_space(rest[i])) {
            ++i;
        }
        auto start = i;
        while (i < rest.size() && !is_space(rest[i])) {
            ++i;
        }
        if (i > start) {
            fields.push_back(rest.substr(start, i - start));
        }
    }
    // Built from the text before the "norvo " prefix is dropped, so the note shows what the
    // program printed.
    Kept const unreadable{Kept::Developer{std::string(trimmed)}};
    if (fields.size() != 4) {
        return unreadable;
    }
    auto installed = version_of(fields[0]);
    if (!installed) {
        return unreadable;
    }
    auto commit = fields[1];
    bool dirty = false;
    // At most one marker comes off, and the rest must still be 12 hex digits: 0123456789ab+dirty
    // counts as dirty, while a commit carrying both markers ends up unreadable.
    for (std::string_view marker : {"+dirty", "-modified"}) {
        if (commit.ends_with(marker)) {
            commit.remove_suffix(marker.size());
            dirty = true;
            break;
        }
    }
    // The date is checked by length alone: 2026-11-30 has 10 characters.
    if (!is_hex12(commit) || fields[2].size() != 10) {
        return unreadable;
    }
    auto kind = fields[3];
    bool const dev = kind == "(dev)" || kind == "(debug)";
    if (!dev && kind != "(release)") {
        return unreadable;
    }
    // Tested before the versions are compared, so a developer build is kept even when its number
    // is lower than ours.
    if (dev || dirty) {
        return Kept{Kept::Developer{installed->to_string()}};
    }
    // Without a readable version of our own there is nothing to compare against, so the installed
    // file stays.
    auto ours = version_of(own);
    if (!ours) {
        return Kept{Kept::DevApp{}};
    }
    // Equal versions fall through to Replace: cli calls this only after the bytes were found to
    // differ.
    if (*installed > *ours) {
        return Kept{Kept::Newer{installed->to_string()}};
    }
    return Replace{};
}

// Compares numbers, not text: 0.1.9 becomes {0, 1, 9}, and 9 < 25 puts it below 0.1.25, where
// comparing characters would put it above.
bool older(std::string_view a, std::string_view b) {
    auto parse = [](std::string_view text) -> std::optional<std::array<std::uint64_t, 3>> {
        std::array<std::uint64_t, 3> out{};
        for (std::size_t k = 0; k < 3; ++k) {
            auto dot = text.find('.');
            auto piece = k < 2 ? text.substr(0, dot) : text;
            if ((k < 2 && dot == text.npos) || piece.empty()) {
                return std::nullopt;
            }
            // from_chars accepts no plus sign, so one is dropped here. A lone "+" then leaves an
            // empty piece, which is refused below.
            if (piece.starts_with('+')) {
                piece.remove_prefix(1);
            }
            // For an unsigned type from_chars takes no minus sign and reports a value beyond 64
            // bits as an error, so either makes the text no version.
            auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out[k]);
            if (piece.empty() || ec != std::errc{} || p != piece.data() + piece.size()) {
                return std::nullopt;
            }
            if (k < 2) {
                text.remove_prefix(dot + 1);
            }
        }
        return out;
    };
    auto va = parse(a);
    auto vb = parse(b);
    // False can also mean that a text did not parse, so it does not prove that a is at least b.
    return va && vb && *va < *vb;
}

// Computes SHA-256 in 64 KiB pieces, so memory use does not grow with the file. The unique_ptr
// frees the context on the early return after a read error too.
sys::Result<std::array<unsigned char, 32>> digest(std::filesystem::path const& path) {
    auto fd = sys::open(path, O_RDONLY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    NORVO_ASSERT(ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1);
    std::vector<std::byte> buf(65536);
    while (true) {
        auto n = sys::read(fd->get(), buf);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            break;
        }
        EVP_DigestUpdate(ctx.get(), buf.data(), *n);
    }
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    return out;
}

sys::Result<std::filesystem::path> write_copy(std::filesystem::path const& from,
                                              std::filesystem::path const& target) {
    // The source is opened first, so a missing one fails before any temporary exists.
    auto in = NORVO_TRY(sys::open(from, O_RDONLY));
    auto temp = NORVO_TRY(norvo_platform::create_temporary_beside(target, 0700));
    // The filling runs in a lambda so that an early error leaves only the lambda, and the code
    // below can still close and remove the temporary.
    auto filled = [&]() -> sys::Result<void> {
        std::vector<std::byte> buf(65536);
        while (true) {
            auto n = NORVO_TRY(sys::read(in.get(), buf));
            if (n == 0) {
                break;
            }
            NORVO_TRY(sys::write_all(temp.fd.get(), std::span<std::byte const>(buf.data(), n)));
        }
        // fchmod sets the mode exactly, whereas a mode given at creation is cut by the umask.
        NORVO_TRY(sys::fchmod(temp.fd.get(), 0755));
        return sys::fsync(temp.fd.get());
    }();
    temp.fd.reset();
    if (!filled) {
        (void)sys::unlink(temp.path);
        return std::unexpected(std::move(filled).error());
    }
    return std::move(temp.path);
}

sys::Result<void> replace(std::filesystem::path const& carried,
                          std::filesystem::path const& target) {
    auto temp = NORVO_TRY(write_copy(carried, target));
    // A reader of target sees either the old file or the new one, and a failed rename leaves the
    // old one in place. After success the temporary name is gone, so only a failure needs the
    // unlink.
    auto r = sys::rename(temp, target);
    if (!r) {
        (void)sys::unlink(temp);
    }
    return r;
}

namespace {

// The file is new: it appears only through a hard link, which never overwrites.
sys::Result<bool> place_new(std::filesystem::path const& carried,
                            std::filesystem::path const& target) {
    if (auto made = sys::mkdir_all(target.parent_path(), 0777); !made) {
        return std::unexpected(made.error());
    }
    auto temp = NORVO_TRY(write_copy(carried, target));
    // link fails with EEXIST if anything holds the name by now, even a dangling link. The
    // temporary name is removed either way; after success the target still refers to the same
    // file.
    auto r = sys::link(temp, target);
    (void)sys::unlink(temp);
    if (!r) {
        if (r.error().code == EEXIST) {
            return false;  // start over
        }
        return std::unexpected(r.error());
    }
    return true;
}

}  // namespace

sys::Result<Placement> cli(std::filesystem::path const& carried, std::filesystem::path const& home,
                           std::string_view own_version, bool release, Probe& probe) {
    auto const target = home / ".local" / "bin" / "norvo";
    std::optional<sys::Error> last;
    // Makes up to 9 passes: the first look and 8 restarts. Only a name that appeared during
    // place_new causes a restart; other outcomes return at once.
    for (int attempt = 0; attempt <= most_restarts; ++attempt) {
        // lstat describes a link itself, so a link, even a dangling one, reaches the regular-file
        // test instead of being followed.
        auto st = sys::lstat(target);
        if (!st) {
            if (st.error().code != ENOENT) {
                return std::unexpected(st.error());
            }
            auto placed = place_new(carried, target);
            if (!placed) {
                return std::unexpected(placed.error());
            }
            if (*placed) {
                return Placed{target};
            }
            last = sys::Error::from_errno("link", EEXIST, target.native());
            continue;
        }
        if (!S_ISREG(st->st_mode)) {
            return Kept{Kept::NotRegular{}};
        }
        // Compared before release is looked at, so an identical file is Current for a developer
        // app too, and no probe is needed.
        auto installed = digest(target);
        if (!installed) {
            return std::unexpected(installed.error());
        }
        auto ours = digest(carried);
        if (!ours) {
            return std::unexpected(ours.error());
        }
        if (*installed == *ours) {
            return Current{};
        }
        if (!release) {
            return Kept{Kept::DevApp{}};
        }
        // Must stay ahead of version_line, which in Native executes the file: an unsigned program
        // is not run.
        if (!probe.signed_machine(target)) {
            return Kept{Kept::Unsigned{}};
        }
        auto line = probe.version_line(target);
        auto verdict =
            judge(line ? std::optional<std::string_view>(*line) : std::nullopt, own_version);
        if (auto const* kept = std::get_if<Kept>(&verdict)) {
            return *kept;
        }
        if (auto r = replace(carried, target); !r) {
            return std::unexpected(r.error());
        }
        // line holds a value here, because judge answers a missing one with Kept.
        return Replaced{*line};
    }
    // Reached only when each pass found the name newly taken, so last has been set.
    return std::unexpected(*last);
}

// A failed check and blank output both give nothing, which judge turns into a developer build with
// "no version".
std::optional<std::string> Native::version_line(std::filesystem::path const& program) {
    auto result = norvo_update::run_staged_health_check(
        program, norvo_update::HealthCheckSpec::make({"--version"}));
    if (!result) {
        return std::nullopt;
    }
    // The copy is made within this one expression, so the view from trim is not used after a
    // temporary it may point into is gone.
    auto text = std::string(trim(norvo_base::utf8::lossy(result->stdout_bytes)));
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

bool Native::signed_machine(std::filesystem::path const& program) {
    // This system has no code-signature verifier at that path: nothing is a signed release,
    // so a file someone else put there is never replaced.
    constexpr char const* verifier = "/usr/bin/codesign";
    if (::access(verifier, X_OK) != 0) {
        return false;
    }
    constexpr char const* requirement =
        "-R=(identifier \"example.norvo.machine\" or identifier \"example.norvo.app.machine\") "
        "and anchor apple generic and certificate leaf[subject.OU] = \"NORVOTEAM1\"";
    pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // The verifier's standard streams go to /dev/null, so its messages do not mix with the
        // app's own output.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // execv returns only on failure; the exit status 127 then reads as "not signed" in the
        // parent.
        char const* argv[] = {verifier,    "--verify",      "--strict",
                              requirement, program.c_str(), nullptr};
        ::execv(verifier, const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int st = 0;
    // A signal can interrupt the wait, so it is retried until the child is reaped and st holds its
    // status.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace norvo_app::place
