/*
 * Takes one script tool through a whole Toolbox: refused, approved, run, edited, refused again and
 * revoked. The fixture declares the script in a temporary folder, loads the folder and hands the
 * local tools to the toolbox. A call carries the hash that the toolbox announces, while an
 * approval carries the fingerprint from the listing. Blocking work gets the fixture's thread pool,
 * and each call's coroutine runs on an io_context of its own.
 */
#include "machine/capabilities/local_tools.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include "machine/capabilities/tests/support/capability_folder.hpp"
#include "machine/dispatch/dispatch.hpp"
#include "platform/tests/support/fake_facts_source.hpp"

namespace norvo_machine::capabilities {
namespace {

namespace net = boost::asio;
using testing::CapabilityFolder;
using testing::test_key;

class LocalToolsTest : public ::testing::Test {
protected:
    LocalToolsTest() {
        // As in the program: a tool that leaves its arguments unread must not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        f.declare("a", "hello", "#!/bin/sh\nprintf 'hi from %s' \"$1\"\n");
        // The script is started as a program through its `#!` line, which needs the execute
        // permission.
        std::filesystem::permissions(f.config / "capabilities/a/run",
                                     std::filesystem::perms::owner_all);
        facts.environment["HOME"] = f.home.native();
        facts.environment["TMPDIR"] = f.dir.path().native();
        ToolboxOptions options;
        options.blocking = pool.get_executor();
        options.facts = &facts;
        norvo_tools::gate::CeilingFile open;
        // An empty set means that no risk is switched off, so the ceiling does not stand in the
        // way and the refusals below come from the approval.
        open.off = norvo_tools::RiskSet{};
        toolbox = Toolbox::make(norvo_tools::gate::Ceiling::from(open), f.config, options);
        // EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(toolbox->set_local_tools(
            local_tools(Capabilities::load(f.config, f.home, test_key()), pool.get_executor())));
    }

    // Waits for work still on the pool before the members that it may use are destroyed.
    ~LocalToolsTest() override { pool.join(); }

    // Runs one `capability_call` to its end and returns the answer. The caller passes the hash, so
    // a test decides which version of the tool it claims to know.
    tools::CallAnswer call(std::string hash, std::string args) {
        Cx cx;
        cx.call = 1;
        cx.paired = true;
        cx.capability = norvo_wire::CapabilityRef{"hello", std::move(hash)};
        net::io_context io;
        std::optional<tools::CallAnswer> out;
        net::co_spawn(io,
                      tools::call_with(*toolbox, std::move(cx), "capability_call", "agent",
                                       {"capability"}, std::move(args)),
                      [&](std::exception_ptr e, tools::CallAnswer a) {
                          // Rethrowing here carries the exception out of `io.run()` and into the
                          // test; otherwise `out` would be read while empty.
                          if (e) {
                              std::rethrow_exception(e);
                          }
                          out = std::move(a);
                      });
        // Returns once the coroutine and its completion handler are done, so `out` is filled by
        // the next line.
        io.run();
        return std::move(*out);
    }

    std::string fingerprint_listed() {
        auto listed = toolbox->shared_local_tools()->listing();
        EXPECT_TRUE(listed);
        auto const& row = listed->as_object().at("capabilities").as_array().at(0).as_object();
        EXPECT_EQ(row.at("name"), "hello");
        return std::string(row.at("fingerprint").as_string());
    }

    // Asked for again at each call, so it follows what is announced now. `at(0)` is enough as the
    // fixture declares a single tool.
    std::string hash() { return toolbox->local_tools()->announce().at(0).capability->hash; }

    // Members are destroyed in reverse order: the toolbox goes first, while the facts it was given
    // by pointer, the folder and the pool still exist.
    net::thread_pool pool{2};
    CapabilityFolder f;
    norvo_platform::testing::FakeFactsSource facts;
    std::optional<Toolbox> toolbox;
};

TEST_F(LocalToolsTest, AnApprovedToolRunsAndAnEditRefusesItUntilApprovedAgain) {
    // The hash is the announced one, so what stops this call is the missing approval.
    auto unapproved = call(hash(), "{}");
    EXPECT_EQ(unapproved.outcome, "capability_changed") << unapproved.bytes;

    // The same hex digits in capitals must not approve: the fingerprint is compared as exact text.
    auto shown = fingerprint_listed();
    std::string upper = shown;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(c));
    }
    EXPECT_EQ(toolbox->approve_capability("hello", upper).error(),
              "hello changed since it was shown; look at it again");
    // Read before approving, since the approval has to raise the version of the ceiling cell.
    auto version = toolbox->ceiling_cell().version();
    ASSERT_TRUE(toolbox->approve_capability("hello", shown));
    EXPECT_GT(toolbox->ceiling_cell().version(), version);

    auto ran = call(hash(), "{}");
    ASSERT_EQ(ran.outcome, "ok") << ran.bytes;
    EXPECT_NE(ran.bytes.find("hi from"), std::string::npos) << ran.bytes;

    // An edit after the approval: shown anew, the old fingerprint no longer approves it.
    f.dir.write("config/capabilities/a/run", "#!/bin/sh\necho edited\n");
    // The test reloads nothing after the edit, so the refusal shows that the changed script is
    // noticed without its help.
    auto edited = call(hash(), "{}");
    EXPECT_EQ(edited.outcome, "capability_changed") << edited.bytes;
    EXPECT_EQ(toolbox->approve_capability("hello", shown).error(),
              "hello changed since it was shown; look at it again");
    EXPECT_NE(fingerprint_listed(), shown);

    // The approval can still be taken back after the edit has made it useless. The second revoke
    // finds none left and returns false.
    auto revoked = toolbox->revoke_capability("hello");
    ASSERT_TRUE(revoked);
    EXPECT_TRUE(*revoked);
    EXPECT_FALSE(*toolbox->revoke_capability("hello"));
}

}  // namespace
}  // namespace norvo_machine::capabilities
