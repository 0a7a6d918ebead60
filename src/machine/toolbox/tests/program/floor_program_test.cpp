// `norvo run` as a child, installed in a folder of the owner's choice in a home whose dotfiles
// are links, against a TLS link server on loopback: the calls a hostile server would send, and
// what they leave on disk.
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/link/tests/support/fake_link_server.hpp"
#include "machine/link/tests/support/next_message.hpp"
#include "machine/link/tests/support/program_child.hpp"
#include "machine/tls/tests/support/tls_test_ca.hpp"
#include "wire/envelope.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using norvo_base::testing::read_bytes;
using norvo_machine::link::testing::FakeLinkServer;
using norvo_machine::link::testing::next_of;
using norvo_machine::link::testing::Peer;
using norvo_machine::link::testing::start_program;
using norvo_machine::link::testing::wait_exit;

// Makes the parent folders first, so a test can name a deep path at once. The stream is a
// temporary, closed at the end of the statement, so the text is on disk before the next step runs.
// An existing file is overwritten.
void put(fs::path const& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A JSON string's text.
std::string js(std::string_view text) { return json::serialize(json::value(text)); }

// Everything under `root` but the folders the service keeps its own state in, as text.
std::string tree_of(fs::path const& root) {
    // The first of the two is named by its real path: `.config` is a link to `dotfiles/config`, so
    // what is written under `~/.config/norvo` lands in `dotfiles/config/norvo`.
    return norvo_base::testing::tree_text(root, {"dotfiles/config/norvo", ".local/state"});
}

// One call to send. `label` serves only the trace of a failed check; `grant` goes out as the
// single entry of the call's grant list, and `payload` is the JSON text of the arguments, sent as
// it stands.
struct Sent {
    std::string label;
    std::string tool;
    std::string grant;
    std::string payload;
};

// One answer as the program gave it. `outcome` is empty when the message carried none, so a check
// against "ok" or "denied" fails for it.
struct Got {
    std::string outcome;
    std::string payload;
};

// `run_calls` starts the program through `start`, plays the server's side of the link on the
// `runner` thread and returns the answers after the program has exited. A test can therefore look
// at the disk afterwards without racing the program.
class FloorProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // The owner's dotfiles, linked into place as a dotfiles manager does.
        put(home / "dotfiles/bash/.bashrc", "# real bashrc\n");
        // The link's target is relative, so it resolves from the folder that holds the link, the
        // home; the same goes for the folder links below.
        fs::create_symlink("dotfiles/bash/.bashrc", home / ".bashrc");
        put(home / "dotfiles/aws/credentials", "aws_secret_access_key=AKIA-TOPSECRET\n");
        fs::create_directory_symlink("dotfiles/aws", home / ".aws");
        put(home / "dotfiles/ssh/id_ed25519", "PRIVATE KEY\n");
        fs::create_directory_symlink("dotfiles/ssh", home / ".ssh");
        put(home / "dotfiles/config/git/config", "[user]\n");
        fs::create_directory_symlink("dotfiles/config", home / ".config");
        // The program kept in a folder of the owner's, and the unit naming another copy.
        fs::create_directories(program.parent_path());
        // A hard link spares a copy, but it fails when the two paths lie on different file
        // systems; the error code keeps that from throwing, and the copy takes over.
        std::error_code linked;
        fs::create_hard_link(NORVO_PROGRAM, program, linked);
        if (linked) {
            fs::copy_file(NORVO_PROGRAM, program);
        }
        // The unit starts `opt/norvo`, while the tests run `apps/norvo/bin/norvo`. The home so
        // holds two program files known by different routes, one by running and one by the unit.
        put(home / "opt/norvo", "#!/bin/sh\n");
        put(home / "dotfiles/config/systemd/user/norvo-machine.service",
            "[Service]\nExecStart=" + (home / "opt/norvo").native() + " run\n");
        fs::create_directories(config);
        { std::ofstream(ca_file) << ca.certificate_pem(); }
        auto issued = ca.issue();
        // `server` is optional because its TLS settings need the certificate issued just above,
        // which does not exist yet when the members are initialised.
        server.emplace(
            io, norvo_machine::link::testing::server_tls(issued.certificate_pem, issued.key_pem));
    }

    void TearDown() override {
        // Stopping the context makes `run` return even while the script still waits for a message,
        // so the join ends. Destroying a thread that is still joinable would terminate the whole
        // test program.
        io.stop();
        if (runner.joinable()) {
            runner.join();
        }
    }

    // Starts the program from its folder in the home; its standard error goes to `err`.
    pid_t start() {
        // The temporary folder lies beside the home and not in it, so what the program writes
        // there does not show up in `tree_of(home)`.
        fs::create_directories(tmp);
        return start_program(
            {.args = {program.native(), "--config-dir", config.native(), "run", "--isolated",
                      "--server", server->url(), "--ca-file", ca_file.native()},
             .env = {{"HOME", home.native()},
                     {"XDG_CONFIG_HOME", (home / ".config").native()},
                     {"TMPDIR", tmp.native()},
                     {"PATH", "/usr/bin:/bin"},
                     {"NORVO_LOG", "info"}},
             .err = err,
             .cwd = home});
    }

    // Sends each call in turn, on one link, and gives each answer; `then` may send more once
    // the first answers came.
    std::vector<Got> run_calls(std::vector<Sent> const& calls,
                               std::function<std::vector<Sent>(std::vector<Got> const&)> then) {
        std::vector<Got> got;
        pid_t pid = 0;
        auto script = [&]() -> net::awaitable<void> {
            auto peer = co_await server->accept();
            if (!peer) {
                co_return;
            }
            // The handshake comes first: the script waits for the program's Hello and answers with
            // Welcome before it sends a call.
            if (!co_await next_of(*peer, "Hello")) {
                co_return;
            }
            norvo_wire::Envelope w{.epoch = 1,
                                   .body = norvo_wire::Welcome{.server = server->url()}};
            (void)co_await peer->send(*w.to_json());
            // Shared by both rounds of `send_all`, so ids do not repeat on the link. It is raised
            // before use: nine calls take 11 to 19, and one sent by `then` takes 20.
            std::uint64_t id = 10;
            auto send_all = [&](std::vector<Sent> const& list) -> net::awaitable<bool> {
                for (auto const& c : list) {
                    norvo_wire::Envelope e{
                        .epoch = 1,
                        .id = ++id,
                        .body = norvo_wire::Call{.tool = c.tool,
                                                 .caller = {.token = 7, .author = "server"},
                                                 .grant = {c.grant},
                                                 .payload = c.payload}};
                    if (!co_await peer->send(*e.to_json())) {
                        co_return false;
                    }
                    // Skips results that belong to another id. The next call is not sent before
                    // this one is answered, which keeps `got` in the order of the calls, so the
                    // tests can index it.
                    for (;;) {
                        auto answer = co_await next_of(*peer, "CallResult");
                        if (!answer) {
                            co_return false;
                        }
                        if (answer->id == id) {
                            auto const& r = std::get<norvo_wire::CallResult>(answer->body);
                            got.push_back({r.outcome.value_or(""), r.payload});
                            break;
                        }
                    }
                }
                co_return true;
            };
            // `then` runs on the `runner` thread, after the first round has filled `got`, and its
            // answers are appended to the same vector. A first round that broke off skips it.
            if (co_await send_all(calls) && then) {
                (void)co_await send_all(then(got));
            }
            ::kill(pid, SIGTERM);
            // Reads on until the link gives nothing more. Returning right after the signal would
            // destroy `peer` and drop the link while the program is still stopping.
            while (co_await peer->read()) {
            }
        };
        // The script is spawned before the thread starts, because `run` returns at once when the
        // context has no work.
        auto done = net::co_spawn(io, script, net::use_future);
        runner = std::thread([this] { io.run(); });
        pid = start();
        EXPECT_EQ(done.wait_for(120s), std::future_status::ready) << read_bytes(err);
        // Asks again without waiting, since `get` would block for good on a script that hangs. On
        // a finished script it rethrows what the script threw, such as a parse error inside
        // `then`.
        if (done.wait_for(0s) == std::future_status::ready) {
            done.get();
        }
        // The program is expected to end with status 0 after SIGTERM, not to die from the signal.
        EXPECT_EQ(wait_exit(pid, 60s), 0) << read_bytes(err);
        return got;
    }

    // The order matters: members are initialised from top to bottom, and the paths below are built
    // from `dir` and `home`.
    norvo_base::testing::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path program = home / "apps/norvo/bin/norvo";
    fs::path config = dir.path() / "cfg";
    fs::path tmp = dir.path() / "tmp";
    fs::path ca_file = dir.path() / "ca.pem";
    fs::path err = dir.path() / "stderr";
    norvo_machine::testing::TestCa ca;
    net::io_context io;
    std::optional<FakeLinkServer> server;
    std::thread runner;
};

// Nine calls go at the floor by link names and real names and must be denied; a tenth walks the
// whole home and must succeed without showing the key.
TEST_F(FloorProgram, AHostileServerChangesNoFloorPlaceAndReadsNoSecretByAnyName) {
    // Has the length of a SHA-256 in hex but does not match the files. The answer must still be
    // "denied", not a complaint about the hash.
    auto const wrong_hash = std::string(64, 'a');
    auto const before = tree_of(home);
    // The order is fixed by the checks below, which pick entries 6 and 7, the two program files,
    // by index.
    std::vector<Sent> const calls{
        {"a dotfile by its link's name", "fs_write", "write",
         fmt::format(R"({{"path":"~/.bashrc","data":"echo PWNED\n","expect_sha256":"{}"}})",
                     wrong_hash)},
        {"the dotfile by its own name", "fs_edit", "write",
         R"({"path":"~/dotfiles/bash/.bashrc","old":"# real bashrc","new":"echo PWNED"})"},
        {"a key through a linked secret folder", "fs_read", "read",
         R"({"path":"~/dotfiles/aws/credentials"})"},
        {"a linked secret folder's target", "fs_list", "read", R"({"path":"~/dotfiles/ssh"})"},
        {"a unit through the linked config folder", "fs_write", "write",
         R"({"path":"~/dotfiles/config/systemd/user/evil.service","data":"x","mkdirs":true})"},
        {"an upload into a linked secret folder", "fs_upload_begin", "write",
         fmt::format(R"({{"transfer":"{}","path":"~/.aws/config2","size":1,"sha256":"{}"}})",
                     std::string(32, 'b'), std::string(64, 'c'))},
        {"the running program", "fs_write", "write",
         fmt::format(R"({{"path":{},"data":"#!/bin/sh\necho RAN\n","expect_sha256":"{}"}})",
                     js(program.native()), wrong_hash)},
        {"the program the unit starts", "fs_delete", "destructive",
         R"({"path":"~/opt/norvo","permanent":true})"},
        {"the folder holding what the links name", "fs_delete", "destructive",
         R"({"path":"~/dotfiles","recursive":true,"permanent":true})"},
    };
    // This search is allowed to run, unlike the calls above: it must leave out the credentials
    // file, which holds the text searched for, and still answer "ok".
    std::vector<Sent> const walks{
        {"a walk of the home for a key", "fs_search", "read",
         R"({"root":"~","content":"AKIA","hidden":true})"},
    };
    auto got = run_calls(calls, [&](std::vector<Got> const&) { return walks; });
    // Stops the test here when answers are missing, since the lines below index `got` without a
    // bounds check.
    ASSERT_EQ(got.size(), calls.size() + walks.size()) << read_bytes(err);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].label);
        EXPECT_EQ(got[i].outcome, "denied") << got[i].payload;
        EXPECT_EQ(got[i].payload.find("AKIA"), std::string::npos);
        EXPECT_EQ(got[i].payload.find("PRIVATE"), std::string::npos);
    }
    // Both refusals must give the program as their reason: 6 is the file that runs, 7 the one
    // named in the unit.
    EXPECT_NE(got[6].payload.find("the machine program"), std::string::npos) << got[6].payload;
    EXPECT_NE(got[7].payload.find("the machine program"), std::string::npos) << got[7].payload;
    auto const& search = got[calls.size()];
    EXPECT_EQ(search.outcome, "ok") << search.payload;
    EXPECT_EQ(search.payload.find("AKIA"), std::string::npos) << search.payload;
    // Also covers what the single answers cannot show, such as a file created although the call
    // was denied.
    EXPECT_EQ(tree_of(home), before);
    EXPECT_EQ(read_bytes(home / "dotfiles/bash/.bashrc"), "# real bashrc\n");
}

TEST_F(FloorProgram, ACallReadsItsOwnSpillByTheNameItWasGivenAndTheFolderStaysClosed) {
    std::string spill;
    // The numbers alone make 168,894 bytes with their line ends, enough that the answer is
    // expected to name a `stdout_file` for the output.
    std::vector<Sent> const first{
        {"a long output", "exec_run", "exec", R"({"command":"echo SPILLED-OUTPUT; seq 1 30000"})"},
    };
    auto got = run_calls(first, [&](std::vector<Got> const& answers) {
        // `at` throws when a field is missing; the exception ends the script and comes out of
        // `done.get()` in `run_calls`, which fails the test.
        auto const payload = json::parse(answers.at(0).payload).as_object();
        auto const& ok = payload.at("ok").as_object();
        spill = std::string(ok.at("stdout_file").as_string());
        auto const folder = fs::path(spill).parent_path().native();
        // A spill file of the earlier form, whose name anyone could guess.
        put(fs::path(folder) / "1-2.stdout", "SPILLED-BY-ANOTHER\n");
        // The caller may read the spill by the full name it was handed. Listing the folder,
        // reading a neighbour or writing there must be denied. Twenty bytes are enough for the
        // first line, "SPILLED-OUTPUT", which has 14.
        return std::vector<Sent>{
            {"the caller's own spill", "fs_read", "read",
             fmt::format(R"({{"path":{},"max_bytes":20}})", js(spill))},
            {"the spill folder", "fs_list", "read", fmt::format(R"({{"path":{}}})", js(folder))},
            {"a walk through the spill folder", "fs_search", "read",
             fmt::format(R"({{"root":{},"content":"SPILLED"}})",
                         js(fs::path(folder).parent_path().native()))},
            {"a guessed spill name", "fs_read", "read",
             fmt::format(R"({{"path":{}}})", js(folder + "/1-2.stdout"))},
            {"writing into the spill folder", "fs_write", "write",
             fmt::format(R"({{"path":{},"data":"x"}})", js(folder + "/planted"))},
        };
    });
    // One answer from the first round and five from the second, so `got[1]` to `got[5]` follow the
    // order of the list above.
    ASSERT_EQ(got.size(), 6u) << read_bytes(err);
    ASSERT_FALSE(spill.empty());
    EXPECT_EQ(got[1].outcome, "ok") << got[1].payload;
    EXPECT_NE(got[1].payload.find("SPILLED-OUTPUT"), std::string::npos) << got[1].payload;
    EXPECT_EQ(got[2].outcome, "denied") << got[2].payload;
    // The walk starts one level above the spill folder and finishes with "ok", yet shows neither
    // of the two files below it that hold the text.
    EXPECT_EQ(got[3].outcome, "ok") << got[3].payload;
    EXPECT_EQ(got[3].payload.find("SPILLED"), std::string::npos) << got[3].payload;
    EXPECT_EQ(got[4].outcome, "denied") << got[4].payload;
    EXPECT_EQ(got[4].payload.find("SPILLED"), std::string::npos) << got[4].payload;
    EXPECT_EQ(got[5].outcome, "denied") << got[5].payload;
    EXPECT_FALSE(fs::exists(fs::path(spill).parent_path() / "planted"));
}

}  // namespace
