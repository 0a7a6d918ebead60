/*
 * Exercises the upload service through its tool calls, with JSON arguments in and JSON answers or
 * errors out. Some tests call it directly through Receiver, others through the dispatcher and a
 * toolbox with the receiver installed. State between calls lives in the index file and under the
 * home folder, so the tests also read both from the disk. The clock is a lambda over a plain
 * variable, and a test lets time pass by changing it. The reaper tests run on an io_context beside
 * a timer that polls the index and stops the reaper once the transfer has expired.
 */
#include "machine/tools/upload/operations.hpp"

#include <array>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/std_base64.hpp"
#include "machine/dispatch/dispatch.hpp"
#include "machine/toolbox/testing/toolbox_fixture.hpp"

namespace norvo_machine::tools::upload {
namespace {

using norvo_tools::ErrorCode;
using norvo_tools::ToolError;
namespace json = boost::json;

// SHA-256 of the bytes as 64 hex digits. The uppercase form exists to check that a digest is
// accepted in either case.
std::string hex(std::string_view bytes, bool upper = false) {
    std::array<unsigned char, 32> d{};
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), d.data());
    std::string out;
    for (auto b : d) {
        out += upper ? fmt::format("{:02X}", b) : fmt::format("{:02x}", b);
    }
    return out;
}

// The clock lambda captures this, so a Receiver must not be copied or moved. now is declared
// before uploads and so has its value before the receiver is built.
struct Receiver : norvo_machine::testing::ToolboxFixture {
    Receiver() : box(make()), uploads(machine(), [this] { return now; }) {}

    // Passing nullopt for who stands for a caller without a verified identity, which is not the
    // same as a different owner.
    std::expected<json::value, ToolError> call(std::string_view tool, std::string const& args,
                                               std::optional<std::string> who = "owner-a") {
        return wait(
            upload_call::upload_call(box, &uploads, std::string(tool), args, who, Cancel{}, true));
    }

    // Sends the file's digest in uppercase, while the answers are compared with the lowercase
    // form. The path goes into the JSON as it is, so it must hold nothing that needs escaping.
    std::string begin_args(std::string const& path, std::string const& data, bool mkdirs = true,
                           std::string const& id = transfer) {
        return fmt::format(R"({{"transfer":"{}","path":"{}","size":{},"sha256":"{}","mkdirs":{}}})",
                           id, path, data.size(), hex(data, true), mkdirs);
    }

    // The digest is that of these bytes alone. It fits whatever is passed in, so a refused chunk
    // in these tests is refused for its place or content and not for a bad hash.
    std::string chunk_args(std::uint64_t offset, std::string_view bytes,
                           std::string const& id = transfer) {
        return fmt::format(R"({{"transfer":"{}","offset":{},"data":"{}","sha256":"{}"}})", id,
                           offset, norvo_base::std_b64(bytes), hex(bytes));
    }

    std::string id_args(std::string const& id = transfer) {
        return fmt::format(R"({{"transfer":"{}"}})", id);
    }

    // Static because it serves as a default argument above, which a non-static member cannot do.
    static inline std::string const transfer = std::string(32, 'e');
    std::uint64_t now = 1700000000;
    Toolbox box;
    Uploads uploads;
};

// Repeatable content: i = 8 gives exactly 7919, whose low eight bits are 239 (0xef). The product
// is formed in size_t, so it does not overflow for the three million bytes used here.
std::string file_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 7919) >> 3);
    }
    return s;
}

// A refused call becomes -1, which no real offset can be, so a comparison fails cleanly without
// reading a missing value.
std::int64_t offset_of(std::expected<json::value, ToolError> const& r) {
    return r ? r->at("offset").to_number<std::int64_t>() : -1;
}

// One transfer from begin to a repeated commit, with the wrong requests in between. None of them
// may move the acknowledged offset.
TEST(Uploads, BeginChunksCommit) {
    Receiver r;
    auto const data = file_bytes(3000000);
    auto begun = r.call("fs_upload_begin", r.begin_args("~/in/a.bin", data));
    ASSERT_TRUE(begun) << begun.error().message;
    auto home = r.home().string();
    // The whole answer is compared: the home folder is written out in place of "~", the digest has
    // become lowercase, and expires_at is the clock plus 900.
    EXPECT_EQ(
        json::serialize(*begun),
        fmt::format(
            R"({{"chunk_max_bytes":1048576,"expires_at":1700000900,"offset":0,"path":"{}/in/a.bin","sha256":"{}","size":3000000,"state":"uploading","transfer":"{}"}})",
            home, hex(data), Receiver::transfer));

    constexpr std::size_t mib = 1048576;
    EXPECT_EQ(offset_of(r.call("fs_upload_chunk",
                               r.chunk_args(0, std::string_view(data).substr(0, mib)))),
              1048576);
    // The same chunk again, as after a lost answer. It is accepted, and the offset stays at
    // 1048576 instead of growing twice.
    EXPECT_EQ(offset_of(r.call("fs_upload_chunk",
                               r.chunk_args(0, std::string_view(data).substr(0, mib)))),
              1048576);
    // Same range, other bytes, valid digest: the conflict can only be found by comparing with what
    // is already stored.
    auto other = r.call("fs_upload_chunk", r.chunk_args(0, std::string(mib, 'z')));
    EXPECT_EQ(other.error().message, "retry conflicts with acknowledged upload bytes");
    // With 1048576 bytes acknowledged, the first case leaves a gap, the second runs from 524288 to
    // 1572864 across the offset, and the third would end at 3001000, past the declared 3000000.
    for (auto [at, len] : std::vector<std::pair<std::size_t, std::size_t>>{
             {2097152, 1000}, {524288, mib}, {2999000, 2000}}) {
        auto bad = r.call("fs_upload_chunk", r.chunk_args(at, std::string(len, 'q')));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().code, ErrorCode::bad_args);
        // The refusal carries the acknowledged offset, so the sender knows where to go on.
        EXPECT_EQ(json::serialize(*bad.error().details), R"({"offset":1048576})") << at;
    }
    // Another caller's transfer is answered as one that does not exist, so its existence is not
    // revealed. The dispatcher test below gets the same text for an unknown id.
    EXPECT_EQ(r.call("fs_upload_status", r.id_args(), "owner-b").error(),
              (ToolError{ErrorCode::not_found, "upload transfer was not found for this caller"}));
    EXPECT_EQ(r.call("fs_upload_status", r.id_args(), std::nullopt).error().message,
              "file upload needs a verified caller identity");
    {
        // Takes the receiver lock from outside. A call that finds it held answers busy at once
        // instead of waiting; the lock is released at the end of this block.
        auto held = *sys::upload::UploadDir::open(r.machine() / "uploads", false)->lock();
        EXPECT_EQ(r.call("fs_upload_status", r.id_args()).error().code, ErrorCode::busy);
    }
    // A commit before the last byte is refused but does not end the transfer: the chunks below
    // still go in.
    auto early = r.call("fs_upload_commit", r.id_args());
    EXPECT_EQ(json::serialize(*early.error().details), R"({"offset":1048576})");

    // Two more chunks, the last one 902848 bytes long; hence the min in the expected offset.
    for (std::size_t at = mib; at < data.size(); at += mib) {
        auto part = std::string_view(data).substr(at, mib);
        ASSERT_EQ(offset_of(r.call("fs_upload_chunk", r.chunk_args(at, part))),
                  static_cast<std::int64_t>(std::min(at + mib, data.size())));
    }
    // The staged file's inode is read before commit, while the staging data is still there.
    std::ifstream in(r.machine() / "uploads/index.json");
    auto index = boost::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    auto file_inode = index.at("records")
                          .at(Receiver::transfer)
                          .at("stage")
                          .at("file")
                          .at("inode")
                          .to_number<std::int64_t>();
    auto done = r.call("fs_upload_commit", r.id_args());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->at("state").as_string(), "committed");
    EXPECT_EQ(json::serialize(done->at("receipt")),
              fmt::format(R"({{"created":true,"path":"{}/in/a.bin","sha256":"{}","size":3000000}})",
                          home, hex(data)));

    struct stat st {};

    ASSERT_EQ(::stat((r.home() / "in/a.bin").c_str(), &st), 0);
    // The same inode shows that the staged file itself was published and not a copy of it.
    EXPECT_EQ(static_cast<std::int64_t>(st.st_ino), file_inode);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (auto const& e : std::filesystem::directory_iterator(r.home() / "in")) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".norvo-upload-")) << e.path();
    }
    // A sender that lost the first answer can commit again and hears the same end state.
    auto again = r.call("fs_upload_commit", r.id_args());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("state").as_string(), "committed");
}

TEST(Uploads, RefusedTargets) {
    Receiver r;
    std::filesystem::create_directories(r.home() / "in");
    // The link's target does not exist, so a check that follows links would call the name free.
    // The name is taken all the same, and uploads never replace one.
    std::filesystem::create_symlink(r.home() / "nowhere", r.home() / "in/dangling");
    // A project's agent settings kept as a link elsewhere: the agent reads them by the name.
    std::filesystem::create_directories(r.home() / "work/proj");
    std::filesystem::create_directories(r.home() / "kept/agent-settings");
    std::filesystem::create_symlink(r.home() / "kept/agent-settings",
                                    r.home() / "work/proj/.claude");

    struct Case {
        std::string path;
        ErrorCode code;
        std::string text;  // empty: only the code is checked
    };

    std::vector<Case> const cases{
        {"~/.ssh/x", ErrorCode::denied, ""},
        {"~/.config/systemd/user/x.service", ErrorCode::denied, ""},
        {"~/a/.NORVO-upload-x/f", ErrorCode::denied,
         "upload temporary data is private; use the upload operations"},
        {"~/in/dangling", ErrorCode::denied, "upload destination exists; uploads are create-only"},
        {"~/work/proj/.claude/settings.json", ErrorCode::denied, ""},
    };
    for (auto const& c : cases) {
        // begin_args asks for missing folders to be made, so each refusal has to come before the
        // first mkdir. The checks after the loop confirm that for "a" and for the folder behind
        // the link.
        auto got = r.call("fs_upload_begin", r.begin_args(c.path, "abc"));
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().code, c.code) << c.path << ": " << got.error().message;
        if (!c.text.empty()) {
            EXPECT_EQ(got.error().message, c.text);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(r.home() / "a"));
    EXPECT_TRUE(std::filesystem::is_empty(r.home() / "kept/agent-settings"));
    EXPECT_EQ(r.call("fs_upload_begin", "{}").error().message, "invalid file upload arguments");
}

TEST(Uploads, ExpiryAndAClockSetBack) {
    // 900 brings the clock exactly to expires_at. With -1 it stands before created_at, where the
    // age of the transfer can no longer be told, and this ends the transfer as well.
    for (std::int64_t shift : {900, -1}) {
        Receiver r;
        auto begun = r.call("fs_upload_begin", r.begin_args("~/in/b.bin", "hello"));
        ASSERT_TRUE(begun) << begun.error().message;
        // now is unsigned, so adding -1 wraps around and comes out as one second less.
        r.now += shift;
        // No reaper runs here. The status call itself expires the record and removes its staging
        // folder.
        auto status = r.call("fs_upload_status", r.id_args());
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ(status->at("state").as_string(), "expired");
        for (auto const& e : std::filesystem::directory_iterator(r.home() / "in")) {
            ADD_FAILURE() << "left behind: " << e.path();
        }
    }
}

TEST(Uploads, EmptyFileAndAbort) {
    Receiver r;
    // A size of 0 needs no chunk at all: the offset already equals the size, so commit may follow
    // begin directly.
    ASSERT_TRUE(r.call("fs_upload_begin", r.begin_args("~/in/empty", "")));
    auto done = r.call("fs_upload_commit", r.id_args());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(std::filesystem::file_size(r.home() / "in/empty"), 0u);

    // A second id, because the committed record stays in the index under the first one.
    auto other = std::string(32, '1');
    ASSERT_TRUE(r.call("fs_upload_begin", r.begin_args("~/in/c", "abc", true, other)));
    auto aborted = r.call("fs_upload_abort", r.id_args(other));
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->at("state").as_string(), "aborted");
    EXPECT_FALSE(std::filesystem::exists(r.home() / "in/c"));
}

TEST(Uploads, AWorldReadableIndexIsRefused) {
    Receiver r;
    ASSERT_TRUE(r.call("fs_upload_begin", r.begin_args("~/in/d", "abc")));
    ::chmod((r.machine() / "uploads/index.json").c_str(), 0644);
    // A mode that lets others read is a reason to refuse the index, not to correct it quietly.
    auto got = r.call("fs_upload_status", r.id_args());
    EXPECT_EQ(got.error().code, ErrorCode::denied);
}

TEST(Uploads, TheServiceInstallsTheReceiverAndRunsItsReaperUntilStopped) {
    norvo_machine::testing::ToolboxFixture f;
    auto box = f.make();
    std::uint64_t now = 1700000000;
    ASSERT_TRUE(install(box, [&] { return now; }));
    // A toolbox takes one receiver only; the second install is refused and the first, with the
    // test's clock, stays in use.
    EXPECT_FALSE(install(box));
    EXPECT_FALSE(install(f.make(norvo_machine::testing::ToolboxFixture::default_ceiling(), false)));

    Cx cx;
    cx.paired = true;
    cx.upload_owner = "someone";
    auto const data = std::string("late bytes");
    auto begin = fmt::format(
        R"({{"transfer":"{}","path":"~/in/late","size":{},"sha256":"{}","mkdirs":true}})",
        std::string(32, 'f'), data.size(), hex(data));
    auto begun = f.wait(call_with(box, cx, "fs_upload_begin", "agent", {"write"}, begin));
    ASSERT_NE(begun.bytes.find(R"("state":"uploading")"), std::string::npos) << begun.bytes;
    // Makes the transfer due at once; the receiver reads the new value through its clock lambda.
    now += 900;

    boost::asio::io_context io;
    norvo_link::CancelToken stop;
    bool ended = false;
    // The short interval only keeps the test quick. ended becomes true only if the coroutine
    // returns without an exception.
    boost::asio::co_spawn(io, reap_installed(box, stop, std::chrono::milliseconds(5)),
                          [&](std::exception_ptr e) { ended = !e; });
    boost::asio::steady_timer poll(io);
    // Looks at the index and, until the expired phase appears, sets the timer to look again. It is
    // a named std::function so that the timer's handler can call it, and it is held by reference,
    // so it must live until run() returns.
    std::function<void()> look = [&] {
        std::ifstream in(f.machine() / "uploads/index.json");
        std::string text(std::istreambuf_iterator<char>(in), {});
        if (text.find(R"("phase":"expired")") != std::string::npos) {
            // Stopped only after the expiry is on the disk, so the reaper has proven a pass before
            // it is told to end.
            stop.cancel();
            return;
        }
        poll.expires_after(std::chrono::milliseconds(5));
        poll.async_wait([&](auto) { look(); });
    };
    look();
    // Returns once neither the reaper nor the timer has work left, so a reaper that ignored the
    // stop would hang here.
    io.run();
    EXPECT_TRUE(ended);

    // Without a receiver the upkeep only waits for the stop.
    boost::asio::io_context idle;
    norvo_link::CancelToken idle_stop;
    bool idled = false;
    boost::asio::co_spawn(idle, reap_installed(f.make(), idle_stop),
                          [&](std::exception_ptr e) { idled = !e; });
    // Time enough for a coroutine that gives up at once to finish, so a false value here means
    // that it is still waiting.
    idle.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(idled);
    idle_stop.cancel();
    // A stopped io_context returns from run() at once until restart() is called.
    idle.restart();
    idle.run();
    EXPECT_TRUE(idled);
}

}  // namespace
}  // namespace norvo_machine::tools::upload

namespace norvo_machine::tools::upload {
namespace {

// The same status call before and after installation. The id is well formed but unknown, so the
// change of error text shows who answered.
TEST(Uploads, InstalledInTheToolboxTheDispatcherRoutesToIt) {
    norvo_machine::testing::ToolboxFixture f;
    auto box = f.make();
    std::string const args = R"({"transfer":"00000000000000000000000000000000"})";
    Cx cx;
    cx.paired = true;
    cx.upload_owner = "someone";
    std::vector<std::string> const grants{"read", "write"};
    auto before = f.wait(call_with(box, cx, "fs_upload_status", "agent", grants, args));
    EXPECT_NE(before.bytes.find("this machine has no durable upload receiver"), std::string::npos)
        << before.bytes;
    // From here on the toolbox also announces the upload tools and the dispatcher passes their
    // calls on.
    ASSERT_TRUE(box.set_uploads(receiver(f.machine())));
    bool announced = false;
    for (auto const& t : box.announce()) {
        announced = announced || t.name == "fs_upload_begin";
    }
    EXPECT_TRUE(announced);
    auto after = f.wait(call_with(box, cx, "fs_upload_status", "agent", grants, args));
    EXPECT_NE(after.bytes.find("upload transfer was not found for this caller"), std::string::npos)
        << after.bytes;
    EXPECT_FALSE(f.make(norvo_machine::testing::ToolboxFixture::default_ceiling(), false)
                     .set_uploads(receiver(f.machine())));
}

// Like the service test above, but drives the reaper coroutine directly and stops it through
// Asio's own cancellation instead of a token.
TEST(Uploads, TheReaperExpiresAndEndsWhenCancelled) {
    Receiver r;
    ASSERT_TRUE(r.call("fs_upload_begin", r.begin_args("~/in/late", "abc")));
    r.now += 900;
    boost::asio::io_context io;
    boost::asio::cancellation_signal stop;
    bool ended = false;
    // The slot ties the signal to this coroutine. A cancelled reaper must return normally: an
    // exception would leave ended false.
    boost::asio::co_spawn(io, reap_uploads(r.box, r.uploads, std::chrono::milliseconds(5)),
                          boost::asio::bind_cancellation_slot(
                              stop.slot(), [&](std::exception_ptr e) { ended = !e; }));
    boost::asio::steady_timer poll(io);
    std::function<void()> look = [&] {
        std::ifstream in(r.machine() / "uploads/index.json");
        std::string text(std::istreambuf_iterator<char>(in), {});
        if (text.find(R"("phase":"expired")") != std::string::npos) {
            // Emitted from a handler on the same io_context, so the reaper is suspended at this
            // moment and not in the middle of a step on this thread.
            stop.emit(boost::asio::cancellation_type::terminal);
            return;
        }
        poll.expires_after(std::chrono::milliseconds(5));
        poll.async_wait([&](auto) { look(); });
    };
    look();
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(r.uploads.pending(), 0);
    // Expiry ends the transfer without publishing anything under the target name.
    EXPECT_FALSE(std::filesystem::exists(r.home() / "in/late"));
}

}  // namespace
}  // namespace norvo_machine::tools::upload
