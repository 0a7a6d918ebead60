/*
 * Runs the audit log against a real temporary directory and a fake clock: JSON lines in a file per
 * UTC day, typed text reduced to length and digest, images named by action id, private file modes,
 * planted links and pruning. The tests judge record and save_png by reading the directory back,
 * not by a result. The clock starts one millisecond before midnight, so a single tick crosses into
 * the next day.
 */
#include "computer/audit.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "computer/tests/support/fake_clock.hpp"

namespace norvo_computer::audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using norvo_base::testing::mode_of;
using norvo_computer::testing::FakeClock;

// 2026-03-04T23:59:59.999Z
system_clock::time_point const late = sys_days{2026y / 3 / 4} + 23h + 59min + 59s + 999ms;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read(fs::path const& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The member order matters: dir_ is derived from tmp_, and audit_ is built from dir_ and clock_.
// Tests that plant files create dir_ themselves first.
class AuditTest : public ::testing::Test {
protected:
    norvo_base::testing::TempDir tmp_;
    fs::path dir_ = tmp_ / "cfg" / "computer-audit";
    FakeClock clock_{late};
    Audit audit_{dir_, clock_};
};

TEST_F(AuditTest, ALineHoldsItsKeysInOrderAndNullDetailOnSuccess) {
    audit_.record("a1-0", "pointer_move", boost::json::parse(R"({"x":1,"y":2})"), "ok",
                  std::nullopt);
    // Keys are sorted by name and `t` is Unix time in milliseconds, here the last one of the day.
    // The closing newline keeps the next record on its own line.
    EXPECT_EQ(read(dir_ / "2026-03-04.jsonl"),
              R"({"args":{"x":1,"y":2},"detail":null,"id":"a1-0","outcome":"ok",)"
              R"("t":1772668799999,"tool":"pointer_move"})"
              "\n");
    EXPECT_EQ(mode_of(dir_), 0700);
    EXPECT_EQ(mode_of(dir_ / "2026-03-04.jsonl"), 0600);
}

TEST_F(AuditTest, LinesAcrossMidnightLandInTwoDayFiles) {
    audit_.record("a", "screen_info", boost::json::object{}, "ok", std::nullopt);
    clock_.advance(1ms);
    audit_.record("b", "screen_info", boost::json::object{}, "failed", "it broke");
    EXPECT_TRUE(fs::exists(dir_ / "2026-03-04.jsonl"));
    auto next = read(dir_ / "2026-03-05.jsonl");
    EXPECT_NE(next.find(R"("detail":"it broke","id":"b","outcome":"failed")"), std::string::npos)
        << next;
}

TEST_F(AuditTest, TypedTextIsStoredAsItsLengthAndDigestOnly) {
    audit_.record("a", "text_type", boost::json::parse(R"({"text":"héllo","submit":false})"), "ok",
                  std::nullopt);
    auto line = boost::json::parse(read(dir_ / "2026-03-04.jsonl"));
    auto const& args = line.at("args").as_object();
    EXPECT_FALSE(args.contains("text"));
    // The length counts characters, not bytes: "héllo" has 5 characters but 6 bytes, and the
    // digest covers the bytes.
    EXPECT_EQ(args.at("text_len").to_number<std::uint64_t>(), 5u);
    // SHA-256 of the six bytes "h\xc3\xa9llo".
    EXPECT_EQ(args.at("text_sha256").as_string(),
              "3c48591d8d098a4538f5e013dfcf406e948eac4d3277b10bf614e295d6068179");
}

TEST(AuditRedact, OnlyStringsOfTheTwoTypingToolsAreReplaced) {
    struct Case {
        std::string_view tool, args, stored;
    };

    // A `value` that is not a string is dropped without a length or digest, `text` of another tool
    // stays as it is, and arguments that are not an object pass through unchanged.
    for (auto c : {Case{"ui_act", R"({"element":"e1"})", R"({"element":"e1"})"},
                   Case{"ui_act", R"({"value":5})", R"({})"},
                   Case{"pointer_move", R"({"text":"a"})", R"({"text":"a"})"},
                   Case{"text_type", R"([1])", R"([1])"}}) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(redact(c.tool, boost::json::parse(c.args)), boost::json::parse(c.stored));
    }
}

TEST_F(AuditTest, APlantedLinkIsNotFollowed) {
    fs::create_directories(dir_);
    auto target = tmp_.write("elsewhere", "keep");
    // Both names the audit is about to write now lead to a file outside its directory, which has
    // to keep its content.
    fs::create_symlink(target, dir_ / "2026-03-04.jsonl");
    fs::create_symlink(target, dir_ / "a.png");
    audit_.record("a", "screen_info", boost::json::object{}, "ok", std::nullopt);
    std::array<std::byte, 2> png{std::byte{1}, std::byte{2}};
    audit_.save_png("a", png);
    EXPECT_EQ(read(target), "keep");
}

TEST_F(AuditTest, AHardLinkedDayFileIsNotWrittenAndALinkedImageIsReplaced) {
    fs::create_directories(dir_);
    auto target = tmp_.write("elsewhere", "keep");
    // A hard link looks like a regular file, so a check for symbolic links alone would let the
    // record be appended to `elsewhere`.
    fs::create_hard_link(target, dir_ / "2026-03-04.jsonl");
    fs::create_symlink(target, dir_ / "a.png");
    audit_.record("a", "screen_info", boost::json::object{}, "ok", std::nullopt);
    std::array<std::byte, 2> png{std::byte{'p'}, std::byte{'g'}};
    audit_.save_png("a", png);
    EXPECT_EQ(read(target), "keep");
    // The image takes over the name: the link itself is replaced by a new private file, and its
    // target stays as it was.
    EXPECT_FALSE(fs::is_symlink(dir_ / "a.png"));
    EXPECT_EQ(read(dir_ / "a.png"), "pg");
    EXPECT_EQ(mode_of(dir_ / "a.png"), 0600);
}

TEST_F(AuditTest, ImagesArePrivateFilesNamedByTheActionId) {
    std::array<std::byte, 3> png{std::byte{1}, std::byte{2}, std::byte{3}};
    audit_.save_png("a5-1", png);
    EXPECT_EQ(read(dir_ / "a5-1.png"), std::string("\x01\x02\x03"));
    EXPECT_EQ(mode_of(dir_ / "a5-1.png"), 0600);
}

TEST_F(AuditTest, EveryFiftiethRecordPrunes) {
    fs::create_directories(dir_);
    auto old = dir_ / "old.png";
    std::ofstream(old) << "x";
    // Set back eight days by the real file clock, not by clock_.
    fs::last_write_time(old, fs::file_time_type::clock::now() - 8 * 24h);
    for (int i = 0; i < 49; ++i) {
        audit_.record("a", "screen_info", boost::json::object{}, "ok", std::nullopt);
    }
    // Still there after 49 records, which shows that pruning waits for the fiftieth and does not
    // run on the first.
    EXPECT_TRUE(fs::exists(old));
    audit_.record("a", "screen_info", boost::json::object{}, "ok", std::nullopt);
    EXPECT_FALSE(fs::exists(old));
}

}  // namespace
}  // namespace norvo_computer::audit
