/*
 * Checks how four sources combine into the readiness report: the app's own health, whether the
 * helper protocol answered, what the machine says of itself, and the build of the running program.
 * The fixtures describe one and the same release build, so a readiness test starts from full
 * agreement and spoils one input to see which checks react. A check reads unknown when its source
 * is absent or unusable, and not_ready when the source is there and says no. Further tests cover
 * the strict health line, the lenient reading of machine facts, the profile that makes a release,
 * and the headline chosen from a status.
 */
#include "app/shell/health.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/shell/headline.hpp"

namespace norvo_app::shell {
namespace {

Build const release{"0.1.25", "abcdef012345", false, BuildKind::release};

AppHealth healthy() { return AppHealth{1, release, true, true}; }

// The machine reports its build flat beside the pid, so the literals of `release` are repeated
// here. Change both together, or the tests that expect matching builds fail.
MachineFacts same_machine() {
    return MachineFacts{4242, "0.1.25", "abcdef012345", false, BuildKind::release};
}

TEST(AppHealth, RoundTripsAsOneCompactLine) {
    auto text = encode_health(healthy());
    // Comparing text fixes the key order and the lack of spaces and of a final newline; the same
    // JSON laid out differently would fail.
    EXPECT_EQ(text,
              R"({"schema":1,"build":{"version":"0.1.25","commit":"abcdef012345","dirty":false,)"
              R"("kind":"release"},"tray_created":true,"helper_host_started":true})");
    EXPECT_EQ(parse_health(text), healthy());
}

TEST(AppHealth, RefusesMissingExtraAndMistypedFields) {
    // Besides a missing member, extras are refused both at the top level and inside "build". Near
    // misses of type count too: "1" is not 1, 0 is not false, and 256 is refused although it is a
    // well-formed number.
    char const* const refused[] = {
        R"({"schema":1,"build":{"version":"0.1.25","commit":"c","dirty":false,"kind":"release"},"tray_created":true})",
        R"({"schema":1,"build":{"version":"0.1.25","commit":"c","dirty":false,"kind":"release"},"tray_created":true,"helper_host_started":true,"x":1})",
        R"({"schema":1,"build":{"version":"0.1.25","commit":"c","dirty":false,"kind":"release","x":1},"tray_created":true,"helper_host_started":true})",
        R"({"schema":1,"build":{"version":"0.1.25","commit":"c","dirty":false,"kind":"nightly"},"tray_created":true,"helper_host_started":true})",
        R"({"schema":"1","build":{"version":"0.1.25","commit":"c","dirty":false,"kind":"release"},"tray_created":true,"helper_host_started":true})",
        R"({"schema":256,"build":{"version":"0.1.25","commit":"c","dirty":false,"kind":"release"},"tray_created":true,"helper_host_started":true})",
        R"({"schema":1,"build":{"version":"0.1.25","commit":"c","dirty":0,"kind":"release"},"tray_created":true,"helper_host_started":true})",
        R"([1])",
        R"(not json)",
    };
    for (auto const* text : refused) {
        EXPECT_FALSE(parse_health(text)) << text;
    }
}

TEST(Readiness, NothingAnsweringGivesTheClosedReport) {
    // The protocol answer is a plain bool, so false already gives not_ready, while the two empty
    // optionals leave their checks unknown.
    auto r = decide(std::nullopt, false, std::nullopt, release);
    EXPECT_EQ(encode_readiness(r),
              R"({"schema":1,"app_event_loop":"unknown","tray":"unknown","helper_host":"unknown",)"
              R"("helper_protocol":"not_ready","machine_control":"unknown",)"
              R"("matching_clean_builds":"unknown","desktop_ready":false})");
}

TEST(Readiness, ChecksFollowTheirSources) {
    auto all = decide(healthy(), true, same_machine(), release);
    EXPECT_TRUE(all.desktop_ready());
    EXPECT_EQ(all.matching_clean_builds, Check::confirmed);

    // An unsupported schema makes the whole health unusable: the tray reads unknown although
    // tray_created is still true, and the builds can't be compared.
    auto schema2 = healthy();
    schema2.schema = 2;
    auto r = decide(schema2, true, same_machine(), release);
    EXPECT_EQ(r.app_event_loop, Check::unknown);
    EXPECT_EQ(r.tray, Check::unknown);
    EXPECT_EQ(r.matching_clean_builds, Check::unknown);

    // A false flag in usable health is a definite no. It spoils its own check and desktop_ready
    // but leaves helper_host confirmed.
    auto no_tray = healthy();
    no_tray.tray_created = false;
    r = decide(no_tray, true, same_machine(), release);
    EXPECT_EQ(r.tray, Check::not_ready);
    EXPECT_EQ(r.helper_host, Check::confirmed);
    EXPECT_FALSE(r.desktop_ready());

    // A pid of 0 counts as no machine at all, so its otherwise equal build fields are not compared
    // and the result is the same as for nullopt below.
    auto pid0 = same_machine();
    pid0.pid = 0;
    r = decide(healthy(), true, pid0, release);
    EXPECT_EQ(r.machine_control, Check::unknown);
    EXPECT_EQ(r.matching_clean_builds, Check::unknown);

    r = decide(healthy(), true, std::nullopt, release);
    EXPECT_EQ(r.machine_control, Check::unknown);
    EXPECT_EQ(r.matching_clean_builds, Check::unknown);
}

TEST(Readiness, ADevelopmentBuildOfAnyOfTheThreeIsNotAMatch) {
    auto dev = release;
    dev.kind = BuildKind::dev;
    auto dirty = release;
    dirty.dirty = true;

    auto app_dev = healthy();
    app_dev.build = dev;
    EXPECT_EQ(decide(app_dev, true, same_machine(), release).matching_clean_builds,
              Check::not_ready);

    auto machine_dirty = same_machine();
    machine_dirty.dirty = true;
    EXPECT_EQ(decide(healthy(), true, machine_dirty, release).matching_clean_builds,
              Check::not_ready);
    // An unset dirty flag must not pass for a clean build; the machine has to say false.
    auto machine_silent = same_machine();
    machine_silent.dirty.reset();
    EXPECT_EQ(decide(healthy(), true, machine_silent, release).matching_clean_builds,
              Check::not_ready);
    auto other_commit = same_machine();
    other_commit.commit = "000000000000";
    EXPECT_EQ(decide(healthy(), true, other_commit, release).matching_clean_builds,
              Check::not_ready);

    // This program itself built for development: everything else agrees, still no match.
    auto app = healthy();
    // Version, commit, kind and the dirty flag now agree on the three sides, which shows that
    // equality alone does not make a match.
    app.build = dirty;
    auto machine = same_machine();
    machine.dirty = true;
    EXPECT_EQ(decide(app, true, machine, dirty).matching_clean_builds, Check::not_ready);
    // Here the three sides are equal, clean and of release kind, and still fail because "0.1"
    // lacks the third part that "0.1.25" has. The machine is built afresh to drop the dirty flag
    // set above.
    auto bad_version = release;
    bad_version.version = "0.1";
    app.build = bad_version;
    machine = same_machine();
    machine.version = "0.1";
    EXPECT_EQ(decide(app, true, machine, bad_version).matching_clean_builds, Check::not_ready);
}

TEST(BuildOf, OnlyAReleaseProfileIsARelease) {
    norvo_buildinfo::BuildValues v{"0.1.25", "abcdef012345", false, "2026-12-19", "debug"};
    EXPECT_EQ(build_of(v).kind, BuildKind::dev);
    v.profile = "release";
    EXPECT_EQ(build_of(v), release);
}

TEST(MachineFacts, ReadsTheMembersOfTheirTypes) {
    // The extra "link" member does no harm here, unlike in parse_health, which refuses members it
    // doesn't know.
    auto v = boost::json::parse(
        R"({"pid":7,"version":"0.1.25","commit":"abcdef012345","dirty":false,"kind":"release","link":{}})");
    auto m = machine_facts_of(v);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->pid, 7u);
    EXPECT_EQ(m->kind, BuildKind::release);
    // A member of the wrong type or range is left empty instead of failing the whole object; only
    // a value that is not an object, such as the array below, gives no facts.
    auto odd = machine_facts_of(boost::json::parse(R"({"pid":-1,"dirty":"no"})"));
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->pid);
    EXPECT_FALSE(odd->dirty);
    EXPECT_FALSE(machine_facts_of(boost::json::parse("[]")));
}

TEST(Headline, SaysTheLinkState) {
    struct Case {
        char const* status;
        Headline want;
    };

    // Pause outranks a link that is up. Only blocking entries of kind "permission" are counted, so
    // a permission plus an "other" gives the singular "1 permission missing". A refused link
    // changes its text with the reason.
    Case const cases[] = {
        {R"({})", {Light::grey, "Link state unknown"}},
        {R"({"link":{"state":"up"}})", {Light::green, "Online"}},
        {R"({"link":{"state":"up"},"paused":true})", {Light::amber, "Paused: agents cannot act"}},
        {R"({"link":{"state":"up"},"blocking":[{"kind":"permission"},{"kind":"other"}]})",
         {Light::amber, "Online, 1 permission missing"}},
        {R"({"link":{"state":"up"},"blocking":[{"kind":"permission"},{"kind":"permission"}]})",
         {Light::amber, "Online, 2 permissions missing"}},
        {R"({"link":{"state":"moved"}})", {Light::amber, "Connecting"}},
        {R"({"link":{"state":"down"}})", {Light::red, "Offline"}},
        {R"({"link":{"state":"refused","reason":"over_plan"}})",
         {Light::red, "Over the contour's plan"}},
        {R"({"link":{"state":"refused"}})", {Light::red, "Server does not know this machine"}},
        {R"({"link":{"state":"failed"}})",
         {Light::red, "Link cannot work: fix the server address"}},
        {R"({"link":{"state":"unknown"}})", {Light::grey, "Link state unknown"}},
    };
    for (auto const& c : cases) {
        auto v = boost::json::parse(c.status);
        EXPECT_EQ(headline(&v), c.want) << c.status;
    }
    // A null pointer means that no status was had, which differs from an empty object, whose link
    // state is merely unknown.
    EXPECT_EQ(headline(nullptr), (Headline{Light::grey, "Machine not running"}));
}

}  // namespace
}  // namespace norvo_app::shell
