/*
 * Runs typed calls through dispatch and checks what reaches the service, what the app answers by
 * itself and how answers are reshaped. Service joins a FakeSystem, an empty dock and a peer that
 * answers from a table. A test fills the table, calls start() and then run(). Leaving out start()
 * leaves the socket without a listener, which is how a stopped service is tested. The peer's
 * record of requests shows whether a refused call was held back before anything was sent.
 */
#include "app/host/dispatch.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/json.hpp>

#include "app/host/handlers.hpp"
#include "app/host/tests/support/fake_peer.hpp"
#include "app/host/tests/support/fake_system.hpp"
#include "base/testing/temp_dir.hpp"
#include "platform/os.hpp"
#include "platform/sys.hpp"

namespace norvo_app_host::ipc {
namespace {

namespace json = boost::json;
using testing::Act;
using testing::EmptyDock;
using testing::FakePeer;
using testing::FakeSystem;
using testing::Seen;

/// A service answering each op from a table (hello and unknown ops with {}).
struct Service {
    // Declared first because the socket path given to `system` is built from it.
    norvo_base::testing::TempDir dir;
    // Maps an op to the value sent back under `ok`. Filled before start(), since the peer's
    // callback reads it.
    std::map<std::string, json::value> answers;
    // Declared after `answers`, so it is destroyed before the table its callback uses.
    std::unique_ptr<FakePeer> peer;
    FakeSystem system{(dir / "c.sock").string()};
    EmptyDock dock;

    void start() {
        peer = std::make_unique<FakePeer>((dir / "c.sock").string(), [this](Seen const& s) {
            std::string op(s.request.at("op").as_string());
            auto it = answers.find(op);
            // Ops outside the table succeed with an empty object, so a test lists just the answers
            // that matter to it.
            json::value ok = it == answers.end() ? json::value(json::object{}) : it->second;
            return Act{{FakePeer::ok(s.request.at("id").as_int64(), ok)}};
        });
    }

    // Passes the JSON through Call::parse, dispatch and back, so tests see the answer as a client
    // would.
    json::value run(std::string_view method, json::value params = nullptr) {
        auto call = norvo_local_api::Call::parse(method, params);
        EXPECT_TRUE(call) << method;
        return json::parse(dispatch(system, dock, std::move(*call)).to_json());
    }

    // Leaves out the hellos, so tests can compare the list with the ops they caused. If the
    // service was not started, the list is empty.
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        if (peer) {
            for (auto const& s : peer->seen()) {
                if (s.request.at("op") != "hello") {
                    out.emplace_back(s.request.at("op").as_string());
                }
            }
        }
        return out;
    }
};

TEST(Dispatch, ForwardedAnswersAreRetypedOrRefused) {
    Service svc;
    // Lacks `pipe_supported`, so the answer is refused, with a message that names both the method
    // and the field.
    svc.answers["tasks.snapshot"] = json::parse(R"({"rows":[],"terminal_supported":true})");
    // Here the missing fields have defaults, so an empty object becomes two nulls and a false.
    svc.answers["control.pause"] = json::object{};
    // `extra` is not part of the typed answer and is gone after the retyping.
    svc.answers["config.get"] = json::parse(R"({"effective":null,"extra":1})");
    svc.answers["ceiling.get"] = 5;
    svc.start();
    auto tasks = svc.run("tasks.snapshot");
    EXPECT_EQ(tasks.at("err").at("code"), "bad_answer");
    std::string message(tasks.at("err").at("message").as_string());
    EXPECT_NE(message.find("The machine answered tasks.snapshot in a shape"), std::string::npos);
    EXPECT_NE(message.find("pipe_supported"), std::string::npos);
    EXPECT_EQ(svc.run("control.pause"),
              json::parse(R"({"ok":{"lease":null,"pause_file":null,"paused":false}})"));
    EXPECT_EQ(svc.run("config.get"), json::parse(R"({"ok":{"effective":null}})"));
    EXPECT_EQ(svc.run("ceiling.get").at("err").at("code"), "bad_answer");
    // A limit of 0 must be forwarded as 0, not treated as if it had not been given.
    svc.run("audit.tail", json::parse(R"({"limit":0})"));
    EXPECT_EQ(svc.peer->seen().back().request.at("args"), json::parse(R"({"limit":0})"));
}

TEST(Dispatch, AProcessNameTheKernelCutIsTakenWholeFromItsCommandLine) {
    struct Case {
        std::string_view comm;
        std::string_view cmdline;
        std::string_view name;
    };

    using namespace std::string_view_literals;
    // Linux keeps 15 bytes of a process name, so `WebKitWebProcess` arrives one letter short. The
    // words of a command line are divided by zero bytes, and the `sv` suffix keeps them in the
    // literal, where a plain C string would end at the first. `\0007` is a zero byte followed by
    // the digit 7, since an octal escape takes at most three digits.
    for (auto const& c : std::vector<Case>{
             {"vim", "/usr/bin/vim\0a.txt\0"sv, "vim"},
             {"WebKitWebProces",
              "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess\0007\0"sv,
              "WebKitWebProcess"},
             {"dbus-run-sessio", "dbus-run-session\0--\0sh\0"sv, "dbus-run-session"},
             // A first word that is not the program (a changed argv[0]) keeps the cut name.
             {"python3.11-long", "worker: idle\0"sv, "python3.11-long"},
             {"abcdefghijklmno", ""sv, "abcdefghijklmno"},
         }) {
        SCOPED_TRACE(c.comm);
        EXPECT_EQ(app::process_name(c.comm, c.cmdline), c.name);
    }

    // A real process whose program's name is longer than the kernel keeps.
    Service svc;
    auto program = svc.dir / "a-program-with-a-long-name";
    // The kernel takes the process name from the file being run, so a copy of sleep under a long
    // name gives a real process with a cut name.
    std::filesystem::copy_file("/bin/sleep", program);
    // Forked before start(), so the peer does not exist yet when the process is duplicated.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), "30", nullptr);
        ::_exit(127);
    }
    auto const comm = std::filesystem::path("/proc") / std::to_string(child) / "comm";
    // Until the exec has happened, the child still has the test program's name. The wait ends when
    // the first 15 bytes of the new name appear, with the newline that /proc adds, or after 3000
    // rounds of 10 ms, about 30 s.
    for (int i = 0;
         i < 3000 && norvo_platform::sys::read_file(comm).value_or("") != "a-program-with-\n";
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The service reports the cut name with the child's real pid, which leads to the running
    // process and its full command line.
    svc.answers["processes.snapshot"] = json::object{
        {"rows",
         json::array{json::object{
             {"pid", child}, {"name", "a-program-with-"}, {"started", 1}, {"origin", "user"}}}},
        {"other_count", 0}};
    svc.start();
    // Asked while the child is still alive, because its command line is gone once it has ended.
    auto rows = svc.run("processes.snapshot").at("ok").at("rows");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(rows.at(0).at("name"), "a-program-with-a-long-name");
}

TEST(Dispatch, StatusWithTheServiceStopped) {
    Service svc;
    // The service was not started, yet the call succeeds: being unreachable is part of the status
    // and not an error of the call.
    auto status = svc.run("app.status").at("ok");
    EXPECT_EQ(status.at("reachable"), false);
    EXPECT_EQ(status.at("status"), nullptr);
    EXPECT_EQ(status.at("last_action"), nullptr);
    EXPECT_EQ(status.at("blocking"), json::array{});
    EXPECT_EQ(status.at("light"), "grey");
    EXPECT_EQ(status.at("headline"), "Not running");
    EXPECT_EQ(status.at("error").as_string(), bridge::sentence::not_running);
    if constexpr (norvo_platform::built_os == norvo_platform::Os::linux_) {
        // True whether the machine crashed or is starting, and it says what starts it.
        std::string said(status.at("error").as_string());
        EXPECT_NE(said.find("systemctl --user start norvo-machine"), std::string::npos) << said;
        EXPECT_NE(said.find("press Restart the machine program"), std::string::npos) << said;
        EXPECT_EQ(said.find("not running yet"), std::string::npos) << said;
    }
    // Still answered in full, as this does not need the service. The forwarded usage.get below
    // fails with machine_down.
    auto agents = svc.run("app.agents").at("ok");
    EXPECT_EQ(agents,
              json::parse(R"({"mcp":"https://c.example/mcp","pairs":[],"tokens":["claude"]})"));
    EXPECT_EQ(svc.run("usage.get", json::parse(R"({"from":1,"to":2})")).at("err").at("code"),
              "machine_down");
}

TEST(Dispatch, StatusCarriesBlockingTextsAndTheLastAuditLine) {
    Service svc;
    // The first entry has the numbers for the full sentence, while the second lacks `used` and
    // falls back to a general one. An empty reason leaves the sentence open after its colon, and a
    // kind the app does not know gets a catch-all text.
    svc.answers["status.get"] = json::parse(R"({"blocking":[
        {"kind":"over_plan","plan":"free","allowed":1,"used":2},
        {"kind":"over_plan","plan":"free","allowed":1},
        {"kind":"permission","id":"screen"},
        {"kind":"link_failed","reason":""},
        {"kind":"Paused"}]})");
    svc.answers["audit.tail"] = json::parse(R"({"lines":[{"t":5,"tool":"shell","outcome":"ok"}]})");
    svc.start();
    auto status = svc.run("app.status").at("ok");
    EXPECT_EQ(status.at("reachable"), true);
    EXPECT_EQ(status.at("error"), nullptr);
    auto const& b = status.at("blocking").as_array();
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(b[0].at("text"),
              "This computer is not joining: the contour's free plan allows 1 computers and it "
              "has 2. Remove one on the page or change the plan.");
    EXPECT_EQ(b[1].at("text"),
              "This contour is over its plan. Remove a computer or change the plan.");
    EXPECT_EQ(b[2].at("text"), "A required permission is not granted.");
    // The text is added to the entry, and the original fields stay beside it.
    EXPECT_EQ(b[2].at("id"), "screen");
    EXPECT_EQ(b[3].at("text"), "The link cannot work: ");
    EXPECT_EQ(b[4].at("text"), "Something needs attention.");
    EXPECT_EQ(status.at("last_action").at("tool"), "shell");
    // The status needs just the newest audit line, so it asks for one.
    EXPECT_EQ(svc.peer->seen().back().request.at("args"), json::parse(R"({"limit":1})"));
}

TEST(Dispatch, PresenceGuards) {
    Service svc;
    svc.answers["presence.challenge"] = json::parse(R"({"nonce":"n1","ttl_ms":3})");
    svc.answers["capabilities.approve"] = json::parse(R"({"approved":true})");
    svc.start();

    // With no_ask set, the call is refused before the person is prompted and before anything is
    // sent, as the two empty lists show.
    svc.system.no_ask_ = true;
    auto no_ask = svc.run("control.resume").at("err");
    EXPECT_EQ(no_ask.at("code"), "needs_presence");
#if defined(__APPLE__)
    EXPECT_EQ(no_ask.at("message"),
              "Resuming agents needs Touch ID or your password (this run "
              "was started with --no-ask)");
#else
    EXPECT_EQ(no_ask.at("message"),
              "Resuming agents needs your password in polkit's prompt (this run "
              "was started with --no-ask)");
#endif
    EXPECT_TRUE(svc.system.presence_.reasons.empty());
    EXPECT_TRUE(svc.ops().empty());

    svc.system.no_ask_ = false;
    // The prompt's own reason is put in brackets after the sentence.
    svc.system.presence_.answer = std::unexpected(std::string("Canceled by user."));
    auto canceled =
        svc.run("ceiling.apply", json::parse(R"({"patch":{}})")).at("err").at("message");
#if defined(__APPLE__)
    EXPECT_EQ(canceled,
              "Changing what agents may do needs Touch ID or your password (Canceled by user.)");
#else
    EXPECT_EQ(canceled,
              "Changing what agents may do needs your password in polkit's prompt "
              "(Canceled by user.)");
#endif
    // Not even a challenge was requested, so the person is asked before the service is.
    EXPECT_TRUE(svc.ops().empty());

    svc.system.presence_.answer = {};
    auto approved =
        svc.run("capabilities.approve", json::parse(R"({"name":"deploy","fingerprint":"f"})"));
    EXPECT_EQ(approved, json::parse(R"({"ok":{"approved":true}})"));
#if defined(__APPLE__)
    EXPECT_EQ(svc.system.presence_.reasons.back(), "Let agents run deploy on this Mac");
#else
    EXPECT_EQ(svc.system.presence_.reasons.back(), "Let agents run deploy on this computer");
#endif
    // The challenge comes first because its nonce has to go into the request that follows.
    EXPECT_EQ(svc.ops(), (std::vector<std::string>{"presence.challenge", "capabilities.approve"}));
    // Just the nonce is passed on from the challenge. The `ttl_ms` that came with it is left out.
    EXPECT_EQ(svc.peer->seen().back().request.at("args"),
              json::parse(R"({"fingerprint":"f","name":"deploy","presence":{"nonce":"n1"}})"));

    // The patch travels unchanged, with the presence added next to it.
    svc.run("ceiling.apply", json::parse(R"({"patch":{"apps":{"allow":["a"]}}})"));
    EXPECT_EQ(svc.peer->seen().back().request.at("args"),
              json::parse(R"({"patch":{"apps":{"allow":["a"]}},"presence":{"nonce":"n1"}})"));
}

TEST(Dispatch, AChallengeWithoutANonceSendsNothingMore) {
    Service svc;
    // No answer is set for presence.challenge, so it comes back as an empty object without a
    // nonce.
    svc.start();
    auto r = svc.run("control.resume");
    EXPECT_EQ(r.at("err").at("code"), "bad_answer");
    EXPECT_NE(std::string(r.at("err").at("message").as_string()).find("nonce"), std::string::npos);
    // The resume itself was not sent, since it would have carried no proof of presence.
    EXPECT_EQ(svc.ops(), std::vector<std::string>{"presence.challenge"});
}

TEST(Dispatch, SigninAnswers) {
    Service svc;
    // `x` is dropped from the answer, and the fields missing here come back as null.
    svc.system.account_answer = json::parse(R"({"state":"added","base_url":"https://s","x":1})");
    EXPECT_EQ(
        svc.run("app.signin.code", json::parse(R"({"email":"a@b","code":"1"})")).at("ok"),
        json::parse(
            R"({"attempt":null,"base_url":"https://s","contour_name":null,"state":"added"})"));
    // A sign-in that ends in `added` causes one restart.
    EXPECT_EQ(svc.system.restarts, 1);
    EXPECT_EQ(svc.system.account_runs.back(),
              (std::vector<std::string>{"signin", "code", "--email", "a@b", "--code", "1"}));
    // `done` is not a state this call can read, so it is an error, and the restart count below
    // stays at 1.
    svc.system.account_answer = json::parse(R"({"state":"done"})");
    EXPECT_EQ(
        svc.run("app.signin.second_factor", json::parse(R"({"attempt":"t","code":"1"})")),
        json::parse(
            R"({"err":{"code":"bad_answer","message":"norvo signin answered in a shape this app does not read"}})"));
    EXPECT_EQ(svc.system.restarts, 1);
    // A negative number of seconds makes no sense and becomes null, while the valid 600 is kept.
    svc.system.account_answer = json::parse(R"({"resend_in":-5,"expires_in":600})");
    EXPECT_EQ(svc.run("app.signin.email", json::parse(R"({"email":"a@b"})")).at("ok"),
              json::parse(R"({"expires_in":600,"resend_in":null})"));
}

TEST(Dispatch, DockLinkOpensOnlyAllowedLinks) {
    struct Case {
        std::string uri;
        bool opened;
    };

    std::vector<Case> cases{
        {"https://example.com/a", true},
        {"vscode:extension/x", true},
        {"https://example.com/a b", false},
        {"ftp://example.com", false},
        {"file:///etc/passwd", false},
        {"https://" + std::string(4095 - 8, 'a'), true},
        {"https://" + std::string(4096 - 8, 'a'), false},
    };
    for (auto const& c : cases) {
        // A new Service for each case, so the recorded runs belong to that link alone.
        Service svc;
        auto r = svc.run("dock.link", json::object{{"uri", c.uri}});
        auto runs = svc.system.runner_.runs();
        if (c.opened) {
            EXPECT_EQ(r, json::parse(R"({"ok":{}})")) << c.uri.substr(0, 40);
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].program, "/usr/bin/xdg-open");
            // The link is a single argument of its own, exactly as it was given.
            EXPECT_EQ(runs[0].args, std::vector<std::string>{c.uri});
        } else {
            EXPECT_EQ(r.at("err").at("code"), "bad_args") << c.uri.substr(0, 40);
            EXPECT_TRUE(runs.empty());
        }
    }
    Service failing;
    // The opener starts but exits with a code other than 0, which the caller must see as a
    // failure.
    failing.system.runner_.status = 4;
    EXPECT_EQ(failing.run("dock.link", json::object{{"uri", "https://x"}}),
              json::parse(R"({"err":{"code":"failed","message":"Could not open the link."}})"));
}

TEST(Dispatch, StageCallsAndDockSizes) {
    Service svc;
    // A well-formed stage call is still refused here, because this way in does not belong to a
    // stage window.
    EXPECT_EQ(
        svc.run("stage.answer", json::parse(R"({"option":"a"})")),
        json::parse(
            R"({"err":{"code":"unknown_method","message":"stage calls are answered only by the stage's own windows"}})"));
    EXPECT_EQ(svc.run("dock.resize", json::parse(R"({"id":4,"cols":5000,"rows":0})"))
                  .at("err")
                  .at("code"),
              "no_session");
    ASSERT_EQ(svc.dock.sizes.size(), 1u);
    // The sizes are brought into range before the dock sees them: 5000 columns become 1000 and 0
    // rows become 1. The dock is told even though it has no session 4.
    EXPECT_EQ(svc.dock.sizes[0], (std::pair<std::uint16_t, std::uint16_t>{1000, 1}));
    // A failing host operation keeps its own error.
    EXPECT_EQ(svc.run("app.shell"),
              json::parse(R"({"err":{"code":"failed","message":"no shell here"}})"));
}

}  // namespace
}  // namespace norvo_app_host::ipc
