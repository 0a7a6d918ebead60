/*
 * Tests how a TOML document becomes a Product, in two halves. The first builds a small complete
 * document from string blocks, changes a part of it per case through the helpers, and compares the
 * parsed records or the error's sentence, key and line. The second reads PRODUCT, the document the
 * program ships with, and pins its plans, addresses and release key. Errors come in two kinds:
 * syntax for text the TOML reader refuses, and shape for valid TOML whose records do not fit.
 */
#include "product/product.hpp"

#include <algorithm>
#include <barrier>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace norvo_product {
namespace {

// A complete document, small enough to edit per case. Each table stands apart so that a case
// can drop it or write it in another form.
constexpr std::string_view top_keys = R"(name = "NORVO"
site = "https://s.example"
docs = "https://d.example"
changelog = "https://d.example/help/changelog"
install = "https://i.example"
download = "https://s.example/download"
entrance = "https://e.example"
account = "https://a.example"
pricing = "https://s.example/pricing"
contact = "https://s.example/contact"
repository = "https://r.example/sdk"
sdk = "https://r.example/sdk"
docker = "https://r.example/sdk/tree/main/docker"
sdk_docs = "https://d.example/reference/sdk"
docker_docs = "https://d.example/reference/sdk/docker/connect"
)";

constexpr std::string_view free_block = R"(
[plans.free]
name = "Free"
computers = 5
calls_per_minute = 60
next = "prices"
)";

// Gives neither `computers` nor `calls_per_minute`, so the complete document also covers a plan
// whose numbers are absent and read as nullopt.
constexpr std::string_view enterprise_block = R"(
[plans.enterprise]
name = "Enterprise"
next = "contact"
)";

constexpr std::string_view campaigns_block = R"(
[campaigns]
codes = ["spring"]
)";

constexpr std::string_view legal_block = R"(
[legal]
terms = "https://s.example/legal/terms"
privacy = "https://s.example/legal/privacy"
security = "https://s.example/legal/security"
cookies = "https://s.example/legal/cookies"
)";

constexpr std::string_view agreement_block = R"(
[agreement]
version = 2
full = "https://s.example/legal/terms"
)";

constexpr std::string_view release_block = R"(
[release]
manifest = "https://i.example/releases/stable.json"
artifacts = "https://i.example/releases/v"
keys = [{ id = "k1", ed25519 = "00ff" }]
)";

std::string document() {
    std::string text;
    for (auto block : {top_keys, free_block, enterprise_block, campaigns_block, legal_block,
                       agreement_block, release_block}) {
        text += block;
    }
    return text;
}

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // Only the first match changes, so `from` has to be long enough to hit the right line: `name =
    // ` alone would match the product's name. Text that is not found is reported and comes back
    // unchanged.
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "the fixture has no " << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string edited(std::string_view from, std::string_view to) {
    return replaced(document(), from, to);
}

// The document with `block` dropped and `line` written among the top-level keys instead.
std::string rewritten(std::string_view block, std::string_view line) {
    // `line` goes in front, because at the end it would be read as a key of the last table. The
    // block has to go as well, or the same key would be defined twice.
    return std::string(line) + "\n" + edited(block, "");
}

std::size_t line_of(std::string_view text, std::string_view marker) {
    auto at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
}

TEST(ProductParse, ReadsEveryRecordOfACompleteDocument) {
    auto p = Product::parse(document());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->name, "NORVO");
    EXPECT_EQ(p->docker_docs, "https://d.example/reference/sdk/docker/connect");
    ASSERT_EQ(p->plans.size(), 2u);
    EXPECT_EQ(p->plans.at("free"), (Plan{"Free", 5, 60, Next::prices}));
    EXPECT_EQ(p->plans.at("enterprise"),
              (Plan{"Enterprise", std::nullopt, std::nullopt, Next::contact}));
    EXPECT_EQ(p->campaigns.codes, std::vector<std::string>{"spring"});
    EXPECT_EQ(p->legal.cookies, "https://s.example/legal/cookies");
    EXPECT_EQ(p->agreement, (Agreement{2, "https://s.example/legal/terms"}));
    EXPECT_EQ(p->release.keys, (std::vector<ReleaseKey>{{"k1", "00ff"}}));
    EXPECT_EQ(p->release.artifacts, "https://i.example/releases/v");
}

// Parses the same records in both forms and compares the whole products. In array form the values
// stand without names, so this also pins their order: name, computers, calls_per_minute, next for
// a plan.
TEST(ProductParse, AcceptsRecordsWrittenAsArraysOfTheirValues) {
    auto tables = Product::parse(document());
    ASSERT_TRUE(tables) << tables.error().message();

    // Enterprise stays a table: a plan array needs all four values, and TOML has no null to stand
    // for its two absent numbers.
    auto text =
        replaced(document(), free_block, "\n[plans]\nfree = [\"Free\", 5, 60, \"prices\"]\n");
    text = replaced(text, campaigns_block, "");
    text = replaced(text, agreement_block, "");
    text = replaced(text, legal_block, "");
    text = replaced(text, "{ id = \"k1\", ed25519 = \"00ff\" }", "[\"k1\", \"00ff\"]");
    // These go before the first header to be top-level keys. The doubled brackets of `campaigns`
    // are needed: the outer array is the record, and its one value, `codes`, is itself an array.
    text =
        "campaigns = [[\"spring\"]]\n"
        "agreement = [2, \"https://s.example/legal/terms\"]\n"
        "legal = [\"https://s.example/legal/terms\", \"https://s.example/legal/privacy\",\n"
        "         \"https://s.example/legal/security\", \"https://s.example/legal/cookies\"]\n" +
        text;

    auto arrays = Product::parse(text);
    ASSERT_TRUE(arrays) << arrays.error().message() << "\n" << text;
    EXPECT_EQ(*arrays, *tables);
}

// 1 is the least value a nonzero count may have, 4294967295 is 2^32 - 1, the largest u32, and the
// agreement version may be 0 because it is a plain u32.
TEST(ProductParse, AcceptsTheLimitsOfEachNumber) {
    auto text = edited("computers = 5", "computers = 1");
    auto at = text.find("calls_per_minute = 60");
    text.replace(at, std::string_view("calls_per_minute = 60").size(),
                 "calls_per_minute = 4294967295");
    // Searched afresh, since the edit above made the text 8 characters longer and moved what
    // follows it.
    at = text.find("version = 2");
    text.replace(at, std::string_view("version = 2").size(), "version = 0");

    auto p = Product::parse(text);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->plans.at("free").computers, 1u);
    EXPECT_EQ(p->plans.at("free").calls_per_minute, 4294967295u);
    EXPECT_EQ(p->agreement.version, 0u);
}

struct Refusal {
    // Becomes the end of the test's name, so googletest needs it unique and made of letters,
    // digits and underscores.
    std::string name;
    std::string text;     // the document
    std::string error;    // the reader's sentence
    // For a missing or unknown field this is the record that should hold it, and it is empty for
    // the top level. For a bad value it is the path of the value, with list items counted from 0:
    // `campaigns.codes[1]` is the second code.
    std::string key;      // where in the records
    std::string place{};  // a marker on the line the error must name; empty for none
};

// The sentences are compared whole, so a change to the parser's wording or to a record's fields
// has to be made here too. The too-large cases use 4294967296, one past the largest u32.
std::vector<Refusal> refusals() {
    auto const plan_fields = "`name`, `computers`, `calls_per_minute`, `next`";
    // Each row leaves the rest of the document valid, so that no other fault can be the one
    // reported. `PlansAsNumber` drops both plan tables for this reason: left in, they would define
    // `plans` a second time, which TOML itself forbids. A missing field has no line of its own, so
    // for a plan the marker is the header, and for the top level there is none.
    return {
        {"ComputersZero", edited("computers = 5", "computers = 0"),
         "invalid value: integer `0`, expected a nonzero u32", "plans.free.computers",
         "computers = 0"},
        {"ComputersNegative", edited("computers = 5", "computers = -1"),
         "invalid value: integer `-1`, expected a nonzero u32", "plans.free.computers",
         "computers = -1"},
        {"CallsPerMinuteTooLarge", edited("calls_per_minute = 60", "calls_per_minute = 4294967296"),
         "invalid value: integer `4294967296`, expected a nonzero u32",
         "plans.free.calls_per_minute", "calls_per_minute ="},
        {"ComputersAsText", edited("computers = 5", "computers = \"5\""),
         "invalid type: string \"5\", expected a nonzero u32", "plans.free.computers",
         "computers ="},
        {"ComputersAsFloat", edited("computers = 5", "computers = 5.5"),
         "invalid type: floating point `5.5`, expected a nonzero u32", "plans.free.computers",
         "computers ="},
        {"AgreementVersionNegative", edited("version = 2", "version = -1"),
         "invalid value: integer `-1`, expected u32", "agreement.version", "version = -1"},
        {"AgreementVersionTooLarge", edited("version = 2", "version = 4294967296"),
         "invalid value: integer `4294967296`, expected u32", "agreement.version", "version ="},
        {"UnknownNext", edited("next = \"prices\"", "next = \"later\""),
         "unknown variant `later`, expected one of `prices`, `contact`, `none`", "plans.free.next",
         "next = \"later\""},
        {"NextAsNumber", edited("next = \"prices\"", "next = 1"),
         "invalid type: integer `1`, expected variant identifier", "plans.free.next", "next = 1"},
        {"ExtraKeyInPlan", edited("next = \"prices\"", "next = \"prices\"\nseats = 3"),
         std::string("unknown field `seats`, expected one of ") + plan_fields, "plans.free",
         "seats"},
        {"PlanWithoutNext", edited("\nnext = \"prices\"", ""), "missing field `next`", "plans.free",
         "[plans.free]"},
        {"PlanWithoutName", edited("name = \"Free\"\n", ""), "missing field `name`", "plans.free",
         "[plans.free]"},
        {"ExtraTopLevelKey", edited("name = \"NORVO\"", "name = \"NORVO\"\nextra = 1"),
         "unknown field `extra`, expected one of `name`, `site`, `docs`, `changelog`, `install`, "
         "`download`, `entrance`, `account`, `pricing`, `contact`, `repository`, `sdk`, "
         "`docker`, `sdk_docs`, `docker_docs`, `plans`, `campaigns`, `legal`, `agreement`, "
         "`release`",
         "", "extra"},
        {"MissingRelease", edited(release_block, ""), "missing field `release`", ""},
        {"MissingTopLevelAddress", edited("sdk = \"https://r.example/sdk\"\n", ""),
         "missing field `sdk`", ""},
        {"UnknownKeyInReleaseKey", edited("ed25519 = \"00ff\"", "ed25519 = \"00ff\", x = 1"),
         "unknown field `x`, expected `id` or `ed25519`", "release.keys[0]", "x = 1"},
        {"PlanArrayTooShort", edited(free_block, "\n[plans]\nfree = [\"Free\", 5, 60]\n"),
         "invalid length 3, expected struct Plan with 4 elements", "plans.free", "free = ["},
        {"PlanArrayTooLong",
         edited(free_block, "\n[plans]\nfree = [\"Free\", 5, 60, \"prices\", 1]\n"),
         "invalid length 5, expected struct Plan with 4 elements", "plans.free", "free = ["},
        {"CampaignsArrayEmpty", rewritten(campaigns_block, "campaigns = []"),
         "invalid length 0, expected struct Campaigns with 1 element", "campaigns",
         "campaigns = []"},
        {"LegalArrayTooShort", rewritten(legal_block, "legal = [\"t\", \"p\", \"s\"]"),
         "invalid length 3, expected struct Legal with 4 elements", "legal", "legal = ["},
        {"AgreementArrayTooShort", rewritten(agreement_block, "agreement = [2]"),
         "invalid length 1, expected struct Agreement with 2 elements", "agreement",
         "agreement = [2]"},
        {"ReleaseArrayTooShort", rewritten(release_block, "release = [\"m\", \"a\"]"),
         "invalid length 2, expected struct Release with 3 elements", "release", "release = ["},
        {"ReleaseKeyArrayTooShort", edited("{ id = \"k1\", ed25519 = \"00ff\" }", "[\"k1\"]"),
         "invalid length 1, expected struct ReleaseKey with 2 elements", "release.keys[0]",
         "keys = "},
        {"PlanAsText", edited(free_block, "\n[plans]\nfree = \"Free\"\n"),
         "invalid type: string \"Free\", expected struct Plan", "plans.free", "free = "},
        {"LegalAsBoolean", rewritten(legal_block, "legal = true"),
         "invalid type: boolean `true`, expected struct Legal", "legal", "legal = true"},
        {"ReleaseAsNumber", rewritten(release_block, "release = 3"),
         "invalid type: integer `3`, expected struct Release", "release", "release = 3"},
        {"PlansAsNumber", "plans = 3\n" + replaced(edited(free_block, ""), enterprise_block, ""),
         "invalid type: integer `3`, expected a map", "plans", "plans = 3"},
        {"NameAsNumber", edited("name = \"NORVO\"", "name = 5"),
         "invalid type: integer `5`, expected a string", "name", "name = 5"},
        {"SiteAsDate", edited("site = \"https://s.example\"", "site = 1979-05-27"),
         "invalid type: date, expected a string", "site", "site = 1979"},
        {"CodesAsText", edited("codes = [\"spring\"]", "codes = \"spring\""),
         "invalid type: string \"spring\", expected a sequence", "campaigns.codes", "codes = "},
        {"CodeAsNumber", edited("codes = [\"spring\"]", "codes = [\"spring\", 7]"),
         "invalid type: integer `7`, expected a string", "campaigns.codes[1]", "codes = "},
        {"KeysAsTable",
         edited("keys = [{ id = \"k1\", ed25519 = \"00ff\" }]",
                "keys = { id = \"k1\", ed25519 = \"00ff\" }"),
         "invalid type: map, expected a sequence", "release.keys", "keys = "},
    };
}

// googletest finds this through the namespace of the type when it prints a parameter; without it
// the output would show the struct's raw bytes.
void PrintTo(Refusal const& c, std::ostream* os) { *os << c.name; }

class ProductRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ProductRefusal, NamesTheFaultTheKeyAndItsPlace) {
    auto const& c = GetParam();
    auto p = Product::parse(c.text);
    ASSERT_FALSE(p) << c.text;
    auto const& e = p.error();
    EXPECT_EQ(e.kind, ProductErrorKind::shape);
    EXPECT_EQ(e.text, c.error);
    EXPECT_EQ(e.key, c.key);
    if (c.place.empty()) {
        EXPECT_EQ(e.line, 0u) << e.message();
    } else {
        EXPECT_EQ(e.line, line_of(c.text, c.place)) << e.message();
        EXPECT_NE(e.column, 0u);
    }
}

// Names each test by its row and not by its index, so adding a row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Cases, ProductRefusal, ::testing::ValuesIn(refusals()),
                         [](auto const& info) { return info.param.name; });

TEST(ProductParse, RefusesAKeyGivenTwiceAsTheTomlReader) {
    // A repeated header counts as well as a repeated key: renaming the enterprise header gives the
    // `[plans.free]` table twice.
    for (auto const& text : {edited("name = \"NORVO\"", "name = \"NORVO\"\nname = \"OTHER\""),
                             edited("[plans.enterprise]", "[plans.free]")}) {
        SCOPED_TRACE(text);
        auto p = Product::parse(text);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().kind, ProductErrorKind::syntax);
        EXPECT_NE(p.error().text.find("redefine"), std::string::npos) << p.error().text;
        EXPECT_GT(p.error().line, 1u);
    }
}

TEST(ProductParse, RefusesTextThatIsNotToml) {
    auto p = Product::parse("name = \n");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, ProductErrorKind::syntax);
    EXPECT_EQ(p.error().line, 1u);
}

TEST(ProductError, MessageAddsTheKeyAndThePlace) {
    EXPECT_EQ(
        (ProductError{.text = "missing field `next`", .key = "plans.free", .line = 17, .column = 1})
            .message(),
        "missing field `next` in `plans.free` at line 17 column 1");
    EXPECT_EQ((ProductError{.text = "missing field `release`"}).message(),
              "missing field `release`");
}

// The shipped document.

TEST(ShippedProduct, HoldsThePlansInIdOrderWithEnterpriseUnlimited) {
    auto const& plans = PRODUCT->plans;
    std::vector<std::string> ids;
    for (auto const& [id, plan] : plans) {
        ids.push_back(id);
    }
    // The ids must come out in ascending text order, and a plan added or dropped fails here too.
    EXPECT_EQ(ids, (std::vector<std::string>{"enterprise", "free", "pro"}));
    EXPECT_EQ(plans.at("enterprise"),
              (Plan{"Enterprise", std::nullopt, std::nullopt, Next::contact}));
    EXPECT_EQ(plans.at("free"), (Plan{"Free", 5, 60, Next::prices}));
    EXPECT_EQ(plans.at("pro"), (Plan{"Pro", 20, 600, Next::prices}));
}

TEST(ShippedProduct, HoldsTheTermsCampaignsAndReleaseKey) {
    auto const& p = *PRODUCT;
    EXPECT_EQ(p.name, "NORVO");
    EXPECT_TRUE(p.campaigns.codes.empty());
    EXPECT_EQ(p.agreement.version, 2u);
    EXPECT_EQ(p.agreement.full, p.legal.terms);
    ASSERT_EQ(p.release.keys.size(), 1u);
    EXPECT_EQ(p.release.keys[0].id, "norvo-release-2026-11");
    auto const& digits = p.release.keys[0].ed25519;
    // 64 hex digits are the 32 bytes of an Ed25519 public key. The parser takes the fixture's
    // `00ff`, so the length and the lowercase alphabet are pinned here.
    EXPECT_EQ(digits.size(), 64u);
    EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << digits;
}

TEST(ShippedProduct, PlacesEveryAddressAtItsPath) {
    auto const& p = *PRODUCT;

    // `value` refers into PRODUCT, which outlives the test, while `expected` owns its text because
    // most rows build it from a temporary.
    struct Address {
        std::string_view key;
        std::string const& value;
        std::string expected;
    };

    // Each expectation starts from a root in the same document, so moving a root means moving its
    // dependents with it. The paths begin with a slash, so a root that ended in one would give two
    // in a row.
    Address const addresses[] = {
        {"changelog", p.changelog, p.docs + "/help/changelog"},
        {"download", p.download, p.site + "/download"},
        {"pricing", p.pricing, p.site + "/pricing"},
        {"contact", p.contact, p.site + "/contact"},
        {"sdk", p.sdk, p.repository},
        {"docker", p.docker, p.repository + "/tree/main/docker"},
        {"sdk_docs", p.sdk_docs, p.docs + "/reference/sdk"},
        {"docker_docs", p.docker_docs, p.docs + "/reference/sdk/docker/connect"},
        {"legal.terms", p.legal.terms, p.site + "/legal/terms"},
        {"legal.privacy", p.legal.privacy, p.site + "/legal/privacy"},
        {"legal.security", p.legal.security, p.site + "/legal/security"},
        {"legal.cookies", p.legal.cookies, p.site + "/legal/cookies"},
        {"release.manifest", p.release.manifest, p.install + "/releases/stable.json"},
        {"release.artifacts", p.release.artifacts, p.install + "/releases/v"},
    };
    for (auto const& a : addresses) {
        EXPECT_EQ(a.value, a.expected) << a.key;
    }
    // The roots are not derived from other addresses, so only their scheme is checked.
    for (auto const* root :
         {&p.site, &p.docs, &p.install, &p.entrance, &p.account, &p.repository}) {
        EXPECT_TRUE(root->starts_with("https://")) << *root;
    }
}

TEST(ShippedProduct, IsOneInstanceForThreadsThatAskAtOnce) {
    constexpr int threads = 2;
    // Holds each thread until both have started, so that their reads of PRODUCT come as close
    // together as the scheduler allows.
    std::barrier start(threads);
    std::vector<Product const*> seen(threads);
    std::vector<std::jthread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &*PRODUCT;
        });
    }
    // Destroying a jthread joins it, so both writes to `seen` are finished before the checks read
    // it.
    workers.clear();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], PRODUCT.operator->());
}

// googletest runs suites whose names end in DeathTest before the others, ahead of tests that start
// threads.
TEST(ShippedProductDeathTest, ABrokenDocumentStopsTheProgramWithTheReadersText) {
    EXPECT_DEATH(detail::parse_or_stop(edited("computers = 5", "computers = 0")),
                 "norvo/product.toml is invalid: invalid value: integer `0`, expected a nonzero "
                 "u32 in `plans.free.computers` at line [0-9]+ column [0-9]+");
}

}  // namespace
}  // namespace norvo_product
