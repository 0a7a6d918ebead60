// front_records FOLDER: writes the answers the host gives the pages, exactly as the window
// receives them, one file a case: FOLDER/<method>/<case>.json. The front end's page tests feed
// them to the pages, so that what a page reads is checked against what the host writes.
//
// The cases: "down" (no machine program answers), "up" (a machine with rows in every list),
// "empty" (a machine with empty lists) and "paused"; and, for app.signin.needed, "signed-out"
// and "signed-in". The machine's own answers are given here in the shapes it writes; the host
// reads each with its strict reader and writes it again, and a case the host refuses stops the
// program, so a record file always holds what a page would get.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "app/host/app_system.hpp"
#include "app/host/dispatch.hpp"
#include "app/host/dock.hpp"
#include "app/host/tests/support/fake_peer.hpp"
#include "app/host/tests/support/fake_system.hpp"
#include "app/shell/status_words.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = norvo_app_host;
namespace json = boost::json;
namespace la = norvo_local_api;

// Fails each command without starting a process, so nothing the host tries to run through this
// seam depends on the programs of the computer that writes the records.
class NoCommands final : public norvo_lifecycle::setup::CommandRunner {
public:
    std::expected<norvo_lifecycle::setup::CommandOutcome, std::string> run(
        std::string const&, std::vector<std::string> const&) const override {
        return std::unexpected(std::string("not here"));
    }
};

// Answers both requests with false at once and shows nothing, so no record can wait for a person.
class NoPrompt final : public host::ipc::app::PermissionPrompt {
public:
    bool screen() override { return false; }

    bool accessibility() override { return false; }
};

// The agents as one person might have them: Claude Code installed (a small script that greets
// and waits), another program under Codex's name, the others not installed.
class SomeAgents final : public host::InstalledAgents {
public:
    explicit SomeAgents(std::string claude) : claude_(std::move(claude)) {}

    // Gives three kinds of result by preset id: an installed program, a problem for a foreign
    // program, and nullopt for an agent that is not there. Together they put the three looks of an
    // agent into the records. The flag is ignored, so each look gives the same result.
    Look look(norvo_agent_catalog::Preset const& preset, bool) override {
        namespace installed = norvo_agent_catalog::installed;
        if (preset.id == "claude-code") {
            // The path and the resolved path are the same, because the script is a plain file and
            // not a link.
            return installed::Installed{.path = claude_, .real = claude_};
        }
        if (preset.id == "codex") {
            return installed::Problem{installed::Problem::Foreign{"/usr/bin/codex"}};
        }
        return std::nullopt;
    }

private:
    std::string claude_;
};

// Replaces a record left by an earlier run and keeps the bytes as they are. A file that cannot be
// opened or written gives false, while a folder that cannot be created throws from
// create_directories.
bool write(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

using Answers = std::map<std::string, json::value>;

// What a running machine answers, with times counted back from `now` (Unix seconds).
Answers machine_up(std::int64_t now) {
    // The audit lines carry milliseconds; the other times in these answers are in seconds.
    std::int64_t const ms = now * 1000;
    // Integer division drops the part of the hour that has begun: 1000000 / 3600 is 277, and 277 *
    // 3600 gives 997200. The usage slices are placed on such full hours.
    std::int64_t const hour = now / 3600 * 3600;
    Answers a;
    // The version and commit are the ones main gives the host's own build, so the records show an
    // app and a machine of the same build. Change them in both places together.
    a["status.get"] = json::parse(R"({"machine":"m-7f3a","link":{"state":"up",
        "server":"wss://s.example/ws/machine","name":"desk"},"version":"0.1.25",
        "commit":"b80136bdc38d4c1e","kind":"release","pid":4242,"paused":false})");
    // Its own update check failed on a computer without a network.
    a["status.get"].as_object()["update"] =
        json::object{{"state", "failed"},
                     {"error", "connect: Name or service not known"},
                     {"checked_at", now - 600}};
    // Screen reading that the machine cannot confirm: it does not reach the desktop helper.
    a["permissions.list"] = json::parse(R"j({"permissions":[
        {"id":"screen","state":"unknown","need":"optional","detail":"helper_down",
         "label":"Screen (X11 session)","why":"So an agent can see the screen."},
        {"id":"accessibility","state":"granted","need":"optional",
         "label":"Accessibility (AT-SPI)","why":"So an agent can read and use apps' controls."}],
        "next_action":null})j");
    // The lines run from oldest to newest: three hours, two hours and three minutes before now.
    // They differ on purpose in their optional fields: the first has an author and no client, only
    // the last has changes, and the first has no detail. A reader that demands one of these fields
    // fails on this list.
    a["audit.tail"] =
        json::object{{"lines", json::array{
                                   // A call the server cancelled, named only by its author.
                                   json::object{{"t", ms - 3 * 3600 * 1000},
                                                {"id", "c-0"},
                                                {"tool", "exec_run"},
                                                {"outcome", "cancelled"},
                                                {"author", "ci-runner"}},
                                   json::object{{"t", ms - 2 * 3600 * 1000},
                                                {"id", "c-1"},
                                                {"tool", "fs_read"},
                                                {"outcome", "denied"},
                                                {"detail", "outside the allowed folders"},
                                                {"client", "codex"}},
                                   json::object{{"t", ms - 180 * 1000},
                                                {"id", "c-2"},
                                                {"tool", "exec_run"},
                                                {"outcome", "ok"},
                                                {"detail", "ls -la"},
                                                {"changes", true},
                                                {"client", "claude-code"}},
                               }}};
    // Two tasks that differ in kind and in how they stand: t-build has no end record and so a null
    // code, t-tests has a recorded end with code 1. Both signals are null. The pid 3101 of t-build
    // is also the first row of the process list below, so keep the two equal.
    a["tasks."
      "snapshot"] = json::object{{"rows",
                                  json::array{
                                      json::object{{"tas"
                                                    "k",
                                                    "t-"
                                                    "buil"
                                                    "d"},
                                                   {"kin"
                                                    "d",
                                                    "pt"
                                                    "y"},
                                                   {"pid", 3101},
                                                   {"stat"
                                                    "e",
                                                    "no_"
                                                    "end_"
                                                    "reco"
                                                    "rd"},
                                                   {"cod"
                                                    "e",
                                                    nullptr},
                                                   {"sign"
                                                    "al",
                                                    nullptr}},
                                      json::object{{"tas"
                                                    "k",
                                                    "t-"
                                                    "test"
                                                    "s"},
                                                   {"kin"
                                                    "d",
                                                    "pip"
                                                    "e"},
                                                   {"pid", 3102},
                                                   {"stat"
                                                    "e",
                                                    "end_"
                                                    "reco"
                                                    "rde"
                                                    "d"},
                                                   {"cod"
                                                    "e",
                                                    1},
                                                   {"sign"
                                                    "al",
                                                    nullptr}},
                                  }},
                                 {"terminal_"
                                  "supported",
                                  true},
                                 {"pipe_"
                                  "supported",
                                  true}};
    // One process comes from an agent and one from the user. The first started 180 seconds ago,
    // the age of the newest audit line, and the second three days ago. Here other_count is a bare
    // number with no rows behind it.
    a["processes."
      "snapshot"] = json::object{{"rows",
                                  json::array{
                                      json::object{{"pid", 3101},
                                                   {"nam"
                                                    "e",
                                                    "carg"
                                                    "o"},
                                                   {"star"
                                                    "ted",
                                                    now - 180},
                                                   {"orig"
                                                    "in",
                                                    "agen"
                                                    "t:"
                                                    "clau"
                                                    "de-"
                                                    "cod"
                                                    "e"}},
                                      json::object{{"pid", 2204},
                                                   {"nam"
                                                    "e",
                                                    "vi"
                                                    "m"},
                                                   {"star"
                                                    "ted",
                                                    now - 3 * 86400},
                                                   {"orig"
                                                    "in",
                                                    "use"
                                                    "r"}},
                                  }},
                                 {"other_count", 222}};
    // Two agents:
    // claude-code every
    // day of the week
    // and in the last
    // hours, codex
    // twice, with a
    // cost on one of
    // its buckets.
    json::array slices;
    // Makes one slice a day, each two hours before the current full hour. The oldest, at d = 6,
    // lies 6 * 86400 + 7200 = 525600 seconds before that hour. Even with the up to 3599 seconds by
    // which the hour trails now, this is less than the 604800 seconds of the window, so all seven
    // slices fall inside it.
    for (int d = 0; d < 7; ++d) {
        // The input grows with age, from 1000 today to 7000 at d = 6, and the output is half of
        // it, 500 to 3500. The days therefore differ in height, and over the week they add up to
        // 28000 input and 14000 output tokens.
        std::uint64_t const base = 1000 * static_cast<std::uint64_t>(d + 1);
        // This bucket spells out all five token counts, zeros included, and names a model. The
        // codex buckets below leave several of these fields out, so both the full and the short
        // shape pass through the host's reader.
        slices.push_back(json::object{
            {"agent",
             "claude-"
             "code"},
            {"hour", hour - d * 86400 - 2 * 3600},
            {"buckets", json::array{json::object{{"mode"
                                                  "l",
                                                  "mode"
                                                  "l-"
                                                  "a"},
                                                 {"toke"
                                                  "ns",
                                                  json::object{{"input_uncached", base},
                                                               {"cache_read", 0},
                                                               {"cache_write", 0},
                                                               {"output", base / 2},
                                                               {"reasoning", 0}}},
                                                 {"requ"
                                                  "est"
                                                  "s",
                                                  3},
                                                 {"sess"
                                                  "ion"
                                                  "s",
                                                  1},
                                                 {"toke"
                                                  "n_"
                                                  "qual"
                                                  "ity",
                                                  "repo"
                                                  "rte"
                                                  "d"}}}}});
    }
    // This slice sits on the current full hour and is the only one with a cost: 1250000 micro_usd,
    // which is 1.25 US dollars. Its tokens name just input and output.
    slices.push_back(
        json::object{{"agent", "codex"},
                     {"hour", hour},
                     {"buckets", json::array{json::object{{"tokens", json::object{{"inp"
                                                                                   "ut_"
                                                                                   "unc"
                                                                                   "ach"
                                                                                   "ed",
                                                                                   40000},
                                                                                  {"out"
                                                                                   "pu"
                                                                                   "t",
                                                                                   2000}}},
                                                          {"request"
                                                           "s",
                                                           5},
                                                          {"session"
                                                           "s",
                                                           1},
                                                          {"cost_"
                                                           "reporte"
                                                           "d",
                                                           json::object{{"amo"
                                                                         "un"
                                                                         "t",
                                                                         1250000},
                                                                        {"uni"
                                                                         "t",
                                                                         "mic"
                                                                         "ro_"
                                                                         "us"
                                                                         "d"}}},
                                                          {"token_"
                                                           "quality",
                                                           "reporte"
                                                           "d"}}}}});
    // The shortest bucket: input only, one request, no sessions and no cost. It is also the only
    // one marked as an estimate, so a page meets both token qualities in one answer.
    slices.push_back(
        json::object{{"agent", "codex"},
                     {"hour", hour - 3 * 86400},
                     {"buckets", json::array{json::object{{"tokens", json::object{{"inp"
                                                                                   "ut_"
                                                                                   "unc"
                                                                                   "ach"
                                                                                   "ed",
                                                                                   9000}}},
                                                          {"request"
                                                           "s",
                                                           1},
                                                          {"token_"
                                                           "quality",
                                                           "estimate"
                                                           "d"}}}}});
    // The window is the one page_calls asks for, computed from the same now, so question and
    // answer agree to the second. The slices are moved in here, so further ones have to be added
    // above this statement.
    a["usage.get"] = json::object{{"from", now - 7 * 86400},
                                  {"to", now},
                                  {"slices", std::move(slices)},
                                  {"ledger_"
                                   "events",
                                   310},
                                  {"ledger_"
                                   "files",
                                   4},
                                  {"skipped_"
                                   "rows",
                                   0},
                                  {"last_"
                                   "scan",
                                   json::object{{"at", now - 60},
                                                {"file"
                                                 "s",
                                                 4},
                                                {"rea"
                                                 "d",
                                                 3},
                                                {"even"
                                                 "ts",
                                                 12}}}};
    // Covers three conditions of a tool file: backup is ready, deploy is changed, and bad.toml
    // could not be read as a tool. The last one stands under refused with its reason and not in
    // the capabilities list.
    a["capabilities."
      "list"] =
        json::parse(
            R"({"capabilities":[
        {"name":"backup","file":"/home/me/.config/norvo/tools/backup.toml","state":"ready",
         "description":"Copies the projects folder to the backup disk","risk":"write",
         "runs":["/usr/bin/rsync"],"cwd":"/home/me","definition":"d1","fingerprint":"f1"},
        {"name":"deploy","file":"/home/me/.config/norvo/tools/deploy.toml","state":"changed",
         "description":"Publishes the site","risk":"network","runs":["/usr/bin/make"],
         "cwd":"/home/me/site","definition":"d2","fingerprint":"f2"}],
        "refused":[{"file":"/home/me/.config/norvo/tools/bad.toml","why":"missing field `runs`"}]})");
    // No entry of page_calls has this name, so it gets no record of its own; the peer gives this
    // answer only when the host itself asks for it.
    a["pairs.list"] = json::parse(R"({"pairs":[{"key":"pk-4f2a9c","note":"laptop"}]})");
    // The name and the server repeat those of status.get, and the server is also the one main
    // writes to machine.json. Keep them equal, or the records describe two machines.
    a["config.get"] =
        json::parse(R"({"effective":{"name":"desk","server":"wss://s.example/ws/machine"}})");
    // The unpaired risks are a part of the risks: read is open to both, write only to a paired
    // client.
    a["ceiling.get"] = json::parse(
        R"({"file":"/home/me/.config/norvo/ceiling.toml",
        "risks":["read","write"],"unpaired_risks":["read"],"roots":["/home/me/projects"],
        "secrets":false,"apps":{"allow":[],"deny":[],"built_in_deny":["Passwords"]},
        "editable_here":true})");
    return a;
}

// Starts from the full machine and replaces the answers that hold activity, tools or pairs, so the
// status, permissions, config and ceiling stay those of a running machine. A new list added to
// machine_up needs an empty form here as well, or the "empty" case will show its rows.
Answers machine_empty(std::int64_t now) {
    Answers a = machine_up(now);
    a["audit."
      "tail"] = json::parse(R"({"lines":[]})");
    // The two flags stay true: there are no tasks, yet both kinds could run.
    a["tasks."
      "snapshot"] = json::parse(R"({"rows":[],"terminal_supported":true,"pipe_supported":true})");
    a["processes."
      "snapshot"] = json::parse(R"({"rows":[],"other_count":0})");
    // Leaves out the ledger counts and the last scan altogether instead of setting them to zero,
    // so this case also shows what the host makes of a short usage answer.
    a["usage.get"] = json::object{{"from", now - 7 * 86400},
                                  {"to", now},
                                  {"slice"
                                   "s",
                                   json::array{}}};
    a["capabilities"
      ".list"] = json::parse(R"({"capabilities":[],"refused":[]})");
    a["pairs."
      "list"] = json::parse(R"({"pairs":[]})");
    return a;
}

// Changes the status alone; the rows of each list stay as in the "up" case. A difference between
// the two sets of records therefore comes from the pause.
Answers machine_paused(std::int64_t now) {
    Answers a = machine_up(now);
    a["status.get"].as_object()
        ["pause"
         "d"] = true;
    // The flag and this list have to tell the same story: paused is true, and the one thing that
    // blocks is the pause.
    a["status.get"].as_object()
        ["block"
         "in"
         "g"] = json::parse(R"([{"kind":"paused"}])");
    return a;
}

// The methods a
// page asks for,
// with the
// parameters it
// sends.
struct Asked {
    // A view without its own storage: it points at the string literals of page_calls, which live
    // as long as the program. Do not fill it from a temporary string.
    std::string_view method;
    json::value params;
};

// Gives the same calls for the same now, so each case is recorded with identical questions. The
// name of a method also becomes the name of its folder. With 14 calls and four cases this makes 56
// files; main adds two for app.signin.needed and one live dock.
std::vector<Asked> page_calls(std::int64_t now) {
    return {
        {"app."
         "status",
         nullptr},
        {"app."
         "agents",
         nullptr},
        {"app."
         "shell",
         nullptr},
        {"app."
         "update."
         "status",
         nullptr},
        {"app."
         "permissio"
         "ns",
         nullptr},
        {"app."
         "agreemen"
         "t",
         nullptr},
        {"dock."
         "presets",
         nullptr},
        {"audit."
         "tail",
         json::object{{"limi"
                       "t",
                       150}}},
        {"tasks."
         "snapshot",
         nullptr},
        {"processes"
         ".snapsho"
         "t",
         nullptr},
        {"usage."
         "get",
         json::object{{"fro"
                       "m",
                       now - 7 * 86400},
                      {"to", now}}},
        {"capabilit"
         "ies.list",
         nullptr},
        {"config."
         "get",
         nullptr},
        {"ceiling."
         "get",
         nullptr},
    };
}

}  // namespace

// The order of the stages decides what each record holds. The signed-out answer comes before
// machine.json exists, the live dock before its session is ended, and the "down" cases before a
// peer listens. Only then is the machine signed in and the three answering machines are played.
// Moving a stage changes the records without an error.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usa"
                     "ge:"
                     " fr"
                     "ont"
                     "_re"
                     "cor"
                     "ds "
                     "FOL"
                     "DER"
                     "\n";
        // Wrong use returns 2; a refused case, a dock that does not start or end, and a failed
        // write return 1, so a build step can tell them apart.
        return 2;
    }
    fs::path const folder = argv[1];
    // The host's
    // own folders:
    // a machine
    // signed out,
    // then signed
    // in.
    auto const state = folder / ".host";
    auto const cfg = state / "cfg";
    // Creates the state folder on the way, which the script below needs: an output stream does not
    // create folders.
    fs::create_directories(cfg);
    // Read once and handed to each later step, so the times in questions and answers fit together
    // however long the run takes. The records of two runs still differ in their times.
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

    // This object and the ones down to errors are declared before the dock and the system, and so
    // are destroyed after them.
    host::testing::FakePresence presence;
    // The version also stands in status.get, in the tracker and in the paths given to the system;
    // the commit also stands in status.get. Change all of them together.
    norvo_app::shell::PageWords views(
        norvo_app::shell::Build{.version = "0."
                                           "1."
                                           "2"
                                           "5",
                                .commit = "b8"
                                          "01"
                                          "36"
                                          "bd"
                                          "c3"
                                          "8d"
                                          "4c"
                                          "1"
                                          "e",
                                .dirty = false,
                                .kind = norvo_app::shell::BuildKind::release});
    host::testing::FakeRunner runner;
    NoCommands commands;
    NoPrompt prompt;
    norvo_product::Product product;
    std::ostringstream errors;
    auto const claude = state /
                        "claud"
                        "e";
    // The script prints one line and then waits for input, so its session stays open until the
    // dock hangs up. The unnamed stream closes at the end of this statement: the text is on disk
    // before the file is run, and Linux refuses to run a file that is still open for writing.
    std::ofstream(claude) << "#!/bin/"
                             "sh\npri"
                             "ntf "
                             "'agent "
                             "ready\\"
                             "n'"
                             "\nread "
                             "line\n";
    // A newly written file has no execute permission, and without it the dock could not start the
    // script.
    fs::permissions(claude, fs::perms::owner_all);
    fs::create_directories(state / "home");
    // The event callback drops what it is given, so the code below learns about the session by
    // polling presets() and running(). The path check says yes to each path.
    auto dock = host::Dock::create(
        host::DockSettings{.log = state / "do"
                                          "ck"
                                          ".l"
                                          "o"
                                          "g",
                           .home = state / "ho"
                                           "m"
                                           "e",
                           .shell = "/b"
                                    "in"
                                    "/s"
                                    "h"},
        [](la::DockEvent const&, std::size_t, std::uint64_t) {},
        std::make_shared<SomeAgents>(claude.string()), [](fs::path const&) { return true; },
        runner);
    // Starts with an empty saved state, so no earlier grants enter the records.
    auto tracker = std::make_shared<host::continuity::Tracker>(cfg /
                                                                   "app-"
                                                                   "state."
                                                                   "json",
                                                               host::continuity::Saved{}, "0.1.25",
                                                               std::nullopt, errors);
    // Nothing listens on this path until the last loop creates a peer. Before that the host finds
    // no machine, which is what the "down" cases record.
    auto const control_path = (state / "c.sock").string();
    host::AppSystem system(host::AppPaths{.config_dir = cfg,
                                          .agents_dir = state / "ag"
                                                                "en"
                                                                "t"
                                                                "s",
                                          .owner_dir = state / "ow"
                                                               "ne"
                                                               "r",
                                          .log = state / "no"
                                                         "rv"
                                                         "o."
                                                         "lo"
                                                         "g",
                                          .home = state / "ho"
                                                          "m"
                                                          "e",
                                          .version = "0."
                                                     "1."
                                                     "2"
                                                     "5"},
                           host::AppSeams{presence, views, runner, commands, prompt, product},
                           control_path, tracker, false);

    // Takes the road of a page's call: parse the method and its parameters, dispatch, and turn the
    // reply into text. That text is written unchanged. A call that does not parse is a mistake in
    // this program's own tables and ends it at once; an error reply from the host is returned like
    // any other answer, and it is up to the caller to judge it.
    auto answer = [&](std::string_view method, json::value const& params) {
        auto call = la::Call::parse(method, params);
        if (!call) {
            std::cerr << "front_records: " << method << " does not parse\n";
            std::exit(1);
        }
        return host::ipc::dispatch(system, *dock, std::move(*call)).to_json();
    };
    // Has to come before machine.json is written to the configuration folder, since that file is
    // what turns this answer into the signed-in one further down.
    bool ok = write(folder /
                        "app."
                        "signin"
                        ".neede"
                        "d" /
                        "signed"
                        "-out."
                        "json",
                    answer("app."
                           "signin"
                           ".neede"
                           "d",
                           nullptr));
    // Set once, after the signed-out record and before the first page call, so the live, down, up,
    // empty and paused records share the same helper text.
    system.set_helper(
        "servin"
        "g "
        "/home/"
        "Anna/"
        ".confi"
        "g/"
        "norvo/"
        "helper"
        ".soc"
        "k");

    // "live": the
    // dock runs
    // Claude Code,
    // which has
    // greeted; the
    // answer
    // carries what
    // it printed.
    {
        // The reply is kept and not checked here; the loop below uses it to tell a refused open
        // from a slow start.
        auto opened = host::ipc::dispatch(system, *dock,
                                          *la::Call::parse("do"
                                                           "ck"
                                                           ".o"
                                                           "pe"
                                                           "n",
                                                           json::parse(
                                                               R"({"clientId":
                                    "claude-code","cols":80,"rows":24})")));
        // One deadline serves both loops: start and end together have 60 seconds, so a slow start
        // leaves less time for the hang-up.
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            auto listed = dock->presets();
            // A listed session is not enough. Its end has to be above zero, which means output has
            // arrived; otherwise the record could be taken before the greeting and hold no text.
            if (!listed.sessions.empty() && listed.sessions[0].end > 0) {
                break;
            }
            // A refused open stops the program on the first turn instead of after the full minute,
            // and the message carries the host's reply as the reason.
            if (opened.error() != nullptr || std::chrono::steady_clock::now() > until) {
                std::cerr << "front_records: the dock's agent did not start: " << opened.to_json()
                          << '\n';
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // From the first failed write on, the && skips the later writes, and in this form the
        // calls for their answers too. The failure is reported once, at the end.
        ok = ok && write(folder / "dock.presets" / "live.json", answer("dock.presets", nullptr));
        // The other
        // cases
        // have no
        // session:
        // it is
        // ended and
        // gone from
        // the table
        // first.
        dock->hang_up_all();
        // The hang-up does not by itself mean that the script has ended, so this waits until the
        // dock counts no running session. dock.presets is among the page calls, and a session
        // still there would slip into the "down" record and the ones after it.
        while (dock->running() != 0) {
            if (std::chrono::steady_clock::now() > until) {
                std::cerr << "front_records: the dock's agent did not end\n";
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Whatever the host answers without a machine is recorded, error replies included, so there is
    // no check here like the one in the last loop. These calls also run before the sign-in, unlike
    // those of the other three cases.
    for (auto const& asked : page_calls(now)) {
        ok = ok && write(folder / std::string(asked.method) / "down.json",
                         answer(asked.method, asked.params));
    }

    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // next call reads the sign-in state.
    std::ofstream(cfg /
                  "machine."
                  "json")
        << R"({"server":"wss://s.example/ws/machine"})";
    // The same call as for the signed-out record; between the two, the new machine.json is the
    // change that matters.
    ok = ok && write(folder /
                         "ap"
                         "p."
                         "si"
                         "gn"
                         "in"
                         ".n"
                         "ee"
                         "de"
                         "d" /
                         "si"
                         "gn"
                         "ed"
                         "-i"
                         "n."
                         "js"
                         "o"
                         "n",
                     answer("ap"
                            "p."
                            "si"
                            "gn"
                            "in"
                            ".n"
                            "ee"
                            "de"
                            "d",
                            nullptr));

    // A map runs in key order, so the cases come as empty, paused, up and not as they are written
    // here. The loop keeps the temporary map alive to its end, so the peer may hold a reference to
    // answers.
    for (auto const& [name, answers] : std::map<std::string, Answers>{{"up", machine_up(now)},
                                                                      {"empt"
                                                                       "y",
                                                                       machine_empty(now)},
                                                                      {"pause"
                                                                       "d",
                                                                       machine_paused(now)}}) {
        // A fresh
        // peer for
        // each
        // case; the
        // host's
        // bridge
        // dials it
        // again.
        auto peer = std::make_unique<host::testing::FakePeer>(
            control_path, [&answers](host::testing::Seen const& s) {
                // This is the machine's operation, not the page's method: a page's app.status
                // reaches the peer as status.get, for example.
                std::string op(s.request.at("op").as_string());
                auto it = answers.find(op);
                // An operation without an entry gets an empty object as a success, not an error.
                // If the host starts to ask for something new, add it to machine_up, or the
                // records will quietly rest on an empty answer.
                json::value ok = it == answers.end() ? json::value(json::object{}) : it->second;
                return host::testing::Act{
                    {host::testing::FakePeer::ok(s.request.at("id").as_int64(), ok)}};
            });
        for (auto const& asked : page_calls(now)) {
            // The text is what gets recorded; the parsed copy below serves only the check, so
            // parsing cannot change a byte of the record.
            auto text = answer(asked.method, asked.params);
            auto reply = json::parse(text);
            // True when the page's method is also the name of a machine operation, such as
            // audit.tail or usage.get. The app methods and dock.presets are answered by the host
            // under its own names and are not in the table.
            bool const forwarded = answers.contains(std::string(asked.method));
            bool const status_up =
                asked.method == "app.status" && reply.at("ok").at("reachable") == true;
            // A forwarded method must come back with "ok", which proves that the host accepted the
            // answer given above. For app.status "ok" is too weak, since the host can succeed in
            // saying that the machine is out of reach: with reachable false, forwarded and
            // status_up are both false and the program stops. Other methods, such as app.agents,
            // are recorded without this check.
            if ((forwarded || asked.method == "app.status") &&
                !(reply.as_object().contains("ok") && (forwarded || status_up))) {
                std::cerr << "front_records: the host refuses the " << name << " case of "
                          << asked.method << ": " << text << '\n';
                return 1;
            }
            ok = ok && write(folder / std::string(asked.method) / (name + ".json"), text);
        }
        // Stopped within the turn, because the next case puts its own peer on the same socket path
        // and this one still refers to the answers of this case.
        peer->stop();
    }
    // Gathers the result of all writes. The message names the folder and not the file, since ok
    // does not keep which write failed first.
    if (!ok) {
        std::cerr << "fro"
                     "nt_"
                     "rec"
                     "ord"
                     "s: "
                     "can"
                     "not"
                     " wr"
                     "ite"
                     " in"
                     "to "
                  << folder.string() << '\n';
        return 1;
    }
    return 0;
}
