/*
 * Checks the contract of cancel hooks: copies of a token share one cancelled state, and a hook
 * runs at most once, inside the call that cancels or registers it. The returned handle keeps a
 * hook registered, so each test holds it in a local.
 */
#include "machine/toolbox/cancel.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvo_machine::tools {
namespace {

TEST(CancelTest, HooksRunOnceInTheOrderTheyWereMadeAndADroppedOneNever) {
    Cancel token;
    Cancel copy = token;
    std::vector<std::string> ran;
    auto first = token.on_cancel([&] { ran.push_back("first"); });
    std::optional<Cancel::Hook> dropped(std::in_place, copy.on_cancel([&] { ran.push_back("x"); }));
    auto last = copy.on_cancel([&] { ran.push_back("last"); });
    // Destroying the handle before the cancel withdraws its callback, so "x" never reaches the
    // list.
    dropped.reset();
    EXPECT_TRUE(ran.empty());

    copy.cancel();
    // The copy has already fired the shared state, so this second cancel adds nothing.
    token.cancel();
    EXPECT_TRUE(token.cancelled());
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "last"}));
}

TEST(CancelTest, AHookMadeOnAFiredTokenRunsAtOnce) {
    Cancel token;
    token.cancel();
    int ran = 0;
    auto hook = token.on_cancel([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    token.cancel();
    EXPECT_EQ(ran, 1);
}

TEST(CancelTest, AHookRunsOnTheCancellingThread) {
    Cancel token;
    std::thread::id ran_on;
    auto hook = token.on_cancel([&] { ran_on = std::this_thread::get_id(); });
    std::thread::id canceller;
    std::thread t([&] {
        canceller = std::this_thread::get_id();
        token.cancel();
    });
    // The join makes both thread ids written by the other thread visible to the checks below.
    t.join();
    EXPECT_EQ(ran_on, canceller);
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(CancelTest, AHookOutlivingItsTokenIsDroppedQuietly) {
    int ran = 0;
    // Declared outside the block so that the token is destroyed first.
    std::optional<Cancel::Hook> hook;
    {
        Cancel token;
        hook.emplace(token.on_cancel([&] { ++ran; }));
    }
    hook.reset();
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace norvo_machine::tools
