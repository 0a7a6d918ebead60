#include "tools/gate.hpp"

#include <gtest/gtest.h>

namespace {

using namespace norvo_tools::gate;
using norvo_tools::RiskSet;
using norvo_wire::Risk;
using Tier = norvo_tools::agent::Tier;

Ceiling ceiling_of(std::string_view text) {
    auto f = CeilingFile::read(text);
    EXPECT_TRUE(f) << text << ": " << (f ? "" : f.error().message());
    return Ceiling::from(f ? *f : CeilingFile{});
}

RiskSet const all_but_http{Risk::Read,    Risk::Write,   Risk::Destructive,
                           Risk::Exec,    Risk::Network, Risk::Screen,
                           Risk::Control, Risk::Agent,   Risk::Capability};

TEST(Ceiling, DerivesWhatEachFileAllows) {
    struct Case {
        std::string_view file;
        RiskSet allowed;
        std::optional<RiskSet> unpaired;
    };

    RiskSet const by_default{Risk::Read,    Risk::Write, Risk::Destructive, Risk::Exec,
                             Risk::Network, Risk::Agent, Risk::Capability};
    Case const cases[] = {
        {"{}", by_default, std::nullopt},
        {R"({"off":[]})", all_but_http, std::nullopt},
        {R"({"off":["http"]})", all_but_http, std::nullopt},
        {R"({"off":["exec"]})",
         {Risk::Read, Risk::Write, Risk::Destructive, Risk::Network, Risk::Screen, Risk::Control,
          Risk::Capability},
         std::nullopt},
        {R"({"risks":["read"]})", {Risk::Read, Risk::Capability}, std::nullopt},
        {R"({"off":["screen"],"risks":["read"]})",
         {Risk::Read, Risk::Write, Risk::Destructive, Risk::Exec, Risk::Network, Risk::Control,
          Risk::Agent, Risk::Capability},
         std::nullopt},
        {R"({"off":null,"unpaired_off":[]})", by_default, std::nullopt},
        {R"({"unpaired_off":["write"]})", by_default,
         RiskSet{Risk::Read, Risk::Destructive, Risk::Exec, Risk::Network, Risk::Screen,
                 Risk::Control, Risk::Agent, Risk::Capability}},
        {R"({"unpaired_risks":["read","write","destructive","exec","network","screen"]})",
         by_default,
         RiskSet{Risk::Read, Risk::Write, Risk::Destructive, Risk::Exec, Risk::Network,
                 Risk::Screen, Risk::Agent, Risk::Capability}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.file));
        auto ceiling = ceiling_of(c.file);
        EXPECT_EQ(ceiling.allowed, c.allowed);
        EXPECT_EQ(ceiling.unpaired, c.unpaired);
    }
    auto d = ceiling_of("{}");
    EXPECT_FALSE(d.secrets);
    EXPECT_TRUE(d.resource_reporting);
    EXPECT_TRUE(d.roots.empty());
    EXPECT_EQ(d, Ceiling::from(CeilingFile{}));
}

TEST(Ceiling, LimitAndAllowsFollowPairingAndGrant) {
    auto c = ceiling_of(R"({"off":[],"unpaired_off":["exec"]})");
    EXPECT_TRUE(c.limit(true).contains(Risk::Exec));
    EXPECT_TRUE(c.limit(true).contains(Risk::Agent));
    EXPECT_FALSE(c.limit(false).contains(Risk::Exec));
    EXPECT_FALSE(c.limit(false).contains(Risk::Agent));

    auto exec = Grant::from_names(std::vector<std::string>{"exec"});
    auto agent = Grant::from_names(std::vector<std::string>{"agent"});
    auto junk = Grant::from_names(std::vector<std::string>{"Exec", " read", "all"});
    EXPECT_TRUE(junk.risks.empty());
    EXPECT_TRUE(c.allows(exec, Risk::Agent, true));
    EXPECT_FALSE(c.allows(agent, Risk::Exec, true));
    EXPECT_FALSE(c.allows(exec, Risk::Agent, false));
    EXPECT_FALSE(c.allows(junk, Risk::Read, true));
    EXPECT_FALSE(c.allows(Grant{}, Risk::Read, true));
    auto d = ceiling_of("{}");
    EXPECT_FALSE(d.allows(Grant{{Risk::Screen}}, Risk::Screen, true));
    EXPECT_FALSE(d.allows(Grant{{Risk::Control}}, Risk::Control, true));
    EXPECT_TRUE(d.allows(Grant{{Risk::Read}}, Risk::Read, false));
}

TEST(Ceiling, AllowsWhatItsLimitHoldsForEveryClassGrantAndPairing) {
    constexpr Risk every[] = {Risk::Read,    Risk::Write,   Risk::Destructive,
                              Risk::Exec,    Risk::Network, Risk::Screen,
                              Risk::Control, Risk::Agent,   Risk::Capability};
    char const* const files[] = {
        "{}",
        R"({"off":[]})",
        R"({"off":["exec"]})",
        R"({"off":[],"unpaired_off":["exec"]})",
        R"({"off":[],"unpaired_off":["agent","write"]})",
        R"({"off":["read"],"unpaired_off":["network"]})",
    };
    for (auto const* file : files) {
        auto const c = ceiling_of(file);
        for (bool paired : {false, true}) {
            auto const limit = c.limit(paired);
            for (Risk risk : every) {
                SCOPED_TRACE(testing::Message() << file << " paired " << paired << " class "
                                                << norvo_wire::word(risk));
                bool const open = limit.contains(risk);
                EXPECT_EQ(c.allows(Grant{{risk}}, risk, paired), open);
                EXPECT_EQ(c.allows(Grant{{Risk::Exec}}, risk, paired),
                          open && (risk == Risk::Exec || risk == Risk::Agent));
                EXPECT_FALSE(c.allows(Grant{}, risk, paired));
            }
        }
    }
}

TEST(Ceiling, ResourceReportingNeedsTheSettingAndReadForUnpairedCalls) {
    EXPECT_TRUE(ceiling_of("{}").resource_reporting_allowed());
    EXPECT_FALSE(ceiling_of(R"({"resource_reporting":false})").resource_reporting_allowed());
    EXPECT_FALSE(ceiling_of(R"({"unpaired_off":["read"]})").resource_reporting_allowed());
}

TEST(CeilingFile, RefusesWhatDoesNotRead) {
    struct Case {
        std::string_view file;
        std::string_view message;
    };

    Case const cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"off":["Read"]})",
         "unknown variant `Read`, expected one of `read`, `write`, `destructive`, `exec`, "
         "`network`, `screen`, `control`, `agent`, `capability`, `http` at line 1 column 14"},
        {R"({"secrets":"yes"})",
         R"(invalid type: string "yes", expected a boolean at line 1 column 16)"},
        {R"({"roots":null})", "invalid type: unit value, expected a sequence at line 1 column 13"},
        {R"({"agents":{"allow":null,"tier":"workspace"}})",
         "agents.tier `workspace` is refused: the owner decided on 2026-11-25 that no bridged "
         "agent gets a tier that writes or runs commands (\"No, text only\"); use `read_only` or "
         "`text_only` at line 1 column 42"},
        {R"({"agents":{"tier":"full"}})",
         "agents.tier `full` is refused: the owner decided on 2026-11-25 that no bridged agent "
         "gets a tier that writes or runs commands (\"No, text only\"); use `read_only` or "
         "`text_only` at line 1 column 24"},
        {R"({"agents":{"tier":"max"}})",
         "agents.tier `max` is not a tier; use `read_only` or `text_only` at line 1 column 23"},
        {R"({"agents":{"tier":null}})",
         "invalid type: unit value, expected a string at line 1 column 22"},
        {R"({"agents":{"model":"x"}})",
         "unknown field `model`, expected one of `allow`, `default`, `tier`, `mcp` at line 1 "
         "column 23"},
        {R"({"agents":{"mcp":"all"}})",
         "unknown variant `all`, expected `none` at line 1 column 22"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.file));
        auto f = CeilingFile::read(c.file);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().message(), c.message);
    }
    auto ok = CeilingFile::read(std::string_view(
        R"({"mcp":"x","apps":{},"agents":{"tier":"text_only","mcp":"none","default":"a"},"off":["read","read"]})"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->agents.tier, Tier::text_only);
    EXPECT_EQ(ok->agents.mcp, McpPolicy::none);
    EXPECT_EQ(ok->off, RiskSet{Risk::Read});
    EXPECT_EQ(ceiling_tier(std::string_view(R"("read_only")")), Tier::read_only);
}

TEST(CeilingFile, WritesTheCeilingBack) {
    Ceiling empty;
    auto f = CeilingFile::from(empty);
    EXPECT_EQ(f.off, (RiskSet{Risk::Read, Risk::Write, Risk::Destructive, Risk::Exec, Risk::Network,
                              Risk::Screen, Risk::Control, Risk::Capability}));
    EXPECT_FALSE(f.unpaired_off);
    EXPECT_FALSE(f.risks);
    auto c = ceiling_of(R"({"off":["screen"],"unpaired_off":["write"],"roots":["~/p"]})");
    auto back = CeilingFile::from(c);
    EXPECT_EQ(back.off, RiskSet{Risk::Screen});
    EXPECT_EQ(back.unpaired_off, RiskSet{Risk::Write});
    EXPECT_EQ(back.roots, std::vector<std::string>{"~/p"});
    EXPECT_EQ(Ceiling::from(back), c);
    EXPECT_EQ(CeilingFile::from(ceiling_of(R"({"off":[]})")).off, RiskSet{});
}

}  // namespace
