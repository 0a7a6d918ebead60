/*
 * Carries the plan records between JSON and memory and gives them a debug text. The Codec readers
 * build each record from a JSON value, the Codec writers send it to a Writer, to_value builds a
 * JSON tree with sorted keys, and describe appends readable text. In the codecs a nested record is
 * left to its own codec, so the PlanView methods mostly name their parts. The two enums go through
 * tables indexed by enumerator value: lower-case words for JSON, capitalised names for the debug
 * text.
 */
#include "wire/plan_view.hpp"

#include "wire/debug.hpp"
#include "wire/detail/words.hpp"

namespace norvo_wire {

namespace {

// The position is the enumerator's value: PlanNextKind::Contact is 1 and gives "contact". An
// enumerator that is added or moved needs the same change here and in next_kind_names, or the
// words shift without a compile error. The reader matches against this same table, so reading and
// writing share one spelling.
constexpr std::string_view next_kind_words[] = {"prices", "contact", "none", "unknown"};
constexpr std::string_view next_kind_names[] = {"Prices", "Contact", "None", "Unknown"};
// The same rule holds for PlanLimit: Computers is 0, Calls 1, Unknown 2, in both limit tables.
constexpr std::string_view limit_words[] = {"computers", "calls", "unknown"};
constexpr std::string_view limit_names[] = {"Computers", "Calls", "Unknown"};

// An empty optional becomes JSON null, so a key in to_value is present whether or not its value
// is.
template <class T>
boost::json::value optional_value(std::optional<T> const& v) {
    if (!v) {
        return nullptr;
    }
    // Parentheses, not braces: with braces Boost.JSON's initializer-list constructor can be
    // chosen, which would wrap the value in a one-element array.
    return boost::json::value(*v);
}

}  // namespace

// The index is not checked, so `kind` must be one of the enumerators. The view points into a
// static table and stays valid after the call.
std::string_view word(PlanNextKind kind) { return next_kind_words[static_cast<std::size_t>(kind)]; }

std::string_view word(PlanLimit limit) { return limit_words[static_cast<std::size_t>(limit)]; }

// boost::json::object keeps insertion order, and objects built as JSON values carry their keys
// in byte order, so every level inserts its keys sorted.
boost::json::value to_value(PlanView const& plan) {
    // Byte order here is allowed, over, used, while the codec's writer puts `used` first.
    boost::json::object computers;
    computers["allowed"] = optional_value(plan.computers.allowed);
    computers["over"] = optional_value(plan.computers.over);
    computers["used"] = plan.computers.used;

    boost::json::array near;
    for (auto limit : plan.near) {
        // A limit that was read from an unrecognised word comes out as "unknown", not as the text
        // first given.
        near.emplace_back(word(limit));
    }

    boost::json::object next;
    next["kind"] = word(plan.next.kind);
    next["url"] = optional_value(plan.next.url);

    // Starts as null, so a plan without an account still gets the "account" key.
    boost::json::value account = nullptr;
    if (plan.account) {
        account = boost::json::object{{"email", plan.account->email}, {"url", plan.account->url}};
    }

    // A new key belongs at its sorted place, not at the end: "calls_per_minute" precedes
    // "computers" because 'a' sorts before 'o', and "near" precedes "next" because 'a' sorts
    // before 'e'.
    boost::json::object o;
    o["account"] = std::move(account);
    o["calls_per_minute"] = optional_value(plan.calls_per_minute);
    o["computers"] = std::move(computers);
    o["enforced"] = plan.enforced;
    o["id"] = plan.id;
    o["name"] = plan.name;
    o["near"] = std::move(near);
    o["next"] = std::move(next);
    o["refused_last_hour"] = optional_value(plan.refused_last_hour);
    return o;
}

void describe(std::string& out, PlanNextKind v) {
    out += next_kind_names[static_cast<std::size_t>(v)];
}

void describe(std::string& out, PlanLimit v) { out += limit_names[static_cast<std::size_t>(v)]; }

void describe(std::string& out, PlanComputers const& v) {
    debug::Fields(out, "PlanComputers")
        .field("used", v.used)
        .field("allowed", v.allowed)
        .field("over", v.over);
}

void describe(std::string& out, PlanNext const& v) {
    debug::Fields(out, "PlanNext").field("kind", v.kind).field("url", v.url);
}

void describe(std::string& out, PlanAccount const& v) {
    debug::Fields(out, "PlanAccount").field("email", v.email).field("url", v.url);
}

void describe(std::string& out, PlanView const& v) {
    debug::Fields(out, "PlanView")
        .field("id", v.id)
        .field("name", v.name)
        .field("enforced", v.enforced)
        .field("computers", v.computers)
        .field("calls_per_minute", v.calls_per_minute)
        .field("refused_last_hour", v.refused_last_hour)
        .field("near", v.near)
        .field("next", v.next)
        .field("account", v.account);
}

}  // namespace norvo_wire

namespace norvo_json {

namespace {

// The key names that each reader hands to ObjectReader::open. Keep them in step with the names
// used in the read and write methods below.
constexpr std::string_view plan_fields[] = {
    "id",   "name", "enforced", "computers", "calls_per_minute", "refused_last_hour",
    "near", "next", "account"};
constexpr std::string_view computers_fields[] = {"used", "allowed", "over"};
constexpr std::string_view next_fields[] = {"kind", "url"};
constexpr std::string_view account_fields[] = {"email", "url"};

// Every key is written; an absent value as null.
template <class T>
void write_or_null(Writer& w, std::string_view key, std::optional<T> const& v) {
    w.key(key);
    Codec<std::optional<T>>::write(w, v);
}

}  // namespace

Result<norvo_wire::PlanNextKind> Codec<norvo_wire::PlanNextKind>::read(
    boost::json::value const& v) {
    // A word outside the table gives Unknown instead of an error, so a new word from the server
    // does not make the whole plan unreadable.
    return norvo_wire::detail::read_word_or(v, norvo_wire::next_kind_words,
                                            norvo_wire::PlanNextKind::Unknown);
}

Result<norvo_wire::PlanLimit> Codec<norvo_wire::PlanLimit>::read(boost::json::value const& v) {
    return norvo_wire::detail::read_word_or(v, norvo_wire::limit_words,
                                            norvo_wire::PlanLimit::Unknown);
}

Result<norvo_wire::PlanComputers> Codec<norvo_wire::PlanComputers>::read(
    boost::json::value const& v) {
    // NORVO_TRY leaves the method with the error as soon as a step fails, so a half-filled record
    // is never returned.
    auto o = NORVO_TRY(ObjectReader::open(v, "struct PlanComputers", computers_fields));
    norvo_wire::PlanComputers c;
    c.used = NORVO_TRY(o.or_default<std::uint32_t>("used"));
    c.allowed = NORVO_TRY(o.optional<std::uint32_t>("allowed"));
    c.over = NORVO_TRY(o.optional<bool>("over"));
    return c;
}

void Codec<norvo_wire::PlanComputers>::write(Writer& w, norvo_wire::PlanComputers const& v) {
    w.begin_object();
    w.field("used", v.used);
    write_or_null(w, "allowed", v.allowed);
    write_or_null(w, "over", v.over);
    w.end_object();
}

Result<norvo_wire::PlanNext> Codec<norvo_wire::PlanNext>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct PlanNext", next_fields));
    norvo_wire::PlanNext n;
    // The fallback is passed explicitly because a value-initialised PlanNextKind would be Prices,
    // the enumerator with value 0; n.kind still holds Unknown here.
    n.kind = NORVO_TRY(o.or_default<norvo_wire::PlanNextKind>("kind", n.kind));
    n.url = NORVO_TRY(o.optional<std::string>("url"));
    return n;
}

void Codec<norvo_wire::PlanNext>::write(Writer& w, norvo_wire::PlanNext const& v) {
    w.begin_object();
    w.field("kind", v.kind);
    write_or_null(w, "url", v.url);
    w.end_object();
}

Result<norvo_wire::PlanAccount> Codec<norvo_wire::PlanAccount>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct PlanAccount", account_fields));
    norvo_wire::PlanAccount a;
    a.email = NORVO_TRY(o.or_default<std::string>("email"));
    a.url = NORVO_TRY(o.or_default<std::string>("url"));
    return a;
}

void Codec<norvo_wire::PlanAccount>::write(Writer& w, norvo_wire::PlanAccount const& v) {
    w.begin_object();
    w.field("email", v.email);
    w.field("url", v.url);
    w.end_object();
}

Result<norvo_wire::PlanView> Codec<norvo_wire::PlanView>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct PlanView", plan_fields));
    norvo_wire::PlanView p;
    p.id = NORVO_TRY(o.or_default<std::string>("id"));
    p.name = NORVO_TRY(o.or_default<std::string>("name"));
    p.enforced = NORVO_TRY(o.or_default<bool>("enforced"));
    p.computers = NORVO_TRY(o.or_default<norvo_wire::PlanComputers>("computers"));
    p.calls_per_minute = NORVO_TRY(o.optional<std::uint32_t>("calls_per_minute"));
    p.refused_last_hour = NORVO_TRY(o.optional<std::uint32_t>("refused_last_hour"));
    p.near = NORVO_TRY(o.or_default<std::vector<norvo_wire::PlanLimit>>("near"));
    p.next = NORVO_TRY(o.or_default<norvo_wire::PlanNext>("next"));
    // An empty object differs from no account: {} gives a PlanAccount with two empty strings,
    // while null or a missing key leaves the optional empty.
    p.account = NORVO_TRY(o.optional<norvo_wire::PlanAccount>("account"));
    return p;
}

// The order of these calls is the order of the keys in the output, and it is not the sorted order
// of to_value.
void Codec<norvo_wire::PlanView>::write(Writer& w, norvo_wire::PlanView const& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("name", v.name);
    w.field("enforced", v.enforced);
    w.field("computers", v.computers);
    write_or_null(w, "calls_per_minute", v.calls_per_minute);
    write_or_null(w, "refused_last_hour", v.refused_last_hour);
    w.field("near", v.near);
    w.field("next", v.next);
    write_or_null(w, "account", v.account);
    w.end_object();
}

}  // namespace norvo_json
