/*
 * Pins the full wording of StoreError messages, several of which tell the user how to recover a
 * key, and checks which errors carry an underlying I/O cause. One table pairs built errors with
 * their text; two further tests cover the source and paths that are not valid UTF-8.
 */
#include "keystore/store_error.hpp"

#include <gtest/gtest.h>

namespace norvo_keystore {
namespace {

struct TextCase {
    std::string name;
    StoreError error;
    std::string text;
};

TEST(StoreErrorTest, EveryKindHasItsText) {
    // Modes are passed and printed in octal, without the leading zero in the text: 0644 becomes
    // 644. The damaged error shows its argument unchanged, while the others build a text around
    // theirs.
    std::vector<TextCase> const cases{
        {"unavailable",
         StoreError::unavailable("keychain", "the get call did not answer within 8 s"),
         "the keychain key store is unavailable: the get call did not answer within 8 s"},
        {"io", StoreError::io_error("/k/identity.key", IoError::from_errno(EACCES)),
         "key file /k/identity.key: Permission denied (os error 13)"},
        {"bad_length", StoreError::bad_length("/k/box.key", 31),
         "/k/box.key holds 31 bytes, not 32. It is never replaced: restore it from a backup, or "
         "move it away to make a new key"},
        {"exposed", StoreError::exposed("/k/identity.key", 0644),
         "/k/identity.key has mode 644, so other users may read the key; run `chmod 600 "
         "/k/identity.key`"},
        {"exposed_setgid_free_bits", StoreError::exposed("/k/a.key", 0604),
         "/k/a.key has mode 604, so other users may read the key; run `chmod 600 /k/a.key`"},
        {"moved", StoreError::moved("/k/identity.key"),
         "/k/identity.key: the key was moved to another store, which this program cannot read"},
        {"exists", StoreError::exists("identity"), "the identity key already exists"},
        {"damaged", StoreError::damaged("whatever was said"), "whatever was said"},
        {"random", StoreError::random("no entropy"), "could not create a key: no entropy"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.message(), c.text);
    }
}

TEST(StoreErrorTest, OnlyIoHasASource) {
    auto io = StoreError::io_error("/k/x", IoError::from_errno(ENOSPC));
    ASSERT_TRUE(io.source().has_value());
    // The raw errno is kept next to the text, so a caller can test for ENOSPC without parsing the
    // message.
    EXPECT_EQ(io.source()->code, ENOSPC);
    EXPECT_EQ(io.source()->text, "No space left on device (os error 28)");
    EXPECT_FALSE(StoreError::moved("/k/x").source().has_value());
    EXPECT_FALSE(StoreError::exists("box").source().has_value());
    EXPECT_FALSE(StoreError::unavailable("keychain", "x").source().has_value());
}

TEST(StoreErrorTest, PathsThatAreNotUtf8ShowReplacementCharacters) {
    // C3 A9 is valid UTF-8 and stays; FF and FE are not, and each becomes its own EF BF BD. The x
    // ends the escape before it because it is no hex digit.
    auto error = StoreError::moved(std::filesystem::path("/k/caf\xC3\xA9/\xFF\xFEx.key"));
    EXPECT_EQ(error.message(),
              "/k/caf\xC3\xA9/\xEF\xBF\xBD\xEF\xBF\xBDx.key: the key was moved to another store, "
              "which this program cannot read");
}

}  // namespace
}  // namespace norvo_keystore
