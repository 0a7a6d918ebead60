/*
 * Turns the registry in force into the owner's view of the tools and renders that view as JSON in
 * two ways. listing() walks one registry snapshot, row() builds a tool's entry and hashes its
 * pins, and fingerprint() condenses definition and pins into one digest. to_value() and pretty()
 * work only on the finished rows and touch neither registry nor disk. Both renderers write the
 * same fields in a different key order, so a new field has to be added to each.
 */
#include "machine/capabilities/listing.hpp"

#include <openssl/evp.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "local-tool/canon.hpp"

namespace norvo_machine::capabilities::listing {

namespace {

namespace registry = norvo_local_tool::registry;

// For display only: a path may hold bytes that are not valid UTF-8, which JSON text cannot carry.
// fingerprint() therefore hashes the native bytes and not this text.
std::string shown(std::filesystem::path const& p) { return norvo_base::utf8::lossy(p.native()); }

// Compares whole components, not characters: with base /c/a, the path /c/ab/run is outside
// although its text begins with the base. The test is purely lexical, so links and ".." are not
// resolved and both paths should already be canonical.
bool starts_with_components(std::filesystem::path const& path, std::filesystem::path const& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end() || *p != *b) {
            return false;
        }
    }
    return true;
}

// An absent value becomes null and its key stays, so readers find the same keys in every row.
boost::json::value opt(std::optional<std::string> const& s) {
    return s ? boost::json::value(*s) : boost::json::value(nullptr);
}

boost::json::array strings(std::vector<std::string> const& items) {
    boost::json::array a;
    for (auto const& s : items) {
        a.emplace_back(s);
    }
    return a;
}

void write_opt(norvo_json::Writer& w, std::string_view key, std::optional<std::string> const& v) {
    w.key(key);
    if (v) {
        w.string(*v);
    } else {
        w.null();
    }
}

}  // namespace

// The digest depends on the iteration order of the pins, so equal pins must be visited in the same
// order to give equal fingerprints. Any edit to the definition, a pinned path or a pinned file's
// digest changes the result.
std::string fingerprint(LocalTool const& tool, norvo_local_tool::pin::Pins const& pins) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx.get(), tool.hash.data(), tool.hash.size());
    for (auto const& [path, digest] : pins) {
        auto const& bytes = path.native();
        unsigned char const zero = 0;
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
        // Marks where the path ends. A POSIX path cannot contain a zero byte, so the bytes of a
        // path and of the digest after it cannot be regrouped into another pair.
        EVP_DigestUpdate(ctx.get(), &zero, 1);
        EVP_DigestUpdate(ctx.get(), digest.data(), digest.size());
    }
    norvo_local_tool::canon::Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    return norvo_local_tool::canon::hex(out);
}

// A failure to hash the pins does not drop the row. It leaves the pins empty, the fingerprint
// absent and `outside` false, so `outside` says something only when a fingerprint is present.
Row row(std::filesystem::path const& folder, LocalTool const& tool, registry::State const& state) {
    // The tool's own folder is named after the alias, as its manifest file is, and not after the
    // tool's name.
    auto const own = folder / capabilities_folder / tool.alias;
    Row r{.name = tool.name,
          .file = tool.alias + ".json",
          .state = std::string(registry::word(state)),
          .description = tool.description,
          .risk = std::string(norvo_wire::word(tool.risk)),
          .cwd = shown(tool.cwd),
          .definition = norvo_local_tool::canon::hex(tool.hash)};
    // Only a changed or broken state carries a reason; in other states `why` stays absent.
    if (auto const* changed = std::get_if<norvo_local_tool::lock::Changed>(&state)) {
        r.why = changed->message();
    } else if (auto const* broken = std::get_if<registry::Broken>(&state)) {
        r.why = broken->reason;
    }
    // The program comes first and its arguments follow, the order of a command line.
    r.runs.push_back(shown(tool.program));
    r.runs.insert(r.runs.end(), tool.args.begin(), tool.args.end());
    if (auto pins = norvo_local_tool::pin::hash(tool)) {
        for (auto const& [path, digest] : *pins) {
            r.pins.push_back({shown(path), norvo_local_tool::canon::hex(digest)});
            // One pin beyond the tool's own folder is enough to set the flag; later pins cannot
            // clear it.
            if (!r.outside && !starts_with_components(path, own)) {
                r.outside = true;
            }
        }
        r.fingerprint = fingerprint(tool, *pins);
    }
    return r;
}

Listing listing(std::filesystem::path const& folder, Capabilities const& capabilities) {
    // Holding the snapshot keeps slots and refusals from the same registry, even if a refresh puts
    // another in force during the loops.
    auto snapshot = capabilities.registry();
    Listing out;
    for (auto const& [name, slot] : snapshot->slots()) {
        out.capabilities.push_back(row(folder, slot.tool, slot.state));
    }
    for (auto const& refused : snapshot->refused()) {
        // filename() is empty for a path that ends in a slash, so the whole path is shown then
        // rather than a blank name.
        auto file =
            refused.file.filename().empty() ? shown(refused.file) : shown(refused.file.filename());
        out.refused.push_back({std::move(file), refused.tool, refused.error.message()});
    }
    return out;
}

boost::json::value Listing::to_value() const {
    boost::json::array rows;
    for (auto const& r : capabilities) {
        boost::json::array pins;
        for (auto const& p : r.pins) {
            pins.push_back(boost::json::object{{"path", p.path}, {"sha256", p.sha256}});
        }
        // Filled in byte order of the keys.
        boost::json::object o;
        // Boost.JSON objects keep insertion order, so the order of these statements is the order
        // of the output. A new key goes in at its sorted place.
        o["cwd"] = r.cwd;
        o["definition"] = r.definition;
        o["description"] = r.description;
        o["file"] = r.file;
        o["fingerprint"] = opt(r.fingerprint);
        o["name"] = r.name;
        o["outside"] = r.outside;
        o["pins"] = std::move(pins);
        o["risk"] = r.risk;
        o["runs"] = strings(r.runs);
        o["state"] = r.state;
        o["why"] = opt(r.why);
        rows.push_back(std::move(o));
    }
    boost::json::array refused_rows;
    for (auto const& r : refused) {
        refused_rows.push_back(
            boost::json::object{{"file", r.file}, {"tool", opt(r.tool)}, {"why", r.why}});
    }
    return boost::json::object{{"capabilities", std::move(rows)},
                               {"refused", std::move(refused_rows)}};
}

std::string Listing::pretty() const {
    std::string out;
    // The writer fills `out` as it goes, so each begin needs its matching end before the text is
    // complete.
    norvo_json::Writer w(out, norvo_json::Style::pretty);
    w.begin_object();
    w.key("capabilities");
    w.begin_array();
    for (auto const& r : capabilities) {
        w.begin_object();
        w.field("name", r.name);
        w.field("file", r.file);
        w.field("state", r.state);
        // Written through write_opt() so that a missing reason appears as null; the fingerprint
        // and a refused tool's name are handled alike.
        write_opt(w, "why", r.why);
        w.field("description", r.description);
        w.field("risk", r.risk);
        w.field("runs", r.runs);
        w.field("cwd", r.cwd);
        w.key("pins");
        w.begin_array();
        for (auto const& p : r.pins) {
            w.begin_object();
            w.field("path", p.path);
            w.field("sha256", p.sha256);
            w.end_object();
        }
        w.end_array();
        w.field("definition", r.definition);
        write_opt(w, "fingerprint", r.fingerprint);
        w.key("outside");
        w.boolean(r.outside);
        w.end_object();
    }
    w.end_array();
    w.key("refused");
    w.begin_array();
    for (auto const& r : refused) {
        w.begin_object();
        w.field("file", r.file);
        write_opt(w, "tool", r.tool);
        w.field("why", r.why);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    out += '\n';
    return out;
}

}  // namespace norvo_machine::capabilities::listing
