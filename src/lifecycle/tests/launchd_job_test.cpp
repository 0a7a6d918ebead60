/*
 * Checks the pure text side of launchd inspection, with literal tool output and no processes.
 * Output of launchctl print becomes job evidence, or nothing for an unknown job; the evidence is
 * then mapped to a runtime state and an owner, and together with a digest to the observation that
 * reconciling works on. The last test covers the parsers for ps and codesign output and the
 * comparison of the declared program with the live one. Error texts are compared in full, so
 * rewording a message breaks these tests.
 */
#include "lifecycle/launchd_job.hpp"

#include <gtest/gtest.h>

#include "lifecycle/launchd_proof.hpp"

namespace norvo_lifecycle::launchd {
namespace {

using reconcile::ProcessOwner;

TEST(EvidenceParseTest, ReadsTheFourKeysAnywhereAndTheLastWins) {
    // The first state line ends in CR LF and is overridden by the later one, giving "running".
    // Unknown keys and lines without an equals sign are skipped, and keys may come in any order.
    auto evidence = LaunchdJobEvidence::parse(
        "gui/501/example.norvo.machine = {\n"
        "\tstate = waiting\r\n"
        "\tother = 1\n"
        "\theading without equals\n"
        "\tpath = /x.plist\n"
        "\tprogram = /usr/local/bin/norvo\n"
        "\tpid = 412\n"
        "\tstate = running\n"
        "}\n");
    ASSERT_TRUE(evidence) << evidence.error();
    EXPECT_EQ(*evidence, (LaunchdJobEvidence{.state = "running",
                                             .pid = 412,
                                             .path = "/x.plist",
                                             .program = "/usr/local/bin/norvo"}));
    EXPECT_EQ(evidence->debug_text(),
              "LaunchdJobEvidence { state: \"running\", pid: Some(412), path: Some(\"/x.plist\"), "
              "program: Some(\"/usr/local/bin/norvo\") }");
}

TEST(EvidenceParseTest, PidZeroAndEmptyValuesAreAbsent) {
    // Pid 0 parses as a number but is stored as absent, as no job runs under it. Empty program and
    // path values are also absent, unlike an empty pid, which the next test shows is an error.
    auto evidence = LaunchdJobEvidence::parse("state = exited\npid = 0\nprogram =\npath = \n");
    ASSERT_TRUE(evidence);
    EXPECT_EQ(*evidence, LaunchdJobEvidence{.state = "exited"});
    EXPECT_EQ(debug_text(std::nullopt), "None");
}

TEST(EvidenceParseTest, RefusesBadPidsAndAMissingState) {
    struct Case {
        std::string text;
        std::string error;
    };

    std::vector<Case> const cases = {
        {"state = x\n\n\n\n\n\npid = 12a\n",
         "invalid launchd pid 12a on line 7: invalid digit found in string"},
        {"state = x\npid =\n",
         "invalid launchd pid  on line 2: cannot parse integer from empty string"},
        {"pid = -\nstate = x\n", "invalid launchd pid - on line 1: invalid digit found in string"},
        {"pid = 4294967296\nstate = x",
         "invalid launchd pid 4294967296 on line 1: number too large to fit in target type"},
        {"pid = 1\n", "launchctl print is missing state"},
    };
    for (auto const& c : cases) {
        auto parsed = LaunchdJobEvidence::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error);
    }
    // A leading plus is accepted, while the lone minus above is an invalid digit.
    EXPECT_EQ(LaunchdJobEvidence::parse("state = x\npid = +7\n")->pid, 7u);
}

TEST(PrintResultTest, TellsAnUnknownJobFromAFailure) {
    // The "Bad request." line in front does not stop the text from being recognised.
    auto const not_found = std::string(
        "Bad request.\nCould not find service \"example.norvo.app\" in domain for user gui: 501\n");
    // Output of white space alone counts as empty, so this is still an unknown job: a success
    // holding no evidence, not an error.
    auto none = parse_print_result(false, "  \n", not_found);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    EXPECT_FALSE(
        *parse_print_result(false, "", "Could not find service \"x\" in domain for system\n"));

    // Near misses must stay failures, because an unknown job leads to an install. In order: a line
    // after the message, something on stdout, a slash in the label, and a uid of 2^32, which does
    // not fit in 32 bits.
    for (auto [out, err] : std::vector<std::pair<std::string, std::string>>{
             {"", not_found + "another line\n"},
             {"something", not_found},
             {"", "Could not find service \"a/b\" in domain for user gui: 501\n"},
             {"", "Could not find service \"a\" in domain for user gui: 4294967296\n"},
         }) {
        auto failed = parse_print_result(false, out, err);
        ASSERT_FALSE(failed) << err;
        EXPECT_TRUE(failed.error().starts_with("launchctl print failed: ")) << failed.error();
    }
    // With nothing on stderr the message falls back to stdout, trimmed.
    EXPECT_EQ(parse_print_result(false, " out only \n", "").error(),
              "launchctl print failed: out only");
}

TEST(RuntimeTest, MapsStatesToRunningStoppedOrUnsupported) {
    struct Case {
        std::string state;
        std::optional<std::uint32_t> pid;
        std::string outcome;  // "running", "stopped" or the error
    };

    // The pid takes part in the choice: "waiting" with pid 412 is unsupported, though a waiting
    // job without a process is a stopped one. "launching" runs even without a pid. States are
    // matched with their case, so "Running" is refused.
    std::vector<Case> const cases = {
        {"running", 4, "running"},
        {"launching", std::nullopt, "running"},
        {"spawn throttle", 4, "running"},
        {"exited", std::nullopt, "stopped"},
        {"not running", std::nullopt, "stopped"},
        {"waiting", 412, "unsupported launchd state waiting"},
        {"stopped", std::nullopt, "unsupported launchd state stopped"},
        {"Running", std::nullopt, "unsupported launchd state Running"},
    };
    for (auto const& c : cases) {
        LaunchdJobEvidence evidence{.state = c.state, .pid = c.pid};
        auto runtime = evidence.runtime(ProcessOwner::declared);
        std::string outcome = !runtime ? runtime.error()
                              : std::holds_alternative<reconcile::RuntimeRunning>(*runtime)
                                  ? "running"
                                  : "stopped";
        EXPECT_EQ(outcome, c.outcome) << c.state;
        if (runtime && outcome == "running") {
            // The pid passes through unchanged, including an absent one for "launching".
            EXPECT_EQ(std::get<reconcile::RuntimeRunning>(*runtime).pid, c.pid);
        }
    }
}

TEST(ObservationTest, DeclarationNeedsDigestAndPathAndRuntimeErrorsBecomeUnknown) {
    // Doubled and trailing slashes do not change the owner, but the ".." below is not resolved, so
    // that path gives an unknown owner even though it leads to the same file.
    LaunchdJobEvidence evidence{.state = "exited", .pid = 3, .program = "/usr/local//bin/norvo/"};
    EXPECT_EQ(evidence.owner_for("/usr/local/bin/norvo"), ProcessOwner::declared);
    EXPECT_EQ(LaunchdJobEvidence{.program = "/usr/local/bin/../bin/norvo"}.owner_for(
                  "/usr/local/bin/norvo"),
              ProcessOwner::unknown);
    // A state that runtime() refuses does not fail the call; its error text becomes the reason of
    // an unknown runtime. The declaration is unknown too, because the evidence has no path
    // although a digest was given.
    auto observation = evidence.observation_for(std::string("d"), "/usr/local/bin/norvo");
    EXPECT_EQ(observation.declaration, reconcile::DeclarationState(reconcile::DeclarationUnknown{
                                           "launchd declaration identity was not proven"}));
    EXPECT_EQ(
        observation.runtime,
        reconcile::RuntimeState(reconcile::RuntimeUnknown{"unsupported launchd state exited"}));
    evidence.path = "/x.plist";
    // With a path set, the digest is enough for a present declaration; the differing program "/p"
    // affects the owner, not the declaration.
    EXPECT_EQ(evidence.observation_for(std::string("d"), "/p").declaration,
              reconcile::DeclarationState(reconcile::DeclarationPresent{"d"}));
}

TEST(ProofParseTest, ReadsPsOutputAndRequirements) {
    // Blank lines around the path are skipped, so only a second non-blank line counts as more than
    // one path.
    EXPECT_EQ(*parse_process_executable("\n  \n/usr/local/bin/norvo\n\n"), "/usr/local/bin/norvo");
    EXPECT_EQ(parse_process_executable("norvo\n").error(),
              "ps returned an invalid executable path");
    EXPECT_EQ(parse_process_executable(" \n").error(), "ps returned no executable path");
    EXPECT_EQ(parse_process_executable("/a\n/b\n").error(),
              "ps returned more than one executable path");

    // The key must start the line, alone or after "# "; an indented one is ignored. An empty
    // requirement does not end the search, so the next line supplies "second".
    EXPECT_EQ(parse_designated_requirement("Executable=/x\ndesignated => anchor apple \n"),
              "anchor apple");
    EXPECT_EQ(parse_designated_requirement("# designated => cdhash H\n"), "cdhash H");
    EXPECT_EQ(parse_designated_requirement("  designated => indented\n"), std::nullopt);
    EXPECT_EQ(parse_designated_requirement("designated =>  \ndesignated => second"), "second");
    EXPECT_EQ(signature_display(std::string("cdhash H")), "ad_hoc");
    EXPECT_EQ(signature_display(std::nullopt), "unknown");
    EXPECT_EQ(signature_display(std::string("  ")), "unknown");
    EXPECT_EQ(signature_display(std::string(" anchor apple ")), "anchor apple");

    // Pid 0 is refused before the path is looked at.
    EXPECT_EQ(verify_live_executable(0, std::nullopt, "/x").error(), "cannot verify pid 0");
    EXPECT_EQ(verify_live_executable(5, std::nullopt, "x").error(),
              "live executable for pid 5 is not absolute: x");
    // Without a declared program there is nothing to compare with, so an absolute path passes.
    EXPECT_TRUE(verify_live_executable(5, std::nullopt, "/anything"));
    EXPECT_EQ(verify_live_executable(412, std::string("/usr/local/bin/norvo"),
                                     "/Applications/Other.app/Contents/MacOS/other")
                  .error(),
              "launchd pid 412 executable mismatch: declaration reports /usr/local/bin/norvo, "
              "live process is /Applications/Other.app/Contents/MacOS/other");
}

}  // namespace
}  // namespace norvo_lifecycle::launchd
