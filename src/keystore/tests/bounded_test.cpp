/*
 * Checks the wrapper that puts a time limit on keychain calls, using a fake keychain that can be
 * told to hang. The fixture lays two wrappers over one keychain: one with a long bound for calls
 * that answer, one with a short bound for calls that do not. Tests make the fake hang, let a call
 * time out, then release the fake and look at what the abandoned worker did. Before a test ends,
 * the workers have to be released and waited for.
 */
#include "keystore/bounded.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

#include "keystore/keychain_store.hpp"
#include "support/fake_keychain.hpp"
#include "support/temp_dir.hpp"

namespace norvo_keystore {
namespace {

using bounded::Bounded;
using keychain::KeychainStore;
using testing::FakeKeychain;
using testing::key_bytes;
using namespace std::chrono_literals;

// Calls that answer get a bound no loaded machine reaches; a keychain that never answers is met
// with a short one, which keeps those tests quick.
constexpr std::chrono::milliseconds generous_bound = 60s;
constexpr std::chrono::milliseconds short_bound = 50ms;

class BoundedTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Lets every worker that outlived its bound finish before the fake goes away.
        fake_->release();
        // Must follow release(): a worker still held in the hanging keychain would never become
        // idle.
        fake_->wait_idle();
    }

    Material key(unsigned char fill) {
        auto bytes = key_bytes(fill);
        return Material(std::span(bytes).first<32>());
    }

    // The order of these members matters: they are initialised from top to bottom, and each of the
    // next three is built from one above it.
    std::shared_ptr<FakeKeychain> fake_ = std::make_shared<FakeKeychain>();
    std::shared_ptr<KeychainStore const> keychain_ = std::make_shared<KeychainStore const>(fake_);
    Bounded store_{keychain_, generous_bound};
    // Shares the keychain with store_, so a test can time out here and then see the effect through
    // the other wrapper.
    Bounded hung_{keychain_, short_bound};
};

TEST_F(BoundedTest, PassesAnswersThroughUnchanged) {
    EXPECT_EQ(store_.backend(), StoreKind::keychain);
    ASSERT_TRUE(store_.set(Account::box, key(8)));
    EXPECT_EQ(fake_->item("box"), key_bytes(8));
    auto got = store_.get(Account::box);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_TRUE(std::ranges::equal((*got)->bytes(), key_bytes(8)));
    // A second key for the same account is refused, and the keychain's own error must arrive with
    // its text unchanged.
    auto again = store_.set(Account::box, key(9));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the box key already exists");
    ASSERT_TRUE(store_.remove(Account::box));
    EXPECT_FALSE(fake_->item("box"));
}

TEST_F(BoundedTest, EachCallRunsOnANamedThreadOfItsOwn) {
    struct Case {
        std::string op;
        std::function<void()> call;
    };

    // The third name is "delete" although the method is remove(): the thread name and the time-out
    // text both use that word.
    std::vector<Case> const cases{
        {"get", [&] { (void)store_.get(Account::identity); }},
        {"set", [&] { (void)store_.set(Account::identity, key(1)); }},
        {"delete", [&] { (void)store_.remove(Account::identity); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.op);
        c.call();
        // Waits until the worker is done before asking the fake about the last thread it saw.
        fake_->wait_idle();
        // Linux keeps the first 15 bytes of "norvo-keystore-{op}".
        EXPECT_EQ(fake_->last_thread_name(), ("norvo-keystore-" + c.op).substr(0, 15));
        // The prefix "norvo-keystore-" alone is 15 bytes long, so the name check compares the same
        // text for all three calls; this one shows that the call left the caller's thread.
        EXPECT_NE(fake_->last_thread_id(), std::this_thread::get_id());
    }
}

TEST_F(BoundedTest, AKeychainThatNeverAnswersGivesTheTimeOutTextAndIsLeftRunning) {
    fake_->put("identity", key_bytes(2));
    fake_->hang();
    for (std::string op : {"get", "set", "delete"}) {
        SCOPED_TRACE(op);
        Result<void> outcome;
        if (op == "get") {
            auto got = hung_.get(Account::identity);
            ASSERT_FALSE(got);
            // get() has a different result type, so its error is wrapped again to let the three
            // calls share the checks below.
            outcome = std::unexpected(got.error());
        } else if (op == "set") {
            outcome = hung_.set(Account::identity, key(3));
        } else {
            outcome = hung_.remove(Account::identity);
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, StoreErrorKind::unavailable);
        // The bound is given in whole seconds, rounded down, so 50 ms reads as "0 s".
        EXPECT_EQ(outcome.error().message(), "the keychain key store is unavailable: the " + op +
                                                 " call did not answer within 0 s");
    }
    // The workers were not stopped: all three still wait inside the keychain.
    fake_->wait_in_flight(3);
    EXPECT_EQ(fake_->in_flight(), 3);
    fake_->release();
    fake_->wait_idle();
    // Their late answers were dropped; the keychain answers the next call as usual.
    auto got = store_.get(Account::box);
    // Asks for an account that none of the three late calls touched, so the answer does not depend
    // on the order in which they finished.
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
}

// A time-out does not mean that nothing was written: the caller has its error, yet the key appears
// once the keychain answers. A caller must not take the error as proof that the account is still
// empty.
TEST_F(BoundedTest, ALateSetStillLandsInTheKeychain) {
    fake_->hang();
    auto r = hung_.set(Account::connector, key(7));
    ASSERT_FALSE(r);
    fake_->release();
    fake_->wait_for_item("connector");
    EXPECT_EQ(fake_->item("connector"), key_bytes(7));
}

TEST(BoundedTextTest, TheTimeOutNamesTheCallAndTheBoundInWholeSeconds) {
    EXPECT_EQ(bounded::timed_out("get", bounded::keychain_bound).message(),
              "the keychain key store is unavailable: the get call did not answer within 8 s");
    EXPECT_EQ(bounded::timed_out("delete", 1500ms).message(),
              "the keychain key store is unavailable: the delete call did not answer within 1 s");
    EXPECT_EQ(bounded::could_not_start("set", "Resource temporarily unavailable").message(),
              "the keychain key store is unavailable: could not start the set call: Resource "
              "temporarily unavailable");
    // Without a second argument the wrapper takes a bound of 8 seconds.
    EXPECT_EQ(
        Bounded(std::make_shared<KeychainStore const>(std::make_shared<FakeKeychain>())).bound(),
        8s);
}

}  // namespace
}  // namespace norvo_keystore
