#include <gtest/gtest.h>

#include "machine/dispatch/dispatch.hpp"
#include "machine/toolbox/testing/toolbox_fixture.hpp"

namespace norvo_machine::tools {
namespace {

using norvo_tools::ErrorCode;
using norvo_tools::ToolError;
using testing::ToolboxFixture;

/// A receiver that notes what it was handed and answers as told.
class RecordingUploads final : public Uploads {
public:
    struct Seen {
        std::string tool;
        std::string args;
        std::optional<std::string> owner;
        bool paired = false;
    };

    boost::asio::awaitable<std::expected<boost::json::value, ToolError>> call(
        Toolbox const&, std::string_view tool, std::string_view args,
        std::optional<std::string> const& owner, Cancel, bool paired) const override {
        seen.push_back(Seen{std::string(tool), std::string(args), owner, paired});
        if (refusal) {
            co_return std::unexpected(*refusal);
        }
        co_return boost::json::object{{"state", "uploading"}};
    }

    mutable std::vector<Seen> seen;
    std::optional<ToolError> refusal;
};

class UploadArmTest : public ::testing::Test {
protected:
    CallAnswer call(Toolbox const& tb, std::string tool, std::string args) {
        Cx cx;
        cx.call = 1;
        cx.paired = true;
        cx.upload_owner = "owner-1";
        return f.wait(
            call_with(tb, std::move(cx), std::move(tool), "agent", {"write"}, std::move(args)));
    }

    ToolboxFixture f;
};

TEST_F(UploadArmTest, TheReceiverGetsTheCallUnchangedAndItsAnswerReturnsWhole) {
    auto tb = f.make();
    auto uploads = std::make_shared<RecordingUploads>();
    ASSERT_TRUE(tb.set_uploads(uploads));
    // Not even decoded by the dispatcher: a text no record reads still goes through.
    std::string const args = R"({"transfer":"t1",  "unknown": [1]})";
    auto ok = call(tb, "fs_upload_status", args);
    EXPECT_EQ(ok.bytes, R"({"ok":{"state":"uploading"}})");
    ASSERT_EQ(uploads->seen.size(), 1u);
    EXPECT_EQ(uploads->seen[0].tool, "fs_upload_status");
    EXPECT_EQ(uploads->seen[0].args, args);
    EXPECT_EQ(uploads->seen[0].owner, "owner-1");
    EXPECT_TRUE(uploads->seen[0].paired);

    uploads->refusal =
        ToolError{ErrorCode::not_found, "no transfer t1", boost::json::object{{"transfer", "t1"}}};
    auto refused = call(tb, "fs_upload_commit", "{}");
    EXPECT_EQ(
        refused.bytes,
        R"({"error":{"code":"not_found","message":"no transfer t1","details":{"transfer":"t1"}}})");
}

TEST_F(UploadArmTest, WithoutAReceiverTheGateRefusesEveryUploadTool) {
    auto tb = f.make();
    for (auto tool : {"fs_upload_begin", "fs_upload_chunk", "fs_upload_status", "fs_upload_commit",
                      "fs_upload_abort"}) {
        SCOPED_TRACE(tool);
        EXPECT_EQ(call(tb, tool, "{}").bytes,
                  R"({"error":{"code":"unknown_tool","message":"this machine has no durable )"
                  R"(upload receiver"}})");
    }
    // No machine folder: no receiver can be installed.
    EXPECT_FALSE(f.make(ToolboxFixture::default_ceiling(), false)
                     .set_uploads(std::make_shared<RecordingUploads>()));
}

}  // namespace
}  // namespace norvo_machine::tools
