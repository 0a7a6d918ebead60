#include "machine/entry/key_export.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "keystore/bounded.hpp"
#include "keystore/keychain_store.hpp"
#include "keystore/tests/support/fake_keychain.hpp"
#include "keystore/tests/support/faulty_syscalls.hpp"
#include "secret/fingerprint.hpp"

namespace norvo_machine::entry {
namespace {

namespace ks = norvo_keystore;
namespace fs = std::filesystem;
using ks::Account;

std::vector<std::byte> key_bytes(unsigned char fill) {
    return std::vector<std::byte>(32, std::byte{fill});
}

using norvo_base::testing::mode_of;
using norvo_base::testing::read_bytes;

class KeyExport : public ::testing::Test {
protected:
    norvo_base::testing::TempDir dir;
    fs::path config = dir.path() / "norvo";
    std::shared_ptr<ks::testing::FakeKeychain> fake = std::make_shared<ks::testing::FakeKeychain>();
    ks::keychain::KeychainStore keychain{fake};
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    Console console{.in = in, .out = out, .err = err};

    void SetUp() override { fs::create_directories(config); }

    void put(Account account, unsigned char fill) {
        auto bytes = key_bytes(fill);
        fake->put(ks::account_name(account), bytes);
    }

    void put_file(Account account, unsigned char fill) {
        auto bytes = key_bytes(fill);
        ASSERT_TRUE(ks::file::FileStore(config).set(
            account, ks::Material(std::span<std::byte const, 32>(bytes.data(), 32))));
    }

    Status run(bool yes, ks::file::Syscalls const& sys = ks::file::real_syscalls(),
               std::function<std::expected<void, Failure>(fs::path const&)> marker =
                   write_keys_in_files_marker) {
        ks::file::FileStore files(config, sys);
        return key_export(
            config, yes,
            KeyExportPlaces{
                .keychain = keychain, .files = files, .write_marker = std::move(marker)},
            console);
    }

    // Where each account's key can be read now: its fill byte, or nothing.
    std::optional<unsigned char> readable(Account account) {
        if (auto item = fake->item(ks::account_name(account))) {
            return static_cast<unsigned char>((*item)[0]);
        }
        auto in_file = ks::file::FileStore(config).get(account);
        if (in_file && *in_file) {
            return static_cast<unsigned char>((*in_file)->bytes()[0]);
        }
        return std::nullopt;
    }
};

TEST_F(KeyExport, EmptyKeychainWritesThePrivateMarkerWithoutAsking) {
    auto status = run(false);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(out.str(),
              "No NORVO key is in the keychain.\n"
              "The keys stay in files. Restart NORVO so the running program reads them there.\n");
    EXPECT_EQ(read_bytes(config / "keys-in-files"), "files\n");
    EXPECT_EQ(mode_of(config / "keys-in-files"), 0600);
    EXPECT_TRUE(err.str().empty());
}

TEST_F(KeyExport, MovesEveryFoundKeyIntoItsFileAndEmptiesTheKeychain) {
    put(Account::identity, 1);
    put(Account::connector, 3);
    auto status = run(true);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(*status, 0);
    ks::file::FileStore files(config);
    for (auto [account, fill] : {std::pair{Account::identity, 1}, {Account::connector, 3}}) {
        auto key = files.get(account);
        ASSERT_TRUE(key && *key);
        EXPECT_EQ((*key)->bytes()[0], std::byte(fill));
        EXPECT_EQ(mode_of(files.path(account)), 0600);
        EXPECT_FALSE(fake->item(ks::account_name(account)));
    }
    EXPECT_FALSE(fs::exists(files.path(Account::box)));
    auto const print = norvo_secret::fingerprint(key_bytes(1));
    EXPECT_EQ(out.str(),
              "This writes the keys identity, connector to 0600 files in " + config.string() +
                  ", removes them from the keychain, and keeps them in files from now on.\n"
                  "  " +
                  files.path(Account::identity).string() + " " + print +
                  "\n"
                  "  " +
                  files.path(Account::connector).string() + " " +
                  norvo_secret::fingerprint(key_bytes(3)) +
                  "\n"
                  "The keys stay in files. Restart NORVO so the running program reads them "
                  "there.\n");
    EXPECT_EQ(read_bytes(config / "keys-in-files"), "files\n");
}

TEST_F(KeyExport, AFileHoldingAnotherKeyIsRefusedAndBothPlacesStay) {
    put(Account::identity, 1);
    put(Account::box, 2);
    put_file(Account::box, 9);
    auto status = run(true);
    ASSERT_FALSE(status);
    auto const path = (config / "box.key").string();
    EXPECT_EQ(status.error().display(),
              "the box key differs between " + path + " (" +
                  norvo_secret::fingerprint(key_bytes(9)) + ") and the keychain (" +
                  norvo_secret::fingerprint(key_bytes(2)) +
                  "); nothing was changed: keep the one the server knows and remove the other");
    EXPECT_EQ(readable(Account::box), 2);
    auto in_file = ks::file::FileStore(config).get(Account::box);
    ASSERT_TRUE(in_file && *in_file);
    EXPECT_EQ((*in_file)->bytes()[0], std::byte{9});
    EXPECT_TRUE(fake->item("identity"));
    EXPECT_FALSE(fs::exists(config / "identity.key"));
    EXPECT_FALSE(fs::exists(config / "keys-in-files"));
    EXPECT_TRUE(out.str().empty()) << "refused before the plan is shown";
}

TEST_F(KeyExport, TheSameKeyInItsFileOrARetiredFileGoesAhead) {
    put(Account::identity, 1);
    put(Account::box, 2);
    put_file(Account::identity, 1);
    auto retired = ks::file::retired_line(ks::StoreKind::keychain, "32:00000000");
    ASSERT_TRUE(ks::file::FileStore(config).replace(
        Account::box, std::as_bytes(std::span(retired.data(), retired.size()))));
    auto status = run(true);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(ks::file::FileStore(config).get(Account::box).value().value().bytes()[0],
              std::byte{2});
    EXPECT_FALSE(fake->item("box"));
}

TEST_F(KeyExport, WithoutATerminalAndWithoutYesNothingIsWritten) {
    put(Account::identity, 1);
    auto status = run(false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().display(), "no terminal to confirm: run norvo key export --yes");
    EXPECT_FALSE(fs::exists(config / "identity.key"));
    EXPECT_FALSE(fs::exists(config / "keys-in-files"));
    EXPECT_TRUE(fake->item("identity"));
}

TEST_F(KeyExport, DecliningChangesNothing) {
    put(Account::identity, 1);
    in.str("n\n");
    console.in_terminal = true;
    console.err_terminal = true;
    auto status = run(false);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(out.str().ends_with("Nothing changed.\n")) << out.str();
    EXPECT_EQ(err.str(), "Export the keys? [y/N] ");
    EXPECT_FALSE(fs::exists(config / "identity.key"));
    EXPECT_TRUE(fake->item("identity"));
}

TEST_F(KeyExport, AKeychainThatCannotBeReadFailsBeforeAnythingIsWritten) {
    // This system's own keychain, behind its time bound: Linux has none.
    ks::bounded::Bounded linux_keychain(ks::keychain::KeychainStore::open_default());
    ks::file::FileStore files(config);
    auto status = key_export(config, true,
                             KeyExportPlaces{.keychain = linux_keychain, .files = files}, console);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().display().find("keychain key store is unavailable"), std::string::npos)
        << status.error().display();
    EXPECT_TRUE(fs::is_empty(config));
}

TEST_F(KeyExport, AMarkerLinkSymbolicOrHardIsReplacedNotWrittenThrough) {
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        auto const target = dir.path() / "precious";
        std::ofstream(target) << "keep me";
        fs::remove(config / "keys-in-files");
        if (hard) {
            fs::create_hard_link(target, config / "keys-in-files");
        } else {
            fs::create_symlink(target, config / "keys-in-files");
        }
        auto status = run(true);
        ASSERT_TRUE(status) << status.error().display();
        EXPECT_EQ(read_bytes(target), "keep me");
        EXPECT_FALSE(fs::is_symlink(config / "keys-in-files"));
        EXPECT_EQ(fs::hard_link_count(config / "keys-in-files"), 1u);
        EXPECT_EQ(read_bytes(config / "keys-in-files"), "files\n");
    }
}

TEST_F(KeyExport, AFaultAtAnyStepLeavesEveryKeyReadable) {
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        fs::remove_all(config);
        fs::create_directories(config);
        put(Account::identity, 1);
        put(Account::box, 2);
        put(Account::capabilities, 4);
        put_file(Account::box, 2);
        out.str("");

        ks::testing::FaultPlan plan(n);
        ks::testing::FaultySyscalls sys(plan);
        fake->use_plan(&plan);
        auto marker = [&](fs::path const& path) -> std::expected<void, Failure> {
            if (plan.fail("marker")) {
                return std::unexpected(Failure{"injected marker fault"});
            }
            return write_keys_in_files_marker(path);
        };
        auto status = run(true, sys, marker);
        fake->use_plan(nullptr);

        EXPECT_EQ(readable(Account::identity), 1) << plan.failed_step();
        EXPECT_EQ(readable(Account::box), 2) << plan.failed_step();
        EXPECT_EQ(readable(Account::capabilities), 4) << plan.failed_step();
        EXPECT_EQ(readable(Account::connector), std::nullopt);
        if (!plan.fired()) {
            ASSERT_TRUE(status) << status.error().display();
            EXPECT_FALSE(fake->item("identity"));
            EXPECT_TRUE(fs::exists(config / "keys-in-files"));
            break;
        }
        EXPECT_FALSE(status) << "step " << plan.failed_step() << " failed silently";
        if (!fs::exists(config / "keys-in-files")) {
            EXPECT_TRUE(fake->item("identity")) << "items go only after the marker";
        }
        ASSERT_LT(n, 200);
    }
}

}  // namespace
}  // namespace norvo_machine::entry
