/*
 * Runs the whole service body, service::run, on an io_context inside the test, with fakes in place
 * of network sessions, self-update, clock, sleep, random numbers and standard error. A test sets
 * the fixture's fields, calls run(), then checks the result, the dials made, the text written and
 * the files left in a temporary folder. Once the body is up it stays up until a stop, so each
 * scenario needs a source for one: a dial, the fake self-update, a hook on standard error or a
 * client thread. The lock, control.sock and status.json are real files, so tests can check when
 * they appear and go.
 */
#include "machine/service/service_body.hpp"

#include <deque>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <sstream>
#include <streambuf>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include "computer/tests/support/fake_helper.hpp"
#include "lifecycle/instance_lock.hpp"
#include "machine/computer/install.hpp"
#include "machine/control_client/client.hpp"
#include "machine/service/tests/fake_loop.hpp"
#include "observe/filter.hpp"
#include "observe/log.hpp"
#include "observe/logger.hpp"
#include "observe/sink.hpp"

namespace norvo_machine::service {
namespace {

using testing::FixedRandom;
using testing::ManualClock;

// The server that a dial has to receive unchanged. The .test domain is reserved for testing, so
// the name belongs to no real host.
constexpr std::string_view home_server = "wss://a.norvo.test/ws/machine";

// Answers with empty values, so no test depends on the permissions, session or kind of the
// computer it runs on.
class NoProbes final : public control::StatusProbes {
public:
    boost::json::object fresh_permissions() override { return {}; }

    std::optional<boost::json::object> cached_permissions() override { return std::nullopt; }

    std::string machine() override { return ""; }

    std::string session() override { return ""; }

    std::optional<std::string> machine_kind() override { return std::nullopt; }
};

// Standard error that tells the test each line as it is written.
class LineHook final : public std::stringbuf {
public:
    std::function<void(std::string const&)> on_line;

protected:
    // Reached when the stream is flushed. The text stays in the buffer, so hook.str() still gives
    // all of it at the end, and seen_ marks where the next unreported line begins. With "ab\ncd"
    // the newline is at 2, so "ab" is reported and seen_ becomes 3; "cd" waits for a flush that
    // finds its newline.
    int sync() override {
        auto text = str();
        for (auto end = text.find('\n', seen_); end != std::string::npos;
             end = text.find('\n', seen_)) {
            auto line = text.substr(seen_, end - seen_);
            // Moved on before the callback, so that a callback which itself causes a flush does
            // not get the same line again.
            seen_ = end + 1;
            if (on_line) {
                on_line(line);
            }
        }
        return 0;
    }

private:
    std::size_t seen_ = 0;
};

// Stands in for the self-update loop: trial decides what the body learns at start, installs
// decides whether the loop ends the service or waits for its stop, and the other two fields record
// what the body passed in.
class FakeUpdate final : public SelfUpdate {
public:
    std::expected<TrialStart, std::string> starting(std::filesystem::path const&) override {
        return trial;
    }

    void record_put_back(std::filesystem::path const&, std::string const& error) override {
        put_back.push_back(error);
    }

    boost::asio::awaitable<bool> run(std::filesystem::path, control::ControlPtr, LinkStateReceiver,
                                     norvo_link::CancelToken stop, bool on_trial) override {
        trial_seen = on_trial;
        if (installs) {
            // Installing a new program ends the service.
            stop.cancel();
            co_return true;
        }
        // Without an install the loop lasts as long as the service, and ends with the stop.
        co_await stop.wait();
        co_return false;
    }

    TrialStart trial{};
    bool installs = false;
    // Empty until run() is entered, so comparing it with false also proves that the loop was
    // started.
    std::optional<bool> trial_seen{};
    std::vector<std::string> put_back;
};

// One dial as the session saw it. socket_there is read at the moment of the dial, which is how a
// test knows that control.sock was bound first.
struct Dialled {
    std::string server;
    bool socket_there = false;
};

class ServiceBodyTest : public ::testing::Test {
protected:
    // The config folder and the canonical folder are kept apart, so a test can tell in which of
    // them the lock was taken.
    ServiceBodyTest() {
        std::filesystem::create_directories(canonical());
        facts.dirs.config = fixture.machine();
        facts.dirs.canonical = canonical();
        facts.host = "testhost";
        seams.self_update = update;
        // err starts with no buffer and is therefore in a bad state; rdbuf() attaches the hook and
        // also clears that state, without which every write would be dropped.
        err.rdbuf(&hook);
    }

    std::filesystem::path canonical() const { return fixture.tmp.path() / "canon"; }

    std::filesystem::path socket() const { return fixture.machine() / "control.sock"; }

    // Fixed bytes, different for each of the three keys, give the same identity on every run.
    static identity::Identity make_identity() {
        std::array<std::byte, 32> a{}, b{}, c{};
        a.fill(std::byte{1});
        b.fill(std::byte{2});
        c.fill(std::byte{3});
        return identity::Identity::from_keys(
            norvo_keystore::Material(a), norvo_keystore::Material(b), norvo_keystore::Material(c));
    }

    // Runs the body to its end on the calling thread and gives its result. The fixture's fields
    // are read here, so a test sets them before the call; the body gets pointers to the identity,
    // clock, random source and err, which the fixture keeps alive throughout.
    BodyResult run() {
        boost::asio::io_context io;
        boost::asio::thread_pool blocking(2);
        ServiceInputs inputs{.facts = facts,
                             .identity = &identity,
                             .config = {},
                             .server = std::string(home_server),
                             .name = std::string("m"),
                             .isolated = isolated,
                             .toolbox = toolbox ? *toolbox : fixture.make(),
                             .sessions = nullptr};
        // with_defaults() is called on a copy, so a second run() starts again from the seams as
        // the test set them.
        BodyParts parts{
            .executor = io.get_executor(),
            .blocking = blocking.get_executor(),
            .signals = nullptr,
            .sessions = [this](SessionContext const&) -> Session {
                return [this](SessionArgs args) -> boost::asio::awaitable<link::SessionOutcome> {
                    // Recorded before the script is looked at, so dials that fail are counted too.
                    dials.push_back({args.server, std::filesystem::exists(socket())});
                    if (script.empty()) {
                        // Up until the stop; a client of control.sock runs on its own thread.
                        if (while_up) {
                            // The client needs its own thread because its calls block, while the
                            // io_context thread has to stay free to answer them. Only one dial of
                            // a run may get here: assigning over a thread that is still joinable
                            // ends the process.
                            client = std::thread([this] {
                                while_up();
                                // Also reached when an ASSERT in while_up fails, since that merely
                                // returns from the callback; the service is therefore still told
                                // to stop and the test does not hang.
                                root.cancel();
                            });
                        } else if (stop_when_up) {
                            root.cancel();
                        }
                        co_await args.stop.wait();
                        co_return false;
                    }
                    auto next = std::move(script.front());
                    script.pop_front();
                    co_return next;
                };
            },
            .seams = Seams(seams).with_defaults(),
            .probes = std::make_shared<NoProbes>(),
            .clock = &clock,
            .random = &random,
            .sleep = [this](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
                // Moves the manual clock by the full delay and returns at once, so waits made
                // through this function take no real time.
                clock.advance(d);
                co_return;
            },
            .err = &err,
            .root = root,
            .exit_for_new_program = [this](norvo_platform::Facts const&) { ++new_programs; },
            .timings = {}};
        std::optional<BodyResult> out;
        boost::asio::co_spawn(io, service::run(std::move(inputs), std::move(parts)),
                              [&](std::exception_ptr e, BodyResult r) {
                                  if (e) {
                                      // Leaves through io.run(), so an exception in the body
                                      // reaches the test and is not mistaken for a result.
                                      std::rethrow_exception(e);
                                  }
                                  out = std::move(r);
                                  // Makes io.run() return even if other work is still pending on
                                  // the context.
                                  io.stop();
                              });
        io.run();
        if (client.joinable()) {
            // After this join the test may read what while_up wrote without a lock.
            client.join();
        }
        blocking.join();
        return *out;
    }

    // Gives an empty string when the file is missing, so a search in it fails and the check
    // reports it.
    std::string status_file() const {
        std::ifstream in(fixture.machine() / "status.json");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    norvo_machine::testing::ToolboxFixture fixture;
    norvo_platform::Facts facts{};
    identity::Identity identity = make_identity();
    ManualClock clock;
    FixedRandom random{0.0};
    LineHook hook;
    std::ostream err{nullptr};
    // Handed to the body by copy; cancelling the fixture's token stops the body too.
    norvo_link::CancelToken root;
    std::shared_ptr<FakeUpdate> update = std::make_shared<FakeUpdate>();
    Seams seams;
    bool isolated = false;
    // With an empty script, makes the dial itself ask for the stop. It is ignored when while_up is
    // set, since the client thread then does that.
    bool stop_when_up = true;
    // When empty, run() makes a fresh toolbox. A test that installs something first sets it, so
    // that the body works with the same one.
    std::optional<Toolbox> toolbox{};
    std::function<void()> while_up{};
    std::thread client;
    // Outcomes for successive dials, taken from the front. Once it is empty, a dial stays up until
    // the stop.
    std::deque<link::SessionOutcome> script;
    std::vector<Dialled> dials;
    int new_programs = 0;
};

TEST_F(ServiceBodyTest, AnOrdinaryStopShowsTheLinkDownRemovesTheSocketAndGivesZero) {
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, 0);
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0].server, home_server);
    EXPECT_TRUE(dials[0].socket_there);
    EXPECT_FALSE(std::filesystem::exists(socket()));
    EXPECT_NE(status_file().find(R"("state":"down")"), std::string::npos) << status_file();
    EXPECT_EQ(new_programs, 0);
    // False and not empty: the loop ran, and was told that this is no trial.
    EXPECT_EQ(update->trial_seen, false);
    // The lock names this service, in the canonical folder.
    auto holder = norvo_lifecycle::read_metadata(canonical() / "machine.lock");
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->component, "machine");
    EXPECT_EQ(holder->profile, "production");
    EXPECT_EQ(holder->endpoint, socket());
}

TEST_F(ServiceBodyTest, AnIsolatedServiceTakesItsLockInItsOwnFolder) {
    isolated = true;
    // Without a canonical folder the run can succeed only if an isolated service does not need
    // one.
    facts.dirs.canonical.reset();
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    auto holder = norvo_lifecycle::read_metadata(fixture.machine() / "machine.lock");
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->profile, "isolated");
}

TEST_F(ServiceBodyTest, WithoutACanonicalFolderTheProductionServiceFailsBeforeAnyLock) {
    facts.dirs.canonical.reset();
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no canonical config folder for the production machine owner");
    EXPECT_TRUE(dials.empty());
}

TEST_F(ServiceBodyTest, ASecondServiceSaysTheMachineIsAlreadyRunningAndGivesZero) {
    // The test holds the lock itself throughout run(), so the body finds it taken.
    auto held = norvo_lifecycle::InstanceLock::try_acquire(canonical() / "machine.lock",
                                                           {.component = "machine", .pid = 1});
    ASSERT_TRUE(held);
    bool opened = false;
    seams.open_usage =
        [&](std::filesystem::path const&, norvo_platform::Facts const&,
            norvo_lifecycle::InstanceLock const&) -> std::expected<UsagePtr, std::string> {
        opened = true;
        return nullptr;
    };
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(hook.str(), "norvo: machine already running\n");
    EXPECT_TRUE(dials.empty());
    EXPECT_FALSE(std::filesystem::exists(socket()));
    // The usage ledger opens only once the lock is taken.
    EXPECT_FALSE(opened);
}

TEST_F(ServiceBodyTest, ATlsFailureKeepsTheServiceUpUntilTheStopAndThenFails) {
    // The failure uses up the single scripted outcome. A second dial would find the script empty
    // and stop the service, which the count of one dial below would show.
    script.push_back(
        std::unexpected(link::LinkError::tls_failed(tls::TlsError::no_certificates("/ca.pem"))));
    bool socket_while_failed = false;
    // Called while the body is writing the line, so the socket is looked for at the moment the
    // failure is reported. The stop is asked for only then, which proves that the service outlives
    // the failure.
    hook.on_line = [&](std::string const& line) {
        if (line.starts_with("norvo: ")) {
            socket_while_failed = std::filesystem::exists(socket());
            root.cancel();
        }
    };
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              link::LinkError::tls_failed(tls::TlsError::no_certificates("/ca.pem")).message());
    // The whole text is compared, so the failure must be printed once and not repeated at the
    // stop.
    EXPECT_EQ(hook.str(), "norvo: " + result.error() + "\n");
    EXPECT_TRUE(socket_while_failed);
    EXPECT_EQ(dials.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(ServiceBodyTest, ANewProgramGivesSeventyFiveEvenWithAKeptFailure) {
    update->installs = true;
    // Leaves the fake self-update as the one source of the stop.
    stop_when_up = false;
    script.push_back(
        std::unexpected(link::LinkError::tls_failed(tls::TlsError::no_certificates("/ca.pem"))));
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, 75);
    EXPECT_EQ(new_programs, 1);
    EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(ServiceBodyTest, ATrialPutBackAtStartGivesSeventyFiveBeforeTheSocketIsBound) {
    update->trial = {.kind = TrialStart::Kind::put_back, .failed_version = "0.1.26"};
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, 75);
    std::string const text = "0.1.26 did not start healthy; the previous program is back";
    EXPECT_EQ(hook.str(), "norvo: " + text + "\n");
    // The same sentence goes to standard error and to the update record, without the "norvo: "
    // prefix in the latter.
    EXPECT_EQ(update->put_back, std::vector<std::string>{text});
    EXPECT_EQ(new_programs, 1);
    EXPECT_TRUE(dials.empty());
    EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(ServiceBodyTest, AProgramOnTrialTellsTheSelfUpdateLoop) {
    update->trial = {.kind = TrialStart::Kind::on_trial};
    ASSERT_TRUE(run());
    EXPECT_EQ(update->trial_seen, true);
}

class StringSink final : public norvo_observe::Sink {
public:
    // Keeps a reference, so the string has to outlive the logger that owns this sink.
    explicit StringSink(std::string& out) : out_(out) {}

    void write(std::string_view line) override { out_ += line; }

private:
    std::string& out_;
};

// Counts how often the body starts the ledger's loop, which then lasts until the stop.
class CountingUsage final : public Usage {
public:
    std::expected<boost::json::value, std::string> get(std::int64_t, std::int64_t) override {
        return boost::json::value(nullptr);
    }

    boost::asio::awaitable<void> run(norvo_link::CancelToken stop) override {
        ++runs;
        co_await stop.wait();
    }

    int runs = 0;
};

TEST_F(ServiceBodyTest, AUsageLedgerThatDoesNotOpenIsOnlyWarnedAbout) {
    std::string log;
    // Clears any logger left by an earlier test before this one installs its own.
    norvo_observe::detail::reset_for_test();
    norvo_observe::Config config;
    config.filter = *norvo_observe::Filter::parse("info");
    config.sink = std::make_unique<StringSink>(log);
    ASSERT_TRUE(norvo_observe::install(std::make_unique<norvo_observe::Logger>(std::move(config))));

    seams.open_usage =
        [](std::filesystem::path const&, norvo_platform::Facts const&,
           norvo_lifecycle::InstanceLock const&) -> std::expected<UsagePtr, std::string> {
        return std::unexpected(std::string("usage.db is locked"));
    };
    ASSERT_TRUE(run());
    EXPECT_NE(log.find("usage ledger not opened; usage.get and Usage are off error=\"usage.db is "
                       "locked\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("starting"), std::string::npos);

    auto usage = std::make_shared<CountingUsage>();
    seams.open_usage =
        [&](std::filesystem::path const&, norvo_platform::Facts const&,
            norvo_lifecycle::InstanceLock const&) -> std::expected<UsagePtr, std::string> {
        return usage;
    };
    // Emptied so that the last search sees the second run alone.
    log.clear();
    // The first run cancelled the old token; the second needs a fresh one to come up at all.
    root = {};
    ASSERT_TRUE(run());
    EXPECT_EQ(usage->runs, 1);
    EXPECT_EQ(log.find("usage ledger not opened"), std::string::npos);
    // The sink refers to the local log string, so the logger is taken down before that string
    // goes.
    norvo_observe::detail::reset_for_test();
}

// The helper is a fake of the desktop app's; everything between it and control.sock is the
// service's own: the installed Computer, the control service the body builds and its socket.
TEST_F(ServiceBodyTest, ControlAnswersComeFromTheInstalledComputerWithAFakeHelper) {
    // Set explicitly so that the install below and the body in run() share one toolbox.
    toolbox = fixture.make();
    auto installed = computer::install(*toolbox, fixture.machine(), facts);
    ASSERT_TRUE(installed && *installed);
    norvo_computer::testing::FakeHelper helper(canonical() / "helper.sock");
    norvo_computer::helper::proto::reply::Probe locked;
    locked.probe.locked = true;
    locked.probe.permissions = {"granted", "granted"};
    // Replies are queued in the order the calls need them: the locked probe for selftest, then an
    // empty one for the release_all that control.pause sends.
    helper.push(norvo_computer::testing::Step::reply(locked));
    helper.push(norvo_computer::testing::Step::reply(norvo_computer::helper::proto::reply::Unit{}));

    std::map<std::string, boost::json::value> answers;
    while_up = [&] {
        auto c = control_client::Client::connect(socket(), "test");
        ASSERT_TRUE(c) << c.error().message();
        // The pause comes last, so the earlier answers describe a service that is not paused.
        for (auto op : {"selftest", "control.state", "status.get", "control.pause"}) {
            auto answer = c->call(op, boost::json::object{});
            ASSERT_TRUE(answer) << op << ": " << answer.error().message();
            answers[op] = std::move(*answer);
        }
    };
    auto result = run();
    ASSERT_TRUE(result) << result.error();

    auto const lease =
        boost::json::parse(R"({"actions_last_minute":0,"held":false,"idle_ms":null})");
    // The probe row is ok because the helper answered, yet the locked screen fails its own row,
    // and one failed row makes the whole selftest not ok. The x delimiter is needed because the
    // text contains a parenthesis followed by a quote, in "0 display(s)", which would end a plain
    // raw string.
    EXPECT_EQ(answers["selftest"],
              boost::json::parse(R"x({"ok":false,"backend":"x11","rows":[)x"
                                 R"x({"name":"probe","ok":true,"detail":"0 display(s)"},)x"
                                 R"x({"name":"screen","ok":false,"detail":"the screen is )x"
                                 R"x(locked or asleep: the owner has to unlock it; nothing )x"
                                 R"x(can be seen or done until then"}]})x"));
    EXPECT_EQ(answers["control.state"].at("lease"), lease);
    EXPECT_EQ(answers["status.get"].at("backend"), "x11");
    EXPECT_EQ(answers["status.get"].at("lease"), lease);
    EXPECT_EQ(answers["control.pause"].at("paused"), true);
    // The pause released what computer use might hold, before its answer.
    EXPECT_EQ(helper.count("release_all"), 1u);
}

}  // namespace
}  // namespace norvo_machine::service
