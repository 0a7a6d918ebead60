/*
 * Decides what an uninstall takes away and what it leaves, and then takes it away. Plan::make
 * looks at the disk and the keychain and sorts what it finds into services, removals, kept paths,
 * locks and keychain items; describe() prints that, check() looks for reasons to refuse, and
 * execute() works through it. Folders are compared by device and inode as well as by spelling,
 * since a link or a second mount can give the home folder another name. execute() repeats neither
 * the refusals nor the permission tests, so check() has to pass first.
 */
#include "machine/uninstall/plan.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>

#include "keystore/keychain_store.hpp"
#include "lifecycle/instance_lock.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::uninstall {

namespace fs = std::filesystem;
namespace ks = norvo_keystore;

namespace {

constexpr std::string_view system_reason = "a system service: an administrator removes it";
constexpr std::string_view token_reason =
    "tokens you or your agents use: remove them when no one needs them";
constexpr std::string_view development_reason = "a development build: the build output stays";
constexpr std::string_view home_reason =
    "it is the home folder or holds it, and uninstall never removes the home folder";

// Links are followed and errors dropped, so a link that leads nowhere and a path that cannot be
// reached both count as missing.
bool path_exists(fs::path const& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// Gives for example "Permission denied (os error 13)" for EACCES.
std::string io_text(std::error_code const& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// The path without "." components or a trailing separator.
fs::path components(fs::path const& p) {
    // "/a/b/./" normalises to "/a/b/", and parent_path() then gives "/a/b". Left in place, the
    // trailing separator would make a later parent_path() drop only the separator instead of going
    // up one folder. The root stays as it is.
    auto n = p.lexically_normal();
    if (!n.has_filename() && n.has_relative_path()) {
        n = n.parent_path();
    }
    return n;
}

bool same(fs::path const& a, fs::path const& b) { return components(a) == components(b); }

// An inode number is unique only within its device, so both are needed to say that two paths lead
// to one file.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(FileId const&) const = default;
};

FileId id_of(struct stat const& st) { return FileId{st.st_dev, st.st_ino}; }

// The file a path leads to, links followed; nothing when it cannot be reached.
std::optional<FileId> id_at(fs::path const& p) {
    auto st = norvo_platform::sys::stat(p);
    if (!st) {
        return std::nullopt;
    }
    return id_of(*st);
}

// Whether `folder` is `path` or one of its ancestors, judged by identity along the path as
// written (made absolute) and along the path as it resolves, so that neither a link, a linked
// parent nor a second mount of the same folder hides it.
bool holds(FileId folder, fs::path const& path) {
    std::error_code ec;
    auto written = fs::absolute(path, ec).lexically_normal();
    auto resolved = fs::weakly_canonical(path, ec);
    for (auto const& start : {written, resolved}) {
        if (start.empty()) {
            continue;
        }
        // For the folder /home/u and the path /home/u/.config/norvo the climb tries norvo, then
        // .config, then /home/u, and ends there with a match. A component that does not exist has
        // no identity and is passed over, so a path not yet created is still judged by its
        // parents.
        for (auto p = components(start);; p = p.parent_path()) {
            if (id_at(p) == folder) {
                return true;
            }
            if (p == p.parent_path()) {
                break;
            }
        }
    }
    return false;
}

// Why this user cannot remove `path` from its folder: the folder's path and the reason, or
// nothing when it can. Judged as the kernel will judge the unlink: the folder must be writable
// and searchable by the effective user, and a sticky folder also wants the file or the folder
// to be theirs.
std::optional<std::pair<fs::path, std::string>> unlink_blocked(fs::path const& path) {
    std::error_code ec;
    // The path is made absolute first because a bare name such as "norvo" has an empty parent.
    auto const folder = components(fs::absolute(components(path), ec)).parent_path();
    // Unlinking changes the folder, not the file, so the file's own mode is not asked. AT_EACCESS
    // tests the effective user; the default would be the real one.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return std::pair{folder, io_text(std::error_code(errno, std::generic_category()))};
    }
    auto const folder_st = norvo_platform::sys::stat(folder);
    // lstat, because removing a link depends on who owns the link and not on who owns its target.
    auto const own = norvo_platform::sys::lstat(path);
    auto const me = norvo_platform::sys::geteuid();
    // In a sticky folder owned by root, such as /tmp, user 1000 can remove their own file but not
    // one of user 1001. Root is exempt.
    if (me != 0 && folder_st && own && (folder_st->st_mode & S_ISVTX) != 0 && own->st_uid != me &&
        folder_st->st_uid != me) {
        return std::pair{folder, std::string("a shared folder where only a file's owner removes "
                                             "it")};
    }
    return std::nullopt;
}

// Why this user cannot remove `path` whole: its own folder, or a folder inside it that cannot
// be listed or changed.
std::optional<std::pair<fs::path, std::string>> removal_blocked(fs::path const& path) {
    if (auto blocked = unlink_blocked(path)) {
        return blocked;
    }
    std::error_code ec;
    auto const own = fs::symlink_status(path, ec);
    // A link to a folder stops here: only the link will go, so nothing inside its target has to be
    // changeable.
    if (ec || !fs::is_directory(own)) {
        return std::nullopt;
    }
    auto denied = [](fs::path const& folder) -> std::optional<std::pair<fs::path, std::string>> {
        if (::faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
            return std::pair{folder, io_text(std::error_code(errno, std::generic_category()))};
        }
        return std::nullopt;
    };
    if (auto blocked = denied(path)) {
        return blocked;
    }
    // The iterator does not descend through links by default, and linked entries are skipped too,
    // so the walk stays inside the tree that remove() will take. Plain files are not tested, since
    // the folder around them decides.
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            if (auto blocked = denied(it->path())) {
                return blocked;
            }
        }
    }
    if (ec) {
        return std::pair{path, io_text(ec)};
    }
    return std::nullopt;
}

// The config folder as the kernel reaches it: its canonical path, checked on descriptors to be
// the very folder that `given` names. Nothing when `given` does not exist.
std::expected<std::optional<Plan::Folder>, std::string> resolve_folder(fs::path const& given) {
    namespace sys = norvo_platform::sys;
    auto first = sys::open(given, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!first) {
        // Links were followed, so ENOENT also covers a link whose target is missing; Plan::make
        // then plans to remove only the link.
        if (first.error().code == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(first.error().message());
    }
    auto st = sys::fstat(first->get());
    if (!st) {
        return std::unexpected(st.error().message());
    }
    std::error_code ec;
    auto path = fs::canonical(given, ec);
    if (ec) {
        return std::unexpected(io_text(ec));
    }
    // The canonical path holds no link, so it is opened without following one.
    auto second = sys::open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOFOLLOW);
    if (!second) {
        return std::unexpected(second.error().message());
    }
    auto again = sys::fstat(second->get());
    // The path can be pointed elsewhere between the first open and canonical(). Comparing both
    // descriptors shows that the canonical path names the folder that was opened first.
    if (!again || id_of(*again) != id_of(*st)) {
        return std::unexpected(fmt::format("{} changed while it was resolved", path.string()));
    }
    Plan::Folder folder{.path = path, .device = st->st_dev, .inode = st->st_ino};
    // With a trailing separator the link would be followed and the folder reported instead, hence
    // components(). Only a link in the last component is recorded; one higher up disappears into
    // the canonical path.
    auto link = components(given);
    if (fs::is_symlink(fs::symlink_status(link, ec))) {
        folder.link = fs::absolute(link, ec).lexically_normal();
    }
    return folder;
}

}  // namespace

std::string_view description(Program p) {
    switch (p) {
        case Program::machine:
            return "the machine (norvo run)";
        case Program::app:
            return "the NORVO app";
        case Program::helper:
            return "the permission helper";
    }
    return "";
}

std::string UninstallError::message() const {
    // The last branch has no type test and takes what the others leave, so an alternative added to
    // the variant needs its own branch above it.
    return std::visit(
        [](auto const& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Running>) {
                return fmt::format(
                    "{} is running ({}); stop it first, then run norvo uninstall again", e.what,
                    e.lock.string());
            } else if constexpr (std::is_same_v<T, Remove>) {
                return fmt::format("{}: {}", e.path.string(), e.source);
            } else if constexpr (std::is_same_v<T, Lock>) {
                return fmt::format("cannot tell whether NORVO runs: {}", e.text);
            } else if constexpr (std::is_same_v<T, Keychain>) {
                return fmt::format(
                    "the keychain cannot say which NORVO keys it holds ({}); unlock it and run "
                    "norvo uninstall again",
                    e.text);
            } else if constexpr (std::is_same_v<T, StillRunning>) {
                return fmt::format(
                    "{} still runs after its service was stopped; the service files are removed, "
                    "nothing else is; end it (Ctrl-C where it runs) and run norvo uninstall again",
                    e.what);
            } else if constexpr (std::is_same_v<T, NotConfig>) {
                return fmt::format(
                    "{} does not look like a NORVO config folder (it holds no machine.json or "
                    "identity.key), so nothing is removed; name the NORVO config folder itself "
                    "with --config-dir",
                    e.path.string());
            } else if constexpr (std::is_same_v<T, CannotRemove>) {
                return fmt::format(
                    "{} cannot be removed: {} cannot be changed by this user ({}), so nothing is "
                    "removed; remove it with sudo, or make the folder yours, then run norvo "
                    "uninstall again",
                    e.path.string(), e.folder.string(), e.text);
            } else if constexpr (std::is_same_v<T, HoldsHome>) {
                auto const named = e.path == e.resolved ? e.path.string()
                                                        : fmt::format("{} ({})", e.path.string(),
                                                                      e.resolved.string());
                return fmt::format(
                    "{} is the home folder {} or holds it, and uninstall never removes the home "
                    "folder, so nothing is removed; name the NORVO config folder itself with "
                    "--config-dir",
                    named, e.home.string());
            } else {
                return fmt::format(
                    "cannot tell where the config folder {} leads ({}), so nothing is removed",
                    e.path.string(), e.text);
            }
        },
        v);
}

// Adds the path when it exists and the list does not hold it yet under the same spelling. The
// order of adding is kept, and execute() removes in list order.
void keep_existing(fs::path const& path, std::vector<fs::path>& list) {
    if (!path_exists(path)) {
        return;
    }
    for (auto const& p : list) {
        if (same(p, path)) {
            return;
        }
    }
    list.push_back(path);
}

// Builds the plan in an order that later steps lean on: the tokens to keep come before the data
// and log folders, which are judged against them, and the config folder is judged after everything
// that stays is known. Nothing is refused here; a config folder that may not go and a keychain
// that does not answer are stored for check() to report.
Plan Plan::make(Inputs const& in, ks::KeyStore const* keys) {
    Plan plan;
    plan.uid_ = in.uid;
    plan.os_ = in.os;
    plan.accounts_ = std::vector<ks::Account>{};

    std::optional<fs::path> unit_folder;
    std::vector<std::pair<std::string, Program>> units;
    std::optional<fs::path> system_service;
    if (in.os == norvo_platform::Os::macos) {
        unit_folder = in.home / "Library" / "LaunchAgents";
        units = {{"example.norvo.machine.plist", Program::machine},
                 {"example.norvo.app.plist", Program::app},
                 {"example.norvo.helper.plist", Program::helper}};
        system_service = in.root / "Library/LaunchDaemons/example.norvo.machine.plist";
        keep_existing(in.home / "Applications" / "norvo.app", plan.removals_);
        keep_existing(in.home / ".local/state/example.norvo.app.log", plan.removals_);
        keep_existing(in.home / ".local/state/norvo-helper.log", plan.removals_);
    } else if (in.os == norvo_platform::Os::linux_) {
        // With the canonical folder /home/u/.config/norvo the units are looked for in
        // /home/u/.config/systemd/user. Without a canonical folder, neither user units nor the
        // autostart entry are planned.
        if (in.canonical && !in.canonical->parent_path().empty()) {
            unit_folder = in.canonical->parent_path() / "systemd" / "user";
            // The desktop session's entry by which setup starts the app.
            keep_existing(in.canonical->parent_path() / "autostart" / "norvo-app.desktop",
                          plan.removals_);
        }
        units = {{"norvo-machine.service", Program::machine}, {"norvo-app.service", Program::app}};
        system_service = in.root / "etc/systemd/system/norvo-machine.service";
    }
    if (unit_folder) {
        for (auto const& [file, program] : units) {
            auto path = *unit_folder / file;
            if (path_exists(path)) {
                // launchd knows a service by its label, here the file name without its ending:
                // "example.norvo.app.plist" gives "example.norvo.app". systemd takes the unit's
                // file name as it is.
                auto label = in.os == norvo_platform::Os::macos
                                 ? file.substr(0, file.size() - std::string_view(".plist").size())
                                 : file;
                plan.services_.push_back(Service{path, label, program});
            }
        }
    }
    if (system_service && path_exists(*system_service)) {
        plan.kept_.emplace_back(*system_service, std::string(system_reason));
    }

    std::error_code ec;
    // Taken before the data and log folders are added, so the config folder's lines stand ahead of
    // theirs although that folder is judged last.
    auto const config_at = plan.removals_.size();  // where the config folder's lines go
    for (auto const* tokens : {&in.agents, &in.owner}) {
        if (*tokens && path_exists(**tokens)) {
            plan.kept_.emplace_back(**tokens, std::string(token_reason));
        }
    }
    // The data and log folders go whole, so they are judged as the config folder is: never the
    // home folder or one that holds it, never one that holds what stays.
    for (auto const* other : {&in.app_data, &in.log}) {
        // A data or log folder spelled like the config folder is left to the stricter judgement
        // further down; listed here, it would go without it.
        if (!*other || same(**other, in.config)) {
            continue;
        }
        auto const id = id_at(**other);
        if (!id) {
            continue;
        }
        std::optional<std::string> reason;
        if (holds(*id, in.home)) {
            reason = std::string(home_reason);
        }
        // One kept file inside is enough to keep the whole folder: tokens at /home/u/data/tokens
        // keep /home/u/data. A folder kept here joins the list itself, so the log folder is also
        // judged against a kept data folder.
        for (auto const& [path, why] : plan.kept_) {
            if (!reason && holds(*id, path)) {
                reason = fmt::format("it holds {}, which stays", path.string());
            }
        }
        if (reason) {
            plan.kept_.emplace_back(**other, std::move(*reason));
        } else {
            keep_existing(**other, plan.removals_);
        }
    }

    if (in.program && !in.bundle) {
        if (in.development) {
            plan.kept_.emplace_back(*in.program, std::string(development_reason));
        } else if (unlink_blocked(*in.program)) {
            // An administrator's install (a folder such as /usr/local/bin) is theirs to remove.
            plan.kept_.emplace_back(
                *in.program,
                fmt::format("installed by the administrator: remove it with sudo rm {}",
                            in.program->string()));
        } else {
            auto prev = *in.program;
            // Appends to the last name, so /home/u/bin/norvo gives /home/u/bin/norvo.prev; the /
            // operator would make a child of it.
            prev += ".prev";
            keep_existing(prev, plan.removals_);
            // Held apart from the removals so that execute() can put it last: a run that fails
            // earlier leaves the program there to be started again.
            plan.program_ = *in.program;
        }
    }

    // The config folder goes whole only when it is clearly ours: the canonical one, or one that
    // holds our files and contains neither the home folder nor anything else we keep. Both are
    // judged where the folder leads, never by how its path is spelled.
    if (path_exists(in.config) || fs::is_symlink(fs::symlink_status(components(in.config), ec))) {
        auto resolved = resolve_folder(in.config);
        if (!resolved) {
            plan.config_refusal_ =
                UninstallError{UninstallError::Unresolved{in.config, std::move(resolved).error()}};
        } else if (!*resolved) {
            // A link that leads nowhere: only the link is there to remove.
            plan.removals_.insert(plan.removals_.begin() + config_at, components(in.config));
        } else {
            auto const& folder = **resolved;
            FileId const id{folder.device, folder.inode};
            // A missing canonical folder has no identity and equals nothing. A link to the
            // canonical folder does not count as canonical either and has to pass the tests for
            // other folders.
            auto const canonical_id = in.canonical ? id_at(*in.canonical) : std::nullopt;
            bool const canonical = !folder.link && canonical_id == id;
            bool const ours = path_exists(folder.path / "machine.json") ||
                              path_exists(folder.path / "identity.key");
            // Holding the canonical folder counts only for a folder above it, not for the
            // canonical folder itself reached through a link.
            bool covers = in.canonical && canonical_id != id && holds(id, *in.canonical);
            for (auto const& [path, reason] : plan.kept_) {
                covers = covers || holds(id, path);
            }
            // The home test comes first and holds even for the canonical folder. After it the
            // canonical folder passes, while another one needs machine.json or identity.key and
            // must hold nothing that stays. So /srv/x with a machine.json can go, but not if a
            // kept token file lies in it.
            if (holds(id, in.home)) {
                std::error_code home_ec;
                auto home = fs::weakly_canonical(in.home, home_ec);
                plan.config_refusal_ = UninstallError{
                    UninstallError::HoldsHome{in.config, folder.path, home_ec ? in.home : home}};
            } else if (!canonical && (!ours || covers)) {
                plan.config_refusal_ = UninstallError{UninstallError::NotConfig{in.config}};
            } else {
                // insert() can move the vector's storage, so the position is taken anew from its
                // result. The link goes right behind the folder, which describe() relies on when
                // it writes "the folder above".
                auto at = plan.removals_.begin() + config_at;
                at = plan.removals_.insert(at, folder.path);
                if (folder.link) {
                    plan.removals_.insert(at + 1, *folder.link);
                }
                plan.config_folder_ = folder;
            }
        }
    }

    // Locks are listed whether or not their files exist, as held() reports a lock without a folder
    // as free.
    plan.locks_.emplace_back(in.config / "machine.lock", Program::machine);
    if (in.canonical) {
        auto second = *in.canonical / "machine.lock";
        if (!same(second, plan.locks_.back().first)) {
            plan.locks_.emplace_back(second, Program::machine);
        }
    }
    if (in.app_data) {
        plan.locks_.emplace_back(*in.app_data / "gui.lock", Program::app);
    }

    if (keys != nullptr) {
        std::vector<ks::Account> found;
        for (auto account : ks::all_accounts) {
            auto got = keys->get(account);
            if (got) {
                if (*got) {
                    found.push_back(account);
                }
            } else if (got.error().kind == ks::StoreErrorKind::damaged) {
                found.push_back(account);
            } else {
                // One item without an answer voids the whole list, since a partial list would
                // leave keys behind unmentioned. The test after the loop keeps this error from
                // being overwritten.
                plan.accounts_ = std::unexpected(got.error().message());
                break;
            }
        }
        if (plan.accounts_) {
            plan.accounts_ = std::move(found);
        }
    }
    return plan;
}

// A keychain that did not answer makes the plan count as not empty, so the caller goes on to
// check(), which reports it.
bool Plan::empty() const {
    return services_.empty() && removals_.empty() && !program_ && accounts_ && accounts_->empty();
}

std::string Plan::describe() const {
    std::string out = "norvo uninstall will remove:\n";
    for (auto const& s : services_) {
        out += fmt::format("  the service {} ({})\n", s.label, s.path.string());
    }
    for (auto const& p : removals_) {
        if (config_folder_ && config_folder_->link && p == *config_folder_->link) {
            out += fmt::format("  {} (the link to the folder above)\n", p.string());
        } else {
            out += fmt::format("  {}\n", p.string());
        }
    }
    if (accounts_) {
        for (auto account : *accounts_) {
            out += fmt::format("  the keychain item {}/{}\n", ks::keychain::service,
                               ks::account_name(account));
        }
    }
    if (program_) {
        out += fmt::format("  {} (this program)\n", program_->string());
    }
    if (empty()) {
        out += "  nothing: NORVO is not installed for this user\n";
    }
    if (!kept_.empty()) {
        out += "It leaves:\n";
        for (auto const& [path, reason] : kept_) {
            out += fmt::format("  {} ({})\n", path.string(), reason);
        }
    }
    out +=
        "The machine's keys go with it: this computer becomes a new machine if NORVO is installed "
        "again.\n";
    return out;
}

// Returns the first obstacle it meets, with the locks tested last. The program itself needs no
// test here, as Plan::make plans it only where this user can remove it from its folder.
UninstallResult<void> Plan::check() const {
    if (!accounts_) {
        return std::unexpected(UninstallError{UninstallError::Keychain{accounts_.error()}});
    }
    if (config_refusal_) {
        return std::unexpected(*config_refusal_);
    }
    // Everything planned must be removable before the first thing goes.
    for (auto const& s : services_) {
        if (auto blocked = removal_blocked(s.path)) {
            return std::unexpected(UninstallError{
                UninstallError::CannotRemove{s.path, blocked->first, blocked->second}});
        }
    }
    for (auto const& p : removals_) {
        if (auto blocked = removal_blocked(p)) {
            return std::unexpected(
                UninstallError{UninstallError::CannotRemove{p, blocked->first, blocked->second}});
        }
    }
    for (auto const& [lock, program] : locks_) {
        bool stopped_by_plan = false;
        for (auto const& s : services_) {
            stopped_by_plan = stopped_by_plan || s.program == program;
        }
        // A held lock is no obstacle when the plan has a service for the same program, since
        // execute() stops that service and waits for the lock. With norvo-machine.service planned,
        // a held machine.lock is passed over; with gui.lock held and no app service planned, the
        // check ends in Running.
        if (stopped_by_plan) {
            continue;
        }
        auto h = held(lock);
        if (!h) {
            return std::unexpected(std::move(h).error());
        }
        if (*h) {
            return std::unexpected(
                UninstallError{UninstallError::Running{std::string(description(program)), lock}});
        }
    }
    return {};
}

// Works in four stages: services, locks, keychain items, paths. Until every listed lock has been
// seen free, only service files go, so a program still holding one keeps its keys and folders. A
// failure ends the run at once, and what is already removed stays removed.
Plan::Execution Plan::execute(ks::KeyStore const* keys,
                              norvo_lifecycle::setup::CommandRunner const& runner,
                              Waiting const& waiting) const {
    Execution run;
    std::vector<fs::path> paths = removals_;
    if (program_) {
        paths.push_back(*program_);
    }
    // Ends the run at a failure, with the planned items from the `service`th service, the
    // `account`th keychain item and the `path`th path on as what stays.
    auto stop = [&](UninstallError e, std::size_t service, std::size_t account,
                    std::size_t path) -> Execution {
        // The failing item counts as left. A failure at the second of two services passes 1, 0, 0,
        // which lists that service, all keychain items and all paths. Passing a list's size names
        // nothing from it.
        for (auto i = service; i < services_.size(); ++i) {
            run.left.push_back(
                fmt::format("the service {} ({})", services_[i].label, services_[i].path.string()));
        }
        if (accounts_) {
            for (auto i = account; i < accounts_->size(); ++i) {
                run.left.push_back(fmt::format("the keychain item {}/{}", ks::keychain::service,
                                               ks::account_name((*accounts_)[i])));
            }
        }
        for (auto i = path; i < paths.size(); ++i) {
            run.left.push_back(paths[i].string());
        }
        run.failure = std::move(e);
        return std::move(run);
    };
    for (std::size_t i = 0; i < services_.size(); ++i) {
        auto const& s = services_[i];
        // The service is stopped before its file goes, as systemctl disable reads the unit file.
        // The command's result is dropped: a service that was not loaded is no obstacle, and a
        // program that still holds its lock shows in the wait below.
        if (os_ == norvo_platform::Os::macos) {
            // launchctl needs the user's domain in the name, as in gui/501/example.norvo.machine.
            // Without a uid only the file is removed.
            if (uid_) {
                (void)runner.run("/bin/launchctl",
                                 {"bootout", fmt::format("gui/{}/{}", *uid_, s.label)});
            }
        } else if (os_ == norvo_platform::Os::linux_) {
            (void)runner.run("systemctl", {"--user", "disable", "--now", s.label});
        }
        if (auto r = uninstall::remove(s.path); !r) {
            return stop(std::move(r).error(), i, 0, 0);
        }
        run.done.push_back(fmt::format("stopped and removed {}", s.label));
    }
    for (auto const& [lock, program] : locks_) {
        // Each lock gets the full deadline anew, so two locks can take twice as long. The lock is
        // tried before the clock is compared, so a free one passes even with a deadline of zero.
        auto const deadline = waiting.now() + waiting.deadline;
        for (;;) {
            auto h = held(lock);
            if (!h) {
                return stop(std::move(h).error(), services_.size(), 0, 0);
            }
            if (!*h) {
                break;
            }
            if (waiting.now() >= deadline) {
                return stop(
                    UninstallError{UninstallError::StillRunning{std::string(description(program))}},
                    services_.size(), 0, 0);
            }
            if (waiting.sleep) {
                waiting.sleep(waiting.poll);
            } else {
                std::this_thread::sleep_for(waiting.poll);
            }
        }
    }
    if (keys != nullptr && accounts_) {
        for (std::size_t i = 0; i < accounts_->size(); ++i) {
            auto const account = (*accounts_)[i];
            if (auto r = keys->remove(account); !r) {
                return stop(UninstallError{UninstallError::Keychain{r.error().message()}},
                            services_.size(), i, 0);
            }
            run.done.push_back(fmt::format("removed the keychain item {}/{}", ks::keychain::service,
                                           ks::account_name(account)));
        }
    }
    // Given to stop() so that a failure among the paths names no keychain item as left.
    auto const all_accounts = accounts_ ? accounts_->size() : 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto const& p = paths[i];
        bool const is_config = config_folder_ && p == config_folder_->path;
        if (is_config) {
            // The folder must still be the one judged when the plan was made.
            auto st = norvo_platform::sys::lstat(p);
            if (st && (!S_ISDIR(st->st_mode) || st->st_dev != config_folder_->device ||
                       st->st_ino != config_folder_->inode)) {
                return stop(UninstallError{UninstallError::Remove{
                                p, "it is no longer the folder the plan named, so it is left"}},
                            services_.size(), all_accounts, i);
            }
        }
        if (auto r = uninstall::remove(p); !r) {
            return stop(std::move(r).error(), services_.size(), all_accounts, i);
        }
        if (config_folder_ && config_folder_->link && p == *config_folder_->link) {
            run.done.push_back(fmt::format("removed the link {}", p.string()));
        } else if (is_config && config_folder_->link) {
            run.done.push_back(fmt::format("removed {}, which {} named", p.string(),
                                           config_folder_->link->string()));
        } else {
            run.done.push_back(fmt::format("removed {}", p.string()));
        }
    }
    return run;
}

// Finds out by trying to take the lock: success means that nobody held it, and the lock just taken
// goes out of scope on return. Only `busy` means held. Other failures of the attempt come back as
// an error, so they are not read as "not running".
UninstallResult<bool> held(fs::path const& path) {
    auto parent = path.parent_path();
    std::error_code ec;
    if (parent.empty() || !fs::is_directory(parent, ec)) {
        return false;
    }
    auto lock = norvo_lifecycle::InstanceLock::try_acquire(
        path, norvo_lifecycle::LockMetadata{
                  .component = "uninstall",
                  .pid = static_cast<std::uint32_t>(norvo_platform::sys::getpid())});
    if (lock) {
        return false;
    }
    if (lock.error().kind == norvo_lifecycle::AcquireErrorKind::busy) {
        return true;
    }
    return std::unexpected(UninstallError{UninstallError::Lock{lock.error().message()}});
}

// Absence counts as success, which also lets through a path that went with an earlier one, such as
// a log folder inside the config folder.
UninstallResult<void> remove(fs::path const& path) {
    std::error_code ec;
    auto fail = [&](std::error_code const& e) -> UninstallResult<void> {
        if (e == std::errc::no_such_file_or_directory) {
            return {};
        }
        return std::unexpected(UninstallError{UninstallError::Remove{path, io_text(e)}});
    };
    auto st = fs::status(path, ec);
    // status() follows links, so a link that leads nowhere arrives here as missing, and
    // fs::remove() takes the link itself. A status that failed for another reason is tried too,
    // and the removal's own error is the one reported.
    if (ec || !fs::exists(st)) {
        ec.clear();
        fs::remove(path, ec);
        return ec ? fail(ec) : UninstallResult<void>{};
    }
    if (fs::is_directory(st)) {
        std::error_code link_ec;
        // The first look followed links and says nothing about the path itself. This one does not,
        // and decides between taking only the link, with its target left alone, and taking the
        // whole tree.
        auto own = fs::symlink_status(path, link_ec);
        if (!link_ec && fs::is_symlink(own)) {
            fs::remove(path, ec);
        } else {
            fs::remove_all(path, ec);
        }
        return ec ? fail(ec) : UninstallResult<void>{};
    }
    fs::remove(path, ec);
    return ec ? fail(ec) : UninstallResult<void>{};
}

}  // namespace norvo_machine::uninstall
