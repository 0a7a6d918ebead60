#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "machine/dispatch/dispatch.hpp"
#include "machine/toolbox/testing/toolbox_fixture.hpp"

namespace norvo_machine::tools {
namespace {

namespace net = boost::asio;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;
using testing::ToolboxFixture;

/// Local tools whose one tool answers its arguments, or runs until it is dropped.
class ScriptedTools final : public LocalTools {
public:
    std::vector<norvo_wire::ToolInfo> announce() const override { return {}; }

    std::optional<ToolError> gate(norvo_wire::CapabilityRef const& ref) const override {
        if (ref.name == "tidy" || ref.name == "slow" || ref.name == "edited") {
            return std::nullopt;
        }
        if (ref.name == "stale") {
            return ToolError{ErrorCode::capability_changed, "stale changed"};
        }
        return ToolError{ErrorCode::not_found, "no capability " + ref.name};
    }

    net::awaitable<std::expected<boost::json::value, ToolError>> call(
        norvo_wire::CapabilityRef ref, boost::json::value args, std::string written,
        std::filesystem::path scratch) const override {
        scratches.push_back(scratch);
        texts.push_back(std::move(written));
        if (ref.name == "edited") {
            co_return std::unexpected(ToolError{ErrorCode::capability_changed, "edited changed"});
        }
        if (ref.name == "slow") {
            struct Running {
                std::atomic<int>& count;

                explicit Running(std::atomic<int>& c) : count(c) { ++count; }

                ~Running() { --count; }
            } running(live);

            net::steady_timer timer(co_await net::this_coro::executor, std::chrono::hours(1));
            co_await timer.async_wait(net::use_awaitable);
        }
        co_return boost::json::object{{"got", std::move(args)}};
    }

    void mark_stale() const override { ++stale; }

    std::optional<boost::json::value> listing() override { return std::nullopt; }

    std::expected<std::unique_ptr<Shown>, std::string> review(std::string_view) override {
        return std::unexpected(std::string("not here"));
    }

    std::expected<bool, std::string> approve(Shown const&) override { return false; }

    std::expected<bool, std::string> revoke(std::string_view) override { return false; }

    mutable std::vector<std::filesystem::path> scratches;
    mutable std::vector<std::string> texts;
    mutable std::atomic<int> stale{0};
    mutable std::atomic<int> live{0};
};

class CapabilityCallTest : public ::testing::Test {
protected:
    CapabilityCallTest() { EXPECT_TRUE(tb.set_local_tools(local)); }

    static norvo_tools::gate::Ceiling open_ceiling() {
        norvo_tools::gate::CeilingFile file;
        file.off = norvo_tools::RiskSet{};
        return norvo_tools::gate::Ceiling::from(file);
    }

    CallAnswer call(std::string name, std::string args, Cx cx = {}) {
        cx.call = 1;
        cx.paired = true;
        cx.capability = norvo_wire::CapabilityRef{std::move(name), "h"};
        return f.wait(
            call_with(tb, std::move(cx), "capability_call", "agent", grants, std::move(args)));
    }

    std::vector<std::string> grants{"capability"};
    ToolboxFixture f;
    Toolbox tb = f.make(open_ceiling());
    std::shared_ptr<ScriptedTools> local = std::make_shared<ScriptedTools>();
};

TEST_F(CapabilityCallTest, ArgumentsAreOneJsonValueAndAnEmptyTextIsNone) {
    struct Case {
        std::string args;
        std::string bytes;
    };

    std::vector<Case> const cases{
        {R"({"x":1})", R"({"ok":{"got":{"x":1}}})"},
        {"[1,2]", R"({"ok":{"got":[1,2]}})"},
        {R"({"n": 18446744073709551616})", R"({"ok":{"got":{"n":1.8446744073709552e19}}})"},
        {"", R"({"error":{"code":"bad_args","message":"arguments: EOF while parsing a value at )"
             R"(line 1 column 0"}})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(call("tidy", c.args).bytes, c.bytes);
        // The tool is handed the text as the caller wrote it, beside its value.
        if (c.bytes.starts_with(R"({"ok")")) {
            ASSERT_FALSE(local->texts.empty());
            EXPECT_EQ(local->texts.back(), c.args);
        }
    }
    ASSERT_FALSE(local->scratches.empty());
    auto scratch = f.machine() / "capabilities.run";
    EXPECT_EQ(local->scratches.front(),
              std::filesystem::canonical(f.machine()) / "capabilities.run");

    struct stat st {};

    ASSERT_EQ(::stat(scratch.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CapabilityCallTest, RefusalsPassUnchangedAndAChangedCapabilityMarksTheToolsStale) {
    auto unknown = call("nope", "{}");
    EXPECT_EQ(unknown.bytes, R"({"error":{"code":"not_found","message":"no capability nope"}})");
    EXPECT_EQ(local->stale.load(), 0);
    auto stale = call("stale", "{}");
    EXPECT_EQ(stale.outcome, "capability_changed");
    EXPECT_EQ(local->stale.load(), 1);
    auto edited = call("edited", "{}");
    EXPECT_EQ(edited.bytes,
              R"({"error":{"code":"capability_changed","message":"edited changed"}})");
    EXPECT_EQ(local->stale.load(), 2);
}

TEST_F(CapabilityCallTest, ACancelledRunIsDroppedAndItsPermitFreedAtOnce) {
    Cx cx;
    std::thread canceller([&, cancel = cx.cancel] {
        for (int i = 0; i < 30000 && local->live.load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        cancel.cancel();
    });
    auto stopped = call("slow", "{}", cx);
    canceller.join();
    EXPECT_EQ(stopped.bytes, R"({"error":{"code":"cancelled","message":"slow was stopped"}})");
    EXPECT_EQ(local->live.load(), 0);
    EXPECT_EQ(tb.free_call_permits(), Toolbox::call_permits);
}

TEST_F(CapabilityCallTest, ARunWhoseTokenFiredBeforeItBeganIsStoppedAtOnce) {
    Cx cx;
    cx.cancel.cancel();
    auto stopped = call("slow", "{}", cx);
    EXPECT_EQ(stopped.bytes, R"({"error":{"code":"cancelled","message":"slow was stopped"}})");
    EXPECT_EQ(local->live.load(), 0);
    EXPECT_EQ(tb.free_call_permits(), Toolbox::call_permits);
}

TEST_F(CapabilityCallTest, WithoutLocalToolsTheGateRefuses) {
    auto bare = f.make(open_ceiling());
    Cx cx;
    cx.capability = norvo_wire::CapabilityRef{"tidy", "h"};
    cx.paired = true;
    auto refused = f.wait(call_with(bare, std::move(cx), "capability_call", "agent", grants, "{}"));
    EXPECT_EQ(refused.bytes, R"({"error":{"code":"unknown_tool","message":"this machine runs no )"
                             R"(capability by that call"}})");
}

}  // namespace
}  // namespace norvo_machine::tools
