/*
 * Checks how JSON events become stage messages: read_event must give nothing for a malformed event
 * and keep the values of a good one, and listen must post only for events that read.
 */
#include "app/stage/ask.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace norvo_app_stage::ask {
namespace {

namespace json = boost::json;
namespace msg = norvo_app_host::stage_msg;

TEST(AskReadEvent, DropsWhatDoesNotRead) {
    // The cases go from a wrong outer shape, through missing or mistyped id and hold_secs, to bad
    // optional members. A null caller is refused here, although null options are accepted in the
    // next test.
    std::vector<std::string> const dropped{
        R"([])",
        R"({"event":"stage.show"})",
        R"({"event":7,"data":{}})",
        R"({"event":"stage.other","data":{"id":1,"hold_secs":5}})",
        R"({"event":"stage.show","data":{"id":1}})",
        R"({"event":"stage.show","data":{"hold_secs":5}})",
        R"({"event":"stage.show","data":{"id":-1,"hold_secs":5}})",
        R"({"event":"stage.show","data":{"id":1.5,"hold_secs":5}})",
        R"({"event":"stage.show","data":{"id":1,"hold_secs":5,"question":3}})",
        R"({"event":"stage.show","data":{"id":1,"hold_secs":5,"caller":null}})",
        R"({"event":"stage.show","data":{"id":1,"hold_secs":5,"options":[{"id":"a"}]}})",
        R"({"event":"stage.cancel","data":{"id":"3"}})",
        R"({"event":"stage.cancel","data":{"id":2.5}})",
        R"({"event":"stage.cancel","data":3})",
    };
    for (auto const& text : dropped) {
        EXPECT_FALSE(read_event(json::parse(text))) << text;
    }
}

TEST(AskReadEvent, ReadsAPromptAndACancel) {
    // The id is the largest 64-bit unsigned value, which neither a signed integer nor a double can
    // hold exactly, so a reader going through either would fail. Null options read as an empty
    // list, and the unknown member is ignored.
    auto show = read_event(json::parse(
        R"({"event":"stage.show","data":{"id":18446744073709551615,"hold_secs":30,"text":"t","options":null,"caller":{"client":"c","door":"mcp"},"extra":1}})"));
    ASSERT_TRUE(show);
    auto const& p = std::get<msg::ShowPrompt>(*show);
    EXPECT_EQ(p.id, 18446744073709551615u);
    EXPECT_EQ(p.hold, std::chrono::seconds(30));
    EXPECT_EQ(p.ask.text, "t");
    EXPECT_FALSE(p.ask.question);
    EXPECT_TRUE(p.ask.options.empty());
    EXPECT_EQ(p.caller.client, "c");
    EXPECT_EQ(p.caller.door, "mcp");
    EXPECT_FALSE(p.caller.author);

    // A zero hold is valid, and a missing caller reads as a default one.
    auto bare = read_event(json::parse(R"({"event":"stage.show","data":{"id":2,"hold_secs":0}})"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(std::get<msg::ShowPrompt>(*bare).caller,
              (norvo_local_api::answer::stage::StageCaller{}));

    auto cancel = read_event(json::parse(R"({"event":"stage.cancel","data":{"id":4}})"));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(std::get<msg::CancelPrompt>(*cancel).id, 4u);
}

TEST(AskListen, PostsAtMostOneMessagePerEvent) {
    std::vector<norvo_app_host::StageMsg> posted;
    auto handler = listen([&](norvo_app_host::StageMsg m) { posted.push_back(std::move(m)); });
    handler(json::parse(R"({"event":"stage.cancel","data":{"id":4}})"));
    // This one has no id, so only the first event is posted.
    handler(json::parse(R"({"event":"stage.cancel","data":{}})"));
    EXPECT_EQ(posted.size(), 1u);
}

}  // namespace
}  // namespace norvo_app_stage::ask
