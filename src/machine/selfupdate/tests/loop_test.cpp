/*
 * Drives the self-update loop, and a single round of it, against a local HTTPS server, with a fake
 * clock and short texts in place of real programs. The server's handler and the loop's
 * dependencies read the fixture's members when they are called, so a test shapes a round by
 * setting members such as manifest_status or mode. After start() the loop is a coroutine on the
 * fixture's io_context and advances only while settle(), io.poll() or TearDown runs that context.
 * Its effects are seen in the published statuses, the replies to requests pushed through the door,
 * the files under config and the final installed flag.
 */
#include "machine/selfupdate/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/https/https_client.hpp"
#include "machine/https/tests/support/https_test_server.hpp"
#include "machine/selfupdate/state.hpp"
#include "machine/tls/tests/support/tls_test_ca.hpp"
#include "support/desktop_home.hpp"
#include "support/fake_clock.hpp"
#include "support/release_fixture.hpp"

namespace {

namespace json = boost::json;
using namespace norvo_machine::selfupdate;
using norvo_base::testing::read_bytes;
using norvo_base::testing::TempDir;
using norvo_machine::control::now::Door;

struct Loop : ::testing::Test {
    TempDir dir;
    std::filesystem::path config = dir.path() / "config";
    fixture::DesktopHome home{dir.path(), config};
    std::filesystem::path program = dir.write(".local/bin/norvo", "old program");
    norvo_machine::testing::TestCa ca;
    norvo_machine::testing::Issued cert = ca.issue();
    norvo_machine::testing::HttpsTestServer server{&cert};
    fixture::ReleaseFixture f;
    std::string const artifact = "new program";
    std::string document;
    // Read by the handler on the server's thread for each manifest request, so set it before a
    // request can be under way.
    unsigned manifest_status = 200;
    boost::asio::io_context io;
    std::shared_ptr<fixture::FakeClock> clock = std::make_shared<fixture::FakeClock>();
    norvo_machine::service::LinkStateChannel channel;
    Door door;
    norvo_link::CancelToken stop;
    std::vector<json::value> published;
    // Stays empty until the loop's coroutine ends, which lets tests wait for the end; then it
    // tells whether a program was installed.
    std::optional<bool> result;
    bool restarted = true;
    norvo_machine::config::UpdateMode mode = norvo_machine::config::UpdateMode::auto_;

    std::string url(std::string_view path) const {
        return fmt::format("https://127.0.0.1:{}{}", server.port(), path);
    }

    void SetUp() override {
        // The hook is reached through a free function and captures this fixture, so TearDown has
        // to put back an empty Seams. It makes the client accept certificates issued by the test's
        // own authority.
        norvo_machine::https::detail::seams_for_test().client_config = [this] {
            return norvo_machine::tls::client_config(std::span(&ca.certificate_der(), 1));
        };
        fixture::ArtifactSpec spec;
        spec.bytes = artifact;
        spec.url = url("/v/0.1.26/norvo");
        document = f.document("0.1.26", 3, {spec});
        // The handler captures the fixture, not the values, so a test may replace the document or
        // the status after SetUp. A target other than the manifest gets the artifact bytes.
        server.reply_with([this](norvo_machine::testing::ReceivedRequest const& request) {
            if (request.target == "/release.json") {
                return norvo_machine::testing::Reply{.status = manifest_status, .body = document};
            }
            return norvo_machine::testing::Reply{.body = artifact};
        });
    }

    void TearDown() override {
        // A request's pool job (building its TLS configuration) may still hold work on this
        // context after the loop ended; it completes into the context, so the context lives
        // until that work is done.
        stop.cancel();
        // A context that ran out of work stays stopped, and run_for would return at once without
        // this restart. The 60 seconds are an upper limit: the call returns as soon as no work is
        // left.
        io.restart();
        io.run_for(std::chrono::seconds(60));
        norvo_machine::https::detail::seams_for_test() = norvo_machine::https::detail::Seams{};
    }

    LoopDeps deps() {
        LoopDeps d;
        d.manifest = url("/release.json");
        d.architecture = "x86_64";
        d.accept = f.context();
        // The artifact is plain text that cannot be run to ask its version, so this answers
        // 0.1.26, the version the release document offers, for whatever path it gets.
        d.install.version =
            [](std::filesystem::path const&) -> std::expected<std::string, std::string> {
            return "norvo 0.1.26 (test)";
        };
        d.install.layout = home.layout();
        d.clock = clock;
        d.restarted_by_service = [this] { return restarted; };
        d.program = [this]() -> std::expected<std::filesystem::path, std::string> {
            return program;
        };
        // A fixed number keeps the jitter equal in every run; the 3607 s bound in the first test
        // depends on it.
        d.random = []() -> std::optional<std::uint64_t> { return 307; };
        d.policy = [this](std::filesystem::path const&) {
            return std::pair{mode, norvo_machine::config::RestartPolicy::on_failure};
        };
        return d;
    }

    void start() {
        LoopPorts ports;
        ports.publish = [this](json::value v) -> boost::asio::awaitable<void> {
            published.push_back(std::move(v));
            co_return;
        };
        // Requests pushed before start() wait in the door, and the loop finds them once it holds
        // this end.
        if (auto taken = door.take_requests()) {
            ports.requests.emplace(std::move(*taken));
        }
        boost::asio::co_spawn(
            io,
            run(config, std::move(ports), norvo_machine::service::LinkStateReceiver(channel), stop,
                false, deps()),
            [this](std::exception_ptr e, bool installed) {
                // On an exception the assertion leaves the handler early, so result stays empty
                // and a later wait for it runs out.
                ASSERT_FALSE(e);
                result = installed;
            });
        // Runs the loop up to its first wait, so the first deadline is already on disk when
        // start() returns.
        io.poll();
    }

    // Runs the loop's runtime until `done` holds (the server answers on its own thread).
    template <class P>
    void settle(P done) {
        // At most 400 turns of up to 50 ms, about 20 seconds. It gives up without an error, so
        // callers check the condition again afterwards.
        for (int i = 0; i < 400 && !done(); ++i) {
            io.run_one_for(std::chrono::milliseconds(50));
        }
        io.poll();
    }

    std::shared_ptr<norvo_link::oneshot::Receiver<json::value>> ask() {
        auto [sender, receiver] = norvo_link::oneshot::channel<json::value>();
        EXPECT_EQ(door.try_push(std::move(sender)), Door::Pushed::queued);
        return std::make_shared<norvo_link::oneshot::Receiver<json::value>>(std::move(receiver));
    }

    // Looks once without waiting and gives nothing while no reply is there. The value is taken out
    // of the receiver, so a test that needs it later keeps what this returns.
    static std::optional<json::value> answer(
        std::shared_ptr<norvo_link::oneshot::Receiver<json::value>> const& r) {
        return r->try_take().second;
    }

    std::optional<std::uint64_t> next_at() { return record::next_check(config); }
};

TEST_F(Loop, FirstCheckComesAfterSixHundredSecondsAndARequestKeepsTheDeadline) {
    manifest_status = 404;
    // The recorded deadline is compared with the real wall clock in whole seconds, while the
    // waiting itself follows the fake clock. The upper bound of 602 leaves two seconds for a slow
    // start.
    auto const before =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    start();
    auto const first = next_at();
    ASSERT_TRUE(first);
    EXPECT_GE(*first, before + 600);
    EXPECT_LE(*first, before + 602);

    // One second short of the 600, so no request may have reached the server yet.
    clock->advance(std::chrono::seconds(599));
    io.poll();
    EXPECT_TRUE(server.requests().empty());

    auto asked = ask();
    settle([&] { return answer(asked).has_value() || !published.empty(); });
    ASSERT_EQ(published.size(), 1u);
    // A 404 for the manifest counts as up to date, unlike the 500 in the table of outcomes, which
    // counts as failed.
    EXPECT_EQ(published[0].at("state"), "up_to_date");
    EXPECT_EQ(next_at(), first);

    // 599 + 1 reaches the original 600, so the second round shows that the requested check did not
    // move the deadline.
    clock->advance(std::chrono::seconds(1));
    settle([&] { return published.size() == 2; });
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(server.requests().size(), 2u);
    // The next scheduled check is an hour and the jitter (307 mod 300 = 7 s) later.
    ASSERT_TRUE(next_at());
    EXPECT_GE(*next_at(), before + 3607);
    stop.cancel();
    settle([&] { return result.has_value(); });
    EXPECT_EQ(result, false);
}

TEST_F(Loop, FourQueuedRequestsShareOneRoundAndAFifthFindsTheGateFull) {
    manifest_status = 404;
    std::vector<std::shared_ptr<norvo_link::oneshot::Receiver<json::value>>> asked;
    // The requests go in before the loop starts, so nothing drains the door and the fifth push
    // meets four waiting ones.
    for (int i = 0; i < 4; ++i) {
        asked.push_back(ask());
    }
    auto [sender, receiver] = norvo_link::oneshot::channel<json::value>();
    EXPECT_EQ(door.try_push(std::move(sender)), Door::Pushed::full);
    start();
    std::vector<json::value> answers;
    settle([&] { return !published.empty(); });
    for (auto const& r : asked) {
        auto a = answer(r);
        ASSERT_TRUE(a);
        answers.push_back(*a);
    }
    EXPECT_EQ(server.requests().size(), 1u);
    for (auto const& a : answers) {
        EXPECT_EQ(a, published[0]);
    }
    stop.cancel();
    settle([&] { return result.has_value(); });
}

TEST_F(Loop, OffSendsAndWritesNothing) {
    mode = norvo_machine::config::UpdateMode::off;
    start();
    // Clears whatever the start may have left, so the last expectation sees only what the request
    // caused.
    std::filesystem::remove(config / "updates/next-check.json");
    auto asked = ask();
    settle([&] { return answer(asked).has_value(); });
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(published.empty());
    EXPECT_FALSE(std::filesystem::exists(config / "updates/update-status.json"));
    EXPECT_FALSE(std::filesystem::exists(config / "updates/next-check.json"));
    stop.cancel();
    settle([&] { return result.has_value(); });
}

// While a person's `norvo update` installs, a check asked for says so and changes nothing.
TEST_F(Loop, ARoundWhileAnotherUpdateRunsAsksAndWritesNothing) {
    // The test process itself holds the lock until the end of the scope, which is why the expected
    // error names its own process id.
    auto held = InstallLock::take(config);
    ASSERT_TRUE(held) << held.error();
    start();
    auto asked = ask();
    std::optional<json::value> a;
    settle([&] {
        a = a ? a : answer(asked);
        return a.has_value();
    });
    ASSERT_TRUE(a);
    EXPECT_EQ(a->at("state"), "failed");
    EXPECT_EQ(a->at("error"),
              fmt::format("another update is running (process {}); try again once it has ended",
                          ::getpid())
                  .c_str());
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // sentence is left open.
    EXPECT_EQ(now::sentence(*a).rfind("The update check failed: another update is running", 0), 0u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(config / "updates/update-status.json"));
    EXPECT_EQ(read_bytes(program), "old program");
    stop.cancel();
    settle([&] { return result.has_value(); });
}

TEST_F(Loop, OutcomesOfOneRound) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string state;
        std::string error;
    };

    // Each arrange step changes one thing from a round that would otherwise install. An empty
    // error means the field is not checked.
    std::vector<Case> const cases = {
        {"not started by a service manager", [this] { restarted = false; }, "available",
         "nothing would start the program again; run `norvo update`"},
        {"notify", [this] { mode = norvo_machine::config::UpdateMode::notify; }, "available",
         "update.mode is notify"},
        {"a desktop window beside the placed program", [this] { dir.write("config/app.sock", ""); },
         "available", std::string(norvo_update_macos::desktop::layout_foreign)},
        {"put back before", [this] { ASSERT_TRUE(record::skip(config, "0.1.26")); }, "skipped",
         "0.1.26 did not start healthy after an update and was put back; staying on 0.1.25"},
        {"same version", [this] { document = f.document("0.1.25", 3); }, "up_to_date", ""},
        {"server error", [this] { manifest_status = 500; }, "failed",
         fmt::format("https://127.0.0.1:{}/release.json: HTTP 500", server.port())},
    };
    for (auto const& c : cases) {
        restarted = true;
        mode = norvo_machine::config::UpdateMode::auto_;
        manifest_status = 200;
        // Wipes the skip record, the socket file and other state of the case before. SetUp then
        // rebuilds the document, and arrange must come after it or the "same version" document
        // would be overwritten.
        std::filesystem::remove_all(config);
        SetUp();
        c.arrange();
        // Runs one round without the loop on a context of its own; run() returns when the round
        // has ended, so the outcome is set by then.
        auto outcome = [&] {
            boost::asio::io_context local;
            std::optional<RoundOutcome> out;
            boost::asio::co_spawn(local, round(config, deps()),
                                  [&](std::exception_ptr, RoundOutcome o) { out = std::move(o); });
            local.run();
            return std::move(*out);
        }();
        EXPECT_FALSE(outcome.installed) << c.name;
        EXPECT_EQ(outcome.status.at("state"), c.state.c_str()) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(outcome.status.at("error"), c.error.c_str()) << c.name;
        }
        EXPECT_EQ(read_bytes(program), "old program") << c.name;
    }
}

TEST_F(Loop, AnInstallAnswersInstalledAndStopsTheService) {
    start();
    auto asked = ask();
    // Nothing cancels the loop here: it ends by itself after the install and cancels the stop
    // token, as checked below.
    settle([&] { return result.has_value(); });
    ASSERT_EQ(result, true);
    EXPECT_TRUE(stop.cancelled());
    auto a = answer(asked);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->at("state"), "installed");
    EXPECT_EQ(a->at("version"), "0.1.26");
    EXPECT_EQ(read_bytes(program), artifact);
    // The replaced program is kept beside the new one, and the trial record starts at 0 starts;
    // putting the old program back relies on both.
    EXPECT_EQ(read_bytes(dir.path() / ".local/bin/norvo.prev"), "old program");
    EXPECT_EQ(read_bytes(config / "updates/trial.json"), R"({"version":"0.1.26","starts":0})");
}

}  // namespace
