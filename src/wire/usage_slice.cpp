/*
 * Gives the usage records their JSON form and their debug text. A slice is read from the outside
 * in: its reader calls the bucket codec through the list, and that calls the codecs for tokens,
 * cost and quality. A failure at any depth refuses the whole slice. Missing keys mostly become
 * defaults; only the agent, the hour and the two parts of a cost are required. The enum words come
 * from tables shared by reading and writing.
 */
#include "wire/usage_slice.hpp"

#include "wire/debug.hpp"
#include "wire/detail/words.hpp"

namespace norvo_wire {

namespace {

// Indexed by the enum's value, so the order must match the declaration of CostUnit: NanoAiu is 2
// and finds "nano_aiu". Reordering one without the other would change what is read and written.
constexpr std::string_view cost_unit_words[] = {"micro_usd", "credits", "nano_aiu", "other"};
constexpr std::string_view cost_unit_names[] = {"MicroUsd", "Credits", "NanoAiu", "Other"};
// Same rule as for the cost units; Unknown is declared last, so its word stands at index 4.
constexpr std::string_view quality_words[] = {"absent", "estimated", "derived", "reported",
                                              "unknown"};
constexpr std::string_view quality_names[] = {"Absent", "Estimated", "Derived", "Reported",
                                              "Unknown"};

}  // namespace

// The value is used as an index without a range check, so `unit` must be one of the declared
// enumerators.
std::string_view word(CostUnit unit) { return cost_unit_words[static_cast<std::size_t>(unit)]; }

std::string_view word(TokenQuality quality) {
    return quality_words[static_cast<std::size_t>(quality)];
}

// Spelled out because the enum's values cannot serve as ranks: Unknown has the value 4 but ranks
// 0, and Absent has the value 0 but ranks 1.
int rank(TokenQuality quality) {
    switch (quality) {
        case TokenQuality::Absent:
            return 1;
        case TokenQuality::Estimated:
            return 2;
        case TokenQuality::Derived:
            return 3;
        case TokenQuality::Reported:
            return 4;
        case TokenQuality::Unknown:
            return 0;
    }
    // Only a value outside the enumerators gets here, and it ranks as low as Unknown.
    return 0;
}

// Debug text uses the enumerator's name, such as MicroUsd, where JSON has "micro_usd".
void describe(std::string& out, CostUnit v) { out += cost_unit_names[static_cast<std::size_t>(v)]; }

void describe(std::string& out, TokenQuality v) {
    out += quality_names[static_cast<std::size_t>(v)];
}

void describe(std::string& out, Tokens const& v) {
    debug::Fields(out, "Tokens")
        .field("input_uncached", v.input_uncached)
        .field("cache_read", v.cache_read)
        .field("cache_write", v.cache_write)
        .field("output", v.output)
        .field("reasoning", v.reasoning);
}

void describe(std::string& out, ReportedCost const& v) {
    debug::Fields(out, "ReportedCost").field("amount", v.amount).field("unit", v.unit);
}

void describe(std::string& out, UsageBucket const& v) {
    // Unlike the JSON writer, this lists every field, the absent optional ones included.
    debug::Fields(out, "UsageBucket")
        .field("agent_version", v.agent_version)
        .field("model", v.model)
        .field("project", v.project)
        .field("tokens", v.tokens)
        .field("requests", v.requests)
        .field("sessions", v.sessions)
        .field("cost_reported", v.cost_reported)
        .field("token_quality", v.token_quality)
        .field("reader_version", v.reader_version);
}

void describe(std::string& out, UsageSlice const& v) {
    debug::Fields(out, "UsageSlice")
        .field("agent", v.agent)
        .field("hour", v.hour)
        .field("buckets", v.buckets);
}

}  // namespace norvo_wire

namespace norvo_json {

namespace {

// These lists name the keys each reader is opened with. The same names appear again in the
// matching read and write functions, so a new key has to be added in all three places.
constexpr std::string_view tokens_fields[] = {"input_uncached", "cache_read", "cache_write",
                                              "output", "reasoning"};
constexpr std::string_view cost_fields[] = {"amount", "unit"};
constexpr std::string_view bucket_fields[] = {"agent_version", "model",         "project",
                                              "tokens",        "requests",      "sessions",
                                              "cost_reported", "token_quality", "reader_version"};
constexpr std::string_view slice_fields[] = {"agent", "hour", "buckets"};

}  // namespace

Result<norvo_wire::CostUnit> Codec<norvo_wire::CostUnit>::read(boost::json::value const& v) {
    // The last argument is the fallback for a word not in the table, so "doubloons" gives Other.
    return norvo_wire::detail::read_word_or(v, norvo_wire::cost_unit_words,
                                            norvo_wire::CostUnit::Other);
}

Result<norvo_wire::TokenQuality> Codec<norvo_wire::TokenQuality>::read(
    boost::json::value const& v) {
    // The fallback covers unknown words only; a value that is not a string, such as 1, is still an
    // error.
    return norvo_wire::detail::read_word_or(v, norvo_wire::quality_words,
                                            norvo_wire::TokenQuality::Unknown);
}

Result<norvo_wire::Tokens> Codec<norvo_wire::Tokens>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct Tokens", tokens_fields));
    norvo_wire::Tokens t;
    // A missing count becomes 0, so an empty object reads as a default Tokens. A count that is
    // present but negative is refused.
    t.input_uncached = NORVO_TRY(o.or_default<std::uint64_t>("input_uncached"));
    t.cache_read = NORVO_TRY(o.or_default<std::uint64_t>("cache_read"));
    t.cache_write = NORVO_TRY(o.or_default<std::uint64_t>("cache_write"));
    t.output = NORVO_TRY(o.or_default<std::uint64_t>("output"));
    t.reasoning = NORVO_TRY(o.or_default<std::uint64_t>("reasoning"));
    return t;
}

void Codec<norvo_wire::Tokens>::write(Writer& w, norvo_wire::Tokens const& v) {
    w.begin_object();
    // Zeros are written as well, so the object always has all five keys.
    w.field("input_uncached", v.input_uncached);
    w.field("cache_read", v.cache_read);
    w.field("cache_write", v.cache_write);
    w.field("output", v.output);
    w.field("reasoning", v.reasoning);
    w.end_object();
}

Result<norvo_wire::ReportedCost> Codec<norvo_wire::ReportedCost>::read(
    boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct ReportedCost", cost_fields));
    norvo_wire::ReportedCost c;
    // There is no default for an amount or its unit: a cost with only one of them fails, and the
    // bucket around it fails too.
    c.amount = NORVO_TRY(o.required<std::int64_t>("amount"));
    // Required means the key must be there; an unrecognised word in it still reads as Other.
    c.unit = NORVO_TRY(o.required<norvo_wire::CostUnit>("unit"));
    return c;
}

void Codec<norvo_wire::ReportedCost>::write(Writer& w, norvo_wire::ReportedCost const& v) {
    w.begin_object();
    w.field("amount", v.amount);
    w.field("unit", v.unit);
    w.end_object();
}

Result<norvo_wire::UsageBucket> Codec<norvo_wire::UsageBucket>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct UsageBucket", bucket_fields));
    norvo_wire::UsageBucket b;
    // Missing and null both give an empty optional here, which keeps "not known" apart from an
    // empty string.
    b.agent_version = NORVO_TRY(o.optional<std::string>("agent_version"));
    b.model = NORVO_TRY(o.optional<std::string>("model"));
    b.project = NORVO_TRY(o.optional<std::string>("project"));
    b.tokens = NORVO_TRY(o.or_default<norvo_wire::Tokens>("tokens"));
    b.requests = NORVO_TRY(o.or_default<std::uint64_t>("requests"));
    b.sessions = NORVO_TRY(o.or_default<std::uint64_t>("sessions"));
    b.cost_reported = NORVO_TRY(o.optional<norvo_wire::ReportedCost>("cost_reported"));
    // The default is passed explicitly because a zero-initialised TokenQuality would be Absent,
    // the enumerator with value 0, and not Unknown.
    b.token_quality = NORVO_TRY(
        o.or_default<norvo_wire::TokenQuality>("token_quality", norvo_wire::TokenQuality::Unknown));
    // Narrower than the other counts: 4294967295 is the largest version accepted.
    b.reader_version = NORVO_TRY(o.or_default<std::uint32_t>("reader_version"));
    return b;
}

void Codec<norvo_wire::UsageBucket>::write(Writer& w, norvo_wire::UsageBucket const& v) {
    w.begin_object();
    // The optionals are passed whole, with no test here; an empty one leaves its key out. The cost
    // below works the same way.
    w.field("agent_version", v.agent_version);
    w.field("model", v.model);
    w.field("project", v.project);
    w.field("tokens", v.tokens);
    w.field("requests", v.requests);
    w.field("sessions", v.sessions);
    w.field("cost_reported", v.cost_reported);
    w.field("token_quality", v.token_quality);
    w.field("reader_version", v.reader_version);
    w.end_object();
}

Result<norvo_wire::UsageSlice> Codec<norvo_wire::UsageSlice>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct UsageSlice", slice_fields));
    // The parts are read into locals because a UsageSlice cannot be default-constructed: UtcHour
    // has no default constructor. The slice is built only once all three have been read.
    auto agent = NORVO_TRY(o.required<norvo_wire::AgentId>("agent"));
    // The hour's codec applies the whole-hour check, so 3599 is refused here.
    auto hour = NORVO_TRY(o.required<norvo_wire::UtcHour>("hour"));
    auto buckets = NORVO_TRY(o.or_default<std::vector<norvo_wire::UsageBucket>>("buckets"));
    // The hour is one 64-bit number, so it is copied while the agent and the list are moved.
    return norvo_wire::UsageSlice{std::move(agent), hour, std::move(buckets)};
}

void Codec<norvo_wire::UsageSlice>::write(Writer& w, norvo_wire::UsageSlice const& v) {
    w.begin_object();
    w.field("agent", v.agent);
    w.field("hour", v.hour);
    // Written even when empty, as [].
    w.field("buckets", v.buckets);
    w.end_object();
}

}  // namespace norvo_json
