#include "machine/service/link_adapters.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include "machine/toolbox/testing/toolbox_fixture.hpp"
#include "tools/gate.hpp"

namespace norvo_machine::service {
namespace {

namespace net = boost::asio;
using norvo_tools::Risk;

class LinkAdaptersTest : public ::testing::Test {
protected:
    LinkToolboxAdapter adapter(norvo_tools::gate::Ceiling ceiling =
                                   norvo_machine::testing::ToolboxFixture::default_ceiling()) {
        return LinkToolboxAdapter(fixture.make(std::move(ceiling)),
                                  tasks::Tasks::create(net::make_strand(io)));
    }

    norvo_machine::testing::ToolboxFixture fixture;
    net::io_context io;
};

TEST_F(LinkAdaptersTest, HelloNamesTheClassesOpenToUnpairedCallers) {
    norvo_tools::gate::CeilingFile file;
    file.unpaired_off = norvo_tools::gate::every_class_but(norvo_tools::RiskSet{Risk::Read});
    auto a = adapter(norvo_tools::gate::Ceiling::from(file));
    EXPECT_EQ(a.unpaired_risks(), std::vector<std::string>{"read"});
}

TEST_F(LinkAdaptersTest, ACallRunsThroughTheDispatcherAndAnswersItsOutcome) {
    auto a = adapter();
    auto const file = fixture.home() / "a.txt";
    { std::ofstream(file) << "abc"; }
    link::ToolCall call;
    call.tool = "fs_read";
    call.author = "tester";
    call.grant = {"read"};
    call.args = R"({"path":")" + file.string() + R"("})";
    auto answer = fixture.wait(a.call(call));
    EXPECT_EQ(answer.outcome, "ok");
    auto v = boost::json::parse(answer.bytes);
    EXPECT_EQ(v.at("ok").at("data"), "abc");

    call.grant = {};
    auto refused = fixture.wait(a.call(call));
    EXPECT_NE(refused.outcome, "ok");
}

TEST_F(LinkAdaptersTest, TheLinksCallTokenStopsTheToolWhileItRuns) {
    norvo_tools::gate::CeilingFile file;
    file.off = norvo_tools::RiskSet{};
    auto a = adapter(norvo_tools::gate::Ceiling::from(file));
    // The hook that carries the token to the tool is kept by the adapter's own frame, or by
    // the caller when it offers a place for it (as the link's call task does).
    for (bool const caller_keeps : {false, true}) {
        SCOPED_TRACE(caller_keeps ? "the caller keeps the hook" : "the adapter keeps the hook");
        norvo_link::CancelToken token;
        std::optional<norvo_link::CancelToken::Hook> kept;
        link::ToolCall call;
        call.tool = "exec_run";
        call.author = "tester";
        call.grant = {"exec"};
        call.args = R"({"command":"sleep 60","timeout_secs":120})";
        call.paired = true;
        call.cancel = token;
        if (caller_keeps) {
            call.follow = &kept;
        }
        auto answer = fixture.wait([&]() -> net::awaitable<link::ToolAnswer> {
            auto const ex = co_await net::this_coro::executor;
            // Runs at the call's first wait, after it has started.
            net::post(ex, [token] { token.cancel(); });
            auto running = a.call(std::move(call));
            co_return co_await std::move(running);
        }());
        EXPECT_EQ(kept.has_value(), caller_keeps);
        ASSERT_EQ(answer.outcome, "ok") << answer.bytes;
        auto v = boost::json::parse(answer.bytes);
        EXPECT_EQ(v.at("ok").at("cancelled"), true) << answer.bytes;
    }
}

TEST_F(LinkAdaptersTest, ExposuresComeFromTheirSeamsAndNoneWithout) {
    EXPECT_TRUE(adapter().exposures().empty());

    Seams seams;
    std::vector<std::string> taken;
    seams.announced_exposures = [](Toolbox const&) {
        norvo_wire::Exposure e;
        e.name = "web";
        e.port = 8080;
        return std::vector<norvo_wire::Exposure>{e};
    };
    seams.record_exposures_taken = [&](Toolbox const&, std::vector<std::string> names) {
        taken = std::move(names);
    };
    LinkToolboxAdapter a(fixture.make(), tasks::Tasks::create(net::make_strand(io)), seams);
    ASSERT_EQ(a.exposures().size(), 1u);
    EXPECT_EQ(a.exposures()[0].name, "web");
    a.record_exposures_taken({"web"});
    EXPECT_EQ(taken, std::vector<std::string>{"web"});
}

TEST_F(LinkAdaptersTest, OneSnapshotAtATime) {
    auto a = adapter();
    auto first = a.try_snapshot_permit();
    ASSERT_TRUE(first);
    EXPECT_FALSE(a.try_snapshot_permit());
    first.reset();
    EXPECT_TRUE(a.try_snapshot_permit());
}

TEST_F(LinkAdaptersTest, AResourceSampleIsTakenOnlyWhileReportsMayGoOut) {
    auto a = adapter();
    auto sample = fixture.wait(a.resource_sample({}, false, nullptr));
    ASSERT_TRUE(sample);
    EXPECT_TRUE(sample->valid());
    EXPECT_TRUE(sample->memory);
    EXPECT_FALSE(sample->work_storage);

    norvo_link::CancelToken cancelled;
    cancelled.cancel();
    EXPECT_FALSE(fixture.wait(a.resource_sample(cancelled, false, nullptr)));

    { std::ofstream(fixture.machine() / "control.pause") << ""; }
    EXPECT_FALSE(fixture.wait(a.resource_sample({}, false, nullptr)));
    std::filesystem::remove(fixture.machine() / "control.pause");

    norvo_tools::gate::CeilingFile off;
    off.resource_reporting = false;
    auto quiet = adapter(norvo_tools::gate::Ceiling::from(off));
    EXPECT_FALSE(fixture.wait(quiet.resource_sample({}, false, nullptr)));
}

}  // namespace
}  // namespace norvo_machine::service
