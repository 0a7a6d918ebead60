/*
 * Pins how decide turns what was gathered from an agent run into its outcome, text and error. The
 * calls pass the gathered state, the exit status if there was one, whether a signal ended the run,
 * whether that was a pause, and the tail of stderr.
 */
#include "machine/bridge/follow.hpp"

#include <gtest/gtest.h>

namespace {

using namespace norvo_machine::bridge;
using follow::decide;
using follow::Working;

TEST(Decide, ARefusedRunIsStoppedAndKeepsItsText) {
    auto end = decide({.texts = {"partial"}, .tool_refused = true}, std::nullopt, true, false, "");
    EXPECT_EQ(end.outcome, RunOutcome::stopped);
    EXPECT_EQ(end.error, "the agent tried to use a tool on a text-only run");
    EXPECT_EQ(end.text, "partial");
    EXPECT_TRUE(end.tool_refused);
}

TEST(Decide, ASignalEndsStoppedOrPaused) {
    EXPECT_EQ(decide({}, std::nullopt, true, false, "").outcome, RunOutcome::stopped);
    EXPECT_EQ(decide({}, std::nullopt, true, true, "").outcome, RunOutcome::paused);
}

TEST(Decide, ACleanExitWithAnAnswerIsDoneEvenWhenEmpty) {
    // An answer that is present but empty still counts as an answer, so the run is done; with no
    // texts to fall back on, the text is absent rather than an empty string.
    auto end = decide({.answer = ""}, 0, false, false, "");
    EXPECT_EQ(end.outcome, RunOutcome::done);
    EXPECT_EQ(end.text, std::nullopt);
    auto joined = decide({.texts = {"a", "b"}, .answer = ""}, 0, false, false, "");
    EXPECT_EQ(joined.text, "a\nb");
}

TEST(Decide, WithoutAnAnswerTheLastStderrLineOrTheExitExplains) {
    // Blank lines at the end are passed over, and the spaces and carriage return around the text
    // are trimmed, which leaves `last one`.
    auto from_tail = decide({}, 0, false, false, "first\n   last one  \r\n \n\n");
    EXPECT_EQ(from_tail.outcome, RunOutcome::failed);
    EXPECT_EQ(from_tail.error, "last one");
    auto cut = decide({}, 2, false, false, std::string(500, 'x'));
    EXPECT_EQ(cut.error, std::string(300, 'x'));
    EXPECT_EQ(decide({}, 1, false, false, "").error, "the agent exited with status 1");
    EXPECT_EQ(decide({}, std::nullopt, false, false, "").error,
              "the agent ended without an exit status");
}

TEST(Decide, ASignInFailureWrapsTheError) {
    auto end = decide({.saw_signed_out = true}, 1, false, false, "");
    EXPECT_EQ(end.error,
              "the agent is not signed in on this machine, or its sign-in expired and could not "
              "be renewed: its owner signs it in there (run it once in a terminal). It said: the "
              "agent exited with status 1");
    EXPECT_TRUE(end.signed_out);
    auto reported = decide({.error = "boom", .saw_signed_out = true}, 0, false, false, "");
    EXPECT_TRUE(reported.error->ends_with(" It said: boom"));
    // An answer outweighs the sign-in failure seen along the way, so this run does not count as
    // signed out.
    EXPECT_FALSE(decide({.answer = "x", .saw_signed_out = true}, 0, false, false, "").signed_out);
}

}  // namespace
