#include "machine/pairing/pairing.hpp"

#include <cstring>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_machine::pairing {
namespace {

namespace fs = std::filesystem;
using norvo_base::testing::TempDir;

std::string const key_a = norvo_base::b64(std::vector<unsigned char>(32, 0xa1));
std::string const key_b = norvo_base::b64(std::vector<unsigned char>(32, 0xb2));

using norvo_base::testing::read_bytes;

TEST(Entries, ReadKeysAndNotesAroundCommentsAndBlankLines) {
    auto text = key_a + "  laptop  # the old one\r\n#" + key_b +
                " hidden\n   \n# only a comment\n" + key_b + "\n";
    EXPECT_EQ(entries(text), (std::vector<Entry>{{key_a, "laptop"}, {key_b, ""}}));
    EXPECT_EQ(first_word("  " + key_a + "\tnote"), key_a);
    EXPECT_EQ(first_word("   # nothing"), std::nullopt);
    EXPECT_EQ(split_lines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Add, CreatesTheFileWithOneLineAndAFinalLineFeed) {
    TempDir tmp;
    auto folder = tmp / "cfg";
    auto r = add(folder, key_a, "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_EQ(read_bytes(folder / "clients.allow"), key_a + " \n");
    EXPECT_EQ(fs::status(folder / "clients.allow").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Add, AKeyAlreadyListedLeavesTheBytesAsTheyWere) {
    TempDir tmp;
    std::string const before = "# mine\r\n" + key_a + " phone\r\n   \n";
    tmp.write("clients.allow", before);
    auto r = add(tmp.path(), key_a, "again");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(read_bytes(tmp / "clients.allow"), before);
}

TEST(Add, KeepsOtherLinesAndPutsANoteOnOneLine) {
    TempDir tmp;
    tmp.write("clients.allow", "# mine\r\n   \n" + key_a + " phone");
    ASSERT_TRUE(*add(tmp.path(), key_b, "two\nlines # and a hash"));
    EXPECT_EQ(read_bytes(tmp / "clients.allow"),
              "# mine\n   \n" + key_a + " phone\n" + key_b + " two lines # and a hash\n");
    EXPECT_EQ(list(tmp.path()).back(), (Entry{key_b, "two lines"}));
}

TEST(Add, RefusesMalformedKeysAndTouchesNothing) {
    TempDir tmp;
    auto folder = tmp / "cfg";
    for (auto [key, text] : std::vector<std::pair<std::string, std::string>>{
             {key_a + "=", "bad key: not base64url"},
             {"not+base64", "bad key: not base64url"},
             {"AAAA",
              "bad key: a client's key is 43 characters of base64url, as the client shows it"}}) {
        SCOPED_TRACE(key);
        auto r = add(folder, key, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), text);
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST(Remove, RemovesEveryLineOfTheKeyAndLeavesAnEmptyFile) {
    TempDir tmp;
    tmp.write("clients.allow", key_a + " one\n" + key_a + " two\n");
    auto r = remove(tmp.path(), key_a);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_TRUE(fs::exists(tmp / "clients.allow"));
    EXPECT_EQ(read_bytes(tmp / "clients.allow"), "");
    EXPECT_FALSE(*remove(tmp.path(), key_a));
}

TEST(Remove, AMissingFileGivesFalseAndCreatesNothing) {
    TempDir tmp;
    auto folder = tmp / "none";
    auto r = remove(folder, key_a);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(fs::exists(folder));
}

TEST(IsPaired, MatchesTheKeyTextExactly) {
    TempDir tmp;
    std::vector<unsigned char> raw(32, 0xa1);
    tmp.write("clients.allow", key_a + "   \n");
    std::array<std::byte, 32> bytes{};
    std::memcpy(bytes.data(), raw.data(), 32);
    EXPECT_TRUE(is_paired(tmp.path(), bytes));
    std::string upper = key_a;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    tmp.write("clients.allow", upper + "\n");
    EXPECT_FALSE(is_paired(tmp.path(), bytes));
}

TEST(Trust, AFileOthersMayWritePairsNobodyAndCannotBeChanged) {
    TempDir tmp;
    auto file = tmp.write("clients.allow", key_a + " phone\n",
                          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
    std::array<std::byte, 32> bytes{};
    bytes.fill(std::byte{0xa1});
    EXPECT_TRUE(list(tmp.path()).empty());
    EXPECT_FALSE(is_paired(tmp.path(), bytes));
    std::string const text = file.string() +
                             " can be changed by another user, so it pairs nobody; make it yours "
                             "and run `chmod 600 " +
                             file.string() + "`";
    auto added = add(tmp.path(), key_b, "");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), text);
    auto removed = remove(tmp.path(), key_a);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), text);
    auto shown = listed(tmp.path());
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message(), text);
    EXPECT_EQ(read_bytes(file), key_a + " phone\n");
}

TEST(Listed, AMissingFileListsNobodyAndATrustedOneItsClients) {
    TempDir tmp;
    auto none = listed(tmp.path());
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
    tmp.write("clients.allow", key_a + " phone\n", fs::perms::owner_read | fs::perms::owner_write);
    auto one = listed(tmp.path());
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(*one, (std::vector<Entry>{{key_a, "phone"}}));
}

}  // namespace
}  // namespace norvo_machine::pairing
