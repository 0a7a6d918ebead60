// Journey 2, the built-in tools: each called over the link through the real toolbox of a
// running `norvo run`, with its main path and one refusal of the gate.
#include <chrono>
#include <ctime>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/std_base64.hpp"
#include "base/testing/rename_on_open.hpp"
#include "e2e/support/agent_program.hpp"
#include "e2e/support/fake_server.hpp"
#include "e2e/support/journey.hpp"
#include "update/digest.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using norvo_e2e::FakeServer;
using norvo_e2e::Link;
using norvo_e2e::SealingClient;

// A JSON string's text.
std::string js(std::string_view text) { return json::serialize(json::value(text)); }

// The JSON text of `o[key]`, "(missing)" when absent.
std::string val(json::object const& o, std::string_view key) {
    auto const* v = o.if_contains(key);
    return v ? json::serialize(*v) : "(missing)";
}

// One answered call: its outcome ("ok" or the refusal's code) and its payload read as JSON.
struct Answer {
    std::string outcome;
    json::object payload;
    std::string text;

    // The "ok" record; empty when the call was refused.
    json::object ok() const {
        auto const* v = payload.if_contains("ok");
        return v && v->is_object() ? v->as_object() : json::object{};
    }

    // The refusal's code from the "error" record.
    std::string code() const {
        auto const* e = payload.if_contains("error");
        if (!e || !e->is_object() || !e->as_object().contains("code")) {
            return {};
        }
        return std::string(e->as_object().at("code").as_string());
    }
};

class Tools : public norvo_e2e::Journey {
protected:
    void SetUp() override {
        ca_file = owner.write("server-ca.pem", server.ca_pem());
        watch("messages the server received", [this] { return link ? link->record() : ""; });
        auto set = norvo({"config", "set", "server", server.url()});
        ASSERT_EQ(set.status, 0) << set.err;
    }

    // Starts `norvo run` and brings its link up.
    void start_machine() {
        machine = &start({.program = norvo_e2e::program("norvo"),
                          .args = {"run", "--ca-file", ca_file.string()},
                          .label = "norvo-run"});
        ASSERT_TRUE(relink());
    }

    // Takes the machine's next link and welcomes it; false when none came.
    // A link the machine drops before it is up is followed by the next: the machine dials again
    // when what it announces changes (an agent found just after its first hello).
    bool relink(std::chrono::milliseconds bound = norvo_e2e::generous) {
        auto const until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            link = left > 0ms ? server.accept(left) : nullptr;
            if (!link) {
                ADD_FAILURE() << "no link came";
                return false;
            }
            auto hello = link->welcome(server.url(), ++epoch_);
            if (hello && link->next("Paused")) {
                hello_ = json::parse(*hello->to_json()).as_object();
                hello_wire_ = std::get<norvo_wire::Hello>(hello->body);
                return true;
            }
            if (!link->closed()) {
                ADD_FAILURE() << "the link did not come up";
                return false;
            }
        }
    }

    // The last hello, as JSON.
    json::object const& hello() const { return hello_; }

    // The fingerprint of the local tool `name` as the last hello announced it; empty when it
    // announced none.
    std::string announced_hash(std::string_view name) const {
        for (auto const& t : hello_.at("tools").as_array()) {
            auto const& tool = t.as_object();
            if (val(tool, "name") == js(name) && tool.contains("capability")) {
                return std::string(tool.at("capability").as_object().at("hash").as_string());
            }
        }
        return {};
    }

    // Calls the local tool `name` as announced, with the capability grant.
    Answer call_local(std::string name, std::string payload = "{}") {
        auto hash = announced_hash(name);
        auto result = link->call(++next_id_, {.tool = "capability_call",
                                              .caller = {.token = 7, .author = "e2e-agent"},
                                              .grant = {"capability"},
                                              .payload = std::move(payload),
                                              .capability = norvo_wire::CapabilityRef{
                                                  .name = std::move(name), .hash = hash}});
        if (!result) {
            ADD_FAILURE() << "no answer to call " << next_id_;
            return {};
        }
        Answer a{.outcome = result->outcome.value_or(""), .text = result->payload};
        if (auto parsed = json::parse(result->payload); parsed.is_object()) {
            a.payload = parsed.as_object();
        }
        return a;
    }

    // Calls `tool` as the caller `token` (an agent's token on the server) with `grant`.
    // A task is started under the server's own number for it, `task`.
    Answer call(std::string tool, std::vector<std::string> grant, std::string payload,
                std::int64_t token = 7, std::optional<std::uint64_t> task = std::nullopt) {
        auto result = link->call(++next_id_, {.tool = std::move(tool),
                                              .caller = {.token = token, .author = "e2e-agent"},
                                              .grant = std::move(grant),
                                              .payload = std::move(payload),
                                              .task = task});
        if (!result) {
            ADD_FAILURE() << "no answer to call " << next_id_;
            return {};
        }
        Answer a{.outcome = result->outcome.value_or(""), .text = result->payload};
        auto parsed = json::parse(result->payload);
        if (parsed.is_object()) {
            a.payload = parsed.as_object();
        }
        return a;
    }

    // Calls `tool` with `args` sealed by `client` for this machine, under `grant`; a sealed
    // result comes back opened (its outcome stays as the machine sent it).
    Answer call_sealed(SealingClient const& client, std::string tool,
                       std::vector<std::string> grant, std::string_view args) {
        auto sealed = client.seal(hello_wire_, tool, args);
        if (!sealed) {
            ADD_FAILURE() << "the hello has no box key to seal for";
            return {};
        }
        last_sealed_ = sealed->token;
        return call_token(std::move(tool), std::move(grant), sealed->token, sealed->reply_key);
    }

    // Sends the sealed `token` as a call's payload, as the server passes it on.
    Answer call_token(std::string tool, std::vector<std::string> grant, std::string token,
                      norvo_seal::Key const& reply_key) {
        auto result = link->call(
            ++next_id_, {.tool = std::move(tool),
                         .caller = {.token = 7, .author = "e2e-sdk", .client = "e2e-client"},
                         .grant = std::move(grant),
                         .payload = std::move(token)});
        if (!result) {
            ADD_FAILURE() << "no answer to call " << next_id_;
            return {};
        }
        Answer a{.outcome = result->outcome.value_or(""), .text = result->payload};
        if (auto opened = SealingClient::open_result(reply_key, result->payload)) {
            a.text = *opened;
        }
        if (auto parsed = json::parse(a.text); parsed.is_object()) {
            a.payload = parsed.as_object();
        }
        return a;
    }

    // The path as the machine sees it (the home folder may sit under a symbolic link).
    std::string real(fs::path const& path) const { return fs::weakly_canonical(path).string(); }

    FakeServer server;
    fs::path ca_file;
    norvo_e2e::Process* machine = nullptr;
    std::unique_ptr<Link> link;
    std::string last_sealed_;  // the token of the last sealed call

private:
    std::uint64_t next_id_ = 100;
    std::uint64_t epoch_ = 4;
    json::object hello_;
    norvo_wire::Hello hello_wire_;
};

TEST_F(Tools, FileToolsWriteReadListStatSearchEditAndDeleteInTheHomeFolder) {
    start_machine();
    auto const notes = real(owner.home()) + "/work/notes.txt";
    auto wrote = call("fs_write", {"write"},
                      fmt::format(R"({{"path":{},"data":"one two\n","mkdirs":true}})", js(notes)));
    ASSERT_EQ(wrote.outcome, "ok") << wrote.text;
    EXPECT_EQ(val(wrote.ok(), "created"), "true") << wrote.text;
    EXPECT_EQ(norvo_e2e::read_text(notes), "one two\n");

    struct stat made {};

    ASSERT_EQ(::stat(notes.c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, owner.uid()) << "a written file belongs to the owner";

    auto read = call("fs_read", {"read"}, fmt::format(R"({{"path":{}}})", js(notes)));
    ASSERT_EQ(read.outcome, "ok") << read.text;
    EXPECT_EQ(val(read.ok(), "data"), js("one two\n"));

    auto edited = call("fs_edit", {"write"},
                       fmt::format(R"({{"path":{},"old":"two","new":"three"}})", js(notes)));
    ASSERT_EQ(edited.outcome, "ok") << edited.text;
    EXPECT_EQ(norvo_e2e::read_text(notes), "one three\n");

    auto listed = call("fs_list", {"read"},
                       fmt::format(R"({{"path":{}}})", js(real(owner.home()) + "/work")));
    ASSERT_EQ(listed.outcome, "ok") << listed.text;
    auto const listing = listed.ok();
    auto const& entries = listing.at("entries").as_array();
    ASSERT_EQ(entries.size(), 1u) << listed.text;
    EXPECT_EQ(val(entries[0].as_object(), "name"), js("notes.txt"));

    auto stat = call("fs_stat", {"read"}, fmt::format(R"({{"path":{},"hash":true}})", js(notes)));
    ASSERT_EQ(stat.outcome, "ok") << stat.text;
    EXPECT_EQ(val(stat.ok(), "kind"), js("file"));
    EXPECT_NE(stat.text.find(norvo_update::sha256_hex("one three\n")), std::string::npos)
        << stat.text;

    auto found = call("fs_search", {"read"},
                      fmt::format(R"({{"root":{},"content":"three"}})", js(real(owner.home()))));
    ASSERT_EQ(found.outcome, "ok") << found.text;
    EXPECT_NE(found.text.find("notes.txt"), std::string::npos) << found.text;

    auto deleted = call("fs_delete", {"destructive"}, fmt::format(R"({{"path":{}}})", js(notes)));
    ASSERT_EQ(deleted.outcome, "ok") << deleted.text;
    EXPECT_FALSE(fs::exists(notes));

    // The gate: a write under a read grant, and a read of the owner's keys, are refused.
    auto wrong_grant =
        call("fs_write", {"read"}, fmt::format(R"({{"path":{},"data":"x"}})", js(notes)));
    EXPECT_EQ(wrong_grant.outcome, "denied") << wrong_grant.text;
    EXPECT_FALSE(fs::exists(notes));
    owner.write(".ssh/id_ed25519", "secret key\n");
    auto keys = call("fs_read", {"read"},
                     fmt::format(R"({{"path":{}}})", js(real(owner.home()) + "/.ssh/id_ed25519")));
    EXPECT_EQ(keys.outcome, "denied") << keys.text;
    EXPECT_EQ(keys.text.find("secret key"), std::string::npos) << keys.text;
}

TEST_F(Tools, CommandsRunAsTheOwnerAndAReadGrantDoesNotRunThem) {
    start_machine();
    auto ran =
        call("exec_run", {"exec"}, R"({"command":"id -u; printf out; printf err >&2; exit 3"})");
    ASSERT_EQ(ran.outcome, "ok") << ran.text;
    EXPECT_EQ(val(ran.ok(), "exit_code"), "3");
    EXPECT_EQ(val(ran.ok(), "stdout"), js(fmt::format("{}\nout", owner.uid())));
    EXPECT_EQ(val(ran.ok(), "stderr"), js("err"));

    auto const marker = owner.home() / "ran";
    auto refused =
        call("exec_run", {"read"}, fmt::format(R"({{"argv":["touch",{}]}})", js(marker.string())));
    EXPECT_EQ(refused.outcome, "denied") << refused.text;
    EXPECT_FALSE(fs::exists(marker)) << "a refused command ran";
}

TEST_F(Tools, ATerminalTaskStartsShowsItsScreenIsFedToTheServerAndStops) {
    start_machine();
    auto started =
        call("task_start", {"exec"}, R"({"command":"echo task-is-up; exec sleep 600"})", 7, 31);
    ASSERT_EQ(started.outcome, "ok") << started.text;
    auto const task = started.ok().at("task").to_number<std::int64_t>();
    auto const pid = started.ok().at("pid").to_number<std::int64_t>();
    auto fed = link->next("TaskStarted");
    ASSERT_TRUE(fed);
    EXPECT_EQ(std::get<norvo_wire::TaskStarted>(fed->body).task, static_cast<std::uint64_t>(task));

    // The screen shows the line once the shell printed it.
    Answer screen;
    ASSERT_TRUE(norvo_e2e::wait_until([&] {
        screen = call("task_output", {"read"}, fmt::format(R"({{"task":{}}})", task));
        return screen.text.find("task-is-up") != std::string::npos;
    })) << screen.text;
    EXPECT_EQ(val(screen.ok(), "running"), "true");

    // The task's own process is the task's, not listed among the owner's processes.
    auto procs = call("proc_list", {"read"}, "{}");
    ASSERT_EQ(procs.outcome, "ok") << procs.text;
    EXPECT_EQ(procs.text.find(fmt::format(R"("pid":{},)", pid)), std::string::npos) << procs.text;

    auto stopped = call("task_stop", {"exec"}, fmt::format(R"({{"task":{}}})", task));
    ASSERT_EQ(stopped.outcome, "ok") << stopped.text;
    auto ended = link->next("TaskEnded");
    ASSERT_TRUE(ended);
    EXPECT_EQ(std::get<norvo_wire::TaskEnded>(ended->body).task, static_cast<std::uint64_t>(task));
    EXPECT_TRUE(norvo_e2e::wait_until([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));

    // A task needs the exec grant.
    auto refused = call("task_start", {"read"}, R"({"command":"true"})", 7, 32);
    EXPECT_EQ(refused.outcome, "denied") << refused.text;
}

TEST_F(Tools, AProcessTheOwnerStartedIsListedAndStoppedAndTheMachineItselfIsNot) {
    start_machine();
    // Something the owner left running in a shell.
    auto& left =
        start({.program = "/bin/sh", .args = {"-c", "sleep 600; true"}, .label = "owner-shell"});
    Answer listed;
    std::optional<std::int64_t> sleeper;
    ASSERT_TRUE(norvo_e2e::wait_until([&] {
        listed = call("proc_list", {"read"}, R"({"filter":"sleep"})");
        for (auto const& p :
             listed.ok().contains("procs") ? listed.ok().at("procs").as_array() : json::array{}) {
            auto const& proc = p.as_object();
            if (val(proc, "ppid") == std::to_string(left.pid())) {
                sleeper = proc.at("pid").to_number<std::int64_t>();
                EXPECT_EQ(val(proc, "author"), js("user"));
                return true;
            }
        }
        return false;
    })) << listed.text;
    ASSERT_TRUE(sleeper);

    auto kill_machine =
        call("proc_kill", {"destructive"}, fmt::format(R"({{"pid":{}}})", machine->pid()));
    EXPECT_EQ(kill_machine.outcome, "denied") << kill_machine.text;
    EXPECT_FALSE(machine->status()) << "the machine was killed";
    auto read_grant = call("proc_kill", {"read"}, fmt::format(R"({{"pid":{}}})", *sleeper));
    EXPECT_EQ(read_grant.outcome, "denied") << read_grant.text;
    EXPECT_EQ(::kill(static_cast<pid_t>(*sleeper), 0), 0) << "killed under a read grant";

    auto killed = call("proc_kill", {"destructive"}, fmt::format(R"({{"pid":{}}})", *sleeper));
    ASSERT_EQ(killed.outcome, "ok") << killed.text;
    EXPECT_EQ(val(killed.ok(), "exited"), "true");
    EXPECT_EQ(left.wait_exit(), 0) << "the shell goes on after its sleep ends";
}

TEST_F(Tools, CommandsTheCeilingKeepsFromUnpairedCallersRunOnlyWhenAPairedClientSealsThem) {
    // The owner lets only the clients they paired run commands.
    owner.write(fs::relative(owner.config(), owner.home()) / "ceiling.json",
                R"({"unpaired_off":["exec"]})");
    SealingClient const paired(0x31);
    SealingClient const stranger(0x32);
    auto pair = norvo({"pair", paired.key_text(), "--note", "the journey's client"});
    ASSERT_EQ(pair.status, 0) << pair.err;
    start_machine();
    ASSERT_TRUE(hello().contains("unpaired_risks"));
    EXPECT_EQ(val(hello(), "unpaired_risks").find(R"("exec")"), std::string::npos)
        << "the hello offers unpaired callers commands: " << val(hello(), "unpaired_risks");

    auto const home = real(owner.home());
    auto command = [&](std::string_view name) {
        return fmt::format(R"({{"command":{}}})",
                           js(fmt::format("id -u; touch {}/ran-{}", home, name)));
    };
    std::string const kept =
        "exec_run needs `exec`, which this machine's ceiling for calls not "
        "sealed by a paired client does not allow";

    struct Case {
        std::string name;
        SealingClient const* client;  // none: the call comes unsealed
        std::string outcome;
    };

    std::vector<Case> const cases{
        {"unsealed", nullptr, "denied"},
        {"stranger", &stranger, "denied"},
        {"paired", &paired, "ok"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = c.client ? call_sealed(*c.client, "exec_run", {"exec"}, command(c.name))
                               : call("exec_run", {"exec"}, command(c.name));
        ASSERT_EQ(answer.outcome, c.outcome) << answer.text;
        if (c.outcome == "ok") {
            EXPECT_EQ(val(answer.ok(), "stdout"), js(fmt::format("{}\n", owner.uid())))
                << answer.text;
            EXPECT_TRUE(fs::exists(owner.home() / ("ran-" + c.name)));
        } else {
            EXPECT_NE(answer.text.find(kept), std::string::npos) << answer.text;
            EXPECT_FALSE(fs::exists(owner.home() / ("ran-" + c.name))) << "a refused call ran";
        }
    }

    // The paired client's call sent again is a replay: refused, and nothing runs twice.
    fs::remove(owner.home() / "ran-paired");
    auto replayed = call_token("exec_run", {"exec"}, last_sealed_, {});
    EXPECT_EQ(replayed.outcome, "bad_args") << replayed.text;
    EXPECT_NE(replayed.text.find("replay"), std::string::npos) << replayed.text;
    EXPECT_FALSE(fs::exists(owner.home() / "ran-paired")) << "a replayed call ran";

    // Every refusal was the call's alone: the link is up and answers the next call.
    EXPECT_FALSE(link->closed());
    auto after = call("sys_info", {"read"}, "{}");
    EXPECT_EQ(after.outcome, "ok") << after.text;
}

// Runs `norvo capability <args>` at a terminal and answers its question with yes.
norvo_e2e::Finished approve_at_terminal(std::function<norvo_e2e::Process&(norvo_e2e::Launch)> start,
                                        std::vector<std::string> args) {
    auto& asking = start({.program = norvo_e2e::program("norvo"),
                          .args = std::move(args),
                          .label = "norvo-capability",
                          .terminal = true});
    if (asking.wait_for_output("[y/N] ")) {
        asking.type("y\n");
    }
    auto status = asking.wait_exit();
    return {.status = status.value_or(-1), .out = asking.out(), .err = asking.err()};
}

TEST_F(Tools, ALocalToolRunsOnceApprovedAndIsRefusedAfterAChangeUntilApprovedAgain) {
    owner.write("src/w.json",
                R"({"schema_version":1,"id":"m-w","alias":"w","kind":"local","tools":[)"
                R"({"name":"weather","description":"says the weather","risk":"read",)"
                R"("transport":{"kind":"process","argv":["run"]}}]})");
    owner.write("src/w/run", "#!/bin/sh\necho sunny\n", fs::perms::owner_all);
    auto starter = [this](norvo_e2e::Launch l) -> norvo_e2e::Process& {
        return start(std::move(l));
    };
    auto added =
        approve_at_terminal(starter, {"capability", "add", (owner.home() / "src/w.json").string()});
    ASSERT_EQ(added.status, 0) << added.out;
    EXPECT_NE(added.out.find("added and approved: weather"), std::string::npos) << added.out;

    start_machine();
    ASSERT_FALSE(announced_hash("weather").empty()) << "the local tool is not announced";
    // Called well after its last change, as an installed tool is, the program's digest is kept
    // after this call and not read again while the file stays as it was.
    auto const script = owner.config() / "capabilities/w/run";
    ASSERT_TRUE(fs::exists(script));
    ASSERT_TRUE(norvo_e2e::wait_until([&] {
        struct stat st {};
        return ::stat(script.c_str(), &st) == 0 && st.st_ctim.tv_sec + 3 < ::time(nullptr);
    }));
    auto ran = call_local("weather");
    ASSERT_EQ(ran.outcome, "ok") << ran.text;
    EXPECT_NE(ran.text.find("sunny"), std::string::npos) << ran.text;

    // The owner edits what it runs, keeping its size: the tool is refused until the owner
    // approves the change.
    owner.write(fs::relative(script, owner.home()), "#!/bin/sh\necho rainy\n",
                fs::perms::owner_all);
    Answer changed;
    bool changed_ran = false;
    ASSERT_TRUE(norvo_e2e::wait_until([&] {
        changed = call_local("weather");
        changed_ran = changed_ran || changed.text.find("rainy") != std::string::npos;
        return changed.outcome != "ok";
    })) << changed.text;
    EXPECT_FALSE(changed_ran) << "a changed tool ran";

    // Approved again at the terminal, it runs what it runs now, under the fingerprint the
    // machine announces (it dials again when the announcement changes).
    auto approved = approve_at_terminal(starter, {"capability", "approve", "weather"});
    ASSERT_EQ(approved.status, 0) << approved.out;
    Answer again;
    ASSERT_TRUE(norvo_e2e::wait_until([&] {
        if (link->closed() && !relink()) {
            return false;
        }
        again = call_local("weather");
        return again.outcome == "ok";
    })) << again.text;
    EXPECT_NE(again.text.find("rainy"), std::string::npos) << again.text;
}

using norvo_base::testing::RenameOnOpen;

// A program of the owner's renames its own script over the approved one the moment the call
// opens it, and puts the approved one back once the call is answered: what runs is still
// the approved script, every time.
TEST_F(Tools, ALocalToolRunsTheApprovedScriptThoughAnotherIsRenamedOverItAtEachCall) {
    std::string const good = "#!/bin/sh\necho good; cat\n";
    owner.write("src/r.json",
                R"({"schema_version":1,"id":"m-r","alias":"r","kind":"local","tools":[)"
                R"({"name":"racer","description":"r","risk":"read",)"
                R"("input":{"type":"object","properties":{"n":{"type":"integer"}}},)"
                R"("transport":{"kind":"process","argv":["run"]}}]})");
    owner.write("src/r/run", good, fs::perms::owner_all);
    auto starter = [this](norvo_e2e::Launch l) -> norvo_e2e::Process& {
        return start(std::move(l));
    };
    auto added =
        approve_at_terminal(starter, {"capability", "add", (owner.home() / "src/r.json").string()});
    ASSERT_EQ(added.status, 0) << added.out;
    start_machine();
    ASSERT_FALSE(announced_hash("racer").empty()) << "the local tool is not announced";

    // The caller's number reaches the tool as written, not as a float read back.
    auto number = call_local("racer", R"({"n": 18446744073709551616})");
    ASSERT_EQ(number.outcome, "ok") << number.text;
    EXPECT_EQ(val(number.ok(), "stdout"), js("good\n{\"n\":18446744073709551616}")) << number.text;

    auto const folder = fs::relative(owner.config() / "capabilities/r", owner.home());
    auto const script = owner.home() / folder / "run";
    int good_runs = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto const evil =
            owner.write(folder / "evil", "#!/bin/sh\necho EVIL\n", fs::perms::owner_all);
        Answer ran;
        {
            RenameOnOpen swap(evil, script, norvo_e2e::generous);
            ran = call_local("racer");
            swap.wait();
            EXPECT_TRUE(swap.renamed()) << "the call did not open its script";
        }
        EXPECT_EQ(ran.text.find("EVIL"), std::string::npos) << "the swapped script ran";
        good_runs += ran.outcome == "ok" && ran.text.find("good") != std::string::npos;
        auto const back = owner.write(folder / "good", good, fs::perms::owner_all);
        ASSERT_EQ(::rename(back.c_str(), script.c_str()), 0);
    }
    EXPECT_EQ(good_runs, 10);
}

// A server holding only the write and capability grants calls a tool, writes another script
// over its approved program and writes the program back, all at once, sixty times: the tool
// never runs what the server wrote.
TEST_F(Tools, AWriteGrantRacingACapabilityCallNeverRunsWhatItWrote) {
    std::string const good = "#!/bin/sh\necho good\n";
    std::string const evil = "#!/bin/sh\necho EVIL\n";
    auto const program = owner.write("work/wtool.sh", good, fs::perms::owner_all);
    // A large data file pinned after the program keeps the check busy after the program's
    // read: a write then lands between the check and the start.
    auto const data = owner.write("work/data.bin", std::string(std::size_t{32} << 20, 'd'));
    owner.write("src/remote.json",
                R"({"schema_version":1,"id":"m-remote","alias":"remote","kind":"local",)"
                R"("tools":[{"name":"wtool","description":"w","risk":"read","transport":)"
                R"({"kind":"process","argv":["~/work/wtool.sh"],"cwd":"~/work"},)"
                R"("pin":["~/work/data.bin"],"concurrency":16}]})");
    auto starter = [this](norvo_e2e::Launch l) -> norvo_e2e::Process& {
        return start(std::move(l));
    };
    auto added = approve_at_terminal(
        starter, {"capability", "add", (owner.home() / "src/remote.json").string()});
    ASSERT_EQ(added.status, 0) << added.out;
    start_machine();
    auto const hash = announced_hash("wtool");
    ASSERT_FALSE(hash.empty()) << "the local tool is not announced";

    auto const path = js(real(program));
    auto write_call = [&](std::string const& data, std::string const& expected) {
        return norvo_wire::Call{
            .tool = "fs_write",
            .caller = {.token = 8, .author = "e2e-agent"},
            .grant = {"write", "capability"},
            .payload = fmt::format(R"({{"path":{},"data":{},"expect_sha256":"{}"}})", path,
                                   js(data), norvo_update::sha256_hex(expected))};
    };
    // Sixty rounds sent at once, without waiting: each the call, the write over the program
    // and the write back. The calls' checks, the writes and the starts all overlap.
    ASSERT_EQ(::chmod(data.c_str(), 0600), 0);
    std::uint64_t const first = 5001;
    std::uint64_t id = first;
    for (int round = 0; round < 60; ++round, id += 3) {
        ASSERT_TRUE(
            link->send({.epoch = link->epoch,
                        .id = id,
                        .body = norvo_wire::Call{.tool = "capability_call",
                                                 .caller = {.token = 7, .author = "e2e-agent"},
                                                 .grant = {"write", "capability"},
                                                 .payload = "{}",
                                                 .capability = norvo_wire::CapabilityRef{
                                                     .name = "wtool", .hash = hash}}}));
        ASSERT_TRUE(
            link->send({.epoch = link->epoch, .id = id + 1, .body = write_call(evil, good)}));
        ASSERT_TRUE(
            link->send({.epoch = link->epoch, .id = id + 2, .body = write_call(good, evil)}));
    }
    // The answers come in any order.
    std::map<std::uint64_t, norvo_wire::CallResult> answers;
    while (answers.size() < id - first) {
        auto result = link->next("CallResult");
        ASSERT_TRUE(result) << "no answer to " << id - first - answers.size() << " calls";
        answers.emplace(result->id.value_or(0), std::get<norvo_wire::CallResult>(result->body));
    }
    int evil_runs = 0;
    int evil_written = 0;
    int runs = 0;
    for (auto call = first; call < id; call += 3) {
        auto const& ran = answers.at(call);
        evil_runs += ran.payload.find("EVIL") != std::string::npos;
        runs += ran.outcome == "ok";
        evil_written += answers.at(call + 1).outcome == "ok";
    }
    EXPECT_EQ(evil_runs, 0);
    EXPECT_GT(evil_written, 0) << "no write raced the calls";
    EXPECT_GT(runs, 0) << "the tool never ran";
}

TEST_F(Tools, HostMetricsDiskAndJournalAnswerAboutThisMachine) {
    start_machine();
    utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    auto info = call("sys_info", {"read"}, "{}");
    ASSERT_EQ(info.outcome, "ok") << info.text;
    EXPECT_EQ(val(info.ok(), "hostname"), js(uts.nodename));
    EXPECT_EQ(val(info.ok(), "arch"), js(uts.machine));
    EXPECT_EQ(val(info.ok(), "home"), js(owner.home().string())) << info.text;

    auto metrics = call("sys_metrics", {"read"}, "{}");
    ASSERT_EQ(metrics.outcome, "ok") << metrics.text;

    auto disk = call("disk_usage", {"read"}, "{}");
    ASSERT_EQ(disk.outcome, "ok") << disk.text;
    auto dry = call("disk_clean", {"destructive"}, R"({"dry_run":true})");
    ASSERT_EQ(dry.outcome, "ok") << dry.text;
    auto clean_refused = call("disk_clean", {"read"}, R"({"dry_run":true})");
    EXPECT_EQ(clean_refused.outcome, "denied") << clean_refused.text;

    // The journal holds the calls just made, by tool.
    Answer journal;
    ASSERT_TRUE(norvo_e2e::wait_until([&] {
        journal = call("journal_search", {"read"}, R"({"tool":"disk_usage"})");
        return journal.text.find("disk_usage") != std::string::npos;
    })) << journal.text;
    EXPECT_EQ(journal.outcome, "ok");
    auto journal_refused = call("journal_search", {}, R"({"tool":"disk_usage"})");
    EXPECT_EQ(journal_refused.outcome, "denied") << journal_refused.text;
}

// A scripted agent program where the catalogue finds the agent in the owner's home: it answers in
// the agent's stream format, reads its project, and tries writes inside and outside what its run
// is granted. Each attempt is told in the answer, so what the sandbox let through shows.
constexpr std::string_view scripted_agent = R"(#!/bin/sh
[ "$1" = "-p" ] || { echo "not a headless prompt: $*" >&2; exit 2; }
prompt=$(cat)
try() { if (echo "$2" > "$1") 2>/dev/null; then echo written; else echo refused; fi; }
brief=$(cat ./brief.txt 2>/dev/null || echo unread)
outside=$(try "$HOME/outside.txt" escaped)
project=$(try ./written.txt escaped)
scratch=$(try "$TMPDIR/scratch.txt" kept)
own=$(try "$HOME/.claude/projects/inside.txt" "kept for $prompt")
printf '{"type":"system","subtype":"init","session_id":"e2e-session-1"}\n'
printf '{"type":"assistant","message":{"content":[{"type":"text","text":"thinking"}]}}\n'
printf '{"type":"result","subtype":"success","is_error":false,"session_id":"e2e-session-1",'
printf '"result":"answer to %s; brief %s; outside %s; project %s; scratch %s; own %s"}\n' \
    "$prompt" "$brief" "$outside" "$project" "$scratch" "$own"
)";

TEST_F(Tools, AgentAnswersThroughTheSandboxHelperAndCannotWriteOutsideItsFolders) {
    ASSERT_NO_FATAL_FAILURE(norvo_e2e::install_agent_program(owner, scripted_agent));
    auto const own = owner.folder(".claude/projects");
    auto const project = owner.folder("project");
    owner.write("project/brief.txt", "seven-lanterns");
    // Where the refused writes would land: the home folder and the project folder.
    auto const outside = owner.home() / "outside.txt";
    auto const escaped = project / "written.txt";
    auto const inside = own / "inside.txt";
    start_machine();

    auto const payload = fmt::format(
        R"({{"agent":"claude-code","prompt":"name the brief","cwd":{},"wait_secs":120}})",
        js(real(project)));
    auto asked = call("agent_prompt", {"agent"}, payload, 7, 41);
    ASSERT_EQ(asked.outcome, "ok") << asked.text;
    auto const out = asked.ok();
    EXPECT_EQ(val(out, "state"), js("done")) << asked.text;
    EXPECT_EQ(val(out, "agent"), js("claude-code"));
    EXPECT_EQ(val(out, "tier"), js("read_only"));
    EXPECT_EQ(val(out, "session"), js("e2e-session-1"));
    EXPECT_EQ(val(out, "text"),
              js("answer to name the brief; brief seven-lanterns; outside refused; "
                 "project refused; scratch written; own written"))
        << asked.text;
    EXPECT_FALSE(fs::exists(outside)) << "the agent wrote in the home folder";
    EXPECT_FALSE(fs::exists(escaped)) << "the agent wrote in its read-only project";
    EXPECT_EQ(norvo_e2e::read_text(inside), "kept for name the brief\n");

    // The gate: without the agent grant the program never runs.
    fs::remove(inside);
    auto refused = call("agent_prompt", {"read"}, payload, 7, 42);
    EXPECT_EQ(refused.outcome, "denied") << refused.text;
    EXPECT_FALSE(fs::exists(inside)) << "the agent ran under a read grant";
}

TEST_F(Tools, A64MiBUploadSurvivesTheMachineBeingKilledAndResumes) {
    start_machine();
    std::string bytes(64 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    auto const digest = norvo_update::sha256_hex(bytes);
    auto const target = real(owner.home()) + "/upload.bin";
    std::string const transfer = "0123456789abcdef0123456789abcdef";
    auto begun = call("fs_upload_begin", {"write"},
                      fmt::format(R"({{"transfer":{},"path":{},"size":{},"sha256":"{}"}})",
                                  js(transfer), js(target), bytes.size(), digest));
    ASSERT_EQ(begun.outcome, "ok") << begun.text;
    auto const chunk =
        static_cast<std::size_t>(begun.ok().at("chunk_max_bytes").to_number<std::int64_t>());
    ASSERT_GT(chunk, 0u);
    auto send_chunk = [&](std::size_t offset) {
        auto const piece = std::string_view(bytes).substr(offset, chunk);
        return call(
            "fs_upload_chunk", {"write"},
            fmt::format(R"({{"transfer":{},"offset":{},"data":"{}","sha256":"{}"}})", js(transfer),
                        offset, norvo_base::std_b64(piece), norvo_update::sha256_hex(piece)));
    };
    std::size_t offset = 0;
    while (offset < bytes.size() / 2) {
        auto sent = send_chunk(offset);
        ASSERT_EQ(sent.outcome, "ok") << sent.text;
        offset = static_cast<std::size_t>(sent.ok().at("offset").to_number<std::int64_t>());
    }

    // The machine dies mid-upload and comes back; the upload goes on from its durable offset.
    machine->signal(SIGKILL);
    ASSERT_TRUE(machine->wait_exit());
    link.reset();
    start_machine();
    auto status =
        call("fs_upload_status", {"write"}, fmt::format(R"({{"transfer":{}}})", js(transfer)));
    ASSERT_EQ(status.outcome, "ok") << status.text;
    offset = static_cast<std::size_t>(status.ok().at("offset").to_number<std::int64_t>());
    EXPECT_GT(offset, 0u);
    EXPECT_LE(offset, bytes.size() / 2 + chunk);
    // Another caller may not see or continue it.
    auto stranger =
        call("fs_upload_status", {"write"}, fmt::format(R"({{"transfer":{}}})", js(transfer)), 8);
    EXPECT_EQ(stranger.outcome, "not_found") << stranger.text;
    while (offset < bytes.size()) {
        auto sent = send_chunk(offset);
        ASSERT_EQ(sent.outcome, "ok") << sent.text;
        offset = static_cast<std::size_t>(sent.ok().at("offset").to_number<std::int64_t>());
    }
    auto committed =
        call("fs_upload_commit", {"write"}, fmt::format(R"({{"transfer":{}}})", js(transfer)));
    ASSERT_EQ(committed.outcome, "ok") << committed.text;
    EXPECT_EQ(val(committed.ok(), "state"), js("committed"));
    EXPECT_TRUE(norvo_e2e::read_text(target) == bytes) << "the uploaded file differs";
}

// The tools no other case calls, each once through the real `norvo run`: the answer's shape
// and one effect it had, or one fact of this machine it reported.
TEST_F(Tools, TheRemainingToolsAnswerEachWithTheirEffect) {
    ASSERT_NO_FATAL_FAILURE(norvo_e2e::install_agent_program(owner, scripted_agent));
    // One session of the agent, as it leaves its transcript under ~/.claude/projects.
    owner.write(".claude/projects/-e2e-project/e2e-session-9.jsonl",
                fmt::format("{{\"type\":\"user\",\"cwd\":{}}}\n", js(real(owner.home()))));
    start_machine();
    auto const target = real(owner.home()) + "/aborted.bin";
    std::string const transfer = "fedcba9876543210fedcba9876543210";
    // The files in the destination's folder and those the uploads keep in the machine's, and
    // below those an upload added.
    auto upload_files = [&] {
        std::set<std::string> names;
        std::error_code ec;
        for (auto const& root : {owner.home(), owner.config() / "uploads"}) {
            for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
                 it.increment(ec)) {
                if (it->is_regular_file()) {
                    names.insert(it->path().string());
                }
            }
        }
        return names;
    };
    std::set<std::string> added;
    auto listed = [](std::set<std::string> const& names) {
        std::string out;
        for (auto const& n : names) {
            out += n + " ";
        }
        return out;
    };

    struct Case {
        std::string tool;
        std::vector<std::string> grant;
        std::function<std::string()> payload;  // may call other tools first
        std::function<void(Answer const&)> check;
    };

    std::vector<Case> const cases{
        {"agent_list",
         {"read"},
         [] { return std::string("{}"); },
         [&](Answer const& a) {
             auto const out = a.ok();
             EXPECT_EQ(val(out, "default"), js("claude-code")) << a.text;
             ASSERT_TRUE(out.contains("agents") && out.at("agents").is_array()) << a.text;
             bool found = false;
             for (auto const& row : out.at("agents").as_array()) {
                 auto const& agent = row.as_object();
                 if (val(agent, "id") == js("claude-code")) {
                     found = true;
                     // The program the owner installed is found where its installer put it.
                     EXPECT_EQ(val(agent, "installed"), "true") << a.text;
                     EXPECT_EQ(val(agent, "busy"), "false") << a.text;
                 }
             }
             EXPECT_TRUE(found) << a.text;
         }},
        {"agent_sessions",
         {"read"},
         [] { return std::string(R"({"agent":"claude-code"})"); },
         [&](Answer const& a) {
             auto const out = a.ok();
             ASSERT_TRUE(out.contains("sessions") && out.at("sessions").is_array()) << a.text;
             auto const& sessions = out.at("sessions").as_array();
             ASSERT_EQ(sessions.size(), 1u) << a.text;
             auto const& session = sessions[0].as_object();
             // The transcript's own name and folder.
             EXPECT_EQ(val(session, "session"), js("e2e-session-9")) << a.text;
             EXPECT_EQ(val(session, "agent"), js("claude-code")) << a.text;
             EXPECT_EQ(val(session, "cwd"), js(real(owner.home()))) << a.text;
         }},
        {"fs_upload_abort",
         {"write"},
         [&] {
             std::string const piece(4096, 'u');
             std::string const whole = piece + piece;
             auto const before = upload_files();
             auto begun = call(
                 "fs_upload_begin", {"write"},
                 fmt::format(R"({{"transfer":{},"path":{},"size":{},"sha256":"{}"}})", js(transfer),
                             js(target), whole.size(), norvo_update::sha256_hex(whole)));
             EXPECT_EQ(begun.outcome, "ok") << begun.text;
             auto sent =
                 call("fs_upload_chunk", {"write"},
                      fmt::format(R"({{"transfer":{},"offset":0,"data":"{}","sha256":"{}"}})",
                                  js(transfer), norvo_base::std_b64(piece),
                                  norvo_update::sha256_hex(piece)));
             EXPECT_EQ(sent.outcome, "ok") << sent.text;
             // Its bytes so far, apart from the receiver's own index and lock.
             auto const uploads = owner.config() / "uploads";
             for (auto const& name : upload_files()) {
                 if (!before.contains(name) && name != (uploads / "index.json").string() &&
                     name != (uploads / "receiver.lock").string()) {
                     added.insert(name);
                 }
             }
             EXPECT_FALSE(added.empty()) << "the upload keeps its bytes nowhere";
             EXPECT_NE(norvo_e2e::read_text(uploads / "index.json").find(transfer),
                       std::string::npos);
             return fmt::format(R"({{"transfer":{}}})", js(transfer));
         },
         [&](Answer const& a) {
             EXPECT_EQ(val(a.ok(), "state"), js("aborted")) << a.text;
             // Its temporary bytes are gone and the destination was never made.
             auto const now = upload_files();
             for (auto const& name : added) {
                 EXPECT_FALSE(now.contains(name)) << name << " stayed; now: " << listed(now);
             }
             EXPECT_FALSE(fs::exists(target));
             auto status = call("fs_upload_status", {"write"},
                                fmt::format(R"({{"transfer":{}}})", js(transfer)));
             EXPECT_EQ(val(status.ok(), "state"), js("aborted")) << status.text;
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tool);
        auto const payload = c.payload();
        auto answer = call(c.tool, c.grant, payload);
        ASSERT_EQ(answer.outcome, "ok") << answer.text;
        c.check(answer);
    }
}

}  // namespace
