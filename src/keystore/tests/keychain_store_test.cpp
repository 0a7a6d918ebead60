/*
 * Checks KeychainStore against an in-memory keychain: what get, set and remove answer for a
 * present, absent, damaged or unreachable item, and what they leave behind. Tests arrange items
 * through the fake and run the store on the same object, so the fake's map shows the store's
 * effect. The last test opens the system's own store instead and expects the answer of a platform
 * without a keychain.
 */
#include "keystore/keychain_store.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include "support/fake_keychain.hpp"
#include "support/temp_dir.hpp"

namespace norvo_keystore {
namespace {

using keychain::KeychainStore;
using testing::FakeKeychain;
using testing::key_bytes;

// The leading :: picks GoogleTest, because plain testing means norvo_keystore::testing here. fake_
// has to stay declared before store_, which is built from it.
class KeychainStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeKeychain> fake_ = std::make_shared<FakeKeychain>();
    KeychainStore store_{fake_};
};

TEST_F(KeychainStoreTest, ReadsTheItemOfTheAccountUnderTheService) {
    auto bytes = key_bytes(4);
    fake_->put("connector", bytes);
    auto got = store_.get(Account::connector);
    // Two layers are checked: the call succeeded, and it found an item. A missing item is the
    // first without the second, as the identity lookup shows.
    ASSERT_TRUE(got && got->has_value());
    EXPECT_TRUE(std::ranges::equal((*got)->bytes(), bytes));
    auto none = store_.get(Account::identity);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(store_.backend(), StoreKind::keychain);
}

TEST_F(KeychainStoreTest, SetAddsTheKeyAsTheItemsData) {
    auto bytes = key_bytes(6);
    // first<32>() gives the vector's bytes a length fixed at compile time; the vector must hold at
    // least 32.
    ASSERT_TRUE(store_.set(Account::capabilities, Material(std::span(bytes).first<32>())));
    EXPECT_EQ(fake_->item("capabilities"), bytes);
}

TEST_F(KeychainStoreTest, SetRefusesAPresentItemAndLeavesItUnchanged) {
    auto old = key_bytes(1);
    fake_->put("identity", old);
    auto fresh = key_bytes(2);
    auto r = store_.set(Account::identity, Material(std::span(fresh).first<32>()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreErrorKind::exists);
    EXPECT_EQ(r.error().message(), "the identity key already exists");
    EXPECT_EQ(fake_->item("identity"), old);
}

TEST_F(KeychainStoreTest, AnItemOfAnotherLengthIsDamagedAndNeverReplaced) {
    std::vector<std::byte> sixteen(16, std::byte{9});
    fake_->put("identity", sixteen);
    std::string const text =
        "the keychain item example.norvo.machine/identity holds 16 bytes, not 32; it is never "
        "replaced";
    auto got = store_.get(Account::identity);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, StoreErrorKind::damaged);
    EXPECT_EQ(got.error().message(), text);
    auto fresh = key_bytes(2);
    // A 32-byte item would make set answer exists; the wrong length is reported instead, with the
    // text that get gives.
    auto put = store_.set(Account::identity, Material(std::span(fresh).first<32>()));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), text);
    EXPECT_EQ(fake_->item("identity"), sixteen);
}

TEST_F(KeychainStoreTest, DeleteRemovesTheItemAndAMissingItemIsFine) {
    fake_->put("box", key_bytes(3));
    ASSERT_TRUE(store_.remove(Account::box));
    EXPECT_FALSE(fake_->item("box"));
    // The fake reports no such item here, and remove counts that as success, so removing twice is
    // allowed.
    EXPECT_TRUE(store_.remove(Account::box));
}

TEST_F(KeychainStoreTest, KeychainFailuresAreUnavailableWithTheirText) {
    // The failure stays set until it is replaced, so it meets the get, set and remove below.
    fake_->fail_with("the user interaction is not allowed");
    std::string const text =
        "the keychain key store is unavailable: the user interaction is not allowed";
    auto got = store_.get(Account::box);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, StoreErrorKind::unavailable);
    EXPECT_EQ(got.error().store, "keychain");
    EXPECT_EQ(got.error().message(), text);
    auto bytes = key_bytes(3);
    EXPECT_EQ(store_.set(Account::box, Material(std::span(bytes).first<32>())).error().message(),
              text);
    EXPECT_EQ(store_.remove(Account::box).error().message(), text);
}

TEST(DefaultKeychainTest, IsUnavailableOnLinuxSoKeysStayInFiles) {
    auto store = KeychainStore::open_default();
    EXPECT_EQ(store->backend(), StoreKind::keychain);
    auto got = store->get(Account::identity);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, StoreErrorKind::unavailable);
    EXPECT_EQ(got.error().message(),
              "the keychain key store is unavailable: this system has no keychain; the keys are "
              "kept in files");
    auto bytes = key_bytes(3);
    EXPECT_EQ(store->set(Account::identity, Material(std::span(bytes).first<32>())).error().kind,
              StoreErrorKind::unavailable);
    EXPECT_EQ(store->remove(Account::identity).error().kind, StoreErrorKind::unavailable);
}

}  // namespace
}  // namespace norvo_keystore
