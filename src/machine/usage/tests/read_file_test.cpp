/*
 * Checks that usage logs and databases are read step by step, on files built in a temporary
 * directory. Two small holders keep the cursor of the last result and hand it to the next
 * read_file call, so that repeated reads of one file act as successive scans. A scan gives new
 * events and a moved cursor, or an empty optional when there is nothing to hand over. The tests
 * therefore depend on the order of writes and reads. The last test covers how a source's files are
 * listed before they are read.
 */
#include "machine/usage/read_file.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/result.hpp"
#include "base/testing/temp_dir.hpp"
#include "platform/sys.hpp"
#include "store/connection.hpp"
#include "usage/sha256.hpp"

namespace norvo_machine::usage {
namespace {

namespace fs = std::filesystem;
using norvo_base::testing::TempDir;
using namespace norvo_usage;

AgentId agent(std::string_view a) { return NORVO_MUST(AgentId::make(a)); }

// Replaces the file's content unless append is set. The stream closes on return, so the bytes are
// in the file before the next read opens it.
void write(fs::path const& p, std::string const& text, bool append = false) {
    std::ofstream f(p,
                    append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
    f << text;
}

std::string hex(Digest16 const& d) {
    std::string out;
    for (auto b : d) {
        out += "0123456789abcdef"[b >> 4];
        out += "0123456789abcdef"[b & 15];
    }
    return out;
}

// One whole record with its newline. The id becomes the request id, from which the event's key is
// made, so different ids give different events.
std::string claude_line(std::string_view id, int input = 1) {
    return R"({"type":"assistant","timestamp":"2025-01-01T10:00:00Z","requestId":")" +
           std::string(id) + R"(","message":{"usage":{"input_tokens":)" + std::to_string(input) +
           R"(,"output_tokens":1}}})" + "\n";
}

struct Lines {
    fs::path path;
    std::optional<FileCursor> cursor{};

    // Keeps the cursor as it was when nothing came back, so the next scan starts from the last
    // result. The agent stays claude-code even for the codex and cline readers: kind alone picks
    // the format.
    std::optional<NewLines> read(ReaderKind kind = ReaderKind::claude_code) {
        auto a = agent("claude-code");
        auto got = read_file(path, kind, a, NORVO_MUST(SourceId::make(a, "transcripts")),
                             FileHash::of_path(path), cursor);
        if (got) {
            cursor = got->cursor;
        }
        return got;
    }
};

TEST(ReadLines, AHalfLineWaitsForItsNewline) {
    TempDir dir;
    Lines f{dir / "t.jsonl"};
    auto full = claude_line("a");
    auto second = claude_line("b");
    write(f.path, full + second.substr(0, 20));
    auto first = f.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->events.size(), 1u);
    // The cursor stops behind the first newline, not at the end of the file, so the 20 bytes of
    // the second line are read again once the rest has arrived.
    EXPECT_EQ(first->cursor.offset, full.size());
    EXPECT_EQ(first->cursor.lines, 1u);
    EXPECT_FALSE(f.read()->events.size());  // the half line is still not whole
    write(f.path, second.substr(20), true);
    auto next = f.read();
    ASSERT_EQ(next->events.size(), 1u);
    EXPECT_EQ(next->cursor.lines, 2u);
    EXPECT_FALSE(f.read());  // unchanged
}

TEST(ReadLines, StartsAgainWhenTheFileShrinksOrItsTailChanges) {
    TempDir dir;
    Lines f{dir / "t.jsonl"};
    write(f.path, claude_line("a") + claude_line("b"));
    ASSERT_EQ(f.read()->events.size(), 2u);
    // One line replaces two of the same length, which leaves the file shorter than the saved
    // offset.
    write(f.path, claude_line("c"));
    auto shrunk = f.read();
    ASSERT_TRUE(shrunk);
    EXPECT_TRUE(shrunk->restarted);
    EXPECT_EQ(shrunk->cursor.lines, 1u);
    // One-letter ids make both lines equally long, so the size does not show the change; the bytes
    // before the cursor do.
    write(f.path, claude_line("d"));  // same size, other bytes
    auto rewritten = f.read();
    ASSERT_TRUE(rewritten);
    EXPECT_TRUE(rewritten->restarted);
    EXPECT_EQ(rewritten->events.size(), 1u);
}

// The tail is the hash of the 4096 bytes before the end asked for (all bytes when fewer), not
// of the bytes at the file's offset, which it leaves as it was.
TEST(Tail, HashesTheBytesBeforeTheEndGivenAndLeavesTheOffset) {
    TempDir dir;
    std::string text;
    // The digits vary along the text (0, 919, 838 and so on), so a window that starts a byte too
    // early or late holds other bytes. The length leaves room for ends well past one 4096-byte
    // window.
    for (int i = 0; text.size() < 12000; ++i) {
        text += std::to_string(i * 7919 % 1000) + ",";
    }
    write(dir / "t", text);
    auto fd = NORVO_MUST(norvo_platform::sys::open(dir / "t", O_RDONLY));
    // An arbitrary position away from the start, checked again after each call to show that tail
    // did not move it.
    ASSERT_EQ(::lseek(fd.get(), 123, SEEK_SET), 123);
    for (std::size_t end : {std::size_t{0}, std::size_t{100}, std::size_t{4096}, std::size_t{4097},
                            std::size_t{10000}, text.size()}) {
        // Ends of 0, 100 and 4096 start at byte 0; 4097 is the first to leave a byte out and
        // starts at 1, and 10000 starts at 5904.
        std::size_t const from = end < 4096 ? 0 : end - 4096;
        Sha256 h;
        h.update(std::string_view(text).substr(from, end - from));
        auto const want = first16(h.finish());
        auto got = tail(fd.get(), end);
        ASSERT_TRUE(got) << end;
        EXPECT_EQ(hex(*got), hex(want)) << end;
        EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 123) << end;
    }
    // An end past the last byte gives no hash, rather than the hash of the bytes that are there.
    EXPECT_FALSE(tail(fd.get(), text.size() + 1));
}

TEST(ReadLines, AnEmptyFileGetsTheTailOfNoBytes) {
    TempDir dir;
    Lines f{dir / "t.jsonl"};
    write(f.path, "");
    // Even without bytes the first scan gives a result, so a cursor is stored and the second scan
    // can find the file unchanged.
    auto first = f.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->cursor.offset, 0u);
    EXPECT_EQ(hex(first->cursor.tail), "e3b0c44298fc1c149afbf4c8996fb924");
    EXPECT_FALSE(f.read());
}

TEST(ReadLines, PassesOverALineTooLongToHold) {
    TempDir dir;
    Lines f{dir / "t.jsonl"};
    {
        std::ofstream out(f.path, std::ios::binary);
        std::string block(1 << 20, 'x');
        // With "usage" in it the line counts as rejected; without it, it would be passed over
        // silently. The blocks then bring it to 65 MiB.
        out << "\"usage\"";
        for (int i = 0; i < 65; ++i) {
            out << block;
        }
        out << "\n" << claude_line("after");
    }
    auto got = f.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rejected, 1u);
    EXPECT_EQ(got->events.size(), 1u);
    // The rejected line still counts as a line and the offset moves past it, so later scans do not
    // meet it again.
    EXPECT_EQ(got->cursor.lines, 2u);
    EXPECT_EQ(got->cursor.offset, fs::file_size(f.path));
}

// Lines of every size, some valid records and some not, placed at several distances from the
// start so that they fall across the reads' edges: each record that is whole and readable is
// counted once, each unreadable one holding usage is rejected once, the rest are passed over,
// and the half line at the end waits.
TEST(ReadLines, CountsEachLineWhereverTheReadsCutIt) {
    struct Case {
        std::string text;
        int counted;
        int rejected;
    };

    // The padding stands before the usage, so in a wide record the type and the tokens lie far
    // apart and can fall into different reads.
    auto padded = [](std::string_view id, std::size_t pad) {
        return R"({"type":"assistant","cwd":")" + std::string(pad, 'p') +
               R"(","timestamp":"2025-01-01T10:00:00Z","requestId":")" + std::string(id) +
               R"(","message":{"usage":{"input_tokens":2,"output_tokens":1}}})" + "\n";
    };
    // Drops the three closing braces and the newline. The case below puts the newline back, which
    // makes a finished line of broken JSON rather than a half line that waits.
    std::string const truncated = claude_line("cut").substr(0, claude_line("cut").size() - 4);
    // Keep "small" as the first counted record and "last" as the final one, as the key checks
    // below name them. Bytes that are not UTF-8 do not stop a record from counting, but a repeated
    // field or a missing timestamp rejects it. The synthetic model's line is neither counted nor
    // rejected, although it holds usage.
    std::vector<Case> const cases{
        {claude_line("small"), 1, 0},
        {padded("wide", 150 << 10), 1, 0},
        {padded("wider", 300 << 10), 1, 0},
        {padded("narrow", 10), 1, 0},
        {R"({"type":"assistant","cwd":"caf)"
         "\xff\xfe"
         R"(","timestamp":"2025-01-01T10:00:00Z",)"
         R"("requestId":"lossy","message":{"usage":{"input_tokens":1,"output_tokens":1}}})"
         "\n",
         1, 0},
        {truncated + "\n", 0, 1},
        {R"({"usage":)" + std::string(200 << 10, '[') + "\n", 0, 1},
        {R"({"type":"assistant","type":"assistant","timestamp":"2025-01-01T10:00:00Z",)"
         R"("requestId":"twice","message":{"usage":{"input_tokens":1,"output_tokens":1}}})"
         "\n",
         0, 1},
        {R"({"type":"assistant","requestId":"no-time","message":{"usage":{"input_tokens":1,)"
         R"("output_tokens":1}}})"
         "\n",
         0, 1},
        {R"({"type":"user","text":")" + std::string(140 << 10, 'u') + "\"}\n", 0, 0},
        {"\n", 0, 0},
        {"not json at all \"usage\"\n", 0, 1},
        {R"({"type":"assistant","message":{"model":"<synthetic>","usage":{"input_tokens":1,)"
         R"("output_tokens":1}}})"
         "\n",
         0, 0},
        {claude_line("last"), 1, 0},
    };
    std::string body;
    int counted = 0;
    int rejected = 0;
    // The totals come from the table, so a new case needs only its own two numbers. As it stands,
    // 14 lines give 6 counted, 5 rejected and 3 passed over.
    for (auto const& c : cases) {
        body += c.text;
        counted += c.counted;
        rejected += c.rejected;
    }
    std::string const half = claude_line("half").substr(0, 30);
    for (std::size_t shift :
         {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{65535},
          std::size_t{131071}, std::size_t{131072}, std::size_t{131073}, std::size_t{200000}}) {
        SCOPED_TRACE(::testing::Message() << "shift " << shift);
        TempDir dir;
        Lines f{dir / "t.jsonl"};
        // The lead is a whole line of shift + 9 bytes without usage: shift 1 moves the body by 10
        // bytes. It adds to the line count and the offset, but to neither events nor rejections.
        std::string lead = shift == 0 ? "" : R"({"x":")" + std::string(shift, 'y') + "\"}\n";
        write(f.path, lead + body + half);
        auto got = f.read();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->events.size(), static_cast<std::size_t>(counted));
        EXPECT_EQ(got->rejected, static_cast<std::uint64_t>(rejected));
        EXPECT_EQ(got->cursor.lines, cases.size() + (shift == 0 ? 0 : 1));
        // The half line is left out, so the offset is the end of the last whole line.
        EXPECT_EQ(got->cursor.offset, lead.size() + body.size());
        ASSERT_FALSE(got->events.empty());
        EXPECT_EQ(got->events.front().key,
                  EventKey::make(agent("claude-code"), KeyBasis{KeyBasis::Request{"small"}}));
        EXPECT_EQ(got->events.back().key,
                  EventKey::make(agent("claude-code"), KeyBasis{KeyBasis::Request{"last"}}));
    }
}

TEST(ReadLines, HandsOverAtMost64MiBOfLinesAtATime) {
    TempDir dir;
    Lines f{dir / "t.jsonl"};
    {
        std::ofstream out(f.path, std::ios::binary);
        std::string big(40 << 20, 'x');
        out << big << "\n" << big << "\n" << claude_line("after");
    }
    auto first = f.read();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->more);
    EXPECT_EQ(first->cursor.lines, 2u);
    // Each line is 41,943,040 bytes and a newline, so the cursor stands at 83,886,082, behind the
    // second line. The short record is left for the next read, which more announces.
    EXPECT_EQ(first->cursor.offset, 2u * ((40u << 20) + 1));
    auto rest = f.read();
    ASSERT_TRUE(rest);
    EXPECT_FALSE(rest->more);
    // Going on from a cursor that stopped early is no restart: the line count runs on from 2 to 3.
    EXPECT_FALSE(rest->restarted);
    EXPECT_EQ(rest->events.size(), 1u);
    EXPECT_EQ(rest->cursor.lines, 3u);
}

TEST(ReadLines, KeepsTheCodexStateWithTheCursor) {
    TempDir dir;
    Lines f{dir / "r.jsonl"};
    write(f.path, R"({"type":"session_meta","payload":{"id":"s"}})"
                  "\n");
    ASSERT_TRUE(f.read(ReaderKind::codex));
    // Only the first line names the session, and later scans do not read it again, so the cursor
    // has to carry the name.
    EXPECT_EQ(f.cursor->state, R"({"session":"s","records":false})");
    write(
        f.path,
        R"({"timestamp":"2025-01-01T10:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":5,"output_tokens":1}}}})"
        "\n",
        true);
    auto next = f.read(ReaderKind::codex);
    ASSERT_EQ(next->events.size(), 1u);
    // The appended line has no session of its own; "s" comes from the saved state.
    EXPECT_EQ(next->events[0].session->text(), "s");
}

TEST(ReadWhole, ReadsUpTo64MiBAndRejectsOneByteMoreOnEveryScan) {
    TempDir dir;
    Lines f{dir / "a.messages.json"};
    std::string head =
        R"({"version":1,"sessionId":"s","messages":[{"id":"m","ts":1,"role":"assistant","metrics":{"inputTokens":3}}],"pad":")";
    // The 2 stands for the closing quote and brace, so the text is exactly as long as the limit.
    std::string text = head + std::string(whole_file_limit - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(text.size(), 67'108'864u);
    write(f.path, text);
    auto got = f.read(ReaderKind::cline);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->events.size(), 1u);
    EXPECT_EQ(got->rejected, 0u);
    EXPECT_FALSE(f.read(ReaderKind::cline));
    // A trailing space keeps the JSON valid, so the size alone is the reason for the rejection.
    write(f.path, text + " ");
    // The offset stays 0 and the file is reported again on the second scan, unlike the accepted
    // file above, which gives nothing when unchanged.
    for (int scan = 0; scan < 2; ++scan) {
        auto big = f.read(ReaderKind::cline);
        ASSERT_TRUE(big);
        EXPECT_EQ(big->rejected, 1u);
        EXPECT_EQ(big->cursor.offset, 0u);
    }
}

// Creates the database and keeps its connection open for the whole test, so scans run beside it
// and rows can be added between them.
class Db {
public:
    explicit Db(fs::path path)
        : path_(std::move(path))
        , conn_(NORVO_MUST(
              norvo_store::Connection::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE))) {}

    void run(std::string const& sql) { NORVO_MUST(conn_.execute_batch(sql)); }

    fs::path const& path() const { return path_; }

private:
    // Must stay declared before conn_: members are initialised in this order, and conn_ opens
    // path_ because the constructor's argument has been moved from by then.
    fs::path path_;
    norvo_store::Connection conn_;
};

// Keeps the cursor between scans as Lines does, but here kind also decides the agent: goose for
// its own reader, opencode for any other.
struct DbFile {
    fs::path path;
    ReaderKind kind;
    std::optional<FileCursor> cursor{};

    std::optional<NewLines> read() {
        auto a = agent(kind == ReaderKind::goose ? "goose" : "opencode");
        auto got = read_file(path, kind, a, NORVO_MUST(SourceId::make(a, "db")),
                             FileHash::of_path(path), cursor);
        if (got) {
            cursor = got->cursor;
        }
        return got;
    }
};

// The tests leave sessions empty, and ledger rows still become events without a matching entry
// there. session_id allows NULL, which the undecodable rows need.
constexpr char goose_schema[] =
    "CREATE TABLE sessions (id TEXT PRIMARY KEY, working_dir TEXT, parent_session_id TEXT, "
    "provider_name TEXT);"
    "CREATE TABLE usage_ledger (id INTEGER PRIMARY KEY, session_id, created_timestamp, model, "
    "input_tokens, output_tokens, cache_read_tokens, cache_write_tokens);";

// Inserts the ids from to from + count - 1: 5001 and 10 give 5001 to 5010. The first row is made
// before the condition is tested, so count must be at least 1. session is put into the SQL as it
// stands, so text needs its own quotes and NULL means a null.
std::string goose_rows(int from, int count, std::string_view session = "'s'") {
    return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
           " UNION ALL SELECT i + 1 "
           "FROM n WHERE i < " +
           std::to_string(from + count - 1) +
           ") INSERT INTO usage_ledger "
           "SELECT i, " +
           std::string(session) + ", 1700000000, 'm', 10, 1, 0, 0 FROM n;";
}

TEST(ReadDb, WorksOffAGooseBacklogOverScans) {
    TempDir dir;
    Db db(dir / "sessions.db");
    db.run(std::string(goose_schema) + goose_rows(1, 250'000));
    DbFile f{db.path(), ReaderKind::goose};
    // One scan takes 200,000 rows. The offset is the id of the last row read, and the next scan
    // takes the remaining 50,000 from there.
    EXPECT_EQ(f.read()->events.size(), 200'000u);
    EXPECT_EQ(f.cursor->offset, 200'000u);
    EXPECT_EQ(f.read()->events.size(), 50'000u);
    EXPECT_EQ(f.cursor->lines, 250'000u);
    EXPECT_FALSE(f.read());
}

TEST(ReadDb, UndecodableGooseRowsBlockNothing) {
    TempDir dir;
    Db db(dir / "sessions.db");
    db.run(std::string(goose_schema) + goose_rows(1, 5000, "NULL") + goose_rows(5001, 10));
    DbFile f{db.path(), ReaderKind::goose};
    auto got = f.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->events.size(), 10u);
    // The cursor passes the 5000 rows without a session and ends at the last id. They are not
    // counted as rejected either.
    EXPECT_EQ(f.cursor->offset, 5010u);
    EXPECT_EQ(got->rejected, 0u);
}

TEST(ReadDb, ReadsEveryOpenCodeRowOfOneUpdateTime) {
    TempDir dir;
    Db db(dir / "opencode.db");
    // All 12,000 rows share the update time 100, so the time alone cannot say how far a scan came.
    // The ids are padded with zeros so that their text order is their number order.
    db.run(
        "CREATE TABLE session (id TEXT PRIMARY KEY, version TEXT, parent_id TEXT);"
        "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_updated INTEGER, data "
        "TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
        "INSERT INTO message SELECT printf('m%05d', i), 's', 100, "
        "'{\"role\":\"assistant\",\"time\":{\"created\":5},\"tokens\":{\"input\":1}}' FROM n;");
    DbFile f{db.path(), ReaderKind::opencode};
    auto got = f.read();
    ASSERT_TRUE(got);
    // Comparing distinct keys with the number of events shows that no row was lost and none came
    // twice.
    std::set<EventKey> keys;
    for (auto const& e : got->events) {
        keys.insert(e.key);
    }
    EXPECT_EQ(keys.size(), 12'000u);
    EXPECT_EQ(got->events.size(), 12'000u);
    EXPECT_EQ(f.cursor->offset, 100u);
    // Time and id together mark the place: 100 in the offset and the last id in the state.
    EXPECT_EQ(f.cursor->state, "m12000");
    EXPECT_FALSE(f.read());
    // "m00000" sorts before the saved id at the same time, while "z" has a later time. The scan
    // moves the cursor to "z" even though its data holds no usage.
    db.run("INSERT INTO message VALUES ('m00000', 's', 100, '{}'), ('z', 's', 101, '{}')");
    auto later = f.read();
    ASSERT_TRUE(later);
    EXPECT_EQ(f.cursor->state, "z");
}

TEST(ReadDb, ADatabaseWithoutTheTablesGivesNothing) {
    TempDir dir;
    Db db(dir / "opencode.db");
    db.run("CREATE TABLE other (x)");
    // Missing tables and a missing file both give an empty optional, not a failure. The extra
    // parentheses keep the macro from splitting its argument at the comma inside the braces.
    EXPECT_FALSE((DbFile{db.path(), ReaderKind::opencode}.read()));
    EXPECT_FALSE((DbFile{dir / "missing.db", ReaderKind::goose}.read()));
}

TEST(Files, ListsMatchingRegularFilesAndNamedOnes) {
    TempDir dir;
    fs::create_directories(dir / "root/a/b");
    write(dir / "root/a/b/x.jsonl", "");
    write(dir / "root/y.txt", "");
    // Following this link would reach x.jsonl by a second path.
    fs::create_directory_symlink(dir / "root/a", dir / "root/link");
    // Neither a link to a log nor a pipe of a log's name is one.
    fs::create_symlink(dir / "root/a/b/x.jsonl", dir / "root/linked.jsonl");
    ASSERT_EQ(::mkfifo((dir / "root/a/pipe.jsonl").c_str(), 0600), 0);
    write(dir / "named.jsonl", "");
    Source s{.agent = agent("claude-code"),
             .id = NORVO_MUST(SourceId::make(agent("claude-code"), "transcripts")),
             .roots = {dir / "root", dir / "absent"},
             .named_files = {dir / "named.jsonl", dir / "root/a/b/x.jsonl", dir / "gone.jsonl"},
             .includes = [](std::string_view n) -> std::optional<bool> {
                 return n.ends_with(".jsonl");
             }};
    auto listed = files(s);
    // x.jsonl is found under the root and also named, yet listed once. The absent root and the
    // missing named file are left out without an error.
    EXPECT_EQ(listed, (std::vector<fs::path>{dir / "root/a/b/x.jsonl", dir / "named.jsonl"}));
    // x.jsonl lies two directories down, so the root no longer gives it. It is listed only because
    // it is named, and so now comes after named.jsonl.
    s.reader = ReaderKind::goose;  // databases: direct entries only
    EXPECT_EQ(files(s), (std::vector<fs::path>{dir / "named.jsonl", dir / "root/a/b/x.jsonl"}));
}

}  // namespace
}  // namespace norvo_machine::usage
