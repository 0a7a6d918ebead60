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

class NoCommands final : public norvo_lifecycle::setup::CommandRunner {
public:
    std::expected<norvo_lifecycle::setup::CommandOutcome, std::string> run(
        std::string const&, std::vector<std::string> const&) const override {
        return std::unexpected(std::string("not here"));
    }
};

class NoPrompt final : public host::ipc::app::PermissionPrompt {
public:
    bool screen() override { return false; }

    bool accessibility() override { return false; }
};

// The agents as one person might have them: Claude Code installed, another program under
// Codex's name, the others not installed.
class SomeAgents final : public host::InstalledAgents {
public:
    Look look(norvo_agent_catalog::Preset const& preset, bool) override {
        namespace installed = norvo_agent_catalog::installed;
        if (preset.id == "claude-code") {
            return installed::Installed{.path = "/home/me/.local/bin/claude",
                                        .real = "/home/me/.local/bin/claude"};
        }
        if (preset.id == "codex") {
            return installed::Problem{installed::Problem::Foreign{"/usr/bin/codex"}};
        }
        return std::nullopt;
    }
};

bool write(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

using Answers = std::map<std::string, json::value>;

// What a running machine answers, with times counted back from `now` (Unix seconds).
Answers machine_up(std::int64_t now) {
    std::int64_t const ms = now * 1000;
    std::int64_t const hour = now / 3600 * 3600;
    Answers a;
    a["status.get"] = json::parse(R"({"machine":"m-7f3a","link":{"state":"up",
        "server":"wss://s.example/ws/machine","name":"desk"},"version":"0.1.25",
        "commit":"b80136bdc38d4c1e","kind":"release","pid":4242,"paused":false})");
    a["audit.tail"] =
        json::object{{"lines", json::array{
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
    a["tasks.snapshot"] = json::object{{"rows",
                                        json::array{
                                            json::object{{"task", "t-build"},
                                                         {"kind", "pty"},
                                                         {"pid", 3101},
                                                         {"state", "no_end_record"},
                                                         {"code", nullptr},
                                                         {"signal", nullptr}},
                                            json::object{{"task", "t-tests"},
                                                         {"kind", "pipe"},
                                                         {"pid", 3102},
                                                         {"state", "end_recorded"},
                                                         {"code", 1},
                                                         {"signal", nullptr}},
                                        }},
                                       {"terminal_supported", true},
                                       {"pipe_supported", true}};
    a["processes.snapshot"] = json::object{
        {"rows",
         json::array{
             json::object{{"pid", 3101},
                          {"name", "cargo"},
                          {"started", now - 180},
                          {"origin", "agent:claude-code"}},
             json::object{
                 {"pid", 2204}, {"name", "vim"}, {"started", now - 3 * 86400}, {"origin", "user"}},
         }},
        {"other_count", 222}};
    // Two agents: claude-code every day of the week and in the last hours, codex twice, with a
    // cost on one of its buckets.
    json::array slices;
    for (int d = 0; d < 7; ++d) {
        std::uint64_t const base = 1000 * static_cast<std::uint64_t>(d + 1);
        slices.push_back(json::object{
            {"agent", "claude-code"},
            {"hour", hour - d * 86400 - 2 * 3600},
            {"buckets", json::array{json::object{{"model", "model-a"},
                                                 {"tokens", json::object{{"input_uncached", base},
                                                                         {"cache_read", 0},
                                                                         {"cache_write", 0},
                                                                         {"output", base / 2},
                                                                         {"reasoning", 0}}},
                                                 {"requests", 3},
                                                 {"sessions", 1},
                                                 {"token_quality", "reported"}}}}});
    }
    slices.push_back(json::object{
        {"agent", "codex"},
        {"hour", hour},
        {"buckets", json::array{json::object{
                        {"tokens", json::object{{"input_uncached", 40000}, {"output", 2000}}},
                        {"requests", 5},
                        {"sessions", 1},
                        {"cost_reported", json::object{{"amount", 1250000}, {"unit", "micro_usd"}}},
                        {"token_quality", "reported"}}}}});
    slices.push_back(json::object{
        {"agent", "codex"},
        {"hour", hour - 3 * 86400},
        {"buckets", json::array{json::object{{"tokens", json::object{{"input_uncached", 9000}}},
                                             {"requests", 1},
                                             {"token_quality", "estimated"}}}}});
    a["usage.get"] = json::object{
        {"from", now - 7 * 86400},
        {"to", now},
        {"slices", std::move(slices)},
        {"ledger_events", 310},
        {"ledger_files", 4},
        {"skipped_rows", 0},
        {"last_scan", json::object{{"at", now - 60}, {"files", 4}, {"read", 3}, {"events", 12}}}};
    a["capabilities.list"] = json::parse(R"({"capabilities":[
        {"name":"backup","file":"/home/me/.config/norvo/tools/backup.toml","state":"ready",
         "description":"Copies the projects folder to the backup disk","risk":"write",
         "runs":["/usr/bin/rsync"],"cwd":"/home/me","definition":"d1","fingerprint":"f1"},
        {"name":"deploy","file":"/home/me/.config/norvo/tools/deploy.toml","state":"changed",
         "description":"Publishes the site","risk":"network","runs":["/usr/bin/make"],
         "cwd":"/home/me/site","definition":"d2","fingerprint":"f2"}],
        "refused":[{"file":"/home/me/.config/norvo/tools/bad.toml","why":"missing field `runs`"}]})");
    a["pairs.list"] = json::parse(R"({"pairs":[{"key":"pk-4f2a9c","note":"laptop"}]})");
    a["config.get"] =
        json::parse(R"({"effective":{"name":"desk","server":"wss://s.example/ws/machine"}})");
    a["ceiling.get"] = json::parse(R"({"file":"/home/me/.config/norvo/ceiling.toml",
        "risks":["read","write"],"unpaired_risks":["read"],"roots":["/home/me/projects"],
        "secrets":false,"apps":{"allow":[],"deny":[],"built_in_deny":["Passwords"]},
        "editable_here":true})");
    return a;
}

Answers machine_empty(std::int64_t now) {
    Answers a = machine_up(now);
    a["audit.tail"] = json::parse(R"({"lines":[]})");
    a["tasks.snapshot"] =
        json::parse(R"({"rows":[],"terminal_supported":true,"pipe_supported":true})");
    a["processes.snapshot"] = json::parse(R"({"rows":[],"other_count":0})");
    a["usage.get"] =
        json::object{{"from", now - 7 * 86400}, {"to", now}, {"slices", json::array{}}};
    a["capabilities.list"] = json::parse(R"({"capabilities":[],"refused":[]})");
    a["pairs.list"] = json::parse(R"({"pairs":[]})");
    return a;
}

Answers machine_paused(std::int64_t now) {
    Answers a = machine_up(now);
    a["status.get"].as_object()["paused"] = true;
    a["status.get"].as_object()["blocking"] = json::parse(R"([{"kind":"paused"}])");
    return a;
}

// The methods a page asks for, with the parameters it sends.
struct Asked {
    std::string_view method;
    json::value params;
};

std::vector<Asked> page_calls(std::int64_t now) {
    return {
        {"app.status", nullptr},
        {"app.agents", nullptr},
        {"app.shell", nullptr},
        {"app.update.status", nullptr},
        {"app.permissions", nullptr},
        {"app.agreement", nullptr},
        {"dock.presets", nullptr},
        {"audit.tail", json::object{{"limit", 150}}},
        {"tasks.snapshot", nullptr},
        {"processes.snapshot", nullptr},
        {"usage.get", json::object{{"from", now - 7 * 86400}, {"to", now}}},
        {"capabilities.list", nullptr},
        {"config.get", nullptr},
        {"ceiling.get", nullptr},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: front_records FOLDER\n";
        return 2;
    }
    fs::path const folder = argv[1];
    // The host's own folders: a machine signed out, then signed in.
    auto const state = folder / ".host";
    auto const cfg = state / "cfg";
    fs::create_directories(cfg);
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

    host::testing::FakePresence presence;
    norvo_app::shell::PageWords views(
        norvo_app::shell::Build{.version = "0.1.25",
                                .commit = "b80136bdc38d4c1e",
                                .dirty = false,
                                .kind = norvo_app::shell::BuildKind::release});
    host::testing::FakeRunner runner;
    NoCommands commands;
    NoPrompt prompt;
    norvo_product::Product product;
    std::ostringstream errors;
    auto dock = host::Dock::create(
        host::DockSettings{.log = state / "dock.log", .home = state / "home", .shell = "/bin/sh"},
        [](la::DockEvent const&, std::size_t) {}, std::make_shared<SomeAgents>(),
        [](fs::path const&) { return true; }, runner);
    auto tracker = std::make_shared<host::continuity::Tracker>(
        cfg / "app-state.json", host::continuity::Saved{}, "0.1.25", std::nullopt, errors);
    auto const control_path = (state / "c.sock").string();
    host::AppSystem system(host::AppPaths{.config_dir = cfg,
                                          .agents_dir = state / "agents",
                                          .owner_dir = state / "owner",
                                          .log = state / "norvo.log",
                                          .home = state / "home",
                                          .version = "0.1.25"},
                           host::AppSeams{presence, views, runner, commands, prompt, product},
                           control_path, tracker, false);

    auto answer = [&](std::string_view method, json::value const& params) {
        auto call = la::Call::parse(method, params);
        if (!call) {
            std::cerr << "front_records: " << method << " does not parse\n";
            std::exit(1);
        }
        return host::ipc::dispatch(system, *dock, std::move(*call)).to_json();
    };
    bool ok = write(folder / "app.signin.needed" / "signed-out.json",
                    answer("app.signin.needed", nullptr));

    for (auto const& asked : page_calls(now)) {
        ok = ok && write(folder / std::string(asked.method) / "down.json",
                         answer(asked.method, asked.params));
    }

    std::ofstream(cfg / "machine.json") << R"({"server":"wss://s.example/ws/machine"})";
    ok = ok && write(folder / "app.signin.needed" / "signed-in.json",
                     answer("app.signin.needed", nullptr));

    for (auto const& [name, answers] :
         std::map<std::string, Answers>{{"up", machine_up(now)},
                                        {"empty", machine_empty(now)},
                                        {"paused", machine_paused(now)}}) {
        // A fresh peer for each case; the host's bridge dials it again.
        auto peer = std::make_unique<host::testing::FakePeer>(
            control_path, [&answers](host::testing::Seen const& s) {
                std::string op(s.request.at("op").as_string());
                auto it = answers.find(op);
                json::value ok = it == answers.end() ? json::value(json::object{}) : it->second;
                return host::testing::Act{
                    {host::testing::FakePeer::ok(s.request.at("id").as_int64(), ok)}};
            });
        for (auto const& asked : page_calls(now)) {
            auto text = answer(asked.method, asked.params);
            auto reply = json::parse(text);
            bool const forwarded = answers.contains(std::string(asked.method));
            bool const status_up =
                asked.method == "app.status" && reply.at("ok").at("reachable") == true;
            if ((forwarded || asked.method == "app.status") &&
                !(reply.as_object().contains("ok") && (forwarded || status_up))) {
                std::cerr << "front_records: the host refuses the " << name << " case of "
                          << asked.method << ": " << text << '\n';
                return 1;
            }
            ok = ok && write(folder / std::string(asked.method) / (name + ".json"), text);
        }
        peer->stop();
    }
    if (!ok) {
        std::cerr << "front_records: cannot write into " << folder.string() << '\n';
        return 1;
    }
    return 0;
}
