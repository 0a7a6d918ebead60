// front_records FOLDER: writes the answers the host gives the pages, exactly as the window
// receives them, one file a case: FOLDER/<method>/<case>.json. The front end's page test feeds
// them to the pages, so that what a page reads is checked against what the host writes.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "app/host/app_system.hpp"
#include "app/host/dispatch.hpp"
#include "app/host/tests/support/fake_system.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = norvo_app_host;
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

bool write(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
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

    host::testing::FakePresence presence;
    host::testing::FakeViews views;
    host::testing::FakeRunner runner;
    NoCommands commands;
    NoPrompt prompt;
    norvo_product::Product product;
    std::ostringstream errors;
    host::testing::EmptyDock dock;
    auto tracker = std::make_shared<host::continuity::Tracker>(
        cfg / "app-state.json", host::continuity::Saved{}, "0.1.25", std::nullopt, errors);
    host::AppSystem system(host::AppPaths{.config_dir = cfg,
                                          .agents_dir = state / "agents",
                                          .owner_dir = state / "owner",
                                          .log = state / "norvo.log",
                                          .home = state / "home",
                                          .version = "0.1.25"},
                           host::AppSeams{presence, views, runner, commands, prompt, product},
                           (state / "c.sock").string(), tracker, false);

    auto answer = [&](std::string_view method) {
        auto call = la::Call::parse(method, nullptr);
        if (!call) {
            std::cerr << "front_records: " << method << " does not parse\n";
            std::exit(1);
        }
        return host::ipc::dispatch(system, dock, std::move(*call)).to_json();
    };
    bool ok = write(folder / "app.signin.needed" / "signed-out.json", answer("app.signin.needed"));
    std::ofstream(cfg / "machine.json") << R"({"server":"wss://s.example/ws/machine"})";
    ok = ok && write(folder / "app.signin.needed" / "signed-in.json", answer("app.signin.needed"));
    if (!ok) {
        std::cerr << "front_records: cannot write into " << folder.string() << '\n';
        return 1;
    }
    return 0;
}
