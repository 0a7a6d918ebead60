#include "platform/loginctl_session_source.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace norvo_platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A fake loginctl that logs its arguments, one per line with a "--end" line after each run,
// and answers `show-user` and `show-session` with the given texts and statuses.
class FakeLoginctl {
public:
    FakeLoginctl(std::string user_answer, int user_status, std::string session_answer,
                 int session_status) {
        log_ = tmp_.path() / "args.log";
        program_ = tmp_.script("loginctl",
                               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log_.string() +
                                   "'; done\n"
                                   "echo --end >> '" +
                                   log_.string() +
                                   "'\n"
                                   "case \" $* \" in\n"
                                   "  *' show-user '*) printf '" +
                                   user_answer + "'; exit " + std::to_string(user_status) +
                                   " ;;\n"
                                   "  *' show-session '*) printf '" +
                                   session_answer + "'; exit " + std::to_string(session_status) +
                                   " ;;\n"
                                   "esac\n"
                                   "exit 9\n");
    }

    LoginctlOptions options(std::optional<std::string> session_id) const {
        return LoginctlOptions{.program = program_, .session_id = std::move(session_id)};
    }

    std::string log() const {
        std::ifstream in(log_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    TempDir tmp_;
    std::filesystem::path log_;
    std::filesystem::path program_;
};

std::string const show_session_args =
    "--no-pager\nshow-session\n-p\nUser\n-p\nType\n-p\nState\n-p\nRemote\n-p\nActive\n-p\nSeat\n"
    "-p\nLockedHint\n--\n";

TEST(LoginctlSessionSourceTest, AsksForTheCallersSessionById) {
    FakeLoginctl fake{"Display=c9\\n", 0, "User=1000\\nType=x11\\n", 0};
    LoginctlSessionSource source{fake.options("7")};

    auto lookup = source.lookup(1000);

    ASSERT_EQ(lookup.outcome, SessionLookup::Outcome::found);
    EXPECT_EQ(lookup.properties, "User=1000\nType=x11\n");
    EXPECT_EQ(fake.log(), show_session_args + "7\n--end\n");
}

TEST(LoginctlSessionSourceTest, WithoutSessionIdAsksForTheUsersDisplaySession) {
    FakeLoginctl fake{"Display=c2\\n", 0, "User=1000\\n", 0};
    LoginctlSessionSource source{fake.options(std::nullopt)};

    auto lookup = source.lookup(1000);

    ASSERT_EQ(lookup.outcome, SessionLookup::Outcome::found);
    EXPECT_EQ(fake.log(), "--no-pager\nshow-user\n-p\nDisplay\n--\n1000\n--end\n" +
                              show_session_args + "c2\n--end\n");
}

TEST(LoginctlSessionSourceTest, EmptySessionIdCountsAsNone) {
    FakeLoginctl fake{"Display=c2\\n", 0, "User=1000\\n", 0};
    LoginctlSessionSource source{fake.options("")};
    EXPECT_EQ(source.lookup(1000).outcome, SessionLookup::Outcome::found);
    EXPECT_TRUE(fake.log().starts_with("--no-pager\nshow-user\n"));
}

TEST(LoginctlSessionSourceTest, UserWithoutDisplaySessionHasNone) {
    for (std::string answer : {"Display=\\n", "", "Name=ann\\n"}) {
        SCOPED_TRACE(answer);
        FakeLoginctl fake{answer, 0, "User=1000\\n", 0};
        LoginctlSessionSource source{fake.options(std::nullopt)};
        EXPECT_EQ(source.lookup(1000).outcome, SessionLookup::Outcome::none);
        EXPECT_EQ(fake.log().find("show-session"), std::string::npos);
    }
}

TEST(LoginctlSessionSourceTest, FailingLoginctlIsUnreadable) {
    {
        FakeLoginctl fake{"", 1, "", 0};
        LoginctlSessionSource source{fake.options(std::nullopt)};
        EXPECT_EQ(source.lookup(1000).outcome, SessionLookup::Outcome::unreadable);
    }
    {
        FakeLoginctl fake{"", 0, "User=1000\\n", 1};
        LoginctlSessionSource source{fake.options("3")};
        EXPECT_EQ(source.lookup(1000).outcome, SessionLookup::Outcome::unreadable);
    }
}

TEST(LoginctlSessionSourceTest, MissingLoginctlIsUnreadable) {
    TempDir tmp;
    LoginctlSessionSource source{
        LoginctlOptions{.program = tmp.path() / "loginctl", .session_id = "1"}};
    EXPECT_EQ(source.lookup(1000).outcome, SessionLookup::Outcome::unreadable);
}

TEST(LoginctlSessionSourceTest, HangingLoginctlIsUnreadable) {
    TempDir tmp;
    auto program = tmp.script("loginctl", "exec sleep 60\n");
    LoginctlSessionSource source{
        LoginctlOptions{.program = program, .session_id = "1", .timeout = 100ms}};
    EXPECT_EQ(source.lookup(1000).outcome, SessionLookup::Outcome::unreadable);
}

}  // namespace
}  // namespace norvo_platform
