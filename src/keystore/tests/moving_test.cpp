/*
 * Tests how a key moves from its file into the keychain, and that a fault at any step does not
 * lose it. find reads the file first, then the keychain; a move adds the key there, reads it back
 * and then replaces the file's content with a retired line that names the key's fingerprint.
 * create makes a key in the keychain, or gives the one already there. Tests compare file and
 * keychain afterwards, and the last two repeat a move and a create with the fault one step later
 * in each round.
 */
#include "keystore/moving.hpp"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keystore/bounded.hpp"
#include "keystore/keychain_store.hpp"
#include "secret/fingerprint.hpp"
#include "support/fake_keychain.hpp"
#include "support/fault_plan.hpp"
#include "support/faulty_syscalls.hpp"
#include "support/temp_dir.hpp"

namespace norvo_keystore {
namespace {

using bounded::Bounded;
using file::FileStore;
using keychain::KeychainStore;
using moving::KeyFile;
using testing::as_text;
using testing::FakeKeychain;
using testing::key_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

std::string fp(std::vector<std::byte> const& bytes) { return norvo_secret::fingerprint(bytes); }

// The line is 40 bytes for a 32-byte key: 28 up to the last space, 11 for a fingerprint such as
// 32:66687aad, and a newline. A key file holds 32 bytes, so the two cannot be confused by length.
std::string retired(std::vector<std::byte> const& bytes) {
    return "norvo-key-moved v1 keychain " + fp(bytes) + "\n";
}

// The store the system uses: the keychain behind the time bound, here on a fake keychain.
class MovingTest : public ::testing::Test {
protected:
    void TearDown() override {
        // release has to come first: a call still held in the fake counts as in flight, and
        // wait_idle would wait for it without end. Calls can outlast a test because the bounded
        // store gives up on them while they run.
        fake_->release();
        fake_->wait_idle();
    }

    std::filesystem::path key_file() const { return files_.path(Account::identity); }

    void put_file(std::vector<std::byte> const& bytes) {
        // Mode 0600 matters, since a file that others can read is refused as exposed before its
        // key is used.
        write_file(key_file(), as_text(bytes), 0600);
    }

    std::string file_text() const { return read_bytes(key_file()); }

    std::shared_ptr<FakeKeychain> fake_ = std::make_shared<FakeKeychain>();
    // Built from fake_, as files_ is from dir_, so the declaration order must stay.
    Bounded store_{std::make_shared<KeychainStore const>(fake_)};
    TempDir dir_;
    FileStore files_{dir_.path() / "keys"};
    // Two different keys: tests put f_ in the file and k_ in the keychain when the places must
    // disagree.
    std::vector<std::byte> const f_ = key_bytes(0xF1);
    std::vector<std::byte> const k_ = key_bytes(0x4B);
};

TEST_F(MovingTest, FindMovesAFileKeyIntoAnEmptyKeychainAndRetiresTheFile) {
    put_file(f_);
    auto found = moving::find(files_, store_, Account::identity, KeyFile::move);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(found->has_value());
    EXPECT_TRUE(std::ranges::equal((*found)->material.bytes(), f_));
    EXPECT_EQ((*found)->kind, StoreKind::keychain);
    // moved says that this call retired the file, not that it added the item: both_same_moved
    // below gets true with the item already there.
    EXPECT_TRUE((*found)->moved);
    EXPECT_EQ(fake_->item("identity"), f_);
    EXPECT_EQ(file_text(), retired(f_));
    // Found again, the key now comes from the keychain without a move.
    auto again = moving::find(files_, store_, Account::identity, KeyFile::move);
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ((*again)->kind, StoreKind::keychain);
    EXPECT_FALSE((*again)->moved);
    EXPECT_TRUE(std::ranges::equal((*again)->material.bytes(), f_));
}

struct FindCase {
    std::string name;
    std::optional<std::string> file;              // the key file's content, if any
    std::optional<std::vector<std::byte>> item;   // the keychain item, if any
    std::optional<std::string> keychain_failure;  // every keychain call fails with this
    // Cases that do not name key_file, kind or moved get the defaults: a move is asked for, and
    // the key comes from the keychain without one.
    KeyFile key_file = KeyFile::move;
    // The answer: a key with its kind, nothing, or an error of this kind.
    std::optional<std::vector<std::byte>> key{};
    StoreKind kind = StoreKind::keychain;
    std::optional<StoreErrorKind> error{};
    // A case that sets this must set key too, since the expected retired line is built from it.
    bool moved = false;
};

TEST_F(MovingTest, FindAnswersFromTheRightPlace) {
    auto const f = as_text(f_);
    // With the keychain locked, a file that holds a key still answers, but a retired one cannot,
    // so that case is an error. A damaged item or a 20-byte file is an error even if the other
    // place holds a good key.
    std::vector<FindCase> const cases{
        {.name = "neither", .file = {}, .item = {}, .keychain_failure = {}},
        {.name = "keychain_only", .file = {}, .item = k_, .keychain_failure = {}, .key = k_},
        {.name = "file_only_kept",
         .file = f,
         .item = {},
         .keychain_failure = {},
         .key_file = KeyFile::keep,
         .key = f_,
         .kind = StoreKind::file},
        {.name = "both_same_kept",
         .file = f,
         .item = f_,
         .keychain_failure = {},
         .key_file = KeyFile::keep,
         .key = f_,
         .kind = StoreKind::file},
        {.name = "both_same_moved",
         .file = f,
         .item = f_,
         .keychain_failure = {},
         .key = f_,
         .moved = true},
        {.name = "retired_with_item",
         .file = retired(k_),
         .item = k_,
         .keychain_failure = {},
         .key = k_},
        {.name = "unavailable_file_key",
         .file = f,
         .item = {},
         .keychain_failure = "locked",
         .key = f_,
         .kind = StoreKind::file},
        {.name = "unavailable_no_file",
         .file = {},
         .item = {},
         .keychain_failure = "locked",
         .error = StoreErrorKind::unavailable},
        {.name = "unavailable_retired",
         .file = retired(k_),
         .item = {},
         .keychain_failure = "locked",
         .error = StoreErrorKind::unavailable},
        {.name = "damaged_item_file_key",
         .file = f,
         .item = std::vector<std::byte>(16, std::byte{1}),
         .keychain_failure = {},
         .error = StoreErrorKind::damaged},
        {.name = "file_of_wrong_length",
         .file = std::string(20, 'x'),
         .item = k_,
         .keychain_failure = {},
         .error = StoreErrorKind::bad_length},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(files_.folder());
        fake_ = std::make_shared<FakeKeychain>();
        // store_ still refers to the first fake, so each round wraps the new one in its own store.
        Bounded store(std::make_shared<KeychainStore const>(fake_));
        if (c.file) {
            write_file(key_file(), *c.file, 0600);
        }
        if (c.item) {
            fake_->put("identity", *c.item);
        }
        fake_->fail_with(c.keychain_failure);
        auto found = moving::find(files_, store, Account::identity, c.key_file);
        if (c.error) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().kind, *c.error) << found.error().message();
        } else if (!c.key) {
            ASSERT_TRUE(found) << found.error().message();
            EXPECT_FALSE(found->has_value());
        } else {
            ASSERT_TRUE(found) << found.error().message();
            ASSERT_TRUE(found->has_value());
            EXPECT_TRUE(std::ranges::equal((*found)->material.bytes(), *c.key));
            EXPECT_EQ((*found)->kind, c.kind);
            EXPECT_EQ((*found)->moved, c.moved);
        }
        // Only a move changes a place; every other answer leaves both as they were.
        fake_->fail_with(std::nullopt);
        if (c.moved) {
            EXPECT_EQ(file_text(), retired(*c.key));
        } else if (c.file) {
            EXPECT_EQ(file_text(), *c.file);
        } else {
            EXPECT_FALSE(std::filesystem::exists(key_file()));
        }
        // This holds for the moved case as well, because its item was in the keychain from the
        // start. A case that moves into an empty keychain would not fit here; the first test
        // covers it.
        EXPECT_EQ(fake_->item("identity"), c.item);
    }
}

TEST_F(MovingTest, AFileThatCannotBeReadIsReportedBeforeTheKeychainIsAsked) {
    write_file(key_file(), as_text(f_), 0644);
    // The plan serves as a recorder: the fake asks it at each call, so an empty step list proves
    // that the keychain was not touched.
    testing::FaultPlan counter;
    fake_->use_plan(&counter);
    auto found = moving::find(files_, store_, Account::identity, KeyFile::move);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, StoreErrorKind::exposed);
    EXPECT_TRUE(counter.steps().empty());
    // The fake holds a bare pointer, and counter is gone before TearDown runs.
    fake_->use_plan(nullptr);
}

TEST_F(MovingTest, ARetiredFileWithoutAKeychainItemTellsHowToRestore) {
    put_file(f_);
    // retire is called directly, without a prior add, which gives the state left when a keychain
    // item is lost after a move.
    ASSERT_TRUE(files_.retire(Account::identity, StoreKind::keychain, fp(f_)));
    auto found = moving::find(files_, store_, Account::identity, KeyFile::move);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, StoreErrorKind::damaged);
    EXPECT_EQ(found.error().message(),
              key_file().string() +
                  " says the identity key moved to the keychain, and the keychain has no item "
                  "example.norvo.machine/identity; restore it from a backup (`norvo key export` "
                  "wrote one if you ran it)");
}

TEST_F(MovingTest, DifferentKeysInFileAndKeychainAreAConflictThatChangesNothing) {
    put_file(f_);
    fake_->put("identity", k_);
    // Both modes run on the same state without a reset, which works because a conflict changes
    // neither place.
    for (auto key_file : {KeyFile::move, KeyFile::keep}) {
        auto found = moving::find(files_, store_, Account::identity, key_file);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().kind, StoreErrorKind::damaged);
        // this-> is needed because the loop variable key_file hides the fixture's method.
        EXPECT_EQ(found.error().message(),
                  "the identity key differs between " + this->key_file().string() + " (" + fp(f_) +
                      ") and the keychain (" + fp(k_) +
                      "); nothing was changed: keep the one the server knows and remove the other");
        EXPECT_EQ(file_text(), as_text(f_));
        EXPECT_EQ(fake_->item("identity"), k_);
    }
}

TEST_F(MovingTest, SettleKeepsTheFileWhenTheReadBackIsNotTheKeyWritten) {
    std::string const text =
        "the identity key read back from the keychain is not the one written; the file was kept";
    // settle is called without a write before it, so what it reads back is whatever the test left
    // in the keychain.
    put_file(f_);
    // Nothing read back.
    auto none =
        moving::settle(files_, store_, Account::identity, Material(std::span(f_).first<32>()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), text);
    EXPECT_EQ(file_text(), as_text(f_));
    // Another key read back.
    fake_->put("identity", k_);
    auto other =
        moving::settle(files_, store_, Account::identity, Material(std::span(f_).first<32>()));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), text);
    EXPECT_EQ(file_text(), as_text(f_));
}

TEST_F(MovingTest, AHangingSetFailsTheMoveAndTheNextFindFinishesIt) {
    // A bound of 50 ms keeps the wait short. The message counts whole seconds, so it shows as 0 s.
    Bounded store(std::make_shared<KeychainStore const>(fake_), 50ms);
    put_file(f_);
    // Holding the add alone lets the reads before it answer, so find gets as far as writing.
    fake_->hang_on("keychain add");
    auto found = moving::find(files_, store, Account::identity, KeyFile::move);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(),
              "the keychain key store is unavailable: the set call did not answer within 0 s");
    EXPECT_EQ(file_text(), as_text(f_));
    fake_->release();
    // release just lets the held call go on; its thread adds the item later, so the test waits for
    // it before it looks.
    fake_->wait_for_item("identity");
    // The late set landed: both places now hold the key, and a find retires the file.
    EXPECT_EQ(fake_->item("identity"), f_);
    auto again = moving::find(files_, store, Account::identity, KeyFile::move);
    ASSERT_TRUE(again && again->has_value());
    EXPECT_TRUE((*again)->moved);
    EXPECT_EQ(file_text(), retired(f_));
}

TEST_F(MovingTest, AHangingReadWithAKeyFileFallsBackToTheFile) {
    Bounded store(std::make_shared<KeychainStore const>(fake_), 50ms);
    put_file(f_);
    // Here the read hangs, before anything was written, and find gives the file's key. In the test
    // above the set hung, and find failed instead.
    fake_->hang();
    auto found = moving::find(files_, store, Account::identity, KeyFile::move);
    ASSERT_TRUE(found && found->has_value());
    EXPECT_EQ((*found)->kind, StoreKind::file);
    EXPECT_TRUE(std::ranges::equal((*found)->material.bytes(), f_));
    EXPECT_EQ(file_text(), as_text(f_));
}

// No key file existed, yet create leaves a retired line. If the keychain item is lost later, find
// then reports damage instead of finding no key.
TEST_F(MovingTest, CreateMakesANewKeyInTheKeychainAndRetiresTheFile) {
    auto made = moving::create(files_, store_, Account::identity);
    ASSERT_TRUE(made) << made.error().message();
    auto const bytes = std::vector<std::byte>(made->bytes().begin(), made->bytes().end());
    EXPECT_EQ(fake_->item("identity"), bytes);
    EXPECT_EQ(file_text(), retired(bytes));
    EXPECT_EQ(testing::mode_of(key_file()), 0600);
}

TEST_F(MovingTest, CreateGivesTheKeyTheKeychainAlreadyHoldsAndLeavesTheFile) {
    fake_->put("identity", k_);
    // The round without a file must come first, since nothing removes the file between rounds.
    for (bool with_file : {false, true}) {
        SCOPED_TRACE(with_file);
        if (with_file) {
            write_file(key_file(), "whatever is here", 0600);
        }
        auto made = moving::create(files_, store_, Account::identity);
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_TRUE(std::ranges::equal(made->bytes(), k_));
        EXPECT_EQ(fake_->item("identity"), k_);
        if (with_file) {
            EXPECT_EQ(file_text(), "whatever is here");
        } else {
            EXPECT_FALSE(std::filesystem::exists(key_file()));
        }
    }
}

// A store that refuses a new key as existing and then reports none.
class ContradictoryStore final : public KeyStore {
public:
    StoreKind backend() const override { return StoreKind::keychain; }

    // An empty Lookup is a success that found nothing, so create is told that the key exists and
    // then that it does not.
    Result<Lookup> get(Account) const override { return Lookup{}; }

    Result<void> set(Account account, Material const&) const override {
        return std::unexpected(StoreError::exists(std::string(account_name(account))));
    }

    Result<void> remove(Account) const override { return {}; }
};

TEST_F(MovingTest, CreateReportsAKeychainThatIsBothPresentAndAbsent) {
    ContradictoryStore contradictory;
    auto made = moving::create(files_, contradictory, Account::box);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, StoreErrorKind::damaged);
    EXPECT_EQ(made.error().message(), "the keychain reported the box key both present and absent");
}

TEST_F(MovingTest, CreatePassesOnAKeychainFailure) {
    fake_->fail_with("interaction not allowed");
    auto made = moving::create(files_, store_, Account::identity);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(),
              "the keychain key store is unavailable: interaction not allowed");
    // No retired line may appear when the keychain took no key.
    EXPECT_FALSE(std::filesystem::exists(key_file()));
}

// Checks that the key is still readable: from its file, or, once the file is retired, from the
// keychain under the fingerprint that the retired line names.
void expect_key_kept(FileStore const& files, FakeKeychain const& fake,
                     std::vector<std::byte> const& key) {
    // A retired file makes get fail with moved, so an error here can be the normal end of a move,
    // and the code below sorts that from other errors. ASSERT_ macros end this helper alone, not
    // the calling test.
    auto in_file = files.get(Account::identity);
    auto const item = fake.item("identity");
    if (in_file) {
        ASSERT_TRUE(in_file->has_value()) << "the key file vanished";
        EXPECT_TRUE(std::ranges::equal((*in_file)->bytes(), key));
        if (item) {
            EXPECT_EQ(*item, key);
        }
        return;
    }
    ASSERT_EQ(in_file.error().kind, StoreErrorKind::moved) << in_file.error().message();
    ASSERT_TRUE(item) << "the file is retired but the keychain has no item";
    EXPECT_EQ(*item, key);
    EXPECT_EQ(read_bytes(files.path(Account::identity)), retired(key));
}

// Fails each step of a move in turn, file system and keychain alike. After every failure the
// key is still readable, and a later find without faults finishes the move.
TEST_F(MovingTest, NoKeyIsLostWhenAnyStepOfAMoveFails) {
    int failures = 0;
    // Round n lets n steps pass and fails the next; the loop ends at the first round whose plan
    // did not fire.
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        std::filesystem::remove_all(files_.folder());
        put_file(f_);
        fake_ = std::make_shared<FakeKeychain>();
        Bounded store(std::make_shared<KeychainStore const>(fake_));
        testing::FaultPlan plan(n);
        testing::FaultySyscalls sys(plan);
        // This store runs on the faulty calls; files_ shares the folder but not the faults, and is
        // used for the checks.
        FileStore files(files_.folder(), sys);
        fake_->use_plan(&plan);

        auto found = moving::find(files, store, Account::identity, KeyFile::move);
        // Detached before the checks, which would otherwise add steps or meet the fault.
        fake_->use_plan(nullptr);
        if (!plan.fired()) {
            ASSERT_TRUE(found && found->has_value()) << found.error().message();
            EXPECT_TRUE((*found)->moved);
            EXPECT_THAT(plan.steps(),
                        ::testing::ElementsAre(
                            "open_read", "fstat", "read", "read", "keychain read", "keychain read",
                            "keychain add", "keychain read", "mkdir_all", "create_new", "write_all",
                            "full_fsync", "rename", "open_folder", "full_fsync"));
            break;
        }
        ++failures;
        SCOPED_TRACE(plan.failed_step());
        if (found) {
            // Only a keychain that could not be read gives the file's key instead.
            ASSERT_TRUE(found->has_value());
            EXPECT_EQ((*found)->kind, StoreKind::file);
            EXPECT_TRUE(std::ranges::equal((*found)->material.bytes(), f_));
        }
        expect_key_kept(files_, *fake_, f_);

        auto again = moving::find(files_, store, Account::identity, KeyFile::move);
        ASSERT_TRUE(again && again->has_value()) << again.error().message();
        EXPECT_TRUE(std::ranges::equal((*again)->material.bytes(), f_));
        // moved is left unchecked: a fault in open_folder or the last full_fsync comes after the
        // rename, so the file is already retired and this find has nothing to move.
        EXPECT_EQ((*again)->kind, StoreKind::keychain);
        expect_key_kept(files_, *fake_, f_);
        EXPECT_EQ(file_text(), retired(f_));
        // Stops the loop if the plan keeps firing round after round.
        ASSERT_LT(n, 100);
    }
    // The move has steps in both places: reads, the keychain's get, set and read-back, and the
    // retirement's write, rename and flushes.
    EXPECT_EQ(failures, 15);
}

TEST_F(MovingTest, NoKeyIsLostWhenAnyStepOfACreateFails) {
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        std::filesystem::remove_all(files_.folder());
        fake_ = std::make_shared<FakeKeychain>();
        Bounded store(std::make_shared<KeychainStore const>(fake_));
        testing::FaultPlan plan(n);
        testing::FaultySyscalls sys(plan);
        FileStore files(files_.folder(), sys);
        fake_->use_plan(&plan);

        auto made = moving::create(files, store, Account::identity);
        fake_->use_plan(nullptr);
        if (!plan.fired()) {
            ASSERT_TRUE(made) << made.error().message();
            auto bytes = std::vector<std::byte>(made->bytes().begin(), made->bytes().end());
            expect_key_kept(files_, *fake_, bytes);
            break;
        }
        SCOPED_TRACE(plan.failed_step());
        // Unlike find, create has no file key to fall back on, so any fault makes it fail, even
        // one after the key was stored.
        ASSERT_FALSE(made);
        auto const item = fake_->item("identity");
        if (item) {
            // A key that reached the keychain is the one every later call gives.
            if (std::filesystem::exists(key_file())) {
                EXPECT_EQ(file_text(), retired(*item));
            }
            auto again = moving::create(files_, store, Account::identity);
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_TRUE(std::ranges::equal(again->bytes(), *item));
            auto found = moving::find(files_, store, Account::identity, KeyFile::move);
            ASSERT_TRUE(found && found->has_value()) << found.error().message();
            EXPECT_TRUE(std::ranges::equal((*found)->material.bytes(), *item));
        } else {
            // Without an item there must be no retired line, which would point to a key that
            // neither place holds.
            EXPECT_FALSE(std::filesystem::exists(key_file()));
        }
        ASSERT_LT(n, 100);
    }
}

}  // namespace
}  // namespace norvo_keystore
