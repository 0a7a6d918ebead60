/*
 * Runs the upload store against real directories: some tests plant an index.json and open the
 * store on it, others change records through the store and read the file back. The text builders
 * produce index JSON by hand, so reading is checked apart from the store's own writer. Folder
 * supplies the private directory that opening demands. A refused open or save must leave the bytes
 * on disk as they were, so tests compare file content as well as errors.
 */
#include "machine/tools/upload/store.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"

namespace norvo_machine::tools::upload::store {
namespace {

using norvo_base::testing::TempDir;
using norvo_tools::ErrorCode;

// These lengths and letters are accepted by the indexes marked ok below, including the upper-case
// owner.
std::string const id(32, 'a');
std::string const owner(64, 'B');
std::string const digest(64, 'c');
std::string const stage_name = ".norvo-upload-" + std::string(32, '0');

std::string read(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One record's members; `over` replaces or adds members (written after, so they win by place).
std::string record(std::string const& key, std::string const& phase, std::string const& more = "",
                   std::string const& transfer = "") {
    // The fixed values support the cases below: size 10 is what offsets are judged against, and
    // expires_at is created_at plus 900. Here parent is an object, while the hand-written records
    // in the first test give it as an array, and both forms must be read.
    return fmt::format(
        R"("{}":{{"transfer":"{}","owner":"{}","path":"/home/u/a.bin","parent":{{"device":1,"inode":2}},"size":10,"sha256":"{}","mkdirs":false,"created_at":100,"expires_at":1000,"phase":"{}"{}}})",
        key, transfer.empty() ? key : transfer, owner, digest, phase, more);
}

std::string index(std::string const& records, std::string const& version = "1") {
    return fmt::format(R"({{"version":{},"records":{{{}}}}})", version, records);
}

// Zero padding to 32 hex digits makes text order equal number order, so key(1) is 31 zeros and a
// 1, and sorts before key(2).
std::string key(int i) { return fmt::format("{:032x}", i); }

// Mixes both identity forms, an array for directory and an object with inode ahead of device for
// file, so neither form nor member order may matter.
std::string const full_stage =
    R"(,"stage":{"name":")" + stage_name + R"(","directory":[1,3],"file":{"inode":4,"device":1}})";

struct Folder {
    Folder() {
        // The store opens this subdirectory rather than the temporary root, and its mode is set to
        // 0700 because a directory open to others is denied.
        std::filesystem::create_directories(dir / "uploads");
        std::filesystem::permissions(dir / "uploads", std::filesystem::perms::owner_all);
    }

    std::filesystem::path uploads() const { return dir / "uploads"; }

    void index(std::string const& text) {
        auto p = uploads() / "index.json";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the mode changes. Each call replaces the whole previous text.
        std::ofstream(p, std::ios::binary) << text;
        ::chmod(p.c_str(), 0600);
    }

    TempDir dir;
};

std::string const invalid = "upload index is invalid; it was left untouched";
std::string const unsupported =
    "upload index has unsupported or invalid records; it was left untouched";

TEST(Store, RefusedIndexesStayAsTheyWere) {
    std::string many_terminal, too_many;
    // The first 132 records go to one string and the last to the other. The comma test is zero at
    // i = 0 and i = 132, so neither string starts with a comma and the case that joins them adds
    // its own.
    for (int i = 0; i < 133; ++i) {
        auto r = record(key(i), "aborted", R"(,"offset":0)");
        (i < 132 ? many_terminal : too_many) += (i % 132 ? "," : "") + r;
    }
    // Four unfinished uploads of 134217728 bytes add up to 536870912 and are accepted; a fifth is
    // refused.
    std::string four_full, five_active;
    for (int i = 0; i < 5; ++i) {
        auto r = fmt::format(
            R"("{}":{{"transfer":"{}","owner":"{}","path":"/a","parent":[1,2],"size":134217728,"sha256":"{}","offset":0,"mkdirs":true,"created_at":1,"expires_at":901,"phase":"allocating","stage":{{"name":"{}"}}}})",
            key(i), key(i), owner, digest, stage_name);
        if (i < 4) {
            four_full += (i ? "," : "") + r;
        }
        five_active += (i ? "," : "") + r;
    }
    std::string one_more = four_full;
    // rfind reaches the size in the fourth record, and the new number has the same nine digits, so
    // the text differs from the accepted one by a single byte of declared size.
    one_more.replace(one_more.rfind("134217728"), 9, "134217729");
    auto const sat =
        std::string(R"(,"created_at":18446744073709550715,"expires_at":18446744073709551615)");

    struct Case {
        std::string text;
        // The two messages split the refusals: invalid is for text that does not fit the expected
        // JSON shape, unsupported for well-formed text whose values break a rule.
        std::string want;  // "ok" or the message
    };

    // Neighbouring cases differ in one detail. A committed record needs offset 10 of 10, so 9 is
    // unsupported, while a missing offset is invalid. A member repeated inside one object is
    // invalid, yet a repeated transfer key is accepted. In paths, doubled slashes and a single dot
    // pass, while "..", a relative path and one of 4097 characters do not.
    std::vector<Case> const cases{
        {"", invalid},
        {"  \n", invalid},
        {index("", "2"), unsupported},
        {index("", "-1"), invalid},
        {index("", "1.0"), invalid},
        {R"({"version":1,"records":{},"x":1})", invalid},
        {index("") + " x", invalid},
        {index("") + " \n", "ok"},
        {R"([1,{}])", "ok"},
        {index(record(id, "committed", R"(,"offset":10)")), "ok"},
        {index(record(id, "committed", R"(,"offset":10,"finished_at":5,"stage":null)")), "ok"},
        {index(R"("x":{"transfer":"x"})"), invalid},
        {index(record(id, "committed", "")), invalid},  // no offset
        {index(record(id, "finished", R"(,"offset":10)")), invalid},
        {index(record(id, "committed", R"(,"offset":10,"extra":1)")), invalid},
        {index(record(id, "committed", R"(,"offset":9)")), unsupported},
        {index(record(id, "allocating", R"(,"offset":1,"stage":{"name":")" + stage_name + "\"}")),
         unsupported},
        {index(record(id, "uploading",
                      R"(,"offset":1,"stage":{"name":")" + stage_name + R"(","directory":[1,3]})")),
         unsupported},
        {index(record(id, "uploading", R"(,"offset":1)" + full_stage)), "ok"},
        {index(record(id, "aborted",
                      R"(,"offset":1,"stage":{"name":")" + stage_name + R"(","file":[1,3]})")),
         unsupported},
        {index(record(id, "uploading", R"(,"offset":1)")), unsupported},
        {index(record(id, "aborted", R"(,"offset":0)", key(1))), unsupported},
        {index(record(id, "aborted", R"(,"offset":0)").replace(0, 0, "") + ""), "ok"},
        {index(record(id, "aborted", R"(,"offset":0)")
                   .replace(record(id, "aborted", R"(,"offset":0)").find("/home/u/a.bin"), 13,
                            "/home/../a.bin")),
         unsupported},
        {index(record(id, "aborted", R"(,"offset":0)")
                   .replace(record(id, "aborted", R"(,"offset":0)").find("/home/u/a.bin"), 13,
                            "home/a.bin")),
         unsupported},
        {index(record(id, "aborted", R"(,"offset":0)")
                   .replace(record(id, "aborted", R"(,"offset":0)").find("/home/u/a.bin"), 13,
                            "//home/./a.bin")),
         "ok"},
        {index(record(id, "aborted", R"(,"offset":0)")
                   .replace(record(id, "aborted", R"(,"offset":0)").find("/home/u/a.bin"), 13,
                            "/" + std::string(4096, 'x'))),
         unsupported},
        {index(many_terminal), "ok"},
        {index(many_terminal + "," + too_many), unsupported},
        {index(record(id, "aborted", R"(,"offset":0)") + "," +
               record(id, "committed", R"(,"offset":10)")),
         "ok"},
        {index(record(id, "committed", R"(,"offset":10,"offset":10)")), invalid},
        {R"({"version":1,"version":1,"records":{}})", invalid},
        {index(four_full), "ok"},
        {index(one_more), unsupported},
        {index(five_active), unsupported},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A new folder for each case keeps an index or lock from reaching the next one.
        Folder f;
        f.index(cases[i].text);
        auto s = Store::open(f.uploads());
        std::string seen = s ? "ok" : s.error().message;
        EXPECT_EQ(seen, cases[i].want) << i << ": " << cases[i].text.substr(0, 300);
        if (!s) {
            EXPECT_EQ(s.error().code, ErrorCode::failed);
        }
        // Checked for accepted texts too: opening alone does not rewrite the index, even when it
        // is spaced or shaped differently from what the store would write. Comparing inside
        // EXPECT_TRUE keeps a mismatch from printing both long texts.
        EXPECT_TRUE(read(f.uploads() / "index.json") == cases[i].text) << i;
    }
}

TEST(Store, SaturatedExpiry) {
    Folder f;
    auto r = record(id, "aborted", R"(,"offset":0)");
    auto at = r.find(R"("created_at":100,"expires_at":1000)");
    // Works on a copy of the record each time, so the position found once stays right for every
    // replacement.
    auto with = [&](std::string const& times) {
        auto t = r;
        t.replace(at, std::string(R"("created_at":100,"expires_at":1000)").size(), times);
        return index(t);
    };
    // 18446744073709550715 plus 900 is exactly the largest 64-bit value, so this pair agrees.
    f.index(with(R"("created_at":18446744073709550715,"expires_at":18446744073709551615)"));
    EXPECT_TRUE(Store::open(f.uploads()));
    // One second earlier the sum is 18446744073709551614, so the largest value is no longer the
    // right expiry and the index is refused.
    f.index(with(R"("created_at":18446744073709550714,"expires_at":18446744073709551615)"));
    EXPECT_FALSE(Store::open(f.uploads()));
}

TEST(Store, ATransferGivenTwiceKeepsItsLastEntry) {
    Folder f;
    // Three entries name two transfers. The repeated one goes from aborted at offset 0 to
    // committed at offset 10, and the later entry must replace the earlier one whole.
    f.index(index(record(id, "aborted", R"(,"offset":0)") + "," +
                  record(key(7), "aborted", R"(,"offset":0)") + "," +
                  record(id, "committed", R"(,"offset":10)")));
    auto s = Store::open(f.uploads());
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_EQ(s->records().size(), 2u);
    EXPECT_EQ(s->records().at(id).phase, Phase::committed);
    EXPECT_EQ(s->records().at(id).offset, 10u);
}

TEST(Store, WritesRecordsInOrderAndReadsThemBack) {
    Folder f;
    {
        auto s = Store::open(f.uploads());
        ASSERT_TRUE(s) << s.error().message;
        // Opening an empty directory succeeds without creating an index; the file appears with the
        // first write.
        EXPECT_FALSE(std::filesystem::exists(f.uploads() / "index.json"));
        Record r;
        r.transfer = key(2);
        r.owner = owner;
        r.path = "/home/u/a.bin";
        r.parent = {1, 2};
        r.size = 3000000;
        r.sha256 = digest;
        r.created_at = 1700000000;
        r.expires_at = expiry_of(r.created_at);
        // Only the stage name is known at this point. The phase is left at its default, which the
        // text check below expects to be allocating.
        r.stage = Stage{stage_name};
        ASSERT_TRUE(s->put(r));
        // key(1) is put after key(2), so the order in the file cannot come from the order of the
        // calls.
        r.transfer = key(1);
        r.phase = Phase::uploading;
        r.offset = 1048576;
        r.stage = Stage{stage_name, UploadIdentity{1, 3}, UploadIdentity{1, 4}};
        ASSERT_TRUE(s->put(r));
        // The first store is still alive and holds the lock, so a second open must report busy.
        // The enclosing block ends before the file is reopened, because the lock has to be gone by
        // then.
        EXPECT_EQ(Store::open(f.uploads()).error().code, ErrorCode::busy);
    }
    auto text = read(f.uploads() / "index.json");
    // The first 100 characters reach into the first record's transfer value, enough to pin the
    // version and show that key(1) leads.
    EXPECT_EQ(text.substr(0, 100),
              fmt::format(R"({{"version":1,"records":{{"{}":{{"transfer":"{}","owner":"{}",)",
                          key(1), key(1), owner)
                  .substr(0, 100));
    // Values not yet known are written as null rather than left out, and stage closes the record.
    EXPECT_NE(text.find(R"("finished_at":null,"phase":"allocating","stage":{"name":")" +
                        stage_name + R"(","directory":null,"file":null}})"),
              std::string::npos);
    EXPECT_LT(text.find(key(1)), text.find(key(2)));
    auto s = Store::open(f.uploads());
    ASSERT_TRUE(s) << s.error().message;
    // Encoding what was read must give the same bytes, so a load and save without changes does not
    // alter the file.
    EXPECT_EQ(encode(s->records()), text);

    // A lookup has three outcomes: a record, an error when the transfer belongs to another owner,
    // and an empty optional when the transfer is unknown. Hence the two levels to test before use.
    auto mine = s->find(key(1), owner);
    ASSERT_TRUE(mine && *mine);
    EXPECT_EQ((*mine)->offset, 1048576u);
    EXPECT_EQ(s->find(key(1), std::string(64, 'd')).error(),
              (ToolError{ErrorCode::not_found, "upload transfer was not found for this caller"}));
    EXPECT_EQ(*s->find(key(9), owner), std::nullopt);
}

TEST(Store, PrivacyAndBounds) {
    Folder f;
    f.index(index(""));
    ::chmod((f.uploads() / "index.json").c_str(), 0644);
    // The file and the directory are widened one at a time, with the other put back to private
    // first, so each denial has a single cause.
    auto s = Store::open(f.uploads());
    EXPECT_EQ(s.error(),
              (ToolError{ErrorCode::denied,
                         "upload storage: upload state must belong to this user and have "
                         "private permissions"}));
    ::chmod((f.uploads() / "index.json").c_str(), 0600);
    ::chmod(f.uploads().c_str(), 0755);
    EXPECT_EQ(Store::open(f.uploads()).error().code, ErrorCode::denied);
    ::chmod(f.uploads().c_str(), 0700);

    // One byte over 2097152. The text is also not valid JSON, so the size message shows that the
    // size is judged before parsing.
    f.index(std::string(2097153, ' '));
    EXPECT_EQ(
        Store::open(f.uploads()).error(),
        (ToolError{ErrorCode::failed, "upload storage: upload state exceeds its bounded size"}));

    f.index(index(""));
    auto store = Store::open(f.uploads());
    ASSERT_TRUE(store);
    // 132 records is a count the store accepts. Each path grows from 4000 characters to 24000 when
    // escaped, so the paths alone take 3168000 bytes and pass the 2097152 limit.
    for (int i = 0; i < 132; ++i) {
        Record r;
        r.transfer = key(i);
        r.owner = owner;
        r.path = "/" + std::string(4000, '\x01');  // written as \u0001 each
        r.sha256 = digest;
        r.expires_at = expiry_of(0);
        r.phase = Phase::aborted;
        // Editing the map directly writes nothing; the size is met only when save encodes all the
        // records.
        store->records()[r.transfer] = r;
    }
    EXPECT_EQ(store->save().error(),
              (ToolError{ErrorCode::failed, "upload index exceeded its bounded size"}));
    // The failed save must leave the earlier index in place.
    EXPECT_TRUE(read(f.uploads() / "index.json") == index(""));
}

TEST(Store, Output) {
    Record r;
    r.transfer = id;
    r.path = "/a";
    r.size = 10;
    r.offset = 10;
    r.sha256 = digest;
    r.expires_at = 900;
    // All bytes have arrived, yet a prepared record still reports uploading and has no receipt;
    // only the change to committed below produces one.
    r.phase = Phase::prepared;
    auto out = r.output();
    EXPECT_EQ(out.state, norvo_tools::file_upload::UploadState::uploading);
    EXPECT_FALSE(out.receipt);
    EXPECT_EQ(out.chunk_max_bytes, 1048576u);
    r.phase = Phase::committed;
    out = r.output();
    EXPECT_EQ(out.state, norvo_tools::file_upload::UploadState::committed);
    ASSERT_TRUE(out.receipt);
    EXPECT_TRUE(out.receipt->created);
    EXPECT_EQ(out.receipt->size, 10u);
}

}  // namespace
}  // namespace norvo_machine::tools::upload::store

namespace norvo_machine::tools::upload::store {
namespace {

TEST(Store, PruningKeepsTheNewest128Receipts) {
    // 128 sits on the limit and 129 is one past it, so the first pass must change nothing and the
    // second must drop one record.
    for (int count : {128, 129}) {
        Folder f;
        auto s = Store::open(f.uploads());
        ASSERT_TRUE(s);
        for (int i = 0; i < count; ++i) {
            Record r;
            r.transfer = key(i);
            r.owner = owner;
            r.path = "/a";
            r.sha256 = digest;
            r.expires_at = expiry_of(0);
            // Times run from 1000 for key(0) down to 872 for key(128), which makes key(128) the
            // one to go.
            r.finished_at = 1000 - i;  // the last one is the oldest
            r.phase = Phase::aborted;
            s->records()[r.transfer] = r;
        }
        ASSERT_TRUE(s->save());
        auto before = read(f.uploads() / "index.json");
        ASSERT_TRUE(s->maintain(Cancel{}, 5000));
        EXPECT_EQ(s->records().size(), 128u);
        // With nothing to drop, maintenance must leave the file's bytes alone.
        if (count == 128) {
            EXPECT_TRUE(read(f.uploads() / "index.json") == before);
        } else {
            EXPECT_FALSE(s->records().contains(key(128)));
        }
        // The record just cleaned up is never the one pruned.
        Record kept = s->records().at(key(0));
        kept.transfer = key(500);
        // Time 1 is older than every other record, so pruning by age alone would remove this one
        // first.
        kept.finished_at = 1;
        s->records()[kept.transfer] = kept;
        // The argument names the record to spare: the count goes from 129 back to 128 by dropping
        // a different one.
        ASSERT_TRUE(s->prune(kept.transfer));
        EXPECT_TRUE(s->records().contains(key(500)));
        EXPECT_EQ(s->records().size(), 128u);
    }
}

}  // namespace
}  // namespace norvo_machine::tools::upload::store
