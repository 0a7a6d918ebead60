/*
 * Reads the `patch` member of the call's arguments into a Patch, or into a rejection that says
 * where reading stopped. from_args takes the member out, and read_patch gives each of its two keys
 * to a reader of its own. An error collects its path from the inside out as it returns, and
 * from_args puts that path before the text. An absent or null key leaves its optional empty, while
 * an empty list is a value.
 */
#include "machine/ceiling/patch.hpp"

#include <array>

#include "json/codec.hpp"
#include "json/error.hpp"

namespace norvo_machine::ceiling {

namespace {

using norvo_json::Error;
using norvo_json::Result;

Result<std::optional<norvo_tools::RiskSet>> read_risks(boost::json::value const* v) {
    if (v == nullptr || v->is_null()) {
        return std::optional<norvo_tools::RiskSet>{};
    }
    auto const* a = v->if_array();
    if (a == nullptr) {
        return std::unexpected(norvo_json::invalid_type(*v, "a sequence").in_key("risks"));
    }
    norvo_tools::RiskSet out;
    for (std::size_t i = 0; i < a->size(); ++i) {
        auto r = norvo_json::Codec<norvo_tools::Risk>::read((*a)[i]);
        if (!r) {
            // The index goes on before the key, so a bad second word is reported at `risks[1]`.
            return std::unexpected(std::move(r).error().at_index(i).in_key("risks"));
        }
        out.insert(*r);
    }
    return std::optional<norvo_tools::RiskSet>(std::move(out));
}

// The reader of `apps` in a patch: null is none, otherwise exactly the key `allow`.
Result<std::optional<AppsPatch>> read_apps(boost::json::value const* v) {
    if (v == nullptr || v->is_null()) {
        return std::optional<AppsPatch>{};
    }
    static constexpr std::array<std::string_view, 1> fields{"allow"};
    auto r =
        norvo_json::ObjectReader::open(*v, "struct AppsPatch", fields, norvo_json::Unknown::refuse);
    if (!r) {
        return std::unexpected(std::move(r).error().in_key("apps"));
    }
    // `{}` for `apps` fails here, so an AppsPatch that exists was given a list, if perhaps an
    // empty one.
    auto allow = r->required<std::vector<std::string>>("allow");
    if (!allow) {
        return std::unexpected(std::move(allow).error().in_key("apps"));
    }
    return std::optional<AppsPatch>(AppsPatch{std::move(*allow)});
}

Result<Patch> read_patch(boost::json::value const& v) {
    static constexpr std::array<std::string_view, 2> fields{"risks", "apps"};
    auto r = norvo_json::ObjectReader::open(v, "struct Patch", fields, norvo_json::Unknown::refuse);
    if (!r) {
        return std::unexpected(std::move(r).error());
    }
    Patch p;
    p.risks = NORVO_TRY(read_risks(r->find("risks")));
    p.apps = NORVO_TRY(read_apps(r->find("apps")));
    return p;
}

}  // namespace

std::expected<Patch, ApplyError> Patch::from_args(boost::json::value const& args) {
    auto const* o = args.if_object();
    auto const* patch = o ? o->if_contains("patch") : nullptr;
    if (patch == nullptr || patch->is_null()) {
        return std::unexpected(
            ApplyError::rejected(R"(give `patch`: {"risks"?, "apps"?: {"allow"}})"));
    }
    auto p = read_patch(*patch);
    if (!p) {
        auto const& e = p.error();
        // The path is empty when the patch itself has the wrong type: 5 gives "patch: invalid
        // type: ...", a bad word gives "patch: risks[1]: ...".
        std::string text = e.path.empty() ? e.text : e.path + ": " + e.text;
        return std::unexpected(ApplyError::rejected("patch: " + text));
    }
    // `{"risks":null}` ends here, but `{"risks":[]}` passes: it asks for an empty set of allowed
    // classes.
    if (!p->risks && !p->apps) {
        return std::unexpected(
            ApplyError::rejected("the patch changes nothing: give `risks` or `apps.allow`"));
    }
    return std::move(*p);
}

boost::json::array off_list(norvo_tools::RiskSet const& risks) {
    return norvo_tools::risk_names(risks);
}

}  // namespace norvo_machine::ceiling
