/*
 * Keeps a registry of declared tools in step with the manifests and the approvals lock on disk.
 * File stamps decide whether a refresh has to rebuild; a rebuild reads the lock, loads the folder
 * and swaps in a new immutable registry, which announcing and gating then read. Reviewing rebuilds
 * by force and hashes the pinned files, and approving repeats that review before it writes the
 * lock. Reading for use treats a bad lock as no approvals, while reading for a change refuses it.
 * Both changes to the lock hold the config lock from read to write and then refresh.
 */
#include "machine/capabilities/capabilities.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>

#include <boost/json/object.hpp>

#include "base/utf8.hpp"
#include "buildinfo/build_values.hpp"
#include "local-tool/canon.hpp"
#include "machine/config/transaction.hpp"
#include "observe/log.hpp"
#include "platform/own_file.hpp"
#include "platform/sys.hpp"
#include "tools/tool_spec.hpp"

namespace norvo_machine::capabilities {

namespace {

namespace sys = norvo_platform::sys;
namespace lock = norvo_local_tool::lock;
namespace registry = norvo_local_tool::registry;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

constexpr std::string_view log_target = "norvo_machine::capabilities";

std::string shown(std::filesystem::path const& p) { return norvo_base::utf8::lossy(p.native()); }

// A path that cannot be read by stat keeps size 0 and no time. An empty file also has size 0 but
// does have a time, so a file that appears or goes away still changes its stamp.
FileStamp stamp_of(std::filesystem::path const& path) {
    FileStamp s{.path = path};
    if (auto st = sys::stat(path)) {
        s.size = static_cast<std::uint64_t>(st->st_size);
        s.modified = std::pair<std::int64_t, std::int64_t>(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
    }
    return s;
}

// The dot must not come first: "notes.json" passes, while ".json" and "notes.json.bak" do not. The
// case of the ending counts.
bool is_json_name(std::string const& name) {
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "json";
}

std::string os_text(int code) {
    return std::error_code(code, std::generic_category()).message() +
           fmt::format(" (os error {})", code);
}

// The review must still show what was shown: definition and every pin.
bool same_review(Review const& a, Review const& b) {
    // The sizes must match before std::equal runs, as it is given no end for b's pins and would
    // read past them if b had fewer.
    if (a.tool.hash != b.tool.hash || a.pins.size() != b.pins.size()) {
        return false;
    }
    // Pins are compared pair by pair in their stored order, path and digest both.
    return std::equal(a.pins.begin(), a.pins.end(), b.pins.begin(),
                      [](auto const& x, auto const& y) {
                          return x.first.compare(y.first) == 0 && x.second == y.second;
                      });
}

}  // namespace

std::expected<LockKeyPtr, std::string> approvals_key(KeySource const& source) {
    auto key = source.capabilities_key();
    if (!key) {
        return std::unexpected("no capabilities key: " + key.error());
    }
    return std::make_shared<norvo_local_tool::LockKey const>(*key);
}

// Looks only at the JSON files directly in the folder and at the lock. An edit to a program that a
// tool runs changes no stamp, so noticing it takes a forced or stale refresh.
std::vector<FileStamp> stamp(std::filesystem::path const& folder) {
    std::vector<FileStamp> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder / capabilities_folder, ec);
    // A missing or unreadable folder sets ec and gives no manifest stamps, which leaves the lock's
    // stamp alone in the result.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (is_json_name(it->path().filename().native())) {
            out.push_back(stamp_of(it->path()));
        }
    }
    // Directory order is unspecified; without the sort, two scans of the same files could differ
    // and cause a needless rebuild.
    std::sort(out.begin(), out.end(),
              [](auto const& a, auto const& b) { return a.path.compare(b.path) < 0; });
    out.push_back(stamp_of(folder / capabilities_lock));
    return out;
}

// The set drops repeats, so a name in the fixed list may also be a built-in tool.
std::set<std::string> reserved_names() {
    std::set<std::string> names;
    for (auto const& tool : norvo_tools::facts()) {
        names.insert(std::string(tool.name));
    }
    for (auto const* n : {"capability_call", "machines_list", "tasks_list", "history_search",
                          "showtime_guide", "docs_read", "capabilities_list", "capability_describe",
                          "bash", "read", "read_file", "write", "edit", "grep", "glob", "ls"}) {
        names.insert(n);
    }
    return names;
}

lock::Lock read_lock(std::filesystem::path const& folder) {
    auto const path = folder / capabilities_lock;
    auto bytes = norvo_platform::read_regular_file(path);
    // Two cases give no bytes: a failed read, which is logged, and a missing file, which is normal
    // and stays silent. Both lead to an empty lock, so a damaged file takes approvals away and
    // never grants any.
    if (!bytes || !*bytes) {
        if (!bytes) {
            NORVO_WARN(log_target, "capabilities lock unreadable: nothing is approved",
                       {"path", shown(path)}, {"error", bytes.error().message()});
        }
        return {};
    }
    auto parsed = lock::Lock::from_slice(**bytes);
    if (!parsed) {
        NORVO_WARN(log_target, "capabilities lock unreadable: nothing is approved",
                   {"path", shown(path)}, {"error", parsed.error().message()});
        return {};
    }
    return std::move(*parsed);
}

std::expected<lock::Lock, std::string> read_lock_for_change(std::filesystem::path const& folder) {
    auto const path = folder / capabilities_lock;
    auto refuse = [&](std::string const& reason) {
        return std::unexpected(
            fmt::format("{}: {}; nothing was changed: mend or remove the file, then try again",
                        shown(path), reason));
    };
    auto bytes = norvo_platform::read_regular_file(path);
    if (!bytes) {
        auto const& e = bytes.error();
        return refuse(e.not_regular() ? std::string("is not a regular file") : os_text(e.code));
    }
    // A missing lock is a valid start, which lets the first approval create the file.
    if (!*bytes) {
        return lock::Lock{};
    }
    auto parsed = lock::Lock::from_slice(**bytes);
    if (!parsed) {
        return refuse(parsed.error().message());
    }
    // Versions 0 and 1 pass and 2 is refused even though it parsed, because writing it back from
    // here could drop what a newer format added.
    if (parsed->schema_version > 1) {
        return refuse(fmt::format("schema_version {} is newer than supported version 1",
                                  parsed->schema_version));
    }
    return std::move(*parsed);
}

Registry build(std::filesystem::path const& folder, std::filesystem::path const& home,
               LockKeyPtr key) {
    auto const reserved = reserved_names();
    auto const dir = folder / capabilities_folder;
    norvo_local_tool::tool::LoadContext ctx{dir, home, reserved};
    // Uses the lenient reader, so tools are still loaded and listed when the lock is damaged, only
    // without their approvals.
    auto r = Registry::load(ctx, read_lock(folder), std::move(key));
    // One refused tool does not stop the rest. A refusal that names no tool is logged with "*".
    for (auto const& refused : r.refused()) {
        NORVO_WARN(log_target, "capability not offered", {"file", shown(refused.file)},
                   {"tool", refused.tool.value_or("*")}, {"error", refused.error.message()});
    }
    return r;
}

void Placed::remove() const {
    // Errors are dropped because this runs while another outcome, a failure or a refusal by the
    // owner, is already being reported.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    if (copied) {
        std::filesystem::remove_all(*copied, ignored);
    }
}

// The version is that of this program's build, not of the tool. Since the state is part of each
// entry, an approval or a revocation shows up as a changed list when refresh compares two of them.
std::vector<norvo_wire::ToolInfo> announce(Registry const& r) {
    std::vector<norvo_wire::ToolInfo> out;
    for (auto const& [name, slot] : r.slots()) {
        auto const& t = slot.tool;
        norvo_wire::ToolInfo info{.name = name,
                                  .version = std::string(norvo_buildinfo::BUILD.version),
                                  .origin = "capability"};
        info.capability = norvo_wire::CapabilityInfo{
            .description = t.description,
            .risk = std::string(norvo_wire::word(t.risk)),
            .input = t.input,
            .output = t.output,
            .timeout_secs = static_cast<std::uint64_t>(t.timeout.count()),
            .hash = norvo_local_tool::canon::hex(t.hash),
            .state = std::string(registry::word(slot.state)),
        };
        out.push_back(std::move(info));
    }
    return out;
}

// An empty result means the call may run. The caller's hash is compared only for a ready tool; for
// the other states the slot's own problem is reported, whatever hash the caller holds.
std::optional<ToolError> check(Registry const& r, norvo_wire::CapabilityRef const& ref) {
    auto it = r.slots().find(ref.name);
    if (it == r.slots().end()) {
        return ToolError{.code = ErrorCode::not_found,
                         .message = fmt::format("this machine has no capability {}", ref.name)};
    }
    auto const& slot = it->second;
    if (std::holds_alternative<registry::Ready>(slot.state)) {
        // The owner may have approved a new definition while the caller still holds a grant for
        // the old one. With a slot hash of "bb…" and a ref hash of "aa…", the call is turned away
        // although the tool itself is ready.
        if (norvo_local_tool::canon::hex(slot.tool.hash) != ref.hash) {
            return ToolError{
                .code = ErrorCode::capability_changed,
                .message = fmt::format(
                    "{} changed since this caller was granted it; the owner confirms the grant "
                    "again",
                    ref.name)};
        }
        return std::nullopt;
    }
    if (auto const* changed = std::get_if<lock::Changed>(&slot.state)) {
        return ToolError{
            .code = ErrorCode::capability_changed,
            .message = fmt::format("{}: {}; the owner approves it again on the machine", ref.name,
                                   changed->message())};
    }
    // Ready and Changed are handled above, so the state must be Broken here; std::get throws for
    // any other alternative, and a new state needs its own branch first.
    return ToolError{
        .code = ErrorCode::failed,
        .message = fmt::format("{}: {}", ref.name, std::get<registry::Broken>(slot.state).reason)};
}

ToolError error(registry::CallError const& failure) {
    using norvo_local_tool::registry::CallErrorKind;
    using norvo_local_tool::run::RunErrorKind;
    // Stays in force for a kind the switch does not name, as there is no default case.
    ErrorCode code = ErrorCode::other;
    switch (failure.kind) {
        case CallErrorKind::no_tool:
            code = ErrorCode::not_found;
            break;
        case CallErrorKind::changed:
            code = ErrorCode::capability_changed;
            break;
        case CallErrorKind::pins:
            code = ErrorCode::failed;
            break;
        case CallErrorKind::busy:
            code = ErrorCode::busy;
            break;
        case CallErrorKind::run:
            // A run failure without details counts as io and so maps to `other`. With details, a
            // timeout becomes timed_out, while a program that failed to start, exited badly or
            // gave a bad answer becomes failed.
            switch (failure.run_error ? failure.run_error->kind : RunErrorKind::io) {
                case RunErrorKind::input:
                    code = ErrorCode::bad_args;
                    break;
                case RunErrorKind::io:
                    code = ErrorCode::other;
                    break;
                case RunErrorKind::timeout:
                    code = ErrorCode::timed_out;
                    break;
                case RunErrorKind::too_long:
                    code = ErrorCode::too_large;
                    break;
                case RunErrorKind::start:
                case RunErrorKind::exit:
                case RunErrorKind::answer:
                    code = ErrorCode::failed;
                    break;
            }
            break;
    }
    return ToolError{.code = code, .message = failure.message()};
}

boost::json::value result(registry::CallResult const& outcome) {
    if (auto const* answer = std::get_if<boost::json::value>(&outcome)) {
        return *answer;
    }
    // Raw output always gets the same four keys, so a reader need not test whether one is present.
    auto const& raw = std::get<norvo_local_tool::run::RawOutput>(outcome);
    return boost::json::object{
        {"exit_code",
         raw.exit_code ? boost::json::value(*raw.exit_code) : boost::json::value(nullptr)},
        {"stderr", raw.stderr_text},
        {"stdout", raw.stdout_text},
        {"truncated", raw.truncated},
    };
}

// Stamps are taken before the build. A file edited between the two leaves an old stamp behind, so
// the next refresh sees a difference and rebuilds; the other order would hide that edit.
Capabilities::Capabilities(std::filesystem::path folder, std::filesystem::path home, LockKeyPtr key)
    : folder_(std::move(folder)), home_(std::move(home)), key_(std::move(key)) {
    *stamps_.lock() = stamp(folder_);
    registry_ = std::make_shared<Registry const>(build(folder_, home_, key_));
}

std::shared_ptr<Capabilities> Capabilities::load(std::filesystem::path folder,
                                                 std::filesystem::path home, LockKeyPtr key) {
    return std::make_shared<Capabilities>(std::move(folder), std::move(home), std::move(key));
}

// The lock covers only the copy of the pointer. The copy keeps its registry alive, so callers can
// hold iterators into it while a refresh installs another.
RegistryPtr Capabilities::registry() const {
    std::shared_lock lock(registry_mutex_);
    return registry_;
}

bool Capabilities::refresh(bool force) {
    // The flag is cleared in one atomic step before any file is looked at, so a mark_stale that
    // comes during the rebuild is kept for the next refresh. It stands left of `force` so that a
    // forced refresh clears it too.
    bool rebuild = stale_.exchange(false) || force;
    auto now = stamp(folder_);
    {
        // Comparing and storing happen under one lock, so of two unforced callers with the same
        // new stamps only one goes on to rebuild.
        auto stored = stamps_.lock();
        if (!rebuild && *stored == now) {
            return false;
        }
        *stored = std::move(now);
    }
    // Built with neither lock held, so readers carry on with the old registry while files are
    // read.
    auto fresh = std::make_shared<Registry const>(build(folder_, home_, key_));
    // Must come before the exclusive lock below, because registry() takes the same mutex. The
    // namespace is written out since a plain `announce` here would name the member, which takes no
    // argument.
    auto before = capabilities::announce(*registry());
    auto after = capabilities::announce(*fresh);
    {
        std::unique_lock lock(registry_mutex_);
        registry_ = std::move(fresh);
    }
    // A rebuild alone is not a change: touching a manifest without altering it rebuilds and can
    // still return false.
    return before != after;
}

std::vector<norvo_wire::ToolInfo> Capabilities::announce() const {
    return capabilities::announce(*registry());
}

// Judges by the registry in force and does not refresh, so an edit made since the last refresh is
// not seen here.
std::optional<ToolError> Capabilities::gate(norvo_wire::CapabilityRef const& ref) const {
    return check(*registry(), ref);
}

std::expected<Review, std::string> Capabilities::review(std::string_view name) {
    // Forced, so the definition comes from the files as they are now, not from what was loaded
    // earlier.
    refresh(true);
    auto r = registry();
    auto it = r->slots().find(std::string(name));
    if (it == r->slots().end()) {
        return std::unexpected(fmt::format("no capability {} is declared here", name));
    }
    // The slot's state is not looked at, so a changed tool can be reviewed and approved again. The
    // pins are hashed from this same copy, which keeps the two halves of the review together.
    auto tool = it->second.tool;
    auto pins = norvo_local_tool::pin::hash(tool);
    if (!pins) {
        return std::unexpected(pins.error().message());
    }
    return Review{std::move(tool), std::move(*pins)};
}

std::expected<bool, std::string> Capabilities::approve(Review const& shown_review) {
    // Reviews again to catch edits made while the owner was reading. If a pinned script had digest
    // A in the prompt and has B now, same_review fails and the lock is left alone.
    auto now = review(shown_review.tool.name);
    if (!now) {
        return std::unexpected(std::move(now).error());
    }
    if (!same_review(*now, shown_review)) {
        return std::unexpected(
            fmt::format("{} changed since it was shown; look at it again", shown_review.tool.name));
    }
    {
        // Held from read to write, so another holder of this lock cannot change the approvals in
        // between and have its change overwritten. The block ends the hold before the refresh.
        auto held = config::acquire_config_lock(folder_);
        if (!held) {
            return std::unexpected(held.error().message());
        }
        auto current = read_lock_for_change(folder_);
        if (!current) {
            return std::unexpected(std::move(current).error());
        }
        // Changes only the copy in memory; the approval counts once write_private succeeds and the
        // refresh has read it back.
        current->approve(shown_review.tool, shown_review.pins, *key_);
        if (auto w = config::write_private(folder_, capabilities_lock, current->to_vec()); !w) {
            return std::unexpected(w.error().message());
        }
    }
    return refresh(true);
}

// Looks up the name in the lock, not in the registry, so an approval can be removed even after its
// manifest is gone.
std::expected<bool, std::string> Capabilities::revoke(std::string_view name) {
    bool removed = false;
    {
        auto held = config::acquire_config_lock(folder_);
        if (!held) {
            return std::unexpected(held.error().message());
        }
        auto current = read_lock_for_change(folder_);
        if (!current) {
            return std::unexpected(std::move(current).error());
        }
        removed = current->remove(name);
        if (auto w = config::write_private(folder_, capabilities_lock, current->to_vec()); !w) {
            return std::unexpected(w.error().message());
        }
    }
    // The result is dropped, as the caller is told whether an approval existed and not whether the
    // list changed.
    refresh(true);
    return removed;
}

}  // namespace norvo_machine::capabilities
