/*
 * Turns the approvals file into a Lock and back, and decides whether a tool still matches what was
 * approved. Text goes through the JSON parser, then read_lock and read_entry, which refuse unknown
 * fields; to_vec writes the same fields in canonical form. approve stores an entry under the
 * tool's name with a mac over its other members, and check looks it up by that name, verifies the
 * mac, and only then compares definition and files. The mac rests on signed_bytes giving identical
 * bytes at approval and at check.
 */
#include "local-tool/lock.hpp"

#include <array>
#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "json/codec.hpp"
#include "json/parse.hpp"

namespace norvo_local_tool::lock {

namespace {

using norvo_json::ObjectReader;
using norvo_json::Result;

// Each NORVO_TRY returns the first failure to the caller, so an entry comes back complete or not
// at all. The field list must match what to_vec writes: a member written there but not listed here
// would make the lock unreadable.
Result<Entry> read_entry(boost::json::value const& v) {
    static constexpr std::array<std::string_view, 6> fields{"manifest",   "alias", "name",
                                                            "definition", "files", "mac"};
    auto r = NORVO_TRY(ObjectReader::open(v, "struct Entry", fields, norvo_json::Unknown::refuse));
    Entry e;
    e.manifest = NORVO_TRY(r.required<std::string>("manifest"));
    e.alias = NORVO_TRY(r.required<std::string>("alias"));
    e.name = NORVO_TRY(r.required<std::string>("name"));
    e.definition = NORVO_TRY(r.required<std::string>("definition"));
    // The extra parentheses keep the comma inside the map type from splitting the macro's argument
    // in two.
    e.files = NORVO_TRY((r.required<std::map<std::string, std::string>>("files")));
    e.mac = NORVO_TRY(r.required<std::string>("mac"));
    return e;
}

// Reads `entries` by hand instead of through required, so that a failure inside one entry can name
// that entry's key. An empty object gives a lock with no approvals.
Result<Lock> read_lock(boost::json::value const& v) {
    static constexpr std::array<std::string_view, 2> fields{"schema_version", "entries"};
    auto r = NORVO_TRY(ObjectReader::open(v, "struct Lock", fields, norvo_json::Unknown::refuse));
    Lock lock;
    lock.schema_version = NORVO_TRY(r.required<std::uint32_t>("schema_version"));
    auto const* entries = r.find("entries");
    if (entries == nullptr) {
        return std::unexpected(norvo_json::missing_field("entries"));
    }
    auto const* o = entries->if_object();
    if (o == nullptr) {
        return std::unexpected(norvo_json::invalid_type(*entries, "a map").in_key("entries"));
    }
    for (auto const& kv : *o) {
        auto e = read_entry(kv.value());
        if (!e) {
            // The path of an error is built from the inside out: a bad `mac` under the key `build`
            // gains `build` first and `entries` second, which places it at entries, build, mac.
            return std::unexpected(std::move(e).error().in_key(kv.key()).in_key("entries"));
        }
        lock.entries[std::string(kv.key())] = std::move(*e);
    }
    return lock;
}

// Shared by signed_bytes and to_vec, so the sealed form and the stored form of the file list have
// the same shape.
boost::json::object files_value(std::map<std::string, std::string> const& files) {
    boost::json::object o;
    for (auto const& [path, digest] : files) {
        o[path] = digest;
    }
    return o;
}

// The pinned files against the approved entry's: the first new, changed or gone.
std::optional<Changed> files_against(Entry const& e, pin::Pins const& pins) {
    // This pass goes over the files pinned now and finds new and changed ones; it cannot see a
    // file that only the approval lists. With a and b approved and an unchanged a plus c pinned
    // now, it stops at c as new, and the missing b is not reported.
    for (auto const& [path, digest] : pins) {
        auto f = e.files.find(path.string());
        if (f == e.files.end()) {
            return Changed{ChangedKind::file_new, path.string()};
        }
        // The digest is compared as text, which works because approve stored it through the same
        // canon::hex, in lower case.
        if (f->second != canon::hex(digest)) {
            return Changed{ChangedKind::file_changed, path.string()};
        }
    }
    // Reached only when each pinned file is listed with an equal digest, so the one difference
    // left to find is a listed file that is no longer pinned.
    for (auto const& [listed, digest] : e.files) {
        if (!pins.contains(std::filesystem::path(listed))) {
            return Changed{ChangedKind::file_gone, listed};
        }
    }
    return std::nullopt;
}

}  // namespace

// The mac is left out because it is computed from these bytes. The order of the members here does
// not matter, since the canonical form sorts keys, but adding, renaming or dropping one changes
// the bytes and makes the macs of existing locks fail to verify.
std::string Entry::signed_bytes() const {
    boost::json::object o{
        {"v", 1},       {"manifest", manifest},     {"alias", alias},
        {"name", name}, {"definition", definition}, {"files", files_value(files)}};
    return canon::to_string(o);
}

std::string Changed::message() const {
    switch (kind) {
        case ChangedKind::not_approved:
            return "not approved yet";
        case ChangedKind::does_not_verify:
            return "the approval does not verify: the lock was edited outside norvo";
        case ChangedKind::definition:
            return "the definition changed since it was approved";
        case ChangedKind::file_changed:
            return fmt::format("{} changed since it was approved", path);
        case ChangedKind::file_new:
            return fmt::format("{} is new since the approval", path);
        case ChangedKind::file_gone:
            // Leaves the switch for the return below it, so the function ends in a return on each
            // path. With no default case, a compiler can warn when a new kind is not handled.
            break;
    }
    return fmt::format("{} is gone since the approval", path);
}

// There are two sources of failure: a parse error is passed on as it is, while an error from
// read_lock knows only its path of keys and needs locate, with the original text, to find its
// place.
norvo_json::Result<Lock> Lock::from_slice(std::string_view bytes) {
    auto v = norvo_json::parse(bytes);
    if (!v) {
        return std::unexpected(std::move(v).error());
    }
    auto lock = read_lock(*v);
    if (!lock) {
        auto e = std::move(lock).error();
        norvo_json::locate(bytes, e);
        return std::unexpected(std::move(e));
    }
    return lock;
}

// Sorted keys and fixed formatting mean that equal locks give equal text, whatever order the
// approvals were made in. Unlike signed_bytes, this includes each entry's mac.
std::string Lock::to_vec() const {
    boost::json::object entries_value;
    for (auto const& [name, e] : entries) {
        entries_value[name] = boost::json::object{{"manifest", e.manifest},
                                                  {"alias", e.alias},
                                                  {"name", e.name},
                                                  {"definition", e.definition},
                                                  {"files", files_value(e.files)},
                                                  {"mac", e.mac}};
    }
    boost::json::object o{{"entries", std::move(entries_value)},
                          {"schema_version", schema_version}};
    return canon::to_string(o);
}

void Lock::approve(LocalTool const& tool, pin::Pins const& pins, LockKey const& key) {
    Entry e{.manifest = tool.manifest,
            .alias = tool.alias,
            .name = tool.name,
            .definition = canon::hex(tool.hash)};
    // The files must be in the entry before its mac is made, because signed_bytes covers them; a
    // path added afterwards would make check answer does_not_verify.
    for (auto const& [path, digest] : pins) {
        e.files[path.string()] = canon::hex(digest);
    }
    e.mac = canon::hex(key.sign(e.signed_bytes()));
    entries[tool.name] = std::move(e);
}

// The order of the tests decides the reason given: no entry, then a bad seal, then a changed
// definition, then the files. The seal comes before the comparisons so that the later reasons are
// drawn only from an entry whose contents verified.
std::optional<Changed> Lock::check(LocalTool const& tool, pin::Pins const& pins,
                                   LockKey const& key) const {
    auto it = entries.find(tool.name);
    if (it == entries.end()) {
        return Changed{ChangedKind::not_approved};
    }
    auto const& e = it->second;
    auto tag = canon::unhex(e.mac);
    // A mac that is not valid hexadecimal is treated like a wrong one. The `!tag` test must stay
    // first, as `*tag` has no value to read otherwise.
    if (!tag || !key.verify(e.signed_bytes(), *tag)) {
        return Changed{ChangedKind::does_not_verify};
    }
    if (e.manifest != tool.manifest || e.alias != tool.alias ||
        e.definition != canon::hex(tool.hash)) {
        return Changed{ChangedKind::definition};
    }
    return files_against(e, pins);
}

// Neither the mac nor the definition is looked at here, so a result of nothing means approval only
// if check has already passed for this tool on this lock.
std::optional<Changed> Lock::check_files(LocalTool const& tool, pin::Pins const& pins) const {
    auto it = entries.find(tool.name);
    if (it == entries.end()) {
        return Changed{ChangedKind::not_approved};
    }
    return files_against(it->second, pins);
}

bool Lock::remove(std::string_view name) {
    // The map's default ordering compares std::string keys only, so the view is copied into a
    // string for the lookup.
    auto it = entries.find(std::string(name));
    if (it == entries.end()) {
        return false;
    }
    entries.erase(it);
    return true;
}

}  // namespace norvo_local_tool::lock
