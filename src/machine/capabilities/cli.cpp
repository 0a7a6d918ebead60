/*
 * Runs the owner's list, add, approve and revoke commands on a capabilities folder. Each command
 * opens its own Capabilities object, and output goes to a given stream while consent comes through
 * a given Ask function, so both can be replaced. Adding puts the files in place first, because the
 * review has to load and hash them where they will run; a failed copy or review, or an answer
 * other than yes, takes them out again. The text shown for consent is made from the same Review
 * that is then passed on for approval.
 */
#include "machine/capabilities/cli.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <iostream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "local-tool/canon.hpp"
#include "local-tool/manifest.hpp"
#include "machine/config/environment.hpp"
#include "platform/own_file.hpp"
#include "platform/sys.hpp"
#include "platform/sys_host.hpp"

namespace norvo_machine::capabilities::cli {

namespace {

namespace sys = norvo_platform::sys;

std::string shown_path(std::filesystem::path const& p) {
    return norvo_base::utf8::lossy(p.native());
}

std::string os_text(std::error_code ec) {
    return ec.message() + fmt::format(" (os error {})", ec.value());
}

std::string join(std::vector<std::string> const& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += sep;
        }
        out += items[i];
    }
    return out;
}

std::expected<void, std::string> run_list(std::filesystem::path const& folder, LockKeyPtr key,
                                          bool json, std::ostream& out) {
    auto l = list(folder, std::move(key));
    // JSON is printed even when there is nothing to list, so a program reading it always gets a
    // document; the hint below is only for people.
    if (json) {
        out << l.pretty();
        return {};
    }
    if (l.capabilities.empty() && l.refused.empty()) {
        out << "no capabilities: add one with `norvo capability add <file>`\n";
        return {};
    }
    for (auto const& r : l.capabilities) {
        out << fmt::format("{}  {}  {}  {}", r.name, r.state, r.risk, r.file);
        if (r.why) {
            out << fmt::format("  ({})", *r.why);
        }
        out << '\n';
    }
    for (auto const& r : l.refused) {
        // With a tool name the line reads "refused a.json fetch: reason", and without one "refused
        // a.json: reason".
        out << fmt::format("refused {}{}: {}\n", r.file, r.tool ? " " + *r.tool : "", r.why);
    }
    return {};
}

// The reviews stay with the object that made them, which run_add then uses to approve them.
struct Added {
    std::shared_ptr<Capabilities> capabilities;
    std::vector<Review> reviews;
};

// Expects the file to be in capabilities/ already, since it reads the refusals and slots of a
// freshly loaded registry.
std::expected<Added, std::string> review_all(std::filesystem::path const& folder, LockKeyPtr key,
                                             norvo_local_tool::manifest::Manifest const& manifest,
                                             std::filesystem::path const& placed) {
    auto caps = open(folder, std::move(key));
    auto r = caps->registry();
    // One refusal for this file fails the whole add, even if its other functions loaded; refusals
    // of other files are passed over. Paths are compared by their spelling, so `placed` must start
    // from the same folder that open() is given.
    std::vector<std::string> refusals;
    for (auto const& refused : r->refused()) {
        if (refused.file.compare(placed) == 0) {
            refusals.push_back(refused.tool
                                   ? fmt::format("{}: {}", *refused.tool, refused.error.message())
                                   : refused.error.message());
        }
    }
    if (!refusals.empty()) {
        return std::unexpected("not added: " + join(refusals, "; "));
    }
    std::vector<std::string> names;
    for (auto const& [name, slot] : r->slots()) {
        if (slot.tool.manifest == manifest.id) {
            names.push_back(name);
        }
    }
    // Reached when the file loaded without a refusal but gave no slot, so there would be nothing
    // to approve.
    if (names.empty()) {
        return std::unexpected("not added: the file declares no function this machine can offer");
    }
    Added added{caps, {}};
    // Each review forces a rebuild, so the names were copied first and do not depend on the
    // registry they came from.
    for (auto const& name : names) {
        auto review = caps->review(name);
        if (!review) {
            return std::unexpected("not added: " + review.error());
        }
        added.reviews.push_back(std::move(*review));
    }
    return added;
}

// The alias becomes a file name and a folder name under capabilities/. An alias such as ".." or
// "../x" would point outside that folder.
bool plain_name(std::string const& alias) {
    return !alias.empty() && alias != "." && alias != ".." && alias.find('/') == std::string::npos;
}

std::expected<void, std::string> run_add(std::filesystem::path const& folder, LockKeyPtr key,
                                         std::filesystem::path const& file, std::ostream& out,
                                         Ask const& ask) {
    // Read once: the bytes parsed here are the bytes written later, so an edit to the source in
    // between cannot place something that was not checked.
    auto bytes = norvo_platform::read_regular_file(file);
    if (!bytes && bytes.error().not_regular()) {
        return std::unexpected(fmt::format("{}: is not a regular file", shown_path(file)));
    }
    if (!bytes || !*bytes) {
        // A missing file is a successful read with no content, so it has no error code of its own
        // and ENOENT is filled in.
        auto const code = bytes ? ENOENT : bytes.error().code;
        return std::unexpected(fmt::format("reading {}: {}", shown_path(file),
                                           os_text({code, std::generic_category()})));
    }
    auto manifest = norvo_local_tool::manifest::Manifest::read(**bytes);
    if (!manifest) {
        return std::unexpected(fmt::format("{} is not a capability file: {}", shown_path(file),
                                           manifest.error().message()));
    }
    auto const& alias = manifest->alias;
    if (!plain_name(alias)) {
        return std::unexpected(fmt::format(
            "{} is not a capability file: its alias must be a plain file name", shown_path(file)));
    }
    auto const caps_dir = folder / capabilities_folder;
    auto const target = caps_dir / (alias + ".json");
    auto const folder_target = caps_dir / alias;
    std::error_code ec;
    // Either name being taken stops the add. This also protects the rollback, which deletes both
    // paths and must not reach anything that was there before.
    if (std::filesystem::exists(target, ec) || std::filesystem::exists(folder_target, ec)) {
        return std::unexpected(fmt::format(
            "capabilities/{} is already here: edit it there and run `norvo capability approve`",
            alias));
    }
    // The folder is looked for beside the source file under the alias, not under the file's name:
    // x.json with alias "notes" brings along the folder notes and becomes capabilities/notes.json.
    auto const source_folder = file.parent_path() / alias;
    bool copy = std::filesystem::is_directory(source_folder, ec);
    Placed placed{.file = target};
    if (copy) {
        placed.copied = folder_target;
    }
    if (auto made = sys::mkdir_all(caps_dir, 0700); !made) {
        return std::unexpected(made.error().message());
    }
    {
        // O_EXCL makes the open fail if the file has appeared since the check above, so nothing is
        // overwritten, and a link at that name is not followed. The block closes the descriptor
        // before the file is loaded.
        auto fd = sys::open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!fd) {
            return std::unexpected(fd.error().message());
        }
        if (auto w = sys::write_all(fd->get(), **bytes); !w) {
            return std::unexpected(w.error().message());
        }
    }
    // The folder must be in place before the review, which hashes the files the tools pin.
    if (copy) {
        if (auto c = copy_tree(source_folder, folder_target); !c) {
            placed.remove();
            return std::unexpected(std::move(c).error());
        }
    }
    auto added = review_all(folder, key, *manifest, target);
    if (!added) {
        placed.remove();
        return std::unexpected(std::move(added).error());
    }
    // All functions of the file go into one text, so a single answer covers them all.
    std::string text;
    for (auto const& r : added->reviews) {
        text += shown(folder, r);
    }
    auto yes = ask(text);
    if (!yes) {
        placed.remove();
        return std::unexpected(std::move(yes).error());
    }
    // Saying no is a normal outcome: the files are removed and the command still succeeds.
    if (!*yes) {
        placed.remove();
        out << "not added\n";
        return {};
    }
    std::vector<std::string> names;
    for (auto const& r : added->reviews) {
        // approve() reviews the tool again, so a file edited while the question was open is
        // refused here.
        if (auto a = added->capabilities->approve(r); !a) {
            return std::unexpected(std::move(a).error());
        }
        names.push_back(r.tool.name);
    }
    out << "added and approved: " << join(names, ", ") << '\n';
    return {};
}

}  // namespace

std::expected<bool, std::string> terminal(std::string const& text) {
    // The question goes to stderr and the answer comes from stdin, so both must be terminals.
    // Stdout is not tested and may be redirected.
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) {
        return std::unexpected("approving needs a person at a terminal: run it in one");
    }
    std::cerr << text << "Approve? [y/N] " << std::flush;
    std::string line;
    // End of input without a line counts as no, and only a broken stream is an error.
    if (!std::getline(std::cin, line)) {
        if (std::cin.bad()) {
            return std::unexpected("reading the answer failed");
        }
        return false;
    }
    // " Yes " becomes "yes" and is accepted; an empty line, "ok" or anything else is a no. The
    // cast to unsigned char is needed because tolower is undefined for negative values.
    auto answer = std::string(config::trim(line));
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return answer == "y" || answer == "yes";
}

// A path that cannot be resolved, such as a folder not made yet, is used as it was given.
std::filesystem::path resolved(std::filesystem::path const& folder) {
    auto r = sys::realpath(folder);
    return r ? *r : folder;
}

// The home folder is a non-empty HOME, then the one user_home gives for this user id, then "/".
// The capabilities folder is used as passed, so callers that need it resolved do that first.
std::shared_ptr<Capabilities> open(std::filesystem::path const& folder, LockKeyPtr key) {
    std::filesystem::path home = "/";
    auto env_home = sys::getenv("HOME");
    if (env_home && !env_home->empty()) {
        home = resolved(*env_home);
    } else if (auto h = sys::user_home(sys::getuid())) {
        home = resolved(*h);
    }
    return Capabilities::load(folder, home, std::move(key));
}

listing::Listing list(std::filesystem::path const& folder, LockKeyPtr key) {
    // The registry and the listing get the same resolved folder, so the paths they work with start
    // alike.
    auto const dir = resolved(folder);
    auto caps = open(dir, std::move(key));
    return listing::listing(dir, *caps);
}

std::string shown(std::filesystem::path const& folder, Review const& review) {
    // Ready is passed only because row() wants a state; the text does not print it, so a tool not
    // yet approved is not presented as ready.
    auto r = listing::row(folder, review.tool, norvo_local_tool::registry::Ready{});
    std::string out = fmt::format("{} ({}, risk {})\n", review.tool.name, r.file, r.risk);
    out += fmt::format("  {}\n", review.tool.description);
    out += fmt::format("  runs: {}\n", join(r.runs, " "));
    out += fmt::format("  in: {}\n", r.cwd);
    // The digests printed here and the definition hash below are the values approve() compares
    // again, so the owner sees exactly what the approval is bound to.
    for (auto const& [path, digest] : review.pins) {
        out += fmt::format("  pins {} sha256 {}\n", shown_path(path),
                           norvo_local_tool::canon::hex(digest));
    }
    out += fmt::format("  definition sha256 {}\n", norvo_local_tool::canon::hex(review.tool.hash));
    if (r.outside) {
        out +=
            "  note: it runs a file outside capabilities/, pinned at that file only, not at "
            "what it imports\n";
    }
    return out;
}

// Copies depth first and stops at the first failure, leaving what was already copied; run_add
// removes it through Placed.
std::expected<void, std::string> copy_tree(std::filesystem::path const& from,
                                           std::filesystem::path const& to) {
    if (auto made = sys::mkdir_all(to, 0700); !made) {
        return std::unexpected(made.error().message());
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(from, ec);
    if (ec) {
        return std::unexpected(fmt::format("{}: {}", shown_path(from), os_text(ec)));
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto const& entry = it->path();
        // lstat describes the link itself, where stat would describe its target and the check
        // below would never find one.
        auto st = sys::lstat(entry);
        if (!st) {
            return std::unexpected(st.error().message());
        }
        auto dest = to / entry.filename();
        // Refused rather than followed, so the copy holds real files and does not depend on
        // something outside the folder.
        if (S_ISLNK(st->st_mode)) {
            return std::unexpected(
                fmt::format("{}: is a link: copy what it points at into the folder instead",
                            shown_path(entry)));
        }
        if (S_ISDIR(st->st_mode)) {
            NORVO_TRY(copy_tree(entry, dest));
            continue;
        }
        // Without options this fails if the destination exists, and also for entries that are not
        // regular files, such as a pipe.
        std::filesystem::copy_file(entry, dest, ec);
        if (ec) {
            return std::unexpected(fmt::format("{}: {}", shown_path(entry), os_text(ec)));
        }
        // The mask drops the file type and keeps the mode: 0100755 gives 0755, so a script stays
        // executable.
        std::filesystem::permissions(dest, static_cast<std::filesystem::perms>(st->st_mode & 07777),
                                     ec);
    }
    // A failed increment turns the iterator into the end one, so the loop stops as if finished.
    // Without this check a partly read folder would pass for a full copy.
    if (ec) {
        return std::unexpected(fmt::format("{}: {}", shown_path(from), os_text(ec)));
    }
    return {};
}

std::expected<void, std::string> command(std::filesystem::path const& folder, LockKeyPtr key,
                                         CapabilityCommand const& cmd, std::ostream& out,
                                         Ask const& ask) {
    if (auto const* l = std::get_if<List>(&cmd)) {
        // The folder goes in unresolved because list() resolves it itself.
        return run_list(folder, std::move(key), l->json, out);
    }
    if (auto const* a = std::get_if<Add>(&cmd)) {
        return run_add(resolved(folder), std::move(key), a->file, out, ask);
    }
    if (auto const* a = std::get_if<Approve>(&cmd)) {
        // Resolved once, so the registry and the text shown to the owner use the same paths.
        auto const dir = resolved(folder);
        auto caps = open(dir, std::move(key));
        auto review = caps->review(a->name);
        if (!review) {
            return std::unexpected(std::move(review).error());
        }
        auto yes = ask(shown(dir, *review));
        if (!yes) {
            return std::unexpected(std::move(yes).error());
        }
        // A no ends the command without an error and without touching the lock.
        if (!*yes) {
            out << "not approved\n";
            return {};
        }
        // Passes on the very review that was shown; if the tool or its pins changed while the
        // question was open, this fails instead of approving the new content.
        if (auto done = caps->approve(*review); !done) {
            return std::unexpected(std::move(done).error());
        }
        out << "approved\n";
        return {};
    }
    // The last alternative is taken without a test, so std::get throws for anything but Revoke; a
    // new command needs its branch above this line. Revoking asks no question, as it only takes an
    // approval away.
    auto const& r = std::get<Revoke>(cmd);
    auto caps = open(folder, std::move(key));
    auto removed = caps->revoke(r.name);
    if (!removed) {
        return std::unexpected(std::move(removed).error());
    }
    out << (*removed ? "revoked\n" : "had no approval\n");
    return {};
}

// The form for real use: it prints to stdout and asks at the terminal, where the longer overload
// lets a caller supply both.
std::expected<void, std::string> command(std::filesystem::path const& folder, LockKeyPtr key,
                                         CapabilityCommand const& cmd) {
    return command(folder, std::move(key), cmd, std::cout, terminal);
}

}  // namespace norvo_machine::capabilities::cli
