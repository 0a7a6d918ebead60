/*
 * Maps the text of a product document onto the Product structs. Product::parse lets toml++ build
 * the tree, then read_product walks it with one reader per struct. Each reader opens a Record,
 * which settles unknown keys and array length, and then takes its fields by name; the first
 * failure ends the reading. The structs own copies of their strings, so the result does not depend
 * on the tree or the text.
 */
#include <array>
#include <string_view>
#include <toml++/toml.h>

#include "base/result.hpp"
#include "product/detail/toml_record.hpp"
#include "product/product.hpp"

namespace norvo_product {

namespace {

using detail::Record;
using detail::Result;

// The order must equal that of the Next enumerators, because read_next casts the index: "contact"
// is found at 1 and becomes Next::contact.
constexpr std::array<std::string_view, 3> next_names{"prices", "contact", "none"};

Result<Next> read_next(toml::node const& n) {
    auto const* s = n.as_string();
    if (s == nullptr) {
        return std::unexpected(detail::type_error(n, "variant identifier"));
    }
    // The comparison is exact, so case and surrounding spaces matter.
    for (std::size_t i = 0; i < next_names.size(); ++i) {
        if (s->get() == next_names[i]) {
            return static_cast<Next>(i);
        }
    }
    return std::unexpected(
        detail::at(norvo_json::unknown_variant(s->get(), next_names), n.source()));
}

Result<Plan> read_plan(toml::node const& n) {
    // Static because the Record keeps only a span over these names. Their order is also the order
    // of values when a plan is written as an array, so moving a name changes what such documents
    // mean.
    static constexpr std::array<std::string_view, 4> fields{"name", "computers", "calls_per_minute",
                                                            "next"};
    auto r = NORVO_TRY(Record::open(n, "struct Plan", fields));
    Plan plan;
    plan.name = NORVO_TRY(r.required("name", detail::read_text));
    // Leaving the key out gives an empty optional, meaning no limit. A written 0 is refused rather
    // than taken as a limit of zero or as no limit.
    plan.computers = NORVO_TRY(r.optional("computers", detail::read_nonzero_u32));
    plan.calls_per_minute = NORVO_TRY(r.optional("calls_per_minute", detail::read_nonzero_u32));
    plan.next = NORVO_TRY(r.required("next", read_next));
    return plan;
}

Result<Campaigns> read_campaigns(toml::node const& n) {
    static constexpr std::array<std::string_view, 1> fields{"codes"};
    auto r = NORVO_TRY(Record::open(n, "struct Campaigns", fields));
    Campaigns campaigns;
    // The list must be present but may be empty, since read_list accepts an array without
    // elements.
    campaigns.codes = NORVO_TRY(r.required(
        "codes", [](toml::node const& v) { return detail::read_list(v, detail::read_text); }));
    return campaigns;
}

Result<Legal> read_legal(toml::node const& n) {
    static constexpr std::array<std::string_view, 4> fields{"terms", "privacy", "security",
                                                            "cookies"};
    auto r = NORVO_TRY(Record::open(n, "struct Legal", fields));
    Legal legal;
    legal.terms = NORVO_TRY(r.required("terms", detail::read_text));
    legal.privacy = NORVO_TRY(r.required("privacy", detail::read_text));
    legal.security = NORVO_TRY(r.required("security", detail::read_text));
    legal.cookies = NORVO_TRY(r.required("cookies", detail::read_text));
    return legal;
}

Result<Agreement> read_agreement(toml::node const& n) {
    static constexpr std::array<std::string_view, 2> fields{"version", "full"};
    auto r = NORVO_TRY(Record::open(n, "struct Agreement", fields));
    Agreement agreement;
    // Unlike a plan's limits, 0 is accepted as a version here.
    agreement.version = NORVO_TRY(r.required("version", detail::read_u32));
    agreement.full = NORVO_TRY(r.required("full", detail::read_text));
    return agreement;
}

Result<ReleaseKey> read_release_key(toml::node const& n) {
    static constexpr std::array<std::string_view, 2> fields{"id", "ed25519"};
    auto r = NORVO_TRY(Record::open(n, "struct ReleaseKey", fields));
    ReleaseKey key;
    key.id = NORVO_TRY(r.required("id", detail::read_text));
    // Taken as any string; neither length nor digits are checked at this point.
    key.ed25519 = NORVO_TRY(r.required("ed25519", detail::read_text));
    return key;
}

Result<Release> read_release(toml::node const& n) {
    static constexpr std::array<std::string_view, 3> fields{"manifest", "artifacts", "keys"};
    auto r = NORVO_TRY(Record::open(n, "struct Release", fields));
    Release release;
    release.manifest = NORVO_TRY(r.required("manifest", detail::read_text));
    release.artifacts = NORVO_TRY(r.required("artifacts", detail::read_text));
    release.keys = NORVO_TRY(r.required(
        "keys", [](toml::node const& v) { return detail::read_list(v, read_release_key); }));
    return release;
}

Result<Product> read_product(toml::table const& root) {
    // A new Product member needs its name here and a read below. A name listed without a read
    // would be accepted and ignored, while a read of an unlisted name trips the assertion in
    // Record::field.
    static constexpr std::array<std::string_view, 20> fields{
        "name",        "site",    "docs",      "changelog",  "install",   "download", "entrance",
        "account",     "pricing", "contact",   "repository", "sdk",       "docker",   "sdk_docs",
        "docker_docs", "plans",   "campaigns", "legal",      "agreement", "release"};
    auto r = NORVO_TRY(Record::open_document(root, "struct Product", fields));
    Product p;
    // Pairs each key with the string member it fills. All of these are required, and they are read
    // in this order, so with several missing the first one listed is reported.
    for (auto [key, member] : {std::pair{"name", &Product::name},
                               {"site", &Product::site},
                               {"docs", &Product::docs},
                               {"changelog", &Product::changelog},
                               {"install", &Product::install},
                               {"download", &Product::download},
                               {"entrance", &Product::entrance},
                               {"account", &Product::account},
                               {"pricing", &Product::pricing},
                               {"contact", &Product::contact},
                               {"repository", &Product::repository},
                               {"sdk", &Product::sdk},
                               {"docker", &Product::docker},
                               {"sdk_docs", &Product::sdk_docs},
                               {"docker_docs", &Product::docker_docs}}) {
        p.*member = NORVO_TRY(r.required(key, detail::read_text));
    }
    // The table's keys become the plan ids and are not checked against any list; an empty table
    // gives no plans.
    p.plans = NORVO_TRY(
        r.required("plans", [](toml::node const& v) { return detail::read_map(v, read_plan); }));
    p.campaigns = NORVO_TRY(r.required("campaigns", read_campaigns));
    p.legal = NORVO_TRY(r.required("legal", read_legal));
    p.agreement = NORVO_TRY(r.required("agreement", read_agreement));
    p.release = NORVO_TRY(r.required("release", read_release));
    return p;
}

}  // namespace

// Parser exceptions and mapping errors both leave as a ProductError, told apart by kind. A
// repeated key is invalid TOML, so it is reported as syntax, not shape.
std::expected<Product, ProductError> Product::parse(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (toml::parse_error const& e) {
        auto const& begin = e.source().begin;
        // No key is set here, so message() gives only the description and the place.
        return std::unexpected(ProductError{.kind = ProductErrorKind::syntax,
                                            .text = std::string(e.description()),
                                            .line = begin.line,
                                            .column = begin.column});
    }
    auto product = read_product(root);
    if (!product) {
        auto& e = product.error();
        return std::unexpected(ProductError{.kind = ProductErrorKind::shape,
                                            .text = std::move(e.text),
                                            .key = std::move(e.path),
                                            .line = e.line,
                                            .column = e.column});
    }
    return std::move(*product);
}

}  // namespace norvo_product
