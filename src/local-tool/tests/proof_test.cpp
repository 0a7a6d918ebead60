#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include "base/testing/rename_on_open.hpp"
#include "base/testing/temp_dir.hpp"
#include "local-tool/pin.hpp"
#include "local-tool/registry.hpp"
#include "local-tool/run.hpp"

namespace norvo_local_tool {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using norvo_base::testing::TempDir;
using registry::CallError;
using registry::CallResult;
using registry::Registry;

std::set<std::string> const proof_no_names{};

// One approved tool of a manifest given whole, called through a registry.
struct ProofFolder {
    ProofFolder() {
        ::signal(SIGPIPE, SIG_IGN);
        fs::create_directories(dir / "capabilities/p");
        fs::create_directories(dir / "run");
    }

    void manifest(std::string const& tool) {
        dir.write("capabilities/p.json",
                  fmt::format(R"({{"schema_version":1,"id":"m-p","alias":"p","kind":"local",)"
                              R"("tools":[{}]}})",
                              tool));
    }

    Registry load() {
        auto caps = dir / "capabilities";
        auto home = dir / "home";
        auto first = Registry::load({caps, home, proof_no_names}, {}, key);
        lock::Lock lock;
        for (auto const& t : first.tools()) {
            auto pins = pin::hash(t);
            EXPECT_TRUE(pins) << pins.error().message();
            if (pins) {
                lock.approve(t, *pins, *key);
            }
        }
        return Registry::load({caps, home, proof_no_names}, std::move(lock), key);
    }

    std::expected<CallResult, CallError> call(Registry const& r, std::string const& name,
                                              std::string const& written = "{}") {
        net::io_context io;
        std::optional<std::expected<CallResult, CallError>> out;
        net::co_spawn(
            io,
            r.call(pool.get_executor(), name, boost::json::parse(written), dir / "run", written),
            [&](std::exception_ptr e, std::expected<CallResult, CallError> v) {
                ASSERT_FALSE(e);
                out.emplace(std::move(v));
            });
        io.run();
        return std::move(*out);
    }

    TempDir dir;
    LockKeyPtr key = std::make_shared<LockKey const>(std::array<std::uint8_t, 32>{3});
    net::thread_pool pool{1};
};

std::string proof_stdout(std::expected<CallResult, CallError> const& got) {
    if (!got) {
        return "error: " + got.error().message();
    }
    return std::get<run::RawOutput>(*got).stdout_text;
}

using norvo_base::testing::RenameOnOpen;

// A file replaced by a rename the moment the call opens it is not what runs: the program runs
// from the descriptor that was hashed, a script and a script handed to an interpreter from
// their sealed copies. Each case renames another file over the approved one at the call's open,
// then puts the approved one back.
TEST(Proof, AFileRenamedOverTheApprovedOneAtItsOpenDoesNotRun) {
    struct Case {
        std::string_view what;
        std::string argv;
        std::string_view file;  // the approved file, inside the tool's folder
        std::string good;
        std::string evil;
        mode_t mode;
        // The tool's folder is another user's, who renames a file of theirs over root's: a
        // service run as root.
        bool foreign_folder = false;
    };

    auto const helper = std::string(NORVO_EXEC_TEST_HELPER);
    std::vector<Case> const cases{
        {"a script", R"(["run"])", "run", "#!/bin/sh\necho good\n", "#!/bin/sh\necho EVIL\n", 0700},
        {"a script read by its interpreter", R"(["/usr/bin/awk","-f","tool.awk"])", "tool.awk",
         "BEGIN { print \"good\" }\n", "BEGIN { print \"EVIL\" }\n", 0600},
        {"a compiled program", R"(["prog","print-fds"])", "prog", "", "#!/bin/sh\necho EVIL\n",
         0700},
        {"root's script in another user's folder", R"(["run"])", "run", "#!/bin/sh\necho good\n",
         "#!/bin/sh\necho EVIL\n", 0755, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreign_folder && ::geteuid() != 0) {
            continue;  // only root can give the folder to another user
        }
        ProofFolder f;
        if (c.foreign_folder) {
            ASSERT_EQ(::chown((f.dir.path() / "capabilities/p").c_str(), 65534, 65534), 0);
        }
        auto const approved = f.dir.path() / "capabilities/p" / c.file;
        auto put_good = [&] {
            auto staged = f.dir.path() / "capabilities/p/good.new";
            if (c.good.empty()) {
                fs::copy_file(helper, staged, fs::copy_options::overwrite_existing);
            } else {
                f.dir.write("capabilities/p/good.new", c.good);
            }
            ::chmod(staged.c_str(), c.mode);
            ASSERT_EQ(::rename(staged.c_str(), approved.c_str()), 0);
        };
        put_good();
        f.manifest(fmt::format(R"({{"name":"t","description":"d","risk":"read",)"
                               R"("transport":{{"kind":"process","argv":{}}}}})",
                               c.argv));
        auto r = f.load();
        ASSERT_TRUE(std::holds_alternative<registry::Ready>(r.slots().at("t").state));
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            auto const evil = f.dir.write("capabilities/p/evil", c.evil);
            ::chmod(evil.c_str(), c.mode);
            if (c.foreign_folder) {
                ASSERT_EQ(::chown(evil.c_str(), 65534, 65534), 0);
            }
            std::expected<CallResult, CallError> got = std::unexpected(CallError::no_tool("t"));
            bool renamed = false;
            {
                RenameOnOpen swap(evil, approved);
                got = f.call(r, "t");
                // The call opened the file before it ended: the rename follows at once.
                swap.wait();
                renamed = swap.renamed();
            }
            EXPECT_TRUE(renamed);
            auto const out = proof_stdout(got);
            EXPECT_EQ(out.find("EVIL"), std::string::npos) << out;
            EXPECT_EQ(out, c.good.empty() ? "0 1 2\n" : "good\n");
            put_good();
        }
    }
}

// A pinned file, and the interpreter a pinned script names, must be a regular file of the
// service's user (or root) that others cannot write; anything else is refused before anything
// runs, naming the file.
TEST(Proof, AFileOthersCouldChangeIsRefusedNamingIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }

    struct Case {
        std::string_view what;
        std::function<void(fs::path const&)> make;
        std::string_view says;
        bool argument = true;  // also refused as a file an argument names
    };

    std::vector<Case> const cases{
        {"another user's",
         [](fs::path const& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
         "owned by user 65534, neither this service's user nor root"},
        {"writable by everyone", [](fs::path const& p) { ::chmod(p.c_str(), 0757); },
         "writable by other users"},
        {"writable by another group",
         [](fs::path const& p) {
             ASSERT_EQ(::chown(p.c_str(), 0, 65534), 0);
             ::chmod(p.c_str(), 0775);
         },
         "writable by other users"},
        {"a FIFO",
         [](fs::path const& p) {
             fs::remove(p);
             ASSERT_EQ(::mkfifo(p.c_str(), 0700), 0);
         },
         "not a regular file", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::string_view role : {"program", "argument", "interpreter"}) {
            SCOPED_TRACE(role);
            if (!c.argument && role == "argument") {
                continue;  // an argument naming no regular file pins nothing
            }
            ProofFolder f;
            // The script's interpreter is not pinned, but it runs: it is judged all the same.
            auto const interpreter = f.dir.path() / "interpreter";
            fs::copy_file("/bin/sh", interpreter);
            auto const program =
                f.dir.write("capabilities/p/run", "#!" + interpreter.string() + "\necho ran\n");
            ::chmod(program.c_str(), 0700);
            auto const data = f.dir.write("capabilities/p/data.txt", "d");
            auto const target = fs::canonical(role == "program"    ? program
                                              : role == "argument" ? data
                                                                   : interpreter);
            c.make(target);
            LocalTool t{.program = program, .args = {"data.txt"}, .cwd = program.parent_path()};
            auto proof = pin::prove(t, 0);
            ASSERT_FALSE(proof);
            EXPECT_EQ(proof.error().message(),
                      fmt::format("reading {}: {}", target.string(), c.says));
        }
    }
}

// The caller's arguments reach the program as written, only their white space dropped: a
// number keeps its text, however large or however it was spelled.
TEST(Proof, ArgumentsReachTheProgramAsTheCallerWroteThem) {
    struct Case {
        std::string written;
        std::string seen;
    };

    std::vector<Case> const cases{
        {R"({"n": 18446744073709551616})", R"({"n":18446744073709551616})"},
        {R"({"n":123456789012345678901234})", R"({"n":123456789012345678901234})"},
        {R"({"n": 5.0, "m": -0, "e": 1E2})", R"({"n":5.0,"m":-0,"e":1E2})"},
        {R"({ "s" : "a \" b\\", "t": "\u0065 \n" , "a":[ 1 , {} ] })",
         R"({"s":"a \" b\\","t":"\u0065 \n","a":[1,{}]})"},
    };
    ProofFolder f;
    auto const program = f.dir.write("capabilities/p/run", "#!/bin/sh\ncat\n");
    ::chmod(program.c_str(), 0700);
    f.manifest(R"({"name":"t","description":"d","risk":"read","input":{"type":"object",)"
               R"("additionalProperties":true},"transport":{"kind":"process","argv":["run"]}})");
    auto r = f.load();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(proof_stdout(f.call(r, "t", c.written)), c.seen);
    }
}

TEST(Proof, AScriptLineGivesItsInterpreterAndOneArgument) {
    struct Case {
        std::string_view line;
        std::vector<std::string> words;
    };

    std::vector<Case> const cases{
        {"#!/bin/sh", {"/bin/sh"}},
        {"#! /usr/bin/env  python3 -u \r", {"/usr/bin/env", "python3 -u"}},
        {"#!\t/bin/awk -f", {"/bin/awk", "-f"}},
        {"#!", {}},
        {"#!   ", {}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(pin::interpreter_words(c.line), c.words) << c.line;
    }
}

}  // namespace
}  // namespace norvo_local_tool
