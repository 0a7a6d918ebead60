/*
 * Turns machine.json into a typed MachineConfig and back. On loading, the bytes are read, checked
 * as UTF-8 and parsed into a JSON tree, and typed then hands each top-level key to a field reader
 * or a section reader. Provenance is taken from the tree beforehand, because the typed record no
 * longer shows whether a value was written or defaulted. Failures travel up as values: first an
 * Invalid with a dotted path, then plain text that names the file.
 */
#include "machine/config/machine_config.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <vector>

#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "json/codec.hpp"
#include "json/parse.hpp"
#include "platform/own_file.hpp"

namespace norvo_machine::config {

namespace {

// Only feeds the message for an unknown key. The comparisons in typed decide what is accepted, so
// a new key belongs in both places.
constexpr std::array<std::string_view, 9> top_keys{"schema_version", "server",  "name",
                                                   "daemon",         "gui",     "service",
                                                   "update",         "metrics", "install_code"};

// Puts the key in front of the codec's own error path: an error at `a` under `server` becomes
// `server.a`, and one with an empty path becomes `server`.
template <class T>
std::expected<T, Invalid> read_field(std::string_view key, boost::json::value const& v) {
    auto r = norvo_json::Codec<T>::read(v);
    if (!r) {
        auto e = std::move(r).error();
        std::string path(key);
        if (!e.path.empty()) {
            path += "." + e.path;
        }
        return std::unexpected(Invalid{std::move(path), std::move(e.text)});
    }
    return std::move(*r);
}

// Marks a policy value "file" when its section is an object holding its key.
ValueOrigin origin_in(boost::json::object const& top, std::string_view section,
                      std::string_view key) {
    // A section that is missing or not an object counts as default here without complaint; typed
    // refuses the wrong type afterwards.
    auto const* s = top.if_contains(section);
    if (s == nullptr || !s->is_object()) {
        return ValueOrigin::default_;
    }
    // Presence alone decides, so a key written with its default value still counts as file.
    return s->get_object().contains(key) ? ValueOrigin::file : ValueOrigin::default_;
}

}  // namespace

boost::json::value ConfigProvenance::to_value() const {
    return boost::json::object{
        {"file", to_string(file)},
        {"daemon", boost::json::object{{"autostart", to_string(daemon.autostart)},
                                       {"restart", to_string(daemon.restart)}}},
        {"gui", boost::json::object{{"enabled", to_string(gui.enabled)},
                                    {"autostart", to_string(gui.autostart)},
                                    {"launch", to_string(gui.launch)}}},
        {"service", boost::json::object{{"scope", to_string(service.scope)},
                                        {"manager", to_string(service.manager)}}},
    };
}

std::expected<MachineConfig, Invalid> typed(boost::json::value value) {
    auto const* o = value.if_object();
    if (o == nullptr) {
        return std::unexpected(
            Invalid{"", norvo_json::invalid_type(value, "struct MachineConfig").text});
    }
    std::vector<boost::json::key_value_pair const*> members;
    for (auto const& kv : *o) {
        members.push_back(&kv);
    }
    // Makes the reported problem independent of the order in the file: with unknown keys `zeta`
    // and `alpha`, `alpha` is reported whichever comes first. Keys are unique within an object, so
    // there are no ties.
    std::sort(members.begin(), members.end(),
              [](auto const* a, auto const* b) { return a->key() < b->key(); });

    // Starts from the defaults, so a key missing from the file needs no handling.
    MachineConfig c;
    for (auto const* kv : members) {
        std::string_view key = kv->key();
        auto const& v = kv->value();
        if (key == "schema_version") {
            c.schema_version = NORVO_TRY(read_field<std::uint32_t>(key, v));
        } else if (key == "server") {
            c.server = NORVO_TRY(read_field<std::optional<std::string>>(key, v));
        } else if (key == "name") {
            c.name = NORVO_TRY(read_field<std::optional<std::string>>(key, v));
        } else if (key == "daemon") {
            c.daemon = NORVO_TRY(read_daemon(v, key));
        } else if (key == "gui") {
            c.gui = NORVO_TRY(read_gui(v, key));
        } else if (key == "service") {
            c.service = NORVO_TRY(read_service(v, key));
        } else if (key == "update") {
            c.update = NORVO_TRY(read_update(v, key));
        } else if (key == "metrics") {
            c.metrics = NORVO_TRY(read_field<std::optional<bool>>(key, v));
        } else if (key == "install_code") {
            c.install_code = NORVO_TRY(read_field<std::optional<std::string>>(key, v));
        } else {
            return std::unexpected(
                Invalid{std::string(key), norvo_json::unknown_field(key, top_keys).text});
        }
    }
    return c;
}

std::expected<boost::json::value, std::string> parse_tree(std::string_view text) {
    norvo_json::Limits limits;
    limits.duplicate_keys = norvo_json::DuplicateKeys::keep_last;
    auto v = norvo_json::parse(text, limits);
    if (!v) {
        return std::unexpected(v.error().message());
    }
    return std::move(*v);
}

std::string unparsed_text(std::filesystem::path const& path, std::string_view text,
                          std::string_view error) {
    // These three bytes are the UTF-8 byte order mark. The parser's message is dropped in this
    // case, since the advice on saving the file is what helps.
    if (text.starts_with("\xef\xbb\xbf")) {
        return fmt::format(
            "{} starts with a byte order mark, which JSON does not allow: save it as UTF-8 "
            "without one",
            path.string());
    }
    return fmt::format("{}: {} (it is not JSON: mend it, or remove it and run `norvo setup` again)",
                       path.string(), error);
}

std::expected<LoadedConfig, std::string> parse_loaded(std::filesystem::path const& path,
                                                      std::string_view text) {
    auto const shown = path.string();
    auto tree = parse_tree(text);
    if (!tree) {
        return std::unexpected(unparsed_text(path, text, tree.error()));
    }
    LoadedConfig loaded;
    // Legacy unless the key schema_version is present, whatever its value. The origin default_ is
    // left for a missing file.
    loaded.origin = ConfigOrigin::legacy;
    if (auto const* top = tree->if_object()) {
        if (top->contains("schema_version")) {
            loaded.origin = ConfigOrigin::current;
        }
        // Has to be filled in before the tree is moved into typed below.
        auto& p = loaded.provenance;
        p.daemon.autostart = origin_in(*top, "daemon", "autostart");
        p.daemon.restart = origin_in(*top, "daemon", "restart");
        p.gui.enabled = origin_in(*top, "gui", "enabled");
        p.gui.autostart = origin_in(*top, "gui", "autostart");
        p.gui.launch = origin_in(*top, "gui", "launch");
        p.service.scope = origin_in(*top, "service", "scope");
        p.service.manager = origin_in(*top, "service", "manager");

        // Compared before typed runs, so that a newer file is refused for its version and not for
        // a key this reader does not know: {"schema_version": 2, "extra": 1} reports version 2,
        // not `extra`.
        if (auto const* version = top->if_contains("schema_version")) {
            std::optional<std::uint64_t> n;
            // The parser may hold the number as either integer kind. In 64 bits 5000000000 stays
            // whole and is reported as newer. Negative numbers and other types leave n empty and
            // go on to typed.
            if (auto const* u = version->if_uint64()) {
                n = *u;
            } else if (auto const* i = version->if_int64(); i != nullptr && *i >= 0) {
                n = static_cast<std::uint64_t>(*i);
            }
            if (n && *n > supported_schema_version) {
                return std::unexpected(
                    fmt::format("{}: schema_version {} is newer than supported version {}", shown,
                                *n, supported_schema_version));
            }
        }
    }
    loaded.provenance.file = loaded.origin;
    auto config = typed(std::move(*tree));
    if (!config) {
        return std::unexpected(fmt::format("{}: {}", shown, config.error().text()));
    }
    // A file without the key keeps the default 1, so 0 here was written in the file.
    if (config->schema_version == 0) {
        return std::unexpected(fmt::format("{}: schema_version must be at least 1", shown));
    }
    loaded.config = std::move(*config);
    return loaded;
}

std::expected<std::optional<std::string>, std::string> read_bytes(
    std::filesystem::path const& path) {
    auto bytes = norvo_platform::read_regular_file(path);
    if (!bytes) {
        auto const& e = bytes.error();
        if (e.code == EACCES) {
            return std::unexpected(
                fmt::format("{}; {}", e.message(), norvo_platform::unreadable_remedy(path)));
        }
        return std::unexpected(e.message());
    }
    return std::move(*bytes);
}

std::expected<std::optional<std::string>, std::string> read_text(
    std::filesystem::path const& path) {
    auto text = NORVO_TRY(read_bytes(path));
    // A missing file passes through as nullopt, while an empty one is still text and goes on to
    // the parser.
    if (text && !norvo_base::utf8::is_valid(*text)) {
        return std::unexpected(
            fmt::format("{}: stream did not contain valid UTF-8", path.string()));
    }
    return text;
}

std::expected<LoadedConfig, std::string> load_with_metadata(std::filesystem::path const& folder) {
    auto const path = folder / machine_json;
    auto text = NORVO_TRY(read_text(path));
    // No file is not a failure: the result is the defaults, with origin default_ throughout.
    if (!text) {
        return LoadedConfig{};
    }
    return parse_loaded(path, *text);
}

std::expected<void, std::string> check_schema_version(MachineConfig const& config) {
    // Demands an exact match, so 0 is refused as well as 2.
    if (config.schema_version != supported_schema_version) {
        return std::unexpected(
            fmt::format("unsupported machine.json schema_version {} (supported: 1..={})",
                        config.schema_version, supported_schema_version));
    }
    return {};
}

// The version and the policy keys are written even when they hold defaults, so reading the text
// back gives origin current and marks all seven policy values as file.
std::string file_text(MachineConfig const& c) {
    std::string out;
    norvo_json::Writer w(out, norvo_json::Style::pretty);
    w.begin_object();
    w.field("schema_version", c.schema_version);
    w.field("server", c.server);
    w.field("name", c.name);
    w.key("daemon");
    write(w, c.daemon);
    w.key("gui");
    write(w, c.gui);
    w.key("service");
    write(w, c.service);
    w.key("update");
    write(w, c.update);
    w.field("metrics", c.metrics);
    w.field("install_code", c.install_code);
    w.end_object();
    out += '\n';
    return out;
}

}  // namespace norvo_machine::config
