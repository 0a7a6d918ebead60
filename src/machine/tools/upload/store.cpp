#include "machine/tools/upload/store.hpp"

#include <array>
#include <limits>

#include <boost/json/serialize.hpp>

#include "json/parse.hpp"

namespace norvo_machine::tools::upload {

namespace json = boost::json;
using norvo_machine::sys::upload::IoKind;
using norvo_tools::ErrorCode;

namespace store {

namespace {

constexpr std::array<std::string_view, 6> phase_names{"allocating", "uploading", "prepared",
                                                      "committed",  "aborted",   "expired"};

bool hex_of(std::string_view s, std::size_t n, bool lower_only) {
    if (s.size() != n) {
        return false;
    }
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                  (!lower_only && c >= 'A' && c <= 'F');
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A member list read from the object or the array form; nothing when the shape is wrong.
template <std::size_t N>
std::optional<std::array<json::value const*, N>> members(json::value const& v,
                                                         std::array<std::string_view, N> names,
                                                         std::uint32_t optional_mask,
                                                         bool skip_unknown = false) {
    std::array<json::value const*, N> out{};
    if (auto const* a = v.if_array()) {
        if (a->size() != N) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < N; ++i) {
            out[i] = &(*a)[i];
        }
        return out;
    }
    auto const* o = v.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    for (auto const& kv : *o) {
        bool known = false;
        for (std::size_t i = 0; i < N; ++i) {
            if (kv.key() == names[i]) {
                out[i] = &kv.value();
                known = true;
            }
        }
        if (!known && !skip_unknown) {
            return std::nullopt;
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (out[i] == nullptr && (optional_mask & (1u << i)) == 0) {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<std::uint64_t> u64(json::value const* v) {
    if (v->is_uint64()) {
        return v->get_uint64();
    }
    if (v->is_int64() && v->get_int64() >= 0) {
        return static_cast<std::uint64_t>(v->get_int64());
    }
    return std::nullopt;
}

std::optional<std::string> text(json::value const* v) {
    if (!v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

std::optional<UploadIdentity> identity(json::value const& v) {
    auto m = members<2>(v, {"device", "inode"}, 0, true);
    if (!m) {
        return std::nullopt;
    }
    auto d = u64((*m)[0]);
    auto i = u64((*m)[1]);
    if (!d || !i) {
        return std::nullopt;
    }
    return UploadIdentity{*d, *i};
}

// null (or absent) gives an empty optional inside; a bad value gives nothing.
std::optional<std::optional<UploadIdentity>> maybe_identity(json::value const* v) {
    if (v == nullptr || v->is_null()) {
        return std::optional<UploadIdentity>{};
    }
    auto id = identity(*v);
    if (!id) {
        return std::nullopt;
    }
    return std::optional<UploadIdentity>(*id);
}

std::optional<Phase> phase(json::value const& v) {
    std::string_view name;
    if (v.is_string()) {
        name = v.get_string();
    } else if (auto const* o = v.if_object();
               o && o->size() == 1 && o->begin()->value().is_null()) {
        name = o->begin()->key();
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < phase_names.size(); ++i) {
        if (phase_names[i] == name) {
            return static_cast<Phase>(i);
        }
    }
    return std::nullopt;
}

std::optional<Stage> stage(json::value const& v) {
    auto m = members<3>(v, {"name", "directory", "file"}, 0b110);
    if (!m) {
        return std::nullopt;
    }
    auto name = text((*m)[0]);
    auto dir = maybe_identity((*m)[1]);
    auto file = maybe_identity((*m)[2]);
    if (!name || !dir || !file) {
        return std::nullopt;
    }
    return Stage{*name, *dir, *file};
}

std::optional<Record> record(json::value const& v) {
    auto m = members<13>(v,
                         {"transfer", "owner", "path", "parent", "size", "sha256", "offset",
                          "mkdirs", "created_at", "expires_at", "finished_at", "phase", "stage"},
                         (1u << 10) | (1u << 12));
    if (!m) {
        return std::nullopt;
    }
    auto const& f = *m;
    Record r;
    auto transfer = text(f[0]);
    auto owner = text(f[1]);
    auto path = text(f[2]);
    auto parent = identity(*f[3]);
    auto size = u64(f[4]);
    auto sha = text(f[5]);
    auto offset = u64(f[6]);
    auto created = u64(f[8]);
    auto expires = u64(f[9]);
    auto ph = phase(*f[11]);
    if (!transfer || !owner || !path || !parent || !size || !sha || !offset || !f[7]->is_bool() ||
        !created || !expires || !ph) {
        return std::nullopt;
    }
    r.transfer = *transfer;
    r.owner = *owner;
    r.path = *path;
    r.parent = *parent;
    r.size = *size;
    r.sha256 = *sha;
    r.offset = *offset;
    r.mkdirs = f[7]->get_bool();
    r.created_at = *created;
    r.expires_at = *expires;
    r.phase = *ph;
    if (f[10] != nullptr && !f[10]->is_null()) {
        auto fin = u64(f[10]);
        if (!fin) {
            return std::nullopt;
        }
        r.finished_at = *fin;
    }
    if (f[12] != nullptr && !f[12]->is_null()) {
        auto st = stage(*f[12]);
        if (!st) {
            return std::nullopt;
        }
        r.stage = std::move(*st);
    }
    return r;
}

bool valid_path(std::string_view p) {
    if (p.empty() || p.size() > 4096 || p.find('\0') != std::string_view::npos ||
        p.front() != '/') {
        return false;
    }
    std::filesystem::path path(p);
    std::string last;
    for (auto const& part : path.relative_path()) {
        auto const& name = part.native();
        if (name == "..") {
            return false;
        }
        if (name == ".") {
            continue;
        }
        last = name;
    }
    // The last component must be a name: not the root, not a trailing separator or ".".
    auto const& back = *std::prev(path.end());
    return !last.empty() && back.native() == last;
}

bool valid_stage_name(std::string_view name) {
    return name.size() == stage_prefix.size() + 32 && name.starts_with(stage_prefix) &&
           hex_of(name.substr(stage_prefix.size()), 32, true);
}

bool valid_record(std::string const& key, Record const& r) {
    if (key != r.transfer || !hex_of(r.transfer, 32, true)) {
        return false;
    }
    if (!hex_of(r.owner, 64, false) || !hex_of(r.sha256, 64, false)) {
        return false;
    }
    if (!valid_path(r.path)) {
        return false;
    }
    if (r.size > max_size || r.offset > r.size) {
        return false;
    }
    if (r.expires_at != expiry_of(r.created_at)) {
        return false;
    }
    if (r.phase == Phase::committed && r.offset != r.size) {
        return false;
    }
    if (r.phase == Phase::allocating && r.offset != 0) {
        return false;
    }
    if (r.stage) {
        if (!valid_stage_name(r.stage->name) || (r.stage->file && !r.stage->directory)) {
            return false;
        }
        if ((r.phase == Phase::uploading || r.phase == Phase::prepared) &&
            (!r.stage->directory || !r.stage->file)) {
            return false;
        }
    } else if (!terminal(r.phase)) {
        return false;
    }
    return true;
}

json::value identity_value(UploadIdentity const& id) {
    json::object o;
    o.emplace("device", id.device);
    o.emplace("inode", id.inode);
    return o;
}

json::value maybe(std::optional<UploadIdentity> const& id) {
    return id ? identity_value(*id) : json::value(nullptr);
}

}  // namespace

std::string_view phase_name(Phase p) { return phase_names[static_cast<std::size_t>(p)]; }

std::uint64_t expiry_of(std::uint64_t created_at) {
    auto max = std::numeric_limits<std::uint64_t>::max();
    return created_at > max - lifetime_secs ? max : created_at + lifetime_secs;
}

norvo_tools::file_upload::FsUploadOut Record::output() const {
    using norvo_tools::file_upload::UploadState;
    norvo_tools::file_upload::FsUploadOut out;
    out.transfer = transfer;
    switch (phase) {
        case Phase::committed:
            out.state = UploadState::committed;
            out.receipt = norvo_tools::defs::FsWriteOut{path, size, sha256, true};
            break;
        case Phase::aborted:
            out.state = UploadState::aborted;
            break;
        case Phase::expired:
            out.state = UploadState::expired;
            break;
        default:
            out.state = UploadState::uploading;
            break;
    }
    out.path = path;
    out.size = size;
    out.offset = offset;
    out.sha256 = sha256;
    out.expires_at = expires_at;
    out.chunk_max_bytes = chunk_max_bytes;
    return out;
}

std::string encode(Records const& records) {
    json::object rs;
    for (auto const& [key, r] : records) {
        json::object o;
        o.emplace("transfer", r.transfer);
        o.emplace("owner", r.owner);
        o.emplace("path", r.path);
        o.emplace("parent", identity_value(r.parent));
        o.emplace("size", r.size);
        o.emplace("sha256", r.sha256);
        o.emplace("offset", r.offset);
        o.emplace("mkdirs", r.mkdirs);
        o.emplace("created_at", r.created_at);
        o.emplace("expires_at", r.expires_at);
        o.emplace("finished_at",
                  r.finished_at ? json::value(*r.finished_at) : json::value(nullptr));
        o.emplace("phase", phase_name(r.phase));
        if (r.stage) {
            json::object s;
            s.emplace("name", r.stage->name);
            s.emplace("directory", maybe(r.stage->directory));
            s.emplace("file", maybe(r.stage->file));
            o.emplace("stage", std::move(s));
        } else {
            o.emplace("stage", nullptr);
        }
        rs.emplace(key, std::move(o));
    }
    json::object index;
    index.emplace("version", 1);
    index.emplace("records", std::move(rs));
    return json::serialize(index);
}

std::expected<Records, DecodeError> decode(std::string_view text) {
    // A transfer given twice in `records` keeps its last entry; every fixed object refuses a
    // repeated key.
    constexpr norvo_json::Limits index_limits{
        .duplicate_keys = norvo_json::DuplicateKeys::keep_last, .keep_last_depth = 2};
    auto parsed = norvo_json::parse(text, index_limits);
    if (!parsed) {
        return std::unexpected(DecodeError::invalid);
    }
    auto m = members<2>(*parsed, {"version", "records"}, 0);
    if (!m) {
        return std::unexpected(DecodeError::invalid);
    }
    auto version = u64((*m)[0]);
    if (!version || *version > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(DecodeError::invalid);
    }
    auto const* rs = (*m)[1]->if_object();
    if (rs == nullptr) {
        return std::unexpected(DecodeError::invalid);
    }
    Records records;
    for (auto const& kv : *rs) {
        auto r = record(kv.value());
        if (!r) {
            return std::unexpected(DecodeError::invalid);
        }
        records.insert_or_assign(std::string(kv.key()), std::move(*r));
    }
    if (*version != 1 || !valid(records)) {
        return std::unexpected(DecodeError::unsupported);
    }
    return records;
}

bool valid(Records const& records) {
    if (records.size() > max_records) {
        return false;
    }
    std::size_t active = 0;
    std::uint64_t active_size = 0;
    for (auto const& [key, r] : records) {
        if (!valid_record(key, r)) {
            return false;
        }
        if (r.active()) {
            ++active;
            if (active_size > max_active_size - std::min(max_active_size, r.size) ||
                r.size > max_active_size) {
                return false;
            }
            active_size += r.size;
        }
    }
    return active <= max_active && active_size <= max_active_size;
}

std::expected<Store, ToolError> Store::open(std::filesystem::path const& folder,
                                            sys::upload::Syscalls const& syscalls) {
    auto dir = UploadDir::open(folder, true, syscalls);
    if (!dir) {
        return std::unexpected(storage(dir.error()));
    }
    if (auto p = dir->require_private(); !p) {
        return std::unexpected(storage(p.error()));
    }
    auto lock = dir->lock();
    if (!lock) {
        return std::unexpected(storage(lock.error()));
    }
    Records records;
    auto bytes = dir->read_private(sys::upload::index_name, sys::upload::index_limit);
    if (!bytes && bytes.error().kind != IoKind::not_found) {
        return std::unexpected(storage(bytes.error()));
    }
    if (bytes) {
        auto decoded = decode(*bytes);
        if (!decoded) {
            return std::unexpected(ToolError{
                ErrorCode::failed, decoded.error() == DecodeError::invalid
                                       ? "upload index is invalid; it was left untouched"
                                       : "upload index has unsupported or invalid records; it was "
                                         "left untouched"});
        }
        records = std::move(*decoded);
    }
    return Store(std::move(*dir), std::move(records), std::move(*lock));
}

std::expected<void, ToolError> Store::save() {
    if (auto u = dir_.unchanged(); !u) {
        return std::unexpected(storage(u.error()));
    }
    std::string bytes;
    try {
        bytes = encode(records_);
    } catch (std::exception const&) {
        return std::unexpected(ToolError{ErrorCode::failed, "could not encode upload index"});
    }
    if (bytes.size() > sys::upload::index_limit) {
        return std::unexpected(
            ToolError{ErrorCode::failed, "upload index exceeded its bounded size"});
    }
    if (auto r = dir_.replace_index(bytes); !r) {
        return std::unexpected(storage(r.error()));
    }
    return {};
}

std::expected<void, ToolError> Store::put(Record const& record) {
    records_.insert_or_assign(record.transfer, record);
    return save();
}

std::expected<std::optional<Record>, ToolError> Store::find(std::string_view transfer,
                                                            std::string_view owner) const {
    auto it = records_.find(std::string(transfer));
    if (it == records_.end()) {
        return std::optional<Record>{};
    }
    if (it->second.owner != owner) {
        return std::unexpected(
            ToolError{ErrorCode::not_found, "upload transfer was not found for this caller"});
    }
    return std::optional<Record>(it->second);
}

}  // namespace store

}  // namespace norvo_machine::tools::upload
