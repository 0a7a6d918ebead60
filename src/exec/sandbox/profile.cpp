/*
 * Holds the platform-neutral side of a profile: path resolution, the prefix test on paths, error
 * texts and the JSON form. `to_json` and `from_json` are a pair, so a field added to one must be
 * added to the other, and to `canonical`, or it is lost on the way. Reading reports the first
 * problem as text and yields no half-filled profile.
 */
#include "exec/sandbox/profile.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <memory>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json/parse.hpp"
#include "json/writer.hpp"

namespace norvo_exec::sandbox {

namespace fs = std::filesystem;

namespace {

fs::path resolved(fs::path const& p) {
    // realpath allocates the result with malloc, hence the `free` deleter. On failure, for
    // instance when the path does not exist yet, the path stays as given.
    std::unique_ptr<char, void (*)(void*)> real(::realpath(p.c_str(), nullptr), std::free);
    return real ? fs::path(real.get()) : p;
}

// Repeats are judged after resolution: if /b is a link to /a, the list {/b, /a} becomes {/a}.
std::vector<fs::path> resolved_once(std::vector<fs::path> const& list) {
    std::vector<fs::path> out;
    for (auto const& p : list) {
        auto r = resolved(p);
        bool seen = false;
        for (auto const& k : out) {
            seen = seen || k == r;
        }
        if (!seen) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

void write_paths(norvo_json::Writer& w, std::string_view key, std::vector<fs::path> const& list) {
    w.key(key);
    w.begin_array();
    for (auto const& p : list) {
        w.string(p.native());
    }
    w.end_array();
}

std::expected<std::vector<fs::path>, std::string> read_paths(boost::json::object const& o,
                                                             std::string_view key) {
    std::vector<fs::path> out;
    auto v = o.if_contains(key);
    // A missing key means an empty list, which lets `to_json` leave out "hide". A null value is
    // refused as not being a list.
    if (v == nullptr) {
        return out;
    }
    if (!v->is_array()) {
        return std::unexpected(fmt::format("`{}` is not a list of paths", key));
    }
    for (auto const& e : v->get_array()) {
        if (!e.is_string()) {
            return std::unexpected(fmt::format("`{}` is not a list of paths", key));
        }
        out.emplace_back(std::string(e.get_string()));
    }
    return out;
}

}  // namespace

// Compares whole components, so /a/bc does not lie under /a/b. The test is purely textual and
// follows no links or "..", so paths should be resolved before they are compared.
bool starts_with(fs::path const& path, fs::path const& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty()) {
            continue;  // a trailing separator
        }
        if (p == path.end() || *p != *q) {
            return false;
        }
    }
    return true;
}

// Built field by field into a fresh value, so a field not copied here falls back to its default.
Profile Profile::canonical() const {
    Profile out;
    out.write = resolved_once(write);
    out.deny_read = resolved_once(deny_read);
    out.read = resolved_once(read);
    if (replace_file) {
        out.replace_file = resolved(*replace_file);
    }
    out.network = network;
    out.hide = resolved_once(hide);
    return out;
}

std::string SandboxError::message() const {
    if (kind == SandboxErrorKind::Unavailable) {
        return fmt::format("sandbox_unavailable: {}", detail);
    }
    return fmt::format("bad sandbox profile: {}", detail);
}

std::string to_json(Profile const& p) {
    std::string out;
    norvo_json::Writer w(out);
    w.begin_object();
    write_paths(w, "write", p.write);
    write_paths(w, "deny_read", p.deny_read);
    write_paths(w, "read", p.read);
    w.key("replace_file");
    if (p.replace_file) {
        w.string(p.replace_file->native());
    } else {
        w.null();
    }
    w.key("network");
    switch (p.network.kind) {
        case Network::Kind::Off:
            w.string("off");
            break;
        case Network::Kind::Open:
            w.string("open");
            break;
        case Network::Kind::Localhost:
            w.begin_object();
            w.key("localhost");
            w.number(std::uint64_t{p.network.port});
            w.end_object();
            break;
    }
    if (!p.hide.empty()) {
        write_paths(w, "hide", p.hide);
    }
    w.end_object();
    return out;
}

std::expected<Profile, std::string> from_json(std::string_view text) {
    auto parsed = norvo_json::parse(text);
    if (!parsed) {
        return std::unexpected(parsed.error().message());
    }
    if (!parsed->is_object()) {
        return std::unexpected("the profile is not an object");
    }
    auto const& o = parsed->get_object();
    Profile p;
    // Pairs each key with the list it fills, so that all four follow the same rules and the first
    // bad one ends the reading.
    for (auto [key, list] : {std::pair{"write", &p.write}, std::pair{"deny_read", &p.deny_read},
                             std::pair{"read", &p.read}, std::pair{"hide", &p.hide}}) {
        auto paths = read_paths(o, key);
        if (!paths) {
            return std::unexpected(paths.error());
        }
        *list = std::move(*paths);
    }
    // Null and a missing key both mean no file, matching what `to_json` writes.
    if (auto r = o.if_contains("replace_file"); r != nullptr && !r->is_null()) {
        if (!r->is_string()) {
            return std::unexpected("`replace_file` is not a path");
        }
        p.replace_file = fs::path(std::string(r->get_string()));
    }
    auto n = o.if_contains("network");
    // Without the key the network is off, the narrowest setting. An explicit null is not treated
    // as missing and ends in the error below.
    if (n == nullptr || (n->is_string() && n->get_string() == "off")) {
        p.network = Network::off();
    } else if (n->is_string() && n->get_string() == "open") {
        p.network = Network::open();
    } else if (n->is_object() && n->get_object().if_contains("localhost") != nullptr) {
        auto const& port = n->get_object().at("localhost");
        // The parser may hold a number as signed or unsigned, so both are accepted. Anything else
        // becomes 65536, one above the highest port, and fails the check below: 8080 passes, while
        // -1, 80.5 and "80" are refused. The check also keeps the cast to 16 bits from cutting the
        // value.
        std::uint64_t value = port.is_uint64() ? port.get_uint64()
                              : port.is_int64() && port.get_int64() >= 0
                                  ? static_cast<std::uint64_t>(port.get_int64())
                                  : 65536;
        if (value > 65535) {
            return std::unexpected("`network.localhost` is not a port");
        }
        p.network = Network::localhost(static_cast<std::uint16_t>(value));
    } else {
        return std::unexpected("`network` is not off, open or a localhost port");
    }
    return p;
}

}  // namespace norvo_exec::sandbox
