#include "machine/service/new_program.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "observe/filter.hpp"
#include "observe/log.hpp"
#include "observe/logger.hpp"
#include "observe/sink.hpp"

namespace norvo_machine::service {
namespace {

class StringSink final : public norvo_observe::Sink {
public:
    explicit StringSink(std::string& out) : out_(out) {}

    void write(std::string_view line) override { out_ += line; }

private:
    std::string& out_;
};

TEST(ReregisterAgentTest, OnlyTheServicesOwnLaunchdJobIsRegisteredAgain) {
    struct Case {
        std::string name;
        std::optional<std::string> xpc;
        std::optional<std::filesystem::path> home;
        bool fails = false;
        std::vector<std::filesystem::path> registered;
        std::string logged;
    };

    std::vector<Case> cases{
        {"from a terminal", std::nullopt, "/home/u", false, {}, ""},
        {"another job", "example.norvo.app", "/home/u", false, {}, ""},
        {"the service's job",
         "example.norvo.machine",
         "/home/u",
         false,
         {"/home/u/Library/LaunchAgents/example.norvo.machine.plist"},
         ""},
        {"no home folder",
         "example.norvo.machine",
         std::nullopt,
         false,
         {},
         "no home folder; launchd retries the agent"},
        {"a failed hand-over",
         "example.norvo.machine",
         "/home/u",
         true,
         {"/home/u/Library/LaunchAgents/example.norvo.machine.plist"},
         "the agent is not registered again; launchd retries it error=\"bootout failed\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        norvo_observe::detail::reset_for_test();
        norvo_observe::Config config;
        config.filter = *norvo_observe::Filter::parse("debug");
        config.sink = std::make_unique<StringSink>(log);
        ASSERT_TRUE(
            norvo_observe::install(std::make_unique<norvo_observe::Logger>(std::move(config))));

        norvo_platform::Facts facts{};
        facts.home = c.home;
        auto env = [&](std::string_view name) -> std::optional<std::string> {
            return name == "XPC_SERVICE_NAME" ? c.xpc : std::nullopt;
        };
        std::vector<std::filesystem::path> registered;
        reregister_agent(facts, env,
                         [&](std::filesystem::path const& p) -> std::expected<void, std::string> {
                             registered.push_back(p);
                             if (c.fails) {
                                 return std::unexpected(std::string("bootout failed"));
                             }
                             return {};
                         });
        EXPECT_EQ(registered, c.registered);
        if (c.logged.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        norvo_observe::detail::reset_for_test();
    }
}

// Fake launchctl, id and sleep in one folder, each logging its call to calls.log. launchctl
// `print` answers "listed" as long as the count in `listed` lasts; `bootstrap` fails while the
// count in `refused` lasts.
struct Relaunch : ::testing::Test {
    norvo_base::testing::TempDir dir;
    std::filesystem::path bin = dir.path() / "bin";
    std::filesystem::path log = dir.path() / "calls.log";

    void SetUp() override {
        auto const l = "'" + log.string() + "'";
        auto const b = "'" + bin.string() + "'";
        dir.script("bin/launchctl", "echo \"$*\" >> " + l + "\n" + "take() { n=$(cat " + b +
                                        "/$1 2>/dev/null || echo 0); [ \"$n\" -gt 0 ] "
                                        "&& echo $((n-1)) > " +
                                        b + "/$1; }\n" +
                                        "case \"$1\" in\n"
                                        "  print) take listed ;;\n"
                                        "  bootstrap) ! take refused ;;\n"
                                        "esac\n");
        dir.script("bin/id", "[ \"$1\" = -u ] && echo 501\n");
        dir.script("bin/sleep", "echo \"sleep $*\" >> " + l + "\n");
    }

    void put(std::string const& name, int count) {
        dir.write("bin/" + name, std::to_string(count));
    }

    // Runs the script to its end; its exit status.
    int run(std::filesystem::path const& plist) {
        relaunch::Launch launch;
        launch.environment = std::vector<std::string>{"PATH=" + bin.string() + ":/usr/bin:/bin"};
        auto pid = relaunch::start(plist, launch);
        EXPECT_TRUE(pid) << pid.error();
        if (!pid) {
            return -1;
        }
        EXPECT_EQ(::getpgid(*pid), *pid);  // a process group of its own
        int status = 0;
        EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(norvo_base::testing::read_bytes(log));
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
};

TEST_F(Relaunch, TheJobIsBootedOutAwaitedAndBootstrappedAgain) {
    put("listed", 2);
    EXPECT_EQ(run("/home/u/Library/LaunchAgents/example.norvo.machine.plist"), 0);
    EXPECT_EQ(calls(),
              (std::vector<std::string>{
                  "sleep 1",
                  "bootout gui/501/example.norvo.machine",
                  "print gui/501/example.norvo.machine",
                  "sleep 0.2",
                  "print gui/501/example.norvo.machine",
                  "sleep 0.2",
                  "print gui/501/example.norvo.machine",
                  "bootstrap gui/501 /home/u/Library/LaunchAgents/example.norvo.machine.plist",
              }));
}

TEST_F(Relaunch, BootstrapIsTriedFourTimesAndAJobThatStaysListedIsWaitedForTenSeconds) {
    struct Case {
        std::string name;
        int listed;
        int refused;
        int status;
        std::size_t prints;
        std::vector<std::string> tail;
    };

    std::string const bootstrap = "bootstrap gui/501 /p.plist";
    std::vector<Case> const cases = {
        {"second try", 0, 1, 0, 1, {bootstrap, "sleep 0.5", bootstrap}},
        {"never",
         0,
         9,
         1,
         1,
         {bootstrap, "sleep 0.5", bootstrap, "sleep 1", bootstrap, "sleep 2", bootstrap,
          "sleep 4"}},
        {"still listed",
         99,
         0,
         0,
         51,
         {"sleep 0.2", "print gui/501/example.norvo.machine", bootstrap}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log);
        put("listed", c.listed);
        put("refused", c.refused);
        EXPECT_EQ(run("/p.plist"), c.status);
        auto const got = calls();
        EXPECT_EQ(std::count(got.begin(), got.end(), "print gui/501/example.norvo.machine"),
                  static_cast<std::ptrdiff_t>(c.prints));
        ASSERT_GE(got.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(c.tail.size()),
                                           got.end()),
                  c.tail);
    }
}

TEST(RelaunchStart, AShellThatCannotStartIsTheOnlyFailure) {
    relaunch::Launch launch;
    launch.shell = "/nonexistent/sh";
    auto started = relaunch::start("/p.plist", launch);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "start the relaunch script: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace norvo_machine::service
