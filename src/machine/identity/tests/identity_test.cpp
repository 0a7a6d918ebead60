/*
 * Tests loading, making and refusing the machine's keys, first with key files in a temporary
 * folder and then with a keychain store over a fake keychain. Most tests prepare a folder, load it
 * through `load_or_create_guarded`, and check both the result and what is left on disk. Races are
 * tried with threads and with forked processes, and the cryptography is compared with published
 * vectors.
 */
#include "machine/identity/identity.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/base64.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "fake_keychain.hpp"
#include "keystore/keychain_store.hpp"

namespace norvo_machine::identity {
namespace {

namespace fs = std::filesystem;
namespace ks = norvo_keystore;
using norvo_base::testing::TempDir;

using norvo_base::testing::mode_of;
using norvo_base::testing::read_bytes;

// Loads from key files only; the default guard watches no other folder and carries no refusal, so
// just the evidence in `config` can stop a new key.
IdentityResult<Identity> load(fs::path const& config, MintGuard const& guard = {}) {
    return Identity::load_or_create_guarded(config, guard, KeyPlace::files());
}

TEST(IdentityFiles, AFreshFolderGetsThreePrivateKeysThatTheNextLoadReadsBack) {
    TempDir tmp;
    // The subfolder is not created here, so the load has to make it as well as the keys.
    auto config = tmp / "norvo";
    auto first = load(config);
    ASSERT_TRUE(first) << first.error().message();
    for (auto name : {"identity.key", "box.key", "capabilities.key"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_bytes(config / name).size(), 32u);
        EXPECT_EQ(mode_of(config / name), 0600);
    }
    auto second = load(config);
    ASSERT_TRUE(second);
    // New keys are random, so equal public keys show that the second load read the files and did
    // not make its own.
    EXPECT_EQ(first->public_key(), second->public_key());
    EXPECT_EQ(first->box_public(), second->box_public());
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(first->public_key_text().size(), 43u);
    ASSERT_TRUE(second->capabilities_key());
    EXPECT_EQ(first->place(), Place::files);
}

// Runs once for each name that `ran_here` looks for. The contents play no part in the look-up, so
// both files get the same 32 bytes.
TEST(IdentityFiles, AMissingIdentityKeyBesideEvidenceIsLostAndNotMade) {
    for (auto evidence : {"box.key", "status.json"}) {
        SCOPED_TRACE(evidence);
        TempDir tmp;
        tmp.write(evidence, std::string(32, 'b'));
        auto r = load(tmp.path());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, IdentityErrorKind::lost);
        EXPECT_EQ(r.error().message(),
                  fmt::format("{0}/identity.key is missing, but {0}/{1} shows this machine ran "
                              "here before; a new key would be a new machine on the server. "
                              "Restore identity.key from a backup, or move {0}/{1} away to make "
                              "this a new machine",
                              tmp.path().string(), evidence));
        // An error alone would not be enough: a key written before the failure would be taken as
        // the machine's identity by the next load.
        EXPECT_FALSE(fs::exists(tmp / "identity.key"));
    }
}

TEST(IdentityFiles, AKeyInTheGuardsOtherFolderIsElsewhereAndNothingIsMade) {
    TempDir tmp;
    auto other = tmp / "home/.config/norvo";
    tmp.write("home/.config/norvo/identity.key", std::string(32, 'k'));
    // This folder does not exist, so `ran_here` finds nothing in it and the guard is what stops
    // the load.
    auto config = tmp / "custom";
    auto r = load(config, MintGuard{.others = {other}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdentityErrorKind::elsewhere);
    EXPECT_EQ(r.error().message(),
              fmt::format("{0}/identity.key is missing, and {1}/identity.key holds this host's "
                          "machine key; a new key here would be a second machine on the server. "
                          "Run with --config-dir {1}, or pass --config-dir {0} to make a new "
                          "machine on purpose",
                          config.string(), other.string()));
    EXPECT_FALSE(fs::exists(config / "identity.key"));
    // The box key is normally made silently. Had it been left behind here, the next load would
    // take it as evidence and report `lost` in place of `elsewhere`.
    EXPECT_FALSE(fs::exists(config / "box.key"));
}

TEST(IdentityFiles, TheGuardSkipsTheConfigFolderItself) {
    TempDir tmp;
    // The one watched folder is the one being loaded, so `check` meets its own identity path,
    // skips it and allows the key.
    auto r = load(tmp.path(), MintGuard{.others = {tmp.path()}});
    EXPECT_TRUE(r);
}

TEST(IdentityFiles, PlainRootIsRefusedANewKeyButKeepsAnExistingOne) {
    TempDir tmp;
    auto facts = norvo_platform::Facts{};
    // No home folder is set in these facts, so the guard holds only the refusal and the error is
    // `mint_refused`, not `elsewhere`.
    facts.invoking = norvo_platform::Invoking::plain_root();
    auto guard = mint_guard(facts, tmp.path(), false);
    auto r = load(tmp.path(), guard);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdentityErrorKind::mint_refused);
    EXPECT_EQ(r.error().message(),
              (tmp / "identity.key").string() +
                  " is missing and is not made here: " + std::string(plain_root_refusal));
    EXPECT_FALSE(fs::exists(tmp / "identity.key"));

    // Success here also shows that the refused load left no box.key, which would have turned this
    // one into `lost`.
    ASSERT_TRUE(load(tmp.path()));  // made without the guard
    // The same guard no longer matters once identity.key exists, since it is asked only about
    // making one.
    EXPECT_TRUE(load(tmp.path(), guard));
}

TEST(MintGuard, ACustomFolderIsUnguardedAndTheUsualFolderIsOtherwiseWatched) {
    norvo_platform::Facts facts{};
    facts.home = "/home/ann";
    facts.invoking = norvo_platform::Invoking::plain_root();
    // A custom folder returns an empty guard before the home folder or plain root is looked at,
    // although both are set here.
    auto custom = mint_guard(facts, "/srv/norvo", true);
    EXPECT_TRUE(custom.others.empty());
    EXPECT_FALSE(custom.refusal);
    auto usual = mint_guard(facts, "/srv/norvo", false);
    EXPECT_EQ(usual.others, std::vector<fs::path>{"/home/ann/.config/norvo"});
    EXPECT_TRUE(usual.refusal);
    // The config folder is now the usual one itself, so there is no other folder to watch.
    EXPECT_TRUE(mint_guard(facts, "/home/ann/.config/norvo", false).others.empty());
}

TEST(IdentityFiles, AMissingBoxKeyIsMadeSilentlyAndChangesTheBoxPublicKey) {
    TempDir tmp;
    auto first = load(tmp.path());
    ASSERT_TRUE(first);
    // identity.key stays, so the missing box key is simply replaced by a random one and does not
    // put the machine's identity in question.
    fs::remove(tmp / "box.key");
    auto second = load(tmp.path());
    ASSERT_TRUE(second);
    EXPECT_EQ(first->public_key(), second->public_key());
    EXPECT_NE(first->box_public(), second->box_public());
}

TEST(IdentityFiles, AShortCapabilitiesKeyOnlyDisablesThatKey) {
    TempDir tmp;
    // capabilities.key is not among the names `ran_here` checks, so the folder still counts as
    // fresh and the identity key is made.
    tmp.write("capabilities.key", std::string(31, 'c'));
    auto r = load(tmp.path());
    ASSERT_TRUE(r);
    auto key = r->capabilities_key();
    ASSERT_FALSE(key);
    // The load succeeds and carries the failure as text, in the wording `IdentityError::message`
    // gives for a bad length.
    EXPECT_EQ(key.error(), (tmp / "capabilities.key").string() +
                               " holds 31 bytes, not 32. It is never replaced: restore it from a "
                               "backup, or move it away to make this a new machine");
    // Still 31 bytes: the short file was neither padded nor replaced.
    EXPECT_EQ(read_bytes(tmp / "capabilities.key").size(), 31u);
}

TEST(IdentityFiles, AnIdentityKeyOfTheWrongLengthStopsTheLoadAndStays) {
    TempDir tmp;
    // One byte too many is refused like one too few; the key is not cut to 32 bytes.
    tmp.write("identity.key", std::string(33, 'x'));
    auto r = load(tmp.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdentityErrorKind::bad_length);
    EXPECT_EQ(r.error().len, 33u);
    EXPECT_EQ(read_bytes(tmp / "identity.key"), std::string(33, 'x'));
}

TEST(IdentityFiles, AKeyReadableByOthersIsTheKeyStoresOwnError) {
    TempDir tmp;
    ASSERT_TRUE(load(tmp.path()));
    // Adds group read to a file made with mode 0600, which gives 0640.
    fs::permissions(tmp / "identity.key", fs::perms::group_read, fs::perm_options::add);
    auto r = load(tmp.path());
    ASSERT_FALSE(r);
    // The store's kind for this is none of `io`, `bad_length` and `random`, so `from_store` keeps
    // the error whole. No system call failed, hence no source below.
    EXPECT_EQ(r.error().kind, IdentityErrorKind::store);
    EXPECT_FALSE(r.error().source());
}

TEST(IdentityFiles, TwoLoadersOfAnEmptyFolderEndWithTheSameKeys) {
    TempDir tmp;
    // `Identity` has no public default constructor, so the results start as empty optionals that
    // each thread fills.
    std::optional<IdentityResult<Identity>> a, b;
    std::thread ta([&] { a = load(tmp.path()); });
    std::thread tb([&] { b = load(tmp.path()); });
    // Both joins must come before `a` and `b` are read, as nothing else orders the threads' writes
    // with the checks.
    ta.join();
    tb.join();
    // The loser of the race may see box.key before identity.key and call that evidence; its
    // second look finds the winner's key.
    ASSERT_TRUE(*a) << a->error().message();
    ASSERT_TRUE(*b) << b->error().message();
    EXPECT_EQ((*a)->public_key(), (*b)->public_key());
    EXPECT_EQ((*a)->box_public(), (*b)->box_public());
}

// Processes released together on one empty folder, as `norvo key` started many times at once:
// every one ends with the one identity.
TEST(IdentityFiles, ProcessesLoadingAnEmptyFolderAtOnceAllEndWithTheOneKey) {
    constexpr int trials = 20;
    constexpr int processes = 8;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(trial);
        TempDir tmp;
        // The pipe is a starting gate: nothing is written to it, and each child waits in `read`
        // until the last write end is closed.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < processes; ++i) {
            pid_t const pid = ::fork();
            ASSERT_GE(pid, 0);
            // A child first closes its inherited write end. If it kept it, the end of file would
            // not arrive and the children would wait for ever.
            if (pid == 0) {
                ::close(gate[1]);
                char go = 0;
                (void)!::read(gate[0], &go, 1);  // returns at end of file, when all are started
                auto loaded = load(tmp.path());
                if (!loaded) {
                    // A child cannot report through the test framework of its parent, so it leaves
                    // its result in a file. It ends with `_exit`, which runs no destructors, so
                    // its copy of `tmp` does not clean up the folder the others are using.
                    tmp.write(fmt::format("failed.{}", i), loaded.error().message());
                    ::_exit(1);
                }
                tmp.write(fmt::format("key.{}", i), loaded->public_key_text());
                ::_exit(0);
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        // Every child is waited for by its pid before the results are read, so each key file is
        // complete by then.
        for (int i = 0; i < processes; ++i) {
            int status = 0;
            ASSERT_EQ(::waitpid(children[static_cast<std::size_t>(i)], &status, 0),
                      children[static_cast<std::size_t>(i)]);
            // The failure file is read only when the check fails, and its text then says why that
            // child could not load.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << read_bytes(tmp / fmt::format("failed.{}", i));
        }
        auto const first = read_bytes(tmp / "key.0");
        // Checking the length first keeps a set of equally empty files from passing as equal keys.
        EXPECT_EQ(first.size(), 43u);
        for (int i = 1; i < processes; ++i) {
            EXPECT_EQ(read_bytes(tmp / fmt::format("key.{}", i)), first);
        }
    }
}

TEST(IdentityFiles, ALeftoverTemporaryKeyOfACrashedRunWithThisPidIsNoObstacle) {
    TempDir tmp;
    for (auto const* name : {"identity", "box", "capabilities"}) {
        // For pid 4242 the first name is `.identity.key.4242.0.tmp`. Pids are reused, so a later
        // run can meet such files under its own pid.
        tmp.write(fmt::format(".{}.key.{}.0.tmp", name, ::getpid()), "");
    }
    auto id = load(tmp.path());
    ASSERT_TRUE(id) << id.error().message();
    auto again = load(tmp.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), id->public_key());
}

TEST(CreateOnce, AdoptsTheKeyAnotherProcessWroteFirst) {
    TempDir tmp;
    // The file is in place before the call, which stands for losing the race: `create_once` has to
    // return these bytes and not its own random ones.
    tmp.write("box.key", std::string(32, 'z'));
    ks::file::FileStore files(tmp.path());
    auto r = create_once(files, ks::Account::box);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(r->bytes().data()), 32),
              std::string(32, 'z'));
}

TEST(BoxSig, VerifiesWithThePublicKeyAloneOverTheLabelledBoxKey) {
    TempDir tmp;
    auto id = load(tmp.path());
    ASSERT_TRUE(id);
    auto sig_text = id->box_sig();
    // A signature is 64 bytes, or 512 bits, which takes 86 characters of 6 bits.
    EXPECT_EQ(sig_text.size(), 86u);
    auto sig = norvo_base::unb64(sig_text);
    ASSERT_TRUE(sig);
    // The signed text is built by hand here, so a change to the label or the order of its parts in
    // `box_sig` fails this test.
    std::string signed_text = "norvo.v1 box-key\n" + id->box_public();
    auto as_bytes = [](std::string_view s) {
        return std::span<unsigned char const>(reinterpret_cast<unsigned char const*>(s.data()),
                                              s.size());
    };
    std::span<unsigned char const> sig_bytes(reinterpret_cast<unsigned char const*>(sig->data()),
                                             sig->size());
    EXPECT_TRUE(verify(id->public_key(), as_bytes(signed_text), sig_bytes));
    // One extra byte must break the signature. The joined string is a temporary that lives until
    // the end of the full expression, so the span into it stays valid during `verify`.
    EXPECT_FALSE(verify(id->public_key(), as_bytes(signed_text + "\n"), sig_bytes));
}

// RFC 8032 section 7.1 test 1 and RFC 7748 section 6.1 (Alice's key).
TEST(Keys, MatchTheRfcVectors) {
    // Reads two hex digits for each byte, so `9d` becomes 157. The text must have 64 digits;
    // `substr` or `stoi` throws on a shorter one.
    auto bytes = [](std::string_view hex) {
        std::array<std::byte, 32> out{};
        for (std::size_t i = 0; i < 32; ++i) {
            out[i] =
                static_cast<std::byte>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
        }
        return ks::Material(out);
    };
    // The capabilities key is passed as an error, which `from_keys` accepts, because no vector
    // here needs it.
    auto id = Identity::from_keys(
        bytes("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
        bytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
        std::unexpected("none"));
    EXPECT_EQ(norvo_base::hex(id.public_key()),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto box = norvo_base::unb64(id.box_public());
    ASSERT_TRUE(box);
    EXPECT_EQ(norvo_base::hex(*box),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // Ed25519 signatures are deterministic, so the result can be compared with fixed bytes. The
    // type is spelled out because a bare `{}` would fit both overloads of `sign`.
    EXPECT_EQ(norvo_base::hex(id.sign(std::string_view{})),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
              "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

// Gives each test its own fake keychain, an in-between store and a folder. The test keeps a
// pointer to the fake that the store uses, so it can look at the items or make calls fail.
class KeychainIdentity : public ::testing::Test {
protected:
    std::shared_ptr<ks::testing::FakeKeychain> keychain_ =
        std::make_shared<ks::testing::FakeKeychain>();
    // Must stay below `keychain_`: members are initialised in order of declaration, and this one
    // uses it.
    ks::KeyStorePtr store_ = std::make_shared<ks::keychain::KeychainStore>(keychain_);
    TempDir tmp_;
};

TEST_F(KeychainIdentity, MakesItsKeysInTheKeychainAndReadsThemBack) {
    auto first = Identity::load_or_create_guarded(tmp_.path(), {}, KeyPlace::in_keychain(store_));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->place(), Place::keychain);
    EXPECT_TRUE(keychain_->item("identity"));
    EXPECT_TRUE(keychain_->item("box"));
    auto second = Identity::load_or_create_guarded(tmp_.path(), {}, KeyPlace::in_keychain(store_));
    ASSERT_TRUE(second);
    EXPECT_EQ(first->public_key(), second->public_key());
}

TEST_F(KeychainIdentity, StatusJsonWithoutAKeyIsLostAndNoItemIsMade) {
    // Evidence is looked for in the config folder even when the keys belong in the keychain.
    tmp_.write("status.json", "{}");
    auto r = Identity::load_or_create_guarded(tmp_.path(), {}, KeyPlace::in_keychain(store_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdentityErrorKind::lost);
    EXPECT_EQ(r.error().evidence, tmp_ / "status.json");
    EXPECT_FALSE(keychain_->item("identity"));
}

TEST_F(KeychainIdentity, AFileKeyIsMovedIntoTheKeychain) {
    ASSERT_TRUE(load(tmp_.path()));
    // Loaded a second time from the files, to have the public key for comparison before the
    // keychain is involved.
    auto files = load(tmp_.path());
    // `in_keychain` moves file keys unless told otherwise, so the identity from the files has to
    // survive under the same public key.
    auto r = Identity::load_or_create_guarded(tmp_.path(), {}, KeyPlace::in_keychain(store_));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->public_key(), files->public_key());
    EXPECT_TRUE(keychain_->item("identity"));
}

TEST_F(KeychainIdentity, AFailingKeychainIsAStoreError) {
    keychain_->fail_with("the keychain is locked");
    auto r = Identity::load_or_create_guarded(tmp_.path(), {}, KeyPlace::in_keychain(store_));
    ASSERT_FALSE(r);
    // A keychain that fails must not pass for one without a key, or a locked keychain would lead
    // to a new identity.
    EXPECT_EQ(r.error().kind, IdentityErrorKind::store);
}

}  // namespace
}  // namespace norvo_machine::identity
