/*
 * Reads a manifest's text into typed values, strictly and from the outside in: Manifest::read
 * parses the JSON, read_manifest takes the top level, and read_tool and read_transport take the
 * nested objects. The first failure ends the read, and each level adds its own key or index to the
 * error as it passes upward. At the top, that path is turned into a place in the text. Values are
 * checked for shape and type here, and an absent optional setting stays absent instead of getting
 * a default.
 */
#include "local-tool/manifest.hpp"

#include <algorithm>
#include <array>

#include "json/codec.hpp"
#include "json/parse.hpp"

namespace norvo_local_tool::manifest {

namespace {

using norvo_json::ObjectReader;
using norvo_json::Result;
using norvo_json::Unknown;

// Checks by hand, in this order: that the value is an object, that `kind` is present and known,
// and that no other key is unknown. Only then are the fields read.
Result<Transport> read_transport(boost::json::value const& v) {
    static constexpr std::array<std::string_view, 4> fields{"kind", "argv", "cwd", "env"};
    // The list shown in the unknown-field error. It leaves out `kind`, which selects the variant
    // and is not one of its own fields, though `fields` accepts it.
    static constexpr std::array<std::string_view, 3> named{"argv", "cwd", "env"};
    static constexpr std::array<std::string_view, 1> kinds{"process"};
    auto const* o = v.if_object();
    if (o == nullptr) {
        return std::unexpected(norvo_json::invalid_type(v, "internally tagged enum Transport"));
    }
    auto const* kind = o->if_contains("kind");
    if (kind == nullptr) {
        return std::unexpected(norvo_json::missing_field("kind"));
    }
    // The kind is judged before the other keys, so {"kind": "http", "url": "x"} fails on the kind
    // and not on `url`, a field that another kind might well have.
    if (auto k = norvo_json::read_variant(*kind, kinds); !k) {
        return std::unexpected(std::move(k).error().in_key("kind"));
    }
    for (auto const& kv : *o) {
        std::string_view key = kv.key();
        if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
            return std::unexpected(norvo_json::unknown_field(key, named));
        }
    }
    // No Unknown argument is needed here, as the loop above has already refused keys outside
    // `fields`.
    auto r = NORVO_TRY(ObjectReader::open(v, "struct variant Transport::Process", fields));
    Transport t;
    t.argv = NORVO_TRY(r.required<std::vector<std::string>>("argv"));
    t.cwd = NORVO_TRY(r.optional<std::string>("cwd"));
    // An absent `env` gives an empty map, while an absent `cwd` stays nullopt and can still be
    // told apart from an empty string. The extra parentheses protect the comma in the map type
    // from the macro.
    t.env = NORVO_TRY((r.or_default<std::map<std::string, std::string>>("env")));
    return t;
}

// The optional limits and schemas are kept as optionals, so a later step can tell "not given" from
// any given value, zero included. `pin` is different: leaving it out and giving an empty list both
// end as an empty vector.
Result<ToolDef> read_tool(boost::json::value const& v) {
    static constexpr std::array<std::string_view, 10> fields{
        "name",  "description", "risk",        "transport",        "timeout_secs",
        "input", "output",      "concurrency", "max_output_bytes", "pin"};
    auto r = NORVO_TRY(ObjectReader::open(v, "struct ToolDef", fields, Unknown::refuse));
    ToolDef t;
    t.name = NORVO_TRY(r.required<std::string>("name"));
    t.description = NORVO_TRY(r.required<std::string>("description"));
    t.risk = NORVO_TRY(r.required<norvo_wire::Risk>("risk"));
    auto const* transport = r.find("transport");
    if (transport == nullptr) {
        return std::unexpected(norvo_json::missing_field("transport"));
    }
    // NORVO_TRY would pass the error on unchanged; the result is tested by hand so that
    // `transport` can be added to its path.
    auto tr = read_transport(*transport);
    if (!tr) {
        return std::unexpected(std::move(tr).error().in_key("transport"));
    }
    t.transport = std::move(*tr);
    t.timeout_secs = NORVO_TRY(r.optional<std::uint64_t>("timeout_secs"));
    t.input = NORVO_TRY(r.optional<boost::json::value>("input"));
    t.output = NORVO_TRY(r.optional<boost::json::value>("output"));
    t.concurrency = NORVO_TRY(r.optional<std::uint32_t>("concurrency"));
    t.max_output_bytes = NORVO_TRY(r.optional<std::uint64_t>("max_output_bytes"));
    t.pin = NORVO_TRY(r.or_default<std::vector<std::string>>("pin"));
    return t;
}

// Fields are read in a fixed order, so with several mistakes in a manifest the one reported
// depends on this order and not on the order in the text.
Result<Manifest> read_manifest(boost::json::value const& v) {
    static constexpr std::array<std::string_view, 5> fields{"schema_version", "id", "alias", "kind",
                                                            "tools"};
    static constexpr std::array<std::string_view, 1> kinds{"local"};
    auto r = NORVO_TRY(ObjectReader::open(v, "struct Manifest", fields, Unknown::refuse));
    Manifest m;
    m.schema_version = NORVO_TRY(r.required<std::uint32_t>("schema_version"));
    m.id = NORVO_TRY(r.required<std::string>("id"));
    m.alias = NORVO_TRY(r.required<std::string>("alias"));
    auto const* kind = r.find("kind");
    if (kind == nullptr) {
        return std::unexpected(norvo_json::missing_field("kind"));
    }
    // The kind is only checked, not stored: `local` is the one value allowed, and Manifest has no
    // member for it.
    if (auto k = norvo_json::read_variant(*kind, kinds); !k) {
        return std::unexpected(std::move(k).error().in_key("kind"));
    }
    auto const* tools = r.find("tools");
    if (tools == nullptr) {
        return std::unexpected(norvo_json::missing_field("tools"));
    }
    auto const* a = tools->if_array();
    if (a == nullptr) {
        return std::unexpected(norvo_json::invalid_type(*tools, "a sequence").in_key("tools"));
    }
    // Tools keep the order of the text. An empty array gives a manifest without tools, and
    // repeated names are not looked for here. A bad `risk` in the second tool gets index 1 and
    // then `tools`, so its path reads tools, 1, risk.
    for (std::size_t i = 0; i < a->size(); ++i) {
        auto t = read_tool((*a)[i]);
        if (!t) {
            return std::unexpected(std::move(t).error().at_index(i).in_key("tools"));
        }
        m.tools.push_back(std::move(*t));
    }
    return m;
}

}  // namespace

// `text` must be the same bytes that were parsed, because locate works out the line and column
// from it. A parse failure skips that step and is returned as it came.
norvo_json::Result<Manifest> Manifest::read(std::string_view text) {
    auto v = norvo_json::parse(text);
    if (!v) {
        return std::unexpected(std::move(v).error());
    }
    auto m = read_manifest(*v);
    if (!m) {
        auto e = std::move(m).error();
        norvo_json::locate(text, e);
        return std::unexpected(std::move(e));
    }
    return m;
}

}  // namespace norvo_local_tool::manifest
