/*
 * Takes the configuration lock, replaces files in the configuration folder and repairs a
 * machine.json that no longer loads. The functions with `locked` in their name do not take the
 * lock: the caller gets it from acquire_config_lock and keeps it alive across the load and the
 * save, as save_moved_server does. Writes first sweep stale temporary files and then go through
 * replace, which maps the platform's steps to this module's Faults. The repair functions work on
 * the parsed tree in memory and return a config without writing it.
 */
#include "machine/config/transaction.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "base/utf8.hpp"
#include "machine/config/detail/steps.hpp"
#include "platform/os_error.hpp"
#include "platform/own_file.hpp"
#include "platform/replace_file.hpp"

namespace norvo_machine::config {

namespace sys = norvo_platform::sys;

IoError IoError::from(sys::Error const& e) { return IoError{IoErrorKind::other, e.message()}; }

namespace detail {

// Creates a file that must not exist yet. O_EXCL refuses an existing name, links included, and
// that return comes before the unlink below, so somebody else's file is not removed. The folder
// entry is not flushed here; sync_parent_directory does that.
sys::Result<void> write_new_file(std::filesystem::path const& path, std::string_view bytes,
                                 Faults& faults) {
    auto fd = step(faults, Step::create_temp, path,
                   [&] { return sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600); });
    if (!fd) {
        return std::unexpected(std::move(fd).error());
    }
    // The steps run in a lambda so that an early return from NORVO_TRY leaves only the lambda, and
    // the close and clean-up below still happen.
    auto written = [&]() -> sys::Result<void> {
        // The mode given to open is cut down by the umask; fchmod sets exactly 0600.
        NORVO_TRY(step(faults, Step::set_mode, path, [&] { return sys::fchmod(fd->get(), 0600); }));
        // A backup root makes in a person's folder (sudo with --config-dir) is theirs.
        NORVO_TRY(norvo_platform::give_to_folder_owner(fd->get(), path.parent_path()));
        NORVO_TRY(
            step(faults, Step::write, path, [&] { return sys::write_all(fd->get(), bytes); }));
        NORVO_TRY(step(faults, Step::flush, path, [&] { return sys::fsync(fd->get()); }));
        return {};
    }();
    fd->reset();
    // A half-written file is removed. The result of unlink is dropped so that the caller sees the
    // error that came first.
    if (!written) {
        (void)sys::unlink(path);
    }
    return written;
}

}  // namespace detail

namespace {

Step config_step(norvo_platform::ReplaceStep s) {
    using norvo_platform::ReplaceStep;
    // There is no default case, so a compiler that checks switches over enums can point out a new
    // ReplaceStep. flush_folder breaks out to the return below, which gives every path a value.
    switch (s) {
        case ReplaceStep::create_temp:
            return Step::create_temp;
        case ReplaceStep::set_mode:
            return Step::set_mode;
        case ReplaceStep::write:
            return Step::write;
        case ReplaceStep::flush:
            return Step::flush;
        case ReplaceStep::rename:
            return Step::rename;
        case ReplaceStep::flush_folder:
            break;
    }
    return Step::flush_folder;
}

IoResult<void> replace(std::filesystem::path const& folder, std::string_view name,
                       std::string_view bytes, Faults& faults) {
    // Root writing in a person's folder (sudo with --config-dir) leaves the file theirs.
    norvo_platform::ReplaceOptions options{.mode = 0600, .give_to_folder_owner = true};
    // A return of 0 lets the step run; any other value is the errno it fails with. `faults` is
    // captured by reference, which holds because `options` does not outlive this call.
    options.fault = [&faults](norvo_platform::ReplaceStep s) {
        return faults.inject(config_step(s));
    };
    auto replaced = norvo_platform::replace_file(folder / name, bytes, options);
    if (!replaced) {
        auto const& e = replaced.error();
        if (e.step == norvo_platform::ReplaceStep::create_temp && e.error.code == EACCES) {
            // The new file is made beside the old one: it is the folder that refuses.
            return std::unexpected(IoError{
                IoErrorKind::other,
                fmt::format("{} was not changed: its folder {} cannot be written ({}); make the "
                            "folder yours and run `chmod 700 {}`",
                            (folder / name).string(), folder.string(),
                            norvo_platform::os_error_text(EACCES), folder.string())});
        }
        // in_place is passed on so that the caller can tell a file left unchanged from one that
        // was replaced but whose folder could not be flushed.
        return std::unexpected(IoError{IoErrorKind::other, e.message(), e.in_place()});
    }
    return {};
}

// Removes the temporary files of `name` that writers killed mid-write left behind: the random
// names of today's writer and, for machine.json, the "machine.json.{pid}.tmp" of earlier ones.
// Only the holder of the configuration lock (or the running service, for the files only it
// writes) replaces these files, so none of them is in use.
void remove_stale_temporaries(std::filesystem::path const& folder, std::string_view target) {
    std::error_code ec;
    // Names are collected first and unlinked after the walk, so the folder does not change under
    // the iterator. An error while listing just ends the walk, as the sweep is best effort.
    std::vector<std::filesystem::path> stale;
    auto const old_prefix = std::string(target) + ".";
    bool const old_names = target == machine_json;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        auto const name = it->path().filename().string();
        // For "machine.json.4711.tmp" the prefix is 13 characters, the ending 4 and the name 21,
        // which leaves "4711". The size test rejects "machine.json..tmp", 17 long, whose empty
        // middle would otherwise count as all digits.
        bool old_form = old_names && name.starts_with(old_prefix) && name.ends_with(".tmp") &&
                        name.size() > old_prefix.size() + 4 &&
                        name.substr(old_prefix.size(), name.size() - old_prefix.size() - 4)
                                .find_first_not_of("0123456789") == std::string::npos;
        if (old_form || norvo_platform::is_replace_temporary(name, target)) {
            stale.push_back(it->path());
        }
    }
    for (auto const& path : stale) {
        (void)sys::unlink(path);
    }
}

// A lock file that is something else says what it is and how to mend it, not the system's
// word for the refusal.
std::string lock_failure_text(norvo_lifecycle::AcquireError const& e) {
    auto const& io = e.io;
    std::string_view what;
    // The prefix is 10 characters long, and what follows it is already worded to come after the
    // path, such as "is not a regular file".
    if (io.call.starts_with("lock file ")) {
        what = std::string_view(io.call).substr(10);
    } else if (io.code == ELOOP) {
        what = "is a symbolic link";
    } else if (io.code == EISDIR) {
        what = "is a folder";
    } else {
        return io.message();
    }
    return fmt::format(
        "{} {}, where the configuration lock belongs; remove it and run the command again",
        e.path.string(), what);
}

}  // namespace

IoResult<norvo_lifecycle::InstanceLock> acquire_config_lock(std::filesystem::path const& folder,
                                                            std::chrono::milliseconds wait) {
    // Fixed before the first try and on the steady clock, so setting the system time neither
    // shortens nor stretches the wait.
    auto const deadline = std::chrono::steady_clock::now() + wait;
    auto const path = folder / config_lock_name;
    norvo_lifecycle::LockMetadata metadata{
        .component = "config",
        .pid = static_cast<std::uint32_t>(sys::getpid()),
        .config_dir = folder,
    };
    // The record is written as UTF-8 text; a folder whose name is not UTF-8 is recorded
    // without it rather than refused.
    if (!norvo_base::utf8::is_valid(folder.native())) {
        metadata.config_dir.reset();
    }
    for (;;) {
        auto lock = norvo_lifecycle::InstanceLock::try_acquire(path, metadata);
        if (lock) {
            return std::move(*lock);
        }
        auto const& e = lock.error();
        // Only a busy lock is worth waiting for; other failures are returned at once.
        if (e.kind != norvo_lifecycle::AcquireErrorKind::busy) {
            return std::unexpected(IoError{IoErrorKind::other, lock_failure_text(e)});
        }
        // Checked after a failed try, so even a zero wait gets one attempt. With a wait of 120 ms
        // and a poll of 50 ms, say, tries come at about 0, 50, 100 and 150 ms, and the last one
        // gives up.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(
                IoError{IoErrorKind::would_block,
                        "configuration transaction is already owned: " + e.message()});
        }
        std::this_thread::sleep_for(config_lock_poll);
    }
}

IoResult<void> write_bytes_locked_with_fault(std::filesystem::path const& folder,
                                             std::string_view bytes, Faults& faults) {
    // Relies on the caller holding the lock: without it, this could delete the temporary file of a
    // writer still at work.
    remove_stale_temporaries(folder, machine_json);
    auto const path = folder / machine_json;
    // lstat looks at the link itself. A missing or ordinary file needs no more care and is
    // replaced directly.
    auto const st = sys::lstat(path);
    if (!st || !S_ISLNK(st->st_mode)) {
        return replace(folder, machine_json, bytes, faults);
    }
    // A machine.json kept elsewhere (a dotfiles folder) and linked here stays linked: the file
    // the link names is replaced in its own folder. The link must be this user's, or the
    // folder owner's under sudo, as any file of ours.
    auto const folder_st = sys::stat(folder);
    // Root writing into a folder of uid 1000 accepts a link owned by 0 or 1000 and refuses one
    // owned by 1001. If the folder cannot be examined, only the caller's own links pass.
    if (st->st_uid != sys::geteuid() && (!folder_st || folder_st->st_uid != st->st_uid)) {
        return std::unexpected(
            IoError{IoErrorKind::other,
                    fmt::format("{} is a link owned by another user, so it is not written through; "
                                "remove it and run the command again",
                                path.string())});
    }
    std::error_code ec;
    // Resolves the whole chain of links, relative ones included, and fails if the end does not
    // exist. A dangling link is thus an error and does not create a file at its target.
    auto const target = std::filesystem::canonical(path, ec);
    if (ec) {
        // Taken before read_symlink, which reuses `ec` and would overwrite the reason.
        auto const why = norvo_platform::os_error_text(ec.value());
        return std::unexpected(IoError{
            IoErrorKind::other,
            fmt::format("{} is a link to {}, which cannot be reached ({}); mend or remove "
                        "the link",
                        path.string(), std::filesystem::read_symlink(path, ec).string(), why)});
    }
    auto const target_st = sys::stat(target);
    if (!target_st || !S_ISREG(target_st->st_mode)) {
        return std::unexpected(
            IoError{IoErrorKind::other,
                    fmt::format("{} is a link to {}, which is not a regular file; mend or remove "
                                "the link",
                                path.string(), target.string())});
    }
    auto const target_name = target.filename().string();
    // The temporary file is made beside the target, so the sweep is repeated there under the
    // target's own name, which need not be machine.json.
    remove_stale_temporaries(target.parent_path(), target_name);
    return replace(target.parent_path(), target_name, bytes, faults);
}

IoResult<void> save_locked_with_fault(std::filesystem::path const& folder,
                                      MachineConfig const& config, Faults& faults) {
    auto copy = config;
    // Stamped whatever the version was. A caller that saves a loaded config must check its version
    // first, or a newer file would be marked as an older one.
    copy.schema_version = supported_schema_version;
    return write_bytes_locked_with_fault(folder, file_text(copy), faults);
}

IoResult<void> write_private(std::filesystem::path const& folder, std::string_view name,
                             std::string_view bytes, Faults& faults) {
    // Links are not looked up here, unlike for machine.json. The sweep assumes that no other
    // writer is busy with `name`.
    remove_stale_temporaries(folder, name);
    return replace(folder, name, bytes, faults);
}

// Flushing a folder makes new or renamed entries in it durable; flushing the file alone does not
// cover its name.
IoResult<void> sync_parent_directory(std::filesystem::path const& folder, Faults& faults) {
    auto synced =
        detail::step(faults, Step::flush_folder, folder, [&] { return sys::fsync_dir(folder); });
    if (!synced) {
        return std::unexpected(IoError::from(synced.error()));
    }
    return {};
}

// An empty optional stands both for a missing file and for a valid one. A Diagnosis means the text
// parsed but did not fit the config, and an error means it could not be read or parsed.
std::expected<std::optional<Diagnosis>, std::string> diagnose(std::filesystem::path const& folder) {
    auto const path = folder / machine_json;
    auto text = NORVO_TRY(read_text(path));
    if (!text) {
        return std::optional<Diagnosis>{};
    }
    auto tree = parse_tree(*text);
    if (!tree) {
        return std::unexpected(unparsed_text(path, *text, tree.error()));
    }
    auto config = typed(*tree);
    if (config) {
        return std::optional<Diagnosis>{};
    }
    return std::optional<Diagnosis>(Diagnosis{std::move(*tree), std::move(config).error()});
}

std::expected<void, std::string> save_moved_server(std::filesystem::path const& folder,
                                                   std::string_view address, Faults& faults) {
    // Held until the function returns, so a change made by another holder of the lock cannot fall
    // between the load and the save and be lost.
    auto lock = acquire_config_lock(folder);
    if (!lock) {
        return std::unexpected(fmt::format("{}: configuration transaction could not start: {}",
                                           (folder / config_lock_name).string(),
                                           lock.error().message()));
    }
    auto loaded = load_with_metadata(folder);
    if (!loaded) {
        return std::unexpected(std::move(loaded).error());
    }
    auto config = std::move(loaded->config);
    config.server = std::string(address);
    // Has to come before the save, which overwrites the version.
    NORVO_TRY(check_schema_version(config));
    if (auto saved = save_locked_with_fault(folder, config, faults); !saved) {
        return std::unexpected(saved.error().message());
    }
    return {};
}

std::expected<MachineConfig, Invalid> repair_value(boost::json::value raw, Invalid invalid,
                                                   std::string_view key) {
    // True for the key itself, a parent or a child. The added dot keeps whole names apart: `gui`
    // relates to `gui.launch`, but not to a key that merely starts with the same letters.
    auto const related = [&](std::string const& p) {
        std::string k(key);
        return p == k || p.starts_with(k + ".") || k.starts_with(p + ".");
    };
    // Each pass deletes one value and checks again, so the loop ends. With key `server` and
    // {"server":5,"daemon":{"restart":"always"}}, the first pass drops `server`; the next fault,
    // `daemon.restart`, is unrelated, so it is returned and its value is not discarded.
    while (!invalid.path.empty() && related(invalid.path)) {
        if (!remove_path(raw, invalid.path)) {
            break;
        }
        auto config = typed(raw);
        if (config) {
            return std::move(*config);
        }
        invalid = std::move(config).error();
    }
    return std::unexpected(std::move(invalid));
}

bool remove_path(boost::json::value& value, std::string_view path) {
    boost::json::value* at = &value;
    std::string_view rest = path;
    // For "gui.launch", the first pass enters `gui` and leaves "launch", and the second erases it.
    // A missing member or a value that is not an object, arrays included, ends the walk with false
    // and the tree unchanged.
    for (;;) {
        auto* object = at->if_object();
        if (object == nullptr) {
            return false;
        }
        auto dot = rest.find('.');
        if (dot == std::string_view::npos) {
            return object->erase(rest) > 0;
        }
        at = object->if_contains(rest.substr(0, dot));
        if (at == nullptr) {
            return false;
        }
        rest = rest.substr(dot + 1);
    }
}

std::expected<MachineConfig, std::string> repair_key(std::filesystem::path const& folder,
                                                     std::string_view key) {
    auto const path = folder / machine_json;
    auto diagnosis = diagnose(folder);
    if (!diagnosis) {
        return std::unexpected(std::move(diagnosis).error());
    }
    // Nothing is wrong with the file, or there is none, so the loader supplies the config.
    if (!*diagnosis) {
        auto loaded = load_with_metadata(folder);
        if (!loaded) {
            return std::unexpected(std::move(loaded).error());
        }
        return std::move(loaded->config);
    }
    auto repaired =
        repair_value(std::move((*diagnosis)->raw), std::move((*diagnosis)->invalid), key);
    if (repaired) {
        return std::move(*repaired);
    }
    auto const& invalid = repaired.error();
    return std::unexpected(
        fmt::format("{}: {} ({})", path.string(), invalid.text(), remedy(invalid, path)));
}

bool settable(std::string_view path) {
    for (auto key : settable_keys) {
        // The character after the key must be a dot, so a key `name` would cover `name.x` but not
        // `names`. The size is tested first because reading past the end of a string_view is
        // undefined.
        if (path == key ||
            (path.starts_with(key) && path.size() > key.size() && path[key.size()] == '.')) {
            return true;
        }
    }
    return false;
}

std::string remedy(Invalid const& invalid, std::filesystem::path const& file) {
    auto const& at = invalid.path;
    // Settable keys come first because a command can mend them; the remaining cases call for an
    // edit by hand. An empty path means the document as a whole is at fault, so there is no key to
    // name.
    if (settable(at)) {
        return fmt::format("fix it with `norvo config set {}`", at);
    }
    if (at == "schema_version") {
        return fmt::format("set `schema_version` to {} in {}", supported_schema_version,
                           file.string());
    }
    if (at.empty()) {
        return fmt::format(
            "{} must hold a JSON object such as {{\"schema_version\": {}}}: replace its content",
            file.string(), supported_schema_version);
    }
    return fmt::format("edit or remove `{}` in {}", at, file.string());
}

}  // namespace norvo_machine::config
