/*
 * Tests the control object behind the machine's control socket: its events, status file, pause
 * marker, presence checks, usage, update, permission, pairing and ceiling calls. The ControlTest
 * fixture builds a Control over a temporary folder with fake probes, a fake polkit and a fixed
 * wall clock, and call() sends one op through handle() as a plain or a signed peer, running the
 * io_context until the answer is there. Two further fixtures check that status answers given on
 * the caller's thread, on the blocking pool or from kept text agree with each other. A few small
 * tests cover event topics, the broadcast queue, the hub's probes and text_arg without the
 * fixture.
 */
#include "machine/control/control.hpp"

#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/temp_dir.hpp"
#include "buildinfo/build_values.hpp"
#include "json/parse.hpp"
#include "json/sorted_writer.hpp"
#include "machine/control/hub_probes.hpp"
#include "machine/control/tests/support/app_peer.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::control {
namespace {

namespace net = boost::asio;
using norvo_tools::ErrorCode;

// The fixture keeps a shared pointer to this object, so a test can change its public members after
// the control was built and see the effect in the next call.
class Probes final : public StatusProbes {
public:
    boost::json::object fresh_permissions() override {
        // Lets a test show that an exception thrown by a probe comes back as an error answer.
        if (explode) {
            throw std::runtime_error("probe exploded");
        }
        return list;
    }

    std::optional<boost::json::object> cached_permissions() override { return cached; }

    std::string machine() override { return "m"; }

    std::string session() override { return "s"; }

    std::optional<std::string> machine_kind() override { return std::nullopt; }

    boost::json::object list{{"permissions", boost::json::array{}}, {"source", "t"}};
    // While this is empty, status_json() leaves out its `permissions` member.
    std::optional<boost::json::object> cached;
    bool explode = false;
};

// Gives one text for equal values, since object members are written in sorted order. Arrays keep
// their order, so comparisons also check the order of elements.
std::string sorted(boost::json::value const& v) {
    std::string out;
    norvo_json::Writer w(out);
    norvo_json::write_sorted(w, v);
    return out;
}

class ControlTest : public ::testing::Test {
protected:
    // Runs after all members below are initialized, which make() relies on: it uses the folder,
    // the probes and the fake polkit.
    ControlTest() { control = make({}); }

    // Fills in only what the test left unset. The wall clock then stands at 1700000000, a number
    // that returns in the pause marker's text and in the default usage range.
    ControlPtr make(ControlOptions options) {
        if (!options.wall_clock) {
            options.wall_clock = [] { return std::uint64_t{1700000000}; };
        }
        if (!options.presence) {
            options.presence = std::make_shared<presence::NoncePresence>(
                std::chrono::seconds{30}, presence::NoncePresence::Clock{},
                presence::NoncePresence::Random{}, polkit.ask());
        }
        return Control::with_options(dir.path(), "wss://s", "m", probes, std::move(options));
    }

    // Takes a function that makes the awaitable, so whatever it captures by reference stays alive
    // in the caller's frame until the coroutine has finished. An exception from the coroutine is
    // rethrown by get().
    template <class F>
    auto run(F make_awaitable) {
        auto f = net::co_spawn(io, make_awaitable(), net::use_future);
        // A context whose run() has returned stays stopped, and a second run() would return at
        // once without doing any work. The restart is what lets one test make several calls.
        io.restart();
        io.run();
        return f.get();
    }

    // A peer is a plain socket client unless `signed_app` is set; app_peer() then supplies the
    // facts of a signed app. Ops that need presence are refused for the plain peer.
    OpResult call(std::string op, boost::json::value args = nullptr, bool signed_app = false) {
        PeerFacts peer = signed_app ? peer_testing::app_peer(0u) : PeerFacts{0u, "socket", false};
        return run([&] { return control->handle(peer, op, args); });
    }

    peer_testing::FakePolkit polkit;
    norvo_base::testing::TempDir dir;
    std::shared_ptr<Probes> probes = std::make_shared<Probes>();
    net::io_context io;
    // Declared last and so destroyed first, before the probes, the folder and the fake polkit it
    // was built with.
    ControlPtr control;
};

TEST(EventTopic, FollowsTheTextBeforeTheFirstDot) {
    struct Case {
        std::string name;
        std::optional<std::string_view> topic;
    };

    // "permission" in the singular is what leads to the topic "permissions"; the plural has no
    // topic. A name without a dot is matched whole, an empty first part matches nothing, and case
    // matters.
    std::vector<Case> cases{{"permission.changed", "permissions"},
                            {"permissions.changed", std::nullopt},
                            {"status", "status"},
                            {".status", std::nullopt},
                            {"audit.line", "audit"},
                            {"stage.show", "stage"},
                            {"control.changed", "control"},
                            {"shutdown", std::nullopt},
                            {"Status.changed", std::nullopt}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Event::topic_of(c.name), c.topic);
    }
}

TEST(BroadcastTest, ASubscriberThatFellBehindLearnsHowManyItMissed) {
    // Room for 256 values: after 300 sends the oldest 300 - 256 = 44 are gone, so the reader is
    // first told of 44 missed values and then goes on with 45, the oldest one still held.
    Broadcast<int> b(256);
    auto r = b.subscribe();
    for (int i = 1; i <= 300; ++i) {
        b.send(i);
    }
    auto first = r.try_recv();
    ASSERT_TRUE(std::holds_alternative<Lagged>(first));
    EXPECT_EQ(std::get<Lagged>(first).missed, 44u);
    auto next = r.try_recv();
    ASSERT_TRUE(std::holds_alternative<int>(next));
    EXPECT_EQ(std::get<int>(next), 45);
}

TEST(BroadcastTest, ValuesSentBeforeSubscribingAreNotDelivered) {
    Broadcast<int> b(4);
    auto early = b.subscribe();
    b.send(1);
    // This receiver starts after the value 1, so its first value is 2 and then it is empty, while
    // the earlier receiver still gets 1. Each receiver keeps a position of its own.
    auto late = b.subscribe();
    b.send(2);
    EXPECT_EQ(std::get<int>(late.try_recv()), 2);
    EXPECT_TRUE(std::holds_alternative<Empty>(late.try_recv()));
    EXPECT_EQ(std::get<int>(early.try_recv()), 1);
}

TEST_F(ControlTest, AnEventIsOneFrameForEverySubscriberWhicheverThreadAsksFirst) {
    auto a = control->subscribe();
    auto b = control->subscribe();
    control->emit("status.changed", boost::json::object{{"paused", false}});
    auto ea = a.try_recv();
    auto eb = b.try_recv();
    ASSERT_TRUE(std::holds_alternative<EventPtr>(ea));
    ASSERT_TRUE(std::holds_alternative<EventPtr>(eb));
    auto const& sent = *std::get<EventPtr>(ea);
    // Holds addresses and not copies of the text, so equal entries prove that both subscribers got
    // one and the same string. Each thread writes its own slot, and slot 0 is read only after the
    // join.
    std::string const* seen[2] = {};
    // Asks for the frame while the main thread may be asking too, so whichever comes first, both
    // must end up with the same encoded text.
    std::thread other([&] { seen[0] = &std::get<EventPtr>(eb)->frame(); });
    seen[1] = &sent.frame();
    other.join();
    EXPECT_EQ(seen[0], seen[1]);
    // Encodes an equal event separately, to check the frame's content as well as its identity.
    EXPECT_EQ(sent.frame(), control_transport::encode_frame(
                                Event{"status.changed", boost::json::object{{"paused", false}}}));
    EXPECT_EQ(sent.topic, "status");
}

TEST_F(ControlTest, ANeverReadingSubscriberLeavesAtMost256EventsHeld) {
    auto r = control->subscribe();
    // Far more events than the queue holds, with a subscriber that reads none of them. Memory must
    // not grow with the backlog, and the reader later learns that it missed 100000 - 256 = 99744.
    for (int i = 0; i < 100000; ++i) {
        control->emit("audit.line", i);
    }
    EXPECT_LE(control->events_held_for_test(), 256u);
    auto lag = r.try_recv();
    ASSERT_TRUE(std::holds_alternative<Lagged>(lag));
    EXPECT_EQ(std::get<Lagged>(lag).missed, 100000u - 256u);
}

TEST_F(ControlTest, HelloListsFiveCapsThenUsageOnceTheLedgerIsThere) {
    auto hello = control->hello();
    // The order is part of the check, because sorted() leaves arrays as they stand.
    EXPECT_EQ(sorted(hello["caps"]), R"(["status","permissions","control","events","audit"])");
    EXPECT_EQ(hello["os"], "linux");
    EXPECT_EQ(hello["protocol"], 1);
    EXPECT_EQ(hello["config_dir"].as_string(), dir.path().string());

    // Its answer does not matter here; being set at all is what adds "usage" to the end of the
    // list.
    struct NoUsage final : Usage {
        std::expected<boost::json::value, std::string> get(std::int64_t, std::int64_t) override {
            return nullptr;
        }
    };

    control->set_usage(std::make_shared<NoUsage>());
    EXPECT_EQ(sorted(control->hello()["caps"]),
              R"(["status","permissions","control","events","audit","usage"])");
}

TEST_F(ControlTest, ThePauseMarkerIsJudgedWithoutFollowingALink) {
    auto marker = dir.path() / "control.pause";
    EXPECT_FALSE(control->is_paused());
    std::ofstream(marker).close();
    EXPECT_TRUE(control->is_paused());
    std::filesystem::remove(marker);
    // Any entry of this name means paused, a folder as much as a file.
    std::filesystem::create_directory(marker);
    EXPECT_TRUE(control->is_paused());
    std::filesystem::remove(marker);
    // A link counts by itself, leading nowhere or into a loop.
    std::filesystem::create_symlink(dir.path() / "nowhere", marker);
    EXPECT_TRUE(control->is_paused());
    std::filesystem::remove(marker);
    // A link to itself cannot be resolved, so a check that followed it would get an error instead
    // of a file. The marker has to be judged by its own directory entry.
    std::filesystem::create_symlink(marker, marker);
    EXPECT_TRUE(control->is_paused());
    std::filesystem::remove(marker);
    EXPECT_FALSE(control->is_paused());
}

TEST_F(ControlTest, PauseChangedAlwaysEmitsButWakesWatchersOnlyOnAChange) {
    auto events = control->subscribe();
    // Starts out from the unpaused state, so pause_changed(false) changes nothing for the watcher
    // although subscribers still get an event.
    auto watch = control->watch_paused();
    control->pause_changed(false);
    EXPECT_FALSE(watch.has_changed());
    auto e = events.try_recv();
    ASSERT_TRUE(std::holds_alternative<EventPtr>(e));
    EXPECT_EQ(std::get<EventPtr>(e)->event.event, "control.changed");
    EXPECT_EQ(sorted(std::get<EventPtr>(e)->event.data), R"({"paused":false})");
    control->pause_changed(true);
    EXPECT_TRUE(watch.has_changed());
    // Hands over the new value, true, which the watcher had been woken for.
    EXPECT_TRUE(watch.borrow_and_update());
}

TEST_F(ControlTest, ControlStateWithoutComputerUseHasANullLease) {
    // The folder's path is pasted into the expected JSON as it is, which works as long as the path
    // has no character that JSON would escape.
    EXPECT_EQ(sorted(control->control_state()), R"({"lease":null,"pause_file":")" +
                                                    (dir.path() / "control.pause").string() +
                                                    R"(","paused":false})");
}

TEST_F(ControlTest, TheStatusObjectGainsPermissionsAndUpdateOnlyOnceKnown) {
    auto first = control->status_json();
    EXPECT_FALSE(first.contains("permissions"));
    EXPECT_FALSE(first.contains("update"));
    EXPECT_EQ(first["paused"], false);
    // Set after the first status was read, so the second one shows that the probes are asked anew
    // each time.
    probes->cached = boost::json::object{{"source", "t"}};
    run([&] { return control->set_update(boost::json::object{{"state", "idle"}}); });
    auto later = control->status_json();
    EXPECT_TRUE(later.contains("permissions"));
    EXPECT_EQ(sorted(later["update"]), R"({"state":"idle"})");
}

TEST_F(ControlTest, PublishWritesCompactSortedStatusAndEmitsStatusChanged) {
    auto events = control->subscribe();
    run([&] { return control->publish(); });
    std::ifstream in(dir.path() / "status.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The file holds exactly the sorted text of status_json(), with no newline after the closing
    // brace.
    EXPECT_EQ(text, sorted(control->status_json()));
    EXPECT_EQ(text.back(), '}');
    auto e = events.try_recv();
    ASSERT_TRUE(std::holds_alternative<EventPtr>(e));
    EXPECT_EQ(std::get<EventPtr>(e)->event.event, "status.changed");
    // The event carries less than the file: the pause flag and the link's state, which is
    // "connecting" as long as nothing has set it.
    EXPECT_EQ(sorted(std::get<EventPtr>(e)->event.data),
              R"({"paused":false,"state":"connecting"})");
}

TEST_F(ControlTest, AStatusFileThatCannotBeWrittenStillSendsTheEventAndLeavesNoTemporaryFile) {
    // A folder that is not empty cannot be replaced by a file, so writing the status has to fail
    // even for root.
    std::filesystem::create_directory(dir.path() / "status.json");
    std::ofstream(dir.path() / "status.json" / "keep").close();
    auto events = control->subscribe();
    run([&] { return control->publish(); });
    EXPECT_TRUE(std::holds_alternative<EventPtr>(events.try_recv()));
    // Looks at every entry of the folder, so a temporary file left by the failed write would show
    // up under whatever name it had.
    for (auto const& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename(), "status.json");
    }
}

TEST_F(ControlTest, PublishingFollowsNoLinkPlantedAtAGuessableTemporaryName) {
    // The links below all lead to this file. Its text must be the same at the end, which shows
    // that publishing wrote through none of them.
    std::ofstream(dir.path() / "victim") << "precious";
    // The names an earlier writer used: "status.json.{pid}.{n}.tmp".
    for (int n = 1; n <= 20; ++n) {
        std::filesystem::create_symlink(
            dir.path() / "victim",
            dir.path() / fmt::format("status.json.{}.{}.tmp", ::getpid(), n));
    }
    run([&] { return control->publish(); });
    // The second round runs with a status.json already in place, so replacing an existing file is
    // covered too.
    run([&] { return control->publish(); });
    std::ifstream in(dir.path() / "victim");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "precious");
    // Both checks are needed, since is_regular_file follows a link and would accept one that leads
    // to a regular file.
    EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "status.json"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "status.json"));
}

TEST_F(ControlTest, UnknownOpsAreRefusedByExactName) {
    // Each name is close to something real but for its case, a trailing blank, an added letter or
    // a trailing dot. `subscribe` is refused as well when it comes through handle().
    for (std::string op :
         {"Hello", "status.get ", "subscribe", "control.pausex", "capabilities.approve."}) {
        SCOPED_TRACE(op);
        auto r = call(op);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ErrorCode::unknown_tool);
        EXPECT_EQ(r.error().message, "no control call " + op);
    }
}

TEST_F(ControlTest, HelloAfterGreetingHasNoPeerMember) {
    auto r = call("hello");
    ASSERT_TRUE(r);
    // hello sent as an ordinary op is answered by handle() like the others, and its answer names
    // no peer.
    EXPECT_FALSE(r->as_object().contains("peer"));
}

TEST_F(ControlTest, PresenceIsCheckedBeforeArgumentsAndANonceIsSpentOnALaterBadArgs) {
    // The name is absent too, yet the error speaks of presence, which shows that presence is
    // checked first.
    auto refused = call("capabilities.approve", boost::json::object{}, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::needs_presence);

    auto challenge = call("presence.challenge", nullptr, true);
    ASSERT_TRUE(challenge);
    auto nonce = challenge->as_object()["nonce"];
    // The nonce is good but `name` is still absent, so the call gets past the presence check and
    // fails on its arguments.
    boost::json::object args{{"presence", boost::json::object{{"nonce", nonce}}}};
    auto no_name = call("capabilities.approve", args, true);
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().code, ErrorCode::bad_args);
    EXPECT_EQ(no_name.error().message, "give `name`");
    // The very same arguments are now refused for presence: the nonce was used up by the call that
    // failed, and a caller needs a new challenge after each attempt.
    auto again = call("capabilities.approve", args, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::needs_presence);
}

TEST_F(ControlTest, ResumeFromTheCommandLineNeedsTheSignedApp) {
    std::ofstream(dir.path() / "control.pause").close();
    auto r = call("control.resume");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::needs_presence);
    // A refused resume must leave the marker, and with it the pause, in place.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "control.pause"));
}

TEST_F(ControlTest, ResumeWithoutAMarkerSucceedsAndReportsAgain) {
    auto events = control->subscribe();
    auto challenge = call("presence.challenge", nullptr, true);
    ASSERT_TRUE(challenge);
    boost::json::object args{
        {"presence", boost::json::object{{"nonce", challenge->as_object()["nonce"]}}}};
    // There is no marker to remove, and the call still succeeds and sends control.changed.
    // Resuming twice is therefore harmless to a client.
    auto r = call("control.resume", args, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_object()["paused"], false);
    auto e = events.try_recv();
    ASSERT_TRUE(std::holds_alternative<EventPtr>(e));
    EXPECT_EQ(std::get<EventPtr>(e)->event.event, "control.changed");
}

TEST_F(ControlTest, AChallengeAsksPolkitAboutTheConnectingProcessAndANoIssuesNoNonce) {
    std::ofstream(dir.path() / "control.pause").close();
    // Makes the fake polkit refuse, so the challenge must fail without handing out a nonce.
    polkit.answer = std::unexpected(std::string("Not authorized."));
    auto refused = call("presence.challenge", nullptr, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::needs_presence);
    EXPECT_EQ(refused.error().details->at("presence").as_string(), "not_confirmed");
    // Reads this process's own start time to build the subject polkit should have been asked
    // about. A process id can be reused, but together with the start time it names one process.
    auto stat = norvo_platform::sys::read_file("/proc/self/stat");
    ASSERT_TRUE(stat);
    auto start = control_transport::parse_start_time(*stat);
    ASSERT_TRUE(start);
    ASSERT_EQ(polkit.asked.size(), 1u);
    EXPECT_EQ(polkit.asked[0], (presence::PolkitSubject{::getpid(), *start, 0}));
    // No nonce has been issued yet, so an invented one must not resume the machine.
    boost::json::object guessed{{"presence", boost::json::object{{"nonce", std::string(32, 'a')}}}};
    EXPECT_FALSE(call("control.resume", guessed, true));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "control.pause"));

    // Marked but not its process: nobody is asked and nothing is issued.
    PeerFacts without_process{0u, "socket", true};
    auto unread =
        run([&] { return control->handle(without_process, "presence.challenge", nullptr); });
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().details->at("presence").as_string(), "needs_signed_app");
    // The count is unchanged, which shows that the request was turned down before polkit was
    // consulted.
    EXPECT_EQ(polkit.asked.size(), 1u);

    // An expected without an error is polkit's yes.
    polkit.answer = {};
    auto challenge = call("presence.challenge", nullptr, true);
    ASSERT_TRUE(challenge);
    boost::json::object args{
        {"presence", boost::json::object{{"nonce", challenge->as_object()["nonce"]}}}};
    ASSERT_TRUE(call("control.resume", args, true));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "control.pause"));
    // The refused and the granted challenge each asked once. Spending the nonce in control.resume
    // asked no further question.
    EXPECT_EQ(polkit.asked.size(), 2u);
}

TEST_F(ControlTest, PauseWritesTheMarkerLine) {
    auto r = call("control.pause");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_object()["paused"], true);
    std::ifstream in(dir.path() / "control.pause");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The time is the fixture's fixed clock, and the line ends with a newline.
    EXPECT_EQ(text, "paused by control socket at 1700000000\n");
}

TEST_F(ControlTest, PauseReplacesALinkAtTheMarkerNameAndWritesNothingOutsideTheFolder) {
    norvo_base::testing::TempDir outside;
    std::ofstream(outside.path() / "victim.txt") << "important line 1\n";

    struct Case {
        std::string name;
        std::filesystem::path link_target;
    };

    // The first link would let a write change an existing file, the second would let it create a
    // new one. In both cases the link itself must be replaced.
    std::vector<Case> cases{{"to a file", outside.path() / "victim.txt"},
                            {"dangling", outside.path() / "made-by-pause.txt"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const marker = dir.path() / "control.pause";
        // On the second round the marker is the regular file left by the first, and create_symlink
        // needs the name to be free.
        std::filesystem::remove(marker);
        std::filesystem::create_symlink(c.link_target, marker);
        auto r = call("control.pause");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_FALSE(std::filesystem::is_symlink(marker));
        std::ifstream in(marker);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}),
                  "paused by control socket at 1700000000\n");
    }
    // Checked after both cases, so neither of them may have touched the outer folder.
    std::ifstream victim(outside.path() / "victim.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victim)), {}), "important line 1\n");
    EXPECT_FALSE(std::filesystem::exists(outside.path() / "made-by-pause.txt"));
}

TEST_F(ControlTest, PauseIntoAMissingFolderFailsWithThePath) {
    // Built directly on a folder that does not exist. Pausing must fail and name the marker's
    // path, which also shows that the folder is not made on the way.
    auto gone = Control::with_options(dir.path() / "missing", "s", "m", probes);
    PeerFacts peer{0u, "socket", false};
    auto r = run([&] { return gone->handle(peer, "control.pause", nullptr); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::failed);
    EXPECT_TRUE(
        r.error().message.starts_with((dir.path() / "missing" / "control.pause").string() + ": "));
}

TEST_F(ControlTest, SelftestWithoutABackendCarriesTheNote) {
    // Having nothing to test counts as success: `ok` is true, the rows are empty and the note
    // tells why.
    auto r = call("selftest");
    ASSERT_TRUE(r);
    EXPECT_EQ(sorted(*r),
              R"({"backend":null,"note":"this machine has no screen or input backend: nothing )"
              R"(to test","ok":true,"rows":[]})");
}

TEST_F(ControlTest, CapabilitiesWithoutARegistry) {
    auto list = call("capabilities.list");
    ASSERT_TRUE(list);
    EXPECT_EQ(sorted(*list), R"({"capabilities":[],"refused":[]})");
    auto revoke = call("capabilities.revoke", boost::json::object{{"name", "x"}});
    ASSERT_FALSE(revoke);
    EXPECT_EQ(revoke.error().message, "this machine keeps no capabilities");
    // A name of the wrong type is reported even though there is no registry, so here the arguments
    // are checked before the registry is looked for. usage.get does it the other way round.
    auto no_name = call("capabilities.revoke", boost::json::object{{"name", 5}});
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().message, "give `name`");
}

TEST_F(ControlTest, UsageWithoutALedgerIsRefusedBeforeItsArguments) {
    // The value of `from` would be refused as well, but the answer speaks of the absent ledger,
    // which is checked first.
    auto r = call("usage.get", boost::json::object{{"from", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::failed);
    EXPECT_EQ(r.error().message, "usage statistics are not running on this machine");
}

// The ledger's answer may wait for its store: the connection's thread answers other requests
// meanwhile.
TEST_F(ControlTest, UsageWaitsForItsLedgerOffTheConnectionsThread) {
    // Blocks in get() until the other request has been answered. If get() ran on the connection's
    // thread, that request could not proceed, the wait would end after 60 seconds and the answer
    // would be false.
    struct Ledger final : Usage {
        std::expected<boost::json::value, std::string> get(std::int64_t, std::int64_t) override {
            bool const other_first =
                other.wait_for(std::chrono::seconds{60}) == std::future_status::ready;
            return boost::json::object{{"other_first", other_first}};
        }

        std::shared_future<void> other;
    };

    auto ledger = std::make_shared<Ledger>();
    std::promise<void> answered;
    ledger->other = answered.get_future().share();
    control->set_usage(ledger);
    PeerFacts peer{0u, "socket", false};
    // Spawned first, so usage.get is already on its way when control.state comes in behind it on
    // the same context.
    auto usage = net::co_spawn(io, control->handle(peer, "usage.get", nullptr), net::use_future);
    net::co_spawn(io, control->handle(peer, "control.state", nullptr),
                  [&](std::exception_ptr, OpResult r) {
                      EXPECT_TRUE(r);
                      answered.set_value();
                  });
    io.restart();
    io.run();
    auto r = usage.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(sorted(*r), R"({"other_first":true})");
}

TEST_F(ControlTest, UsageBounds) {
    // Gives the bounds back as they arrive, so the answers show which range was worked out from
    // the arguments.
    struct Ledger final : Usage {
        std::expected<boost::json::value, std::string> get(std::int64_t f,
                                                           std::int64_t t) override {
            return boost::json::object{{"from", f}, {"to", t}};
        }
    };

    control->set_usage(std::make_shared<Ledger>());

    struct Case {
        std::string args;
        std::string expected;  // the answer, or the error message
    };

    // Without bounds, `to` is the clock's 1700000000 and `from` is 604800 seconds, seven days,
    // earlier: 1699395200. The widest range is 400 * 86400 = 34560000 seconds, and one second more
    // is refused. Equal bounds are refused because the range would be empty. With `to` at 100 the
    // default `from` comes out as 100 - 604800 = -604700, which is refused too. 1e9 is a whole
    // number but parses as a double, and 18446744073709551615 does not fit a signed 64-bit
    // integer. A null bound counts as absent.
    std::vector<Case> cases{
        {R"({})", R"({"from":1699395200,"to":1700000000})"},
        {R"({"from":0,"to":34560000})", R"({"from":0,"to":34560000})"},
        {R"({"from":0,"to":34560001})", "usage.get: at most 400 days at once"},
        {R"({"from":5,"to":5})", "usage.get: from (5) must be before to (5)"},
        {R"({"to":100})", "usage.get: from (-604700) must be before to (100)"},
        {R"({"from":1.5})", "usage.get: from is unix seconds"},
        {R"({"from":1e9})", "usage.get: from is unix seconds"},
        {R"({"from":"10"})", "usage.get: from is unix seconds"},
        {R"({"to":18446744073709551615})", "usage.get: to is unix seconds"},
        {R"({"from":null,"to":null})", R"({"from":1699395200,"to":1700000000})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = call("usage.get", *norvo_json::parse(c.args));
        EXPECT_EQ(r ? sorted(*r) : r.error().message, c.expected);
    }
}

TEST_F(ControlTest, UpdateCheckWithoutALoop) {
    // Nobody has called update_requests() on this control, so there is no loop to pass the request
    // to.
    auto r = call("update.check", boost::json::object{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "this program does not check for updates (it is not `norvo run`)");
}

TEST_F(ControlTest, UpdateCheckAnswersOfTheLoop) {
    ControlOptions options;
    // Ends every wait at once, so the 15 minute limit passes without the test waiting for it.
    options.sleep = [](std::chrono::nanoseconds) -> net::awaitable<void> { co_return; };
    // Adds a member of its own, by which the test can tell that the answer passed through this
    // function.
    options.update_answer = [](boost::json::object o) {
        o["message"] = "sentence";
        return o;
    };
    control = make(std::move(options));
    // Timed out: the clock moves on at once and the loop never answers.
    auto requests = control->update_requests();
    ASSERT_TRUE(requests);
    // The receiving end is handed out once: while `requests` is held, a second call gets nothing.
    EXPECT_FALSE(control->update_requests());
    auto timed_out = call("update.check");
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().code, ErrorCode::timed_out);
    EXPECT_EQ(timed_out.error().message,
              "no answer within 15 min; the check goes on: see `norvo update --status`");
    // Full: the first request still waits in the queue, three more fill it.
    for (int i = 0; i < 3; ++i) {
        (void)call("update.check");
    }
    // The queue now holds four requests, the one that timed out and the three from the loop, since
    // a timeout does not take a request back. The next one finds no room and is answered "busy",
    // as a success and not as an error.
    auto busy = call("update.check");
    ASSERT_TRUE(busy);
    EXPECT_EQ(sorted(*busy), R"({"message":"sentence","state":"busy"})");
    // Dropped: the loop takes a request and lets it go unanswered.
    while (requests->try_take()) {
    }
    // Leaves `sleep` unset, so the call really waits. With the instant sleep it could time out
    // before the thread below had taken the request.
    ControlOptions waiting;
    control = make(std::move(waiting));
    auto loop = control->update_requests();
    // Runs beside the main thread because call() blocks there until the request is settled.
    // Returning destroys the reply, and that is what ends the call.
    std::thread drop([&] {
        for (;;) {
            if (auto reply = loop->try_take()) {
                return;  // dropped unanswered
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    });
    auto dropped = call("update.check");
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the program.
    drop.join();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message, "the program stopped before the check answered");
    // Closed: the loop has ended.
    loop.reset();
    // With the receiving end gone the answer is the same as if no loop had ever been there.
    auto closed = call("update.check");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message,
              "this program does not check for updates (it is not `norvo run`)");
}

TEST_F(ControlTest, UpdateCheckPassesTheLoopsOutcome) {
    auto loop = control->update_requests();
    // Takes the request on a thread of its own and answers with a string, which is not the object
    // a check should give.
    std::thread answer([&] {
        for (;;) {
            if (auto reply = loop->try_take()) {
                (void)reply->send(boost::json::value("not an object"));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    });
    auto r = call("update.check");
    answer.join();
    ASSERT_TRUE(r);
    // An outcome that is not an object is turned into the state "unknown" and is not passed on as
    // it is.
    EXPECT_EQ(sorted(*r), R"({"state":"unknown"})");
}

TEST_F(ControlTest, StatusGetBlocksOnLinkPermissionsAndPause) {
    probes->list = boost::json::object{
        {"permissions",
         boost::json::array{
             boost::json::object{
                 {"id", "screen"}, {"label", "Screen"}, {"need", "required"}, {"state", "denied"}},
             boost::json::object{{"id", "automation"},
                                 {"label", "Automation"},
                                 {"need", "recommended"},
                                 {"state", "denied"}}}},
        {"next_action", boost::json::object{{"id", "screen"}, {"kind", "open"}}},
        {"source", "t"}};
    // Sets up three kinds of obstacle together, a link problem, a denied permission and the pause
    // marker, to check the order in which they are listed.
    control->link().set_problem(status::OverPlan{"free", 6, 5});
    control->link().set_state(status::Down{});
    std::ofstream(dir.path() / "control.pause").close();
    auto r = call("status.get");
    ASSERT_TRUE(r);
    auto& o = r->as_object();
    // The link comes first, then the permission, then the pause. `automation` is denied as well
    // but only recommended, so it does not block.
    EXPECT_EQ(sorted(o["blocking"]),
              R"([{"allowed":5,"kind":"over_plan","plan":"free","used":6},)"
              R"({"action":"open_settings","id":"screen","kind":"permission","label":"Screen",)"
              R"("state":"denied"},{"action":"resume","kind":"paused"}])");
    // The rows lose their label and gain a null `detail` when the probe gave none. Both rows are
    // listed, blocking or not.
    EXPECT_EQ(sorted(o["permissions"]),
              R"([{"detail":null,"id":"screen","need":"required","state":"denied"},)"
              R"({"detail":null,"id":"automation","need":"recommended","state":"denied"}])");
    EXPECT_EQ(o["paused"], true);
    EXPECT_EQ(o["startup_file_origin"], "default");
    EXPECT_EQ(sorted(o["platform"].as_object()["os"]), R"("linux")");
    // Here an unknown update is a null member, whereas status_json() leaves the member out.
    EXPECT_TRUE(o["update"].is_null());
    EXPECT_TRUE(o["lease"].is_null());
}

TEST_F(ControlTest, StatusGetNamesThisBuild) {
    auto r = call("status.get");
    ASSERT_TRUE(r);
    auto const& o = r->as_object();
    // Compares with the constants compiled into the test itself, so the check holds for any build.
    auto const& build = norvo_buildinfo::BUILD;
    EXPECT_EQ(o.at("kind").as_string(), norvo_buildinfo::kind_word(build));
    EXPECT_EQ(o.at("dirty").as_bool(), build.dirty);
    EXPECT_EQ(o.at("commit").as_string(), build.commit);
}

TEST_F(ControlTest, StatusGetFailsWhenTheProbePanics) {
    probes->explode = true;
    auto r = call("status.get");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::failed);
    // The exception's own text follows a fixed prefix, so the cause reaches the client.
    EXPECT_EQ(r.error().message, "a control call panicked: probe exploded");
}

// Probes whose reading only computes, as a permission hub without a backend reads; every
// reading notes the thread it ran on.
class AtOnceProbes final : public StatusProbes {
public:
    boost::json::object fresh_permissions() override {
        // Noted before the throw, so a reading that fails still tells which thread it ran on.
        threads.push_back(std::this_thread::get_id());
        if (explode) {
            throw std::runtime_error("probe exploded");
        }
        return boost::json::object{
            {"permissions", boost::json::array{boost::json::object{{"id", "screen"},
                                                                   {"label", "Screen"},
                                                                   {"need", "required"},
                                                                   {"state", "denied"}}}},
            {"source", "t"}};
    }

    // An empty result tells the control that the reading might wait and has to be made on the
    // blocking pool. Otherwise the reading is made here, on the caller's thread.
    std::optional<boost::json::object> fresh_permissions_at_once() override {
        if (!at_once) {
            return std::nullopt;
        }
        return fresh_permissions();
    }

    std::optional<boost::json::object> cached_permissions() override { return std::nullopt; }

    std::string machine() override { return "m"; }

    std::string session() override { return "s"; }

    std::optional<std::string> machine_kind() override { return "server"; }

    bool at_once = true;
    bool explode = false;
    // Needs no lock, because the tests send one request at a time and run() does not return before
    // it has been answered.
    std::vector<std::thread::id> threads;
};

// The members that are not set here keep their defaults, among them the interactive session that a
// later test changes.
config::PlatformProfile fixed_profile() {
    config::PlatformProfile p;
    p.os = "linux";
    p.architecture = "x86_64";
    p.service_manager = config::ServiceManagerKind::systemd;
    return p;
}

// status.get from a control object of its own over the fixture's folder: the answer as sorted
// text (or the error's message), and whether the permissions were read on the caller's thread.
struct Asked {
    std::string answer;
    bool here = false;
};

// Compares the ways a status.get can be answered: on the caller's thread when everything it needs
// is at hand, or else on the blocking pool. The thread noted by the probes tells which one was
// taken.
class StatusAtOnceTest : public ControlTest {
protected:
    ControlPtr with(std::shared_ptr<AtOnceProbes> p, bool profile_at_once) {
        ControlOptions options;
        options.profile = fixed_profile;
        // Left unset, the profile can only be had from `profile`, a function that is allowed to
        // wait.
        if (profile_at_once) {
            options.profile_at_once = [] { return std::optional(fixed_profile()); };
        }
        options.wall_clock = [] { return std::uint64_t{1700000000}; };
        return Control::with_options(dir.path(), "wss://s", "m", std::move(p), std::move(options));
    }

    Asked ask(ControlPtr const& c, AtOnceProbes& p) {
        // Drops what earlier requests noted, so `here` speaks of this request alone.
        p.threads.clear();
        PeerFacts peer{0u, "socket", false};
        auto r = run([&] { return c->handle(peer, "status.get", nullptr); });
        Asked a;
        a.answer = r ? sorted(*r) : "error: " + r.error().message;
        // Exactly one reading, made on this thread. Two readings, or one on the pool, give false.
        a.here = p.threads.size() == 1 && p.threads[0] == std::this_thread::get_id();
        return a;
    }
};

TEST_F(StatusAtOnceTest, AnAnswerGivenAtOnceIsTheAnswerTheBlockingPoolGives) {
    auto fast_probes = std::make_shared<AtOnceProbes>();
    auto slow_probes = std::make_shared<AtOnceProbes>();
    slow_probes->at_once = false;
    auto fast = with(fast_probes, true);
    // Its profile is available at once but its permissions are not, so each of its answers comes
    // from the pool.
    auto slow = with(slow_probes, true);
    std::ofstream(dir.path() / "control.pause").close();
    // The first call reads machine.json (absent) on the pool; the second answers at once.
    auto first = ask(fast, *fast_probes);
    EXPECT_FALSE(first.here);
    auto second = ask(fast, *fast_probes);
    EXPECT_TRUE(second.here);
    auto pooled = ask(slow, *slow_probes);
    EXPECT_FALSE(pooled.here);
    // Each control's link state is as old as the control, whose second may differ.
    auto made_alike = [](std::string answer) {
        auto at = answer.find(R"("since":)");
        if (at != std::string::npos) {
            at += 8;
            auto end = answer.find_first_not_of("0123456789", at);
            answer.replace(at, end - at, "0");
        }
        return answer;
    };
    // Both answers come from one control, whose link state has not changed in between, so they
    // must agree without any masking.
    EXPECT_EQ(second.answer, first.answer);
    EXPECT_EQ(made_alike(second.answer), made_alike(pooled.answer));
    EXPECT_EQ(made_alike(first.answer), made_alike(pooled.answer));
    // Makes sure the answers compared above do list the pause, so that their agreement covers the
    // marker too.
    EXPECT_NE(second.answer.find(R"({"action":"resume","kind":"paused"})"), std::string::npos);
}

TEST_F(StatusAtOnceTest, WhatMayWaitGoesToTheBlockingPool) {
    struct Case {
        char const* name;
        bool probes_at_once;
        bool profile_at_once;
    };

    // Either of the two is enough to send the request to the pool, even when the other is
    // available at once.
    for (auto const& c : {Case{"permissions that must be probed", false, true},
                          Case{"a platform that asks logind", true, false}}) {
        SCOPED_TRACE(c.name);
        auto p = std::make_shared<AtOnceProbes>();
        p->at_once = c.probes_at_once;
        auto control = with(p, c.profile_at_once);
        // The first request goes to the pool in any case, to read machine.json. Only the second
        // shows that the probes or the profile keep it there.
        for (int i = 0; i < 2; ++i) {
            auto a = ask(control, *p);
            EXPECT_FALSE(a.here);
            EXPECT_EQ(p->threads.size(), 1u);
            // Searching backwards from position 0 finds the word only at the very start, so this
            // checks that the answer is not an error.
            EXPECT_EQ(a.answer.rfind("error", 0), std::string::npos) << a.answer;
        }
    }
}

TEST_F(StatusAtOnceTest, AMachineJsonWrittenAfterAnAnswerAtOnceIsInTheNextAnswer) {
    auto p = std::make_shared<AtOnceProbes>();
    auto control = with(p, true);
    (void)ask(control, *p);
    // The second answer comes at once, so the config is kept by now and the write below has a kept
    // state to overturn.
    auto before = ask(control, *p);
    ASSERT_TRUE(before.here);
    EXPECT_NE(before.answer.find(R"("startup_file_origin":"default")"), std::string::npos);
    // A version that is not accepted, so the new content shows in the answer by an error text that
    // names the version.
    std::ofstream(dir.path() / "machine.json") << R"({"schema_version":7})";
    auto after = ask(control, *p);
    EXPECT_FALSE(after.here);
    EXPECT_EQ(after.answer.find(R"("startup_file_origin":"default")"), std::string::npos)
        << after.answer;
    EXPECT_NE(after.answer.find("schema_version 7"), std::string::npos) << after.answer;
}

TEST_F(StatusAtOnceTest, AProbeThatThrowsAtOnceFailsAsItDoesOnThePool) {
    auto p = std::make_shared<AtOnceProbes>();
    auto control = with(p, true);
    (void)ask(control, *p);
    // Set after the first answer, so that the exception is thrown on the caller's thread and not
    // on the pool.
    p->explode = true;
    auto a = ask(control, *p);
    EXPECT_TRUE(a.here);
    EXPECT_EQ(a.answer, "error: a control call panicked: probe exploded");
}

// Probes whose readings only compute and that a test changes between requests; read at once,
// or, without `at_once`, only on the blocking pool.
class SteeredProbes final : public StatusProbes {
public:
    boost::json::object fresh_permissions() override {
        // Counts readings made through this function only. The one below returns the same list
        // uncounted, which lets text() tell the two roads apart.
        ++probed;
        return list;
    }

    std::optional<boost::json::object> fresh_permissions_at_once() override {
        if (!at_once) {
            return std::nullopt;
        }
        return list;
    }

    std::optional<boost::json::object> cached_permissions() override { return std::nullopt; }

    std::string machine() override { return machine_label; }

    std::string session() override { return session_label; }

    std::optional<std::string> machine_kind() override { return kind; }

    boost::json::object list{
        {"checked_at", 1}, {"permissions", boost::json::array{}}, {"source", "t"}};
    std::string machine_label = "m";
    std::string session_label = "console";
    std::optional<std::string> kind;
    bool at_once = true;
    // The readings made on the pool.
    std::atomic<int> probed{0};
};

// A test edits `values` between requests, and the control sees the edit because it asks this
// object again and holds no copy of the variables.
class SteeredEnvironment final : public config::Environment {
public:
    std::optional<std::string> get(std::string_view name) const override {
        auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }

    // The transparent comparison lets find() take a string_view without building a string first.
    std::map<std::string, std::string, std::less<>> values;
};

// One change of something a status answer is made of.
struct StatusChange {
    std::string name;
    std::function<void()> change;
};

// Whether the permissions are read at once or on the blocking pool.
enum class StatusRoad { at_once, pool };

// Runs each test once for either road. The answers must be the same whether the permissions are
// read at once or on the pool.
class StatusTextTest : public ControlTest, public ::testing::WithParamInterface<StatusRoad> {
protected:
    StatusTextTest() {
        p->at_once = GetParam() == StatusRoad::at_once;
        ControlOptions options;
        options.environment = &env;
        // Reads the member each time it is called, so a change a test makes to `profile` reaches
        // the next request. The other function below does the same.
        options.profile = [this] { return profile; };
        options.profile_at_once = [this] { return std::optional(profile); };
        options.wall_clock = [] { return std::uint64_t{1700000000}; };
        steered = Control::with_options(dir.path(), "wss://s", "m", p, std::move(options));
        profile = fixed_profile();
    }

    // On the pool the permissions are probed anew for every answer, also for a kept one.
    OpText text() {
        // Only the difference counts, since built() may add readings of its own between two calls.
        int const probed = p->probed;
        auto r = run([&] { return steered->status_text(); });
        EXPECT_TRUE(r) << r.error().message;
        if (GetParam() == StatusRoad::pool) {
            EXPECT_EQ(p->probed - probed, 1);
        }
        return r ? *r : nullptr;
    }

    // The answer as status_get builds it, written as the socket writes it.
    std::string built() {
        // Goes through status_get(), which yields a value and not the kept text, so it serves as
        // the yardstick for text().
        auto r = run([&] { return steered->status_get(); });
        EXPECT_TRUE(r) << r.error().message;
        return r ? sorted(*r) : "";
    }

    std::shared_ptr<SteeredProbes> p = std::make_shared<SteeredProbes>();
    SteeredEnvironment env;
    config::PlatformProfile profile;
    ControlPtr steered;
};

// Each change, made after an answer was kept, reaches the next answer; while nothing changes
// the kept text is given again. Every answer is the text of the value status_get builds.
TEST_P(StatusTextTest, EachChangeOfWhatTheAnswerIsMadeOfReachesTheNextAnswer) {
    // Holds one row, which the next change in the list edits in place.
    auto denied = boost::json::object{
        {"checked_at", 1},
        {"next_action", boost::json::object{{"id", "screen"}, {"kind", "open"}}},
        {"permissions",
         boost::json::array{boost::json::object{
             {"id", "screen"}, {"label", "Screen"}, {"need", "required"}, {"state", "denied"}}}},
        {"source", "t"}};
    // A copy taken before any change, by which a later step can return to the first reading.
    auto const first_list = p->list;
    // The changes are applied in this order and build on each other: the row's state needs the row
    // brought by the first change, and the marker must exist before it can be removed. Those that
    // write machine.json stand last, because a file written so recently is read anew for each
    // answer.
    std::vector<StatusChange> changes{
        {"a permission reading", [&] { p->list = denied; }},
        {"a row's state",
         [&] {
             p->list["checked_at"] = 2;
             p->list["permissions"].as_array()[0].as_object()["state"] = "granted";
         }},
        {"the first reading again", [&] { p->list = first_list; }},
        {"the pause marker made", [&] { std::ofstream(dir.path() / "control.pause").close(); }},
        {"the pause marker removed",
         [&] { std::filesystem::remove(dir.path() / "control.pause"); }},
        {"the link up", [&] { steered->link().set_state(status::Up{.contour = {}, .epoch = 3}); }},
        {"the link's server", [&] { steered->link().set_server("wss://other"); }},
        {"a problem",
         [&] {
             steered->link().set_problem(status::OverPlan{"free", 6, 5});
             steered->link().set_state(status::Down{});
         }},
        {"the update status",
         [&] {
             // set_update() is a coroutine and has to be run to its end before the next answer is
             // asked for.
             run([&] { return steered->set_update(boost::json::object{{"state", "current"}}); });
         }},
        {"an environment override", [&] { env.values["NORVO_GUI_LAUNCH"] = "manual"; }},
        {"an environment that cannot be read", [&] { env.values["NORVO_GUI_LAUNCH"] = "x"; }},
        {"the environment as it was", [&] { env.values.clear(); }},
        {"the platform", [&] { profile.interactive_session = config::CapabilityState::available; }},
        {"the machine label", [&] { p->machine_label = "m2"; }},
        {"the session", [&] { p->session_label = "remote"; }},
        {"the machine kind", [&] { p->kind = "server"; }},
        {"a machine.json",
         [&] {
             std::ofstream(dir.path() / "machine.json") << R"({"schema_version":1,"name":"n"})";
         }},
        {"a machine.json that cannot be read",
         [&] { std::ofstream(dir.path() / "machine.json") << R"({"schema_version":7})"; }},
    };
    // The first answer reads machine.json (absent) on the pool; the next one is kept.
    (void)text();
    // From here on `before` is the text expected to be given again until something changes.
    auto before = text();
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, built());
    for (auto const& c : changes) {
        SCOPED_TRACE(c.name);
        // Kept: the same text again.
        auto kept = text();
        ASSERT_TRUE(kept);
        // Made right after a kept answer, so an answer that missed the change would be the old
        // text and fail the comparison below.
        c.change();
        auto after = text();
        ASSERT_TRUE(after);
        // Compared with a freshly built answer, so the new text must be complete and not merely
        // different.
        EXPECT_EQ(*after, built());
        EXPECT_NE(*after, *kept);
        // machine.json written within the cache's settle window is read anew every time.
        if (c.name.find("machine.json") == std::string::npos) {
            // Compares the pointers, not the characters: while nothing changes, the same text
            // object is given out again and no equal copy is made. The line below checks this once
            // more for the new text.
            EXPECT_EQ(kept, before);
            EXPECT_EQ(text(), after);
        }
        before = after;
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, StatusTextTest,
                         ::testing::Values(StatusRoad::at_once, StatusRoad::pool),
                         [](auto const& info) {
                             return info.param == StatusRoad::at_once ? "AtOnce" : "OnThePool";
                         });

TEST(HubProbesTest, AReadingIsGivenAtOnceOnlyByAHubThatAsksNoBackend) {
    struct Backend final : permissions::ComputerBackend {
        std::expected<permissions::Probe, norvo_tools::ToolError> probe() override {
            // Counts the calls, so the test can show that asking for a reading at once leaves the
            // backend alone.
            ++probes;
            return permissions::Probe{.permissions = {"granted", "granted"}, .locked = false};
        }

        int probes = 0;
    };

    // Time stands still, so two readings made one after the other bear the same time and can be
    // compared as text.
    struct Fixed final : permissions::Clock {
        std::uint64_t unix_seconds() const override { return 1700000000; }
    } clock;

    struct Case {
        char const* name;
        bool backend;
        norvo_platform::Os os;
        bool home;
        bool at_once;
    };

    using norvo_platform::Os;
    // A backend rules out a reading at once, and so does macOS with a home folder to look into. A
    // home folder on Linux makes no difference.
    for (auto const& c : {Case{"Linux without a backend", false, Os::linux_, true, true},
                          Case{"Linux with a backend", true, Os::linux_, false, false},
                          Case{"macOS with a home to look into", false, Os::macos, true, false},
                          Case{"macOS without a home", false, Os::macos, false, true}}) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<Backend>();
        permissions::PermissionHub::Options options;
        if (c.backend) {
            options.computer = backend;
        }
        if (c.home) {
            options.home = "/nonexistent-home";
        }
        options.os = c.os;
        // Only a pointer is handed over; `clock` is declared ahead of the hub and outlives it.
        options.clock = &clock;
        auto hub = permissions::PermissionHub::create(std::move(options));
        HubProbes probes(hub, {});
        auto at_once = probes.fresh_permissions_at_once();
        EXPECT_EQ(at_once.has_value(), c.at_once);
        // Must hold in the case with a backend too: finding out that no reading can be given at
        // once may not itself probe.
        EXPECT_EQ(backend->probes, 0);
        if (at_once) {
            // The same reading fresh_permissions makes, and its changes go out the same way.
            EXPECT_EQ(sorted(*at_once), sorted(probes.fresh_permissions()));
            EXPECT_EQ(sorted(*at_once), sorted(*probes.cached_permissions()));
        }
    }
}

TEST_F(ControlTest, TheWatcherAnnouncesPermissionChangesAndPublishes) {
    // Reports one permission change from take_changes() and gives empty answers to everything
    // else, so the events seen below stem from that change.
    struct Changing final : StatusProbes {
        boost::json::object fresh_permissions() override { return {}; }

        std::optional<boost::json::object> cached_permissions() override { return std::nullopt; }

        std::string machine() override { return ""; }

        std::string session() override { return ""; }

        std::optional<std::string> machine_kind() override { return std::nullopt; }

        Changes take_changes() override {
            // The first tick ends the watcher once it has handled what it found.
            stop.cancel();
            return {
                {boost::json::object{
                    {"cause", "granted"}, {"id", "screen"}, {"new", "granted"}, {"old", "denied"}}},
                false};
        }

        norvo_link::CancelToken stop;
    };

    auto changing = std::make_shared<Changing>();
    auto watched = Control::with_options(dir.path(), "s", "m", changing);
    auto events = watched->subscribe();
    // Returns only when the watcher has ended, which it does because the probe cancels the token
    // during the first tick. The events are then already waiting in the queue.
    run([&] { return watched->watch_pause(changing->stop); });
    auto first = events.try_recv();
    ASSERT_TRUE(std::holds_alternative<EventPtr>(first));
    EXPECT_EQ(std::get<EventPtr>(first)->event.event, "permission.changed");
    EXPECT_EQ(sorted(std::get<EventPtr>(first)->event.data),
              R"({"cause":"granted","id":"screen","new":"granted","old":"denied"})");
    // The permission event comes first and the published status follows it, so a client hears of
    // the cause before the new state.
    auto second = events.try_recv();
    ASSERT_TRUE(std::holds_alternative<EventPtr>(second));
    EXPECT_EQ(std::get<EventPtr>(second)->event.event, "status.changed");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "status.json"));
}

TEST_F(ControlTest, PermissionsListFillsAbsentMembersWithNull) {
    // The row has only an id and there is no next_action. The answer adds `deep_link`, `detail`
    // and `next_action` as null and leaves the given members as they are.
    probes->list = boost::json::object{
        {"checked_at", 5},
        {"permissions", boost::json::array{boost::json::object{{"id", "screen"}}}},
        {"source", "t"}};
    auto r = call("permissions.list");
    ASSERT_TRUE(r);
    EXPECT_EQ(sorted(*r), R"({"checked_at":5,"next_action":null,"permissions":[{"deep_link":null,)"
                          R"("detail":null,"id":"screen"}],"source":"t"})");
    probes->explode = true;
    auto panicked = call("permissions.list");
    ASSERT_FALSE(panicked);
    EXPECT_EQ(panicked.error().message, "a control call panicked: probe exploded");
}

TEST_F(ControlTest, StartPublishesOnceBeforeTheWatcherRuns) {
    auto events = control->subscribe();
    norvo_link::CancelToken stop;
    // Cancelled before the start, so the watcher adds no event of its own and the one
    // status.changed seen must come from start() itself.
    stop.cancel();
    run([&] { return control->start(std::nullopt, stop, io.get_executor()); });
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "status.json"));
    auto e = events.try_recv();
    ASSERT_TRUE(std::holds_alternative<EventPtr>(e));
    EXPECT_EQ(std::get<EventPtr>(e)->event.event, "status.changed");
    // Nothing follows, which shows that the status was published once and not again by the
    // watcher.
    EXPECT_TRUE(std::holds_alternative<Empty>(events.try_recv()));
}

TEST_F(ControlTest, PairsAreAddedOnceWithATrimmedKeyAndListed) {
    // Gets a new challenge for every call, since a nonce is used up by the attempt it is sent
    // with, even one that fails on its arguments.
    auto with_nonce = [&](boost::json::object args) {
        auto challenge = call("presence.challenge", nullptr, true);
        EXPECT_TRUE(challenge);
        args["presence"] = boost::json::object{{"nonce", challenge->as_object()["nonce"]}};
        return call("pairs.add", args, true);
    };
    auto empty = call("pairs.list");
    ASSERT_TRUE(empty);
    EXPECT_EQ(sorted(*empty), R"({"pairs":[]})");
    // 43 base64url characters without padding are what 32 bytes take up.
    std::string key(43, 'A');
    auto added = with_nonce({{"key", "  " + key + "\t"}, {"note", "laptop"}});
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(sorted(*added), R"({"added":true})");
    // The same key without the blanks counts as already present, so it was stored trimmed. The
    // list below still has the note "laptop": adding a key again does not change its note.
    auto again = with_nonce({{"key", key}, {"note", "other"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(sorted(*again), R"({"added":false})");
    auto listed = call("pairs.list");
    ASSERT_TRUE(listed);
    EXPECT_EQ(sorted(*listed), R"({"pairs":[{"key":")" + key + R"(","note":"laptop"}]})");
    // A key of the wrong type and an absent key give the same message.
    for (auto args : {boost::json::object{{"key", 5}}, boost::json::object{}}) {
        auto refused = with_nonce(args);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "give `key`");
    }
    auto bad = with_nonce({{"key", "not base64!"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, ErrorCode::bad_args);
    EXPECT_EQ(bad.error().message, "bad key: not base64url");
    // The key is well formed, so what refuses this plain peer is the want of presence.
    auto unsigned_peer = call("pairs.add", boost::json::object{{"key", key}});
    ASSERT_FALSE(unsigned_peer);
    EXPECT_EQ(unsigned_peer.error().code, ErrorCode::needs_presence);
}

TEST_F(ControlTest, CeilingViewFollowsTheFileAndThePeer) {
    // The patterns are spelled out in order, so a change to the built-in list has to be made here
    // as well.
    auto built_in = std::string(R"(["*1password*","*bitwarden*","*keepass*","*dashlane*",)") +
                    R"("*lastpass*","*keychain access*","*keychainaccess*","*norvo*"])";
    auto none = call("ceiling.get");
    ASSERT_TRUE(none);
    auto& o = none->as_object();
    EXPECT_EQ(o["unpaired_capped"], false);
    // Without a ceiling file an unpaired peer may do as much as a paired one, hence
    // `unpaired_capped` is false.
    EXPECT_EQ(sorted(o["unpaired_risks"]), sorted(o["risks"]));
    EXPECT_EQ(sorted(o["apps"]), R"({"allow":[],"built_in_deny":)" + built_in + R"(,"deny":[]})");
    EXPECT_EQ(o["editable_here"], false);
    EXPECT_EQ(o["file"].as_string(), (dir.path() / "ceiling.json").string());

    std::ofstream(dir.path() / "ceiling.json")
        << R"({"off":["write","destructive","exec","network","screen","control","agent",)"
           R"("capability","http"],"unpaired_off":["read"],"apps":{"allow":["Notes"]}})";
    auto capped = call("ceiling.get", nullptr, true);
    ASSERT_TRUE(capped);
    auto& c = capped->as_object();
    // The file turns off nine risks and leaves "read". `unpaired_off` takes that one away as well,
    // so an unpaired peer is left with an empty list and `unpaired_capped` becomes true.
    EXPECT_EQ(sorted(c["risks"]), R"(["read"])");
    EXPECT_EQ(sorted(c["unpaired_risks"]), R"([])");
    EXPECT_EQ(c["unpaired_capped"], true);
    EXPECT_EQ(sorted(c["apps"].as_object()["allow"]), R"(["Notes"])");
    // True because this request came from the signed app, while the plain peer above got false.
    EXPECT_EQ(c["editable_here"], true);
}

TEST(TextArg, GivesTheStringOrNamesTheMember) {
    // An empty string is a valid value here. Only an absent member, arguments that are null, or a
    // value of another type give the error.
    EXPECT_EQ(*text_arg(boost::json::object{{"name", ""}}, "name"), "");
    EXPECT_EQ(text_arg(nullptr, "name").error().message, "give `name`");
    EXPECT_EQ(text_arg(boost::json::object{{"fingerprint", 1}}, "fingerprint").error().message,
              "give `fingerprint`");
}

}  // namespace
}  // namespace norvo_machine::control
