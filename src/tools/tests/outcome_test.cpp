#include "tools/outcome.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "tools/error_code.hpp"
#include "tools/risk_set.hpp"
#include "tools/tool_error.hpp"

namespace {

using norvo_tools::ErrorCode;
using norvo_tools::Outcome;
using norvo_tools::ToolError;

TEST(ErrorCodes, EveryCodeWritesAndReadsBackAndUnknownTextsAreOther) {
    for (std::size_t i = 0; i < norvo_tools::error_code_count; ++i) {
        auto code = static_cast<ErrorCode>(i);
        EXPECT_EQ(norvo_tools::error_code_from(norvo_tools::text(code)), code);
    }
    EXPECT_EQ(norvo_tools::text(ErrorCode::sandbox_unavailable), "sandbox_unavailable");
    EXPECT_EQ(norvo_tools::log_name(ErrorCode::sandbox_unavailable), "SandboxUnavailable");
    EXPECT_EQ(norvo_tools::error_code_from("busy"), ErrorCode::busy);
    for (auto t : {"BUSY", "", "brand_new", "other"}) {
        EXPECT_EQ(norvo_tools::error_code_from(t), ErrorCode::other) << t;
    }
}

TEST(ToolErrors, ReadWithRequiredCodeAndMessageAndOptionalDetails) {
    auto e = norvo_tools::read_tool_error(
        R"({"code":"new_code","message":"m","details":null,"extra":1})");
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->code, ErrorCode::other);
    EXPECT_EQ(e->message, "m");
    EXPECT_FALSE(e->details);
    auto missing = norvo_tools::read_tool_error(R"({"code":"busy"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `message` at line 1 column 15");
    auto twice = norvo_tools::read_tool_error(R"({"code":"busy","message":"a","message":"b"})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text, "duplicate field `message`");
    EXPECT_FALSE(norvo_tools::read_tool_error("[]"));
}

TEST(Outcomes, AreWrittenAsTheirExactBytes) {
    EXPECT_EQ(
        Outcome::error(ToolError::bad_args("missing field `path` at line 1 column 2")).bytes(),
        R"({"error":{"code":"bad_args","message":"missing field `path` at line 1 column 2"}})");
    ToolError detailed{.code = ErrorCode::busy,
                       .message = "say \"hi\"\nthen wait",
                       .details = boost::json::parse(R"({"z":1,"a":{"y":2,"b":3}})")};
    EXPECT_EQ(
        Outcome::error(detailed).bytes(),
        R"({"error":{"code":"busy","message":"say \"hi\"\nthen wait","details":{"a":{"b":3,"y":2},"z":1}}})");
    EXPECT_EQ(
        Outcome::ok(boost::json::parse(R"({"size":1,"path":"/ü","list":[{"b":1,"a":2}]})")).bytes(),
        R"({"ok":{"list":[{"a":2,"b":1}],"path":"/ü","size":1}})");
}

TEST(RiskSets, AreWrittenInClassOrder) {
    using norvo_wire::Risk;
    std::string out;
    norvo_json::Writer w(out);
    norvo_tools::write_risks(w, {Risk::Exec, Risk::Read, Risk::Write});
    EXPECT_EQ(out, R"(["read","write","exec"])");
    EXPECT_TRUE(norvo_tools::risk_names({}).empty());
}

}  // namespace
