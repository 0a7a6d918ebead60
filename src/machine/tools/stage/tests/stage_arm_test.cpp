#include "machine/tools/stage/stage_arm.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>

#include "machine/toolbox/testing/toolbox_fixture.hpp"

namespace norvo_machine::tools::stage_arm {
namespace {

namespace json = boost::json;
using norvo_tools::ErrorCode;

class StageArmTest : public ::testing::Test {
protected:
    // Runs the arm with an app that accepts every stage and answers "yes".
    Ran<json::value> run(Toolbox const& toolbox, std::string_view args, Preparation prep,
                         HostFacts host) {
        boost::asio::io_context io;
        auto& door = toolbox.stage_door();
        door.attach([&](std::string_view name, json::object data) {
            if (name != "stage.show") {
                return;
            }
            shown.push_back(data);
            auto id = data.at("id");
            boost::asio::post(io, [&door, id] {
                (void)door.accept(json::object{{"id", id}});
                (void)door.result(
                    json::object{{"id", id}, {"outcome", "answered"}, {"answer", "yes"}});
            });
        });
        door.add_viewer();
        Ran<json::value> out;
        boost::asio::co_spawn(io, stage_show(toolbox, args, std::move(prep), std::move(host)),
                              [&](std::exception_ptr e, Ran<json::value> v) {
                                  if (e) {
                                      std::rethrow_exception(e);
                                  }
                                  out = std::move(v);
                              });
        io.run();
        return out;
    }

    norvo_machine::testing::ToolboxFixture fx_;
    std::vector<json::object> shown;
};

TEST_F(StageArmTest, WithoutReadTheMachineIsNull) {
    auto toolbox = fx_.make();
    bool asked = false;
    HostFacts host = [&]() -> boost::asio::awaitable<std::optional<norvo_tools::defs::SysInfoOut>> {
        asked = true;
        co_return norvo_tools::defs::SysInfoOut{};
    };
    auto r =
        run(toolbox,
            R"({"question":"Go?","options":[{"id":"yes","label":"Yes"},{"id":"no","label":"No"}]})",
            Preparation{false, json::parse(R"({"author":null,"client":null,"door":null})")}, host);
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().message : "dropped");
    EXPECT_EQ((**r).at("outcome").as_string(), "answered");
    EXPECT_EQ((**r).at("answer").as_string(), "yes");
    EXPECT_TRUE((**r).as_object().contains("machine"));
    EXPECT_TRUE((**r).at("machine").is_null());
    EXPECT_FALSE(asked);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].at("hold_secs").to_number<int>(), 45);
    EXPECT_TRUE(shown[0].at("text").is_null());
}

TEST_F(StageArmTest, WithReadTheHostFactsJoinTheAnswer) {
    auto toolbox = fx_.make();
    HostFacts host = []() -> boost::asio::awaitable<std::optional<norvo_tools::defs::SysInfoOut>> {
        norvo_tools::defs::SysInfoOut facts;
        facts.hostname = "box";
        co_return facts;
    };
    auto r = run(toolbox, R"({"text":"hello"})", Preparation{true, json::object{}}, host);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((**r).at("machine").at("hostname").as_string(), "box");
}

TEST_F(StageArmTest, ABrokenRecordIsRefusedBeforeAnythingIsShown) {
    auto toolbox = fx_.make();
    auto r = run(toolbox, R"({"options":[{"id":"a","label":"A"}]})", Preparation{}, {});
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().code, ErrorCode::bad_args);
    EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace norvo_machine::tools::stage_arm
