/*
 * Runs the four update commands against a fake self-update object and string streams, comparing
 * exit codes, printed text and returned errors. The fixture owns the fake, both streams and a
 * temporary config folder, and packs them with a fixed clock into the UpdateRun that the commands
 * take. Tests of the on-demand form can also start a one-client server on control.sock in that
 * folder, which answers or hangs up as scripted. The output stream accumulates, so a test that
 * compares it after several commands clears it in between.
 */
#include "machine/update_command/update_command.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/testing/temp_dir.hpp"
#include "ipc/frame.hpp"
#include "machine/control_transport/blocking_stream.hpp"
#include "machine/update_seam/tests/support/fake_self_update.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::update_command {
namespace {

using update_seam::testing::FakeSelfUpdate;
using Stream = control_transport::BlockingStream;

// The clock that run() hands out is frozen at this value, so a status record can be placed exactly
// on the request time or a known number of seconds before it.
constexpr std::uint64_t now = 1'000'000;

/// A control socket that greets one client and hands its first request after hello to `act`.
class ScriptedServer {
public:
    using Act = std::function<void(Stream&, std::uint64_t id)>;

    // Binding and listening happen here, before the thread starts, so a client may connect as soon
    // as the constructor returns; the connection waits in the backlog until accept takes it.
    ScriptedServer(std::filesystem::path const& socket, Act act) {
        auto fd = norvo_platform::sys::socket(AF_UNIX, SOCK_STREAM, 0);
        listener_ = std::move(*fd);
        EXPECT_TRUE(norvo_platform::sys::bind_unix(listener_.get(), socket.native()));
        EXPECT_TRUE(norvo_platform::sys::listen(listener_.get(), 1));
        thread_ = std::thread([this, act = std::move(act)] {
            int client = ::accept(listener_.get(), nullptr, nullptr);
            if (client < 0) {
                return;
            }
            // The stream takes ownership of the client descriptor and closes it when the thread
            // function ends. An `act` that returns without answering therefore looks to the client
            // like a dropped connection.
            Stream io{norvo_platform::UniqueFd{client}};
            auto hello = id_of(io);
            // The hello must be answered under its own id before the next frame is read, since the
            // client sends its real request only after the greeting.
            answer(io, hello, R"("ok":{"server":"scripted","protocol":1})");
            act(io, id_of(io));
        });
    }

    // Joining waits for the one scripted exchange to finish, so a test has to connect once while
    // the server lives; without a client, accept keeps blocking and so does this join. It also
    // keeps what `act` captured by reference alive long enough.
    ~ScriptedServer() { thread_.join(); }

    // Reads one whole frame and returns the id the reply has to carry. Everything else in the
    // request is ignored, so the server does not check which operation was asked for.
    static std::uint64_t id_of(Stream& io) {
        auto frame = norvo_ipc::read_frame(io);
        // Two layers are tested: the read may fail, or it may succeed without a frame. Both give
        // 0.
        if (!frame || !*frame) {
            return 0;
        }
        return boost::json::parse((*frame)->json).as_object().at("id").to_number<std::uint64_t>();
    }

    // `body` is a bare JSON member, such as "ok":{"state":"installed"}. With id 2 the frame
    // becomes {"id":2,"ok":{"state":"installed"}}. The doubled braces are literal ones for fmt,
    // and braces inside `body` are untouched because it is an argument. The write result is
    // dropped, as the client may already be gone.
    static void answer(Stream& io, std::uint64_t id, std::string const& body) {
        (void)norvo_ipc::write_frame(io, fmt::format(R"({{"id":{},{}}})", id, body));
    }

private:
    // Declared before the thread that reads it, and closed only after the destructor has joined
    // that thread.
    norvo_platform::UniqueFd listener_;
    std::thread thread_;
};

class UpdateCommandTest : public ::testing::Test {
protected:
    UpdateCommandTest() { std::filesystem::create_directories(config_); }

    // The result refers to the fixture's fake and streams, so changes to `self_` made after this
    // call still reach a command that is given the earlier run.
    UpdateRun run() {
        return UpdateRun{.self = self_,
                         .out = out_,
                         .err = err_,
                         .program_path =
                             [] {
                                 return std::expected<std::filesystem::path, std::string>(
                                     "/home/u/.local/bin/norvo");
                             },
                         .unix_now = [] { return now; }};
    }

    // Writes the nested record that the on-demand command looks for after a lost connection. The
    // temporary stream closes at the end of the statement, so the file is complete on return, and
    // an earlier record is replaced.
    void write_status(std::uint64_t checked_at) {
        std::ofstream(config_ / "status.json")
            << fmt::format(R"({{"update":{{"state":"installed","checked_at":{}}}}})", checked_at);
    }

    norvo_base::testing::TempDir tmp_;
    // Built from `tmp_`, so it must stay declared after it. The folder itself is created in the
    // constructor body, once both members exist.
    std::filesystem::path config_ = tmp_ / "c";
    FakeSelfUpdate self_;
    std::ostringstream out_;
    std::ostringstream err_;
};

// Walks update_command through its outcomes. Status 4 means a newer release exists but was not
// installed; `installs` counts attempts, so a failed download still gives 1 while a refusal gives
// 0.
TEST_F(UpdateCommandTest, PlainAndCheckFormsByWhatIsPublished) {
    struct Case {
        std::string name;
        std::function<void(FakeSelfUpdate&)> setup;
        bool check;
        std::expected<int, std::string> status;
        std::string out;
        int installs;
    };

    std::vector<Case> const cases = {
        {"Newest", [](auto&) {}, false, 0, "norvo 0.1.25 is the newest release\n", 0},
        {"NewestCheck", [](auto&) {}, true, 0, "norvo 0.1.25 is the newest release\n", 0},
        {"CheckNewer", [](auto& s) { s.published = FakeSelfUpdate::release_of("0.2.0"); }, true, 4,
         "norvo 0.2.0 is published; this is 0.1.25. Install it: norvo update\n", 0},
        {"NotInstalled",
         [](auto& s) {
             s.published = FakeSelfUpdate::release_of("0.2.0");
             s.refusal = "/usr/bin/norvo belongs to a package manager; update it there";
         },
         false, 4,
         "norvo 0.2.0 is published; this is 0.1.25. Not installed: /usr/bin/norvo belongs to a "
         "package manager; update it there\n",
         0},
        {"CheckOffline",
         [](auto& s) {
             // The error starts with an address, so the command wraps it in network advice, and
             // the advice repeats the --check form the user ran.
             s.published = std::unexpected(std::string(
                 "https://get.norvo.example/releases/stable.json: connect: Name or service not "
                 "known"));
         },
         true,
         std::unexpected(std::string(
             "could not check for updates (https://get.norvo.example/releases/stable.json: "
             "connect: Name or service not known); check the network or proxy and run norvo "
             "update --check again")),
         "", 0},
        {"UpdateOffline",
         [](auto& s) {
             s.published = std::unexpected(
                 std::string("https://get.norvo.example/releases/stable.json: HTTP 502"));
         },
         false,
         std::unexpected(std::string(
             "could not check for updates (https://get.norvo.example/releases/stable.json: HTTP "
             "502); check the network or proxy and run norvo update again")),
         "", 0},
        {"AnotherUpdateRuns",
         [](auto& s) {
             // There is no address in front, so this message must come back unchanged, without the
             // network advice.
             s.published = std::unexpected(
                 std::string("another update is running; try again once it has ended"));
         },
         true,
         std::unexpected(std::string("another update is running; try again once it has ended")), "",
         0},
        {"DownloadFails",
         [](auto& s) {
             s.published = FakeSelfUpdate::release_of("0.2.0");
             // The download line is expected even though the install fails, because it is printed
             // before the attempt.
             s.install_error = "download failed";
         },
         false, std::unexpected(std::string("download failed")), "Downloading norvo 0.2.0\n", 1},
        {"Installed", [](auto& s) { s.published = FakeSelfUpdate::release_of("0.2.0"); }, false, 0,
         "Downloading norvo 0.2.0\nInstalled norvo 0.2.0 as /home/u/.local/bin/norvo (the "
         "previous one is /home/u/.local/bin/norvo.prev)\nA running `norvo run` uses it after its "
         "next restart.\n",
         1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake clears the release, refusal, error and install count left by the previous
        // case.
        self_ = FakeSelfUpdate{};
        out_.str("");
        c.setup(self_);
        auto r = run();
        EXPECT_EQ(update_command(config_, c.check, r), c.status);
        EXPECT_EQ(out_.str(), c.out);
        EXPECT_EQ(self_.installs, c.installs);
    }
}

// The staged version equals the running one, 0.1.25, and is still installed: this path compares
// nothing with the newest release. The `again` flag must arrive at the fake, and a refused stage
// must return its error as it is.
TEST_F(UpdateCommandTest, FromAStageFolder) {
    self_.staged = FakeSelfUpdate::release_of("0.1.25");
    auto r = run();
    EXPECT_EQ(update_from_command(config_, "/stage", true, r), 0);
    EXPECT_TRUE(self_.stage_again);
    EXPECT_EQ(out_.str(),
              "Installing norvo 0.1.25 from /stage\nInstalled norvo 0.1.25; a running "
              "`norvo run` uses it after its next restart.\n");
    self_.staged = std::unexpected(std::string("stage refused"));
    EXPECT_EQ(update_from_command(config_, "/stage", false, r).error(), "stage refused");
}

// With no control.sock in the folder, the connection reports that nothing is running, and the
// command falls back to a plain update. One check proves that the fallback really ran.
TEST_F(UpdateCommandTest, WithoutAServiceNowUpdatesDirectly) {
    auto r = run();
    EXPECT_EQ(update_now_command(config_, r), 0);
    EXPECT_EQ(out_.str(),
              "No norvo is running here; updating this program directly\n"
              "norvo 0.1.25 is the newest release\n");
    EXPECT_EQ(self_.checks, 1);
}

// Successful answers are worded and graded by the fake, while error answers are worded by the
// command itself, go to the error stream and give 1.
TEST_F(UpdateCommandTest, NowReportsTheServicesAnswer) {
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string out;
        std::string err;
    };

    std::vector<Case> const cases = {
        {"Available", R"("ok":{"state":"available","version":"0.2.0"})", 4,
         "service says available\n", ""},
        {"Installed", R"("ok":{"state":"installed"})", 0, "service says installed\n", ""},
        {"UnknownTool", R"("err":{"code":"unknown_tool","message":"no such op"})", 1, "",
         "norvo: the running program is older and cannot update on request; run `norvo update`, "
         "then restart it\n"},
        {"OtherError", R"("err":{"code":"failed","message":"update loop is off"})", 1, "",
         "norvo: update loop is off\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The socket file outlives the server that bound it, and binding to an existing path
        // fails, so it is removed before each case.
        std::filesystem::remove(config_ / "control.sock");
        out_.str("");
        err_.str("");
        ScriptedServer server(config_ / "control.sock", [&](Stream& io, std::uint64_t id) {
            ScriptedServer::answer(io, id, c.body);
        });
        auto r = run();
        EXPECT_EQ(update_now_command(config_, r), c.status);
        EXPECT_EQ(out_.str(), c.out);
        EXPECT_EQ(err_.str(), c.err);
    }
}

TEST_F(UpdateCommandTest, AClosedConnectionCountsOnlyAnInstallRecordedDuringTheRequest) {
    {
        // The record is written before the stream closes, so the client finds it once the call
        // fails. Its time equals the request time, 1000000 >= 1000000, which still counts.
        ScriptedServer server(config_ / "control.sock", [&](Stream&, std::uint64_t) {
            write_status(now);  // the service installs, records it, and restarts
        });
        auto r = run();
        EXPECT_EQ(update_now_command(config_, r), 0);
        EXPECT_EQ(out_.str(), "Installed a newer release; the program restarts on it now\n");
    }
    std::filesystem::remove(config_ / "control.sock");
    out_.str("");
    // An installation from before the request, recent as it is, did not answer it.
    write_status(now - 30);
    {
        // Hangs up without recording anything. The record left in place says 999970, which is
        // below 1000000, so the command must report a failure.
        ScriptedServer server(config_ / "control.sock", [](Stream&, std::uint64_t) {});
        auto r = run();
        EXPECT_EQ(update_now_command(config_, r), 1);
        EXPECT_EQ(out_.str(), "");
        // Only the start and the end are compared, since the part in parentheses is the
        // transport's own wording. `err_` was not cleared after the first half, so this also shows
        // that the successful run wrote nothing there.
        EXPECT_TRUE(
            err_.str().starts_with("norvo: the program closed the connection before it "
                                   "answered ("))
            << err_.str();
        EXPECT_TRUE(err_.str().ends_with("): see `norvo update --status`\n"));
    }
}

// A log path is passed first and none afterwards, yet both outputs name the journal, which is what
// a Linux build prints. The first half has no skipped line at all, because the list is empty.
TEST_F(UpdateCommandTest, StatusOnAFreshMachineAndWithRecords) {
    auto r = run();
    EXPECT_EQ(
        update_status_command(config_, std::filesystem::path("/home/u/.local/state/norvo.log"), r),
        0);
    EXPECT_EQ(out_.str(),
              "this program   norvo 0.1.25\n"
              "last check     none yet by this version\n"
              "next check     unknown: no `norvo run` has scheduled one\n"
              "on trial       nothing\n"
              "log            journalctl --user -u norvo-machine | grep update\n");
    out_.str("");
    // No check time is set, so the line shows a question mark in its place, followed by state,
    // version and the error in parentheses.
    self_.status = update_seam::UpdateStatusRecord{
        .state = "failed", .version = "0.2.0", .error = "download failed"};
    // The fake renders a time as "t" plus the number, hence t60 in the expected text.
    self_.next = 60;
    self_.on_trial = update_seam::TrialRecord{.version = "0.2.0", .starts = 1};
    self_.skipped_versions = {"0.1.26", "0.1.27"};
    EXPECT_EQ(update_status_command(config_, std::nullopt, r), 0);
    EXPECT_EQ(out_.str(),
              "this program   norvo 0.1.25\n"
              "last check     ?: failed 0.2.0 (download failed)\n"
              "next check     t60 (or now: norvo update --now)\n"
              "on trial       0.2.0, started 1 of 2 times; healthy after 5 min online\n"
              "skipped        0.1.26, 0.1.27\n"
              "log            journalctl --user -u norvo-machine | grep update\n");
}

}  // namespace
}  // namespace norvo_machine::update_command
