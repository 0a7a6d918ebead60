/*
 * Pins how Purpose and ResetCode are read, either from a plain string or from an object with one
 * key whose value is null.
 */
#include <gtest/gtest.h>

#include "json/codec.hpp"
#include "wire/purpose.hpp"
#include "wire/reset_code.hpp"

namespace norvo_wire {
namespace {

TEST(StreamWords, PurposesAndCodesReadFromAStringOrAOneKeyObject) {
    EXPECT_EQ(norvo_json::decode<Purpose>(R"("pipe")").value(), Purpose::Pipe);
    EXPECT_EQ(norvo_json::decode<Purpose>(R"({"http":null})").value(), Purpose::Http);
    EXPECT_EQ(norvo_json::decode<Purpose>(R"({"ftp":null})").value(), Purpose::Unknown);
    // An unfamiliar word is not an error but is not kept either: "ftp" is written back as
    // "unknown".
    EXPECT_EQ(norvo_json::encode(norvo_json::decode<Purpose>(R"("ftp")").value()), R"("unknown")");
    EXPECT_EQ(norvo_json::decode<ResetCode>(R"({"finished":null})").value(), ResetCode::Finished);
    EXPECT_EQ(norvo_json::encode(norvo_json::decode<ResetCode>(R"("gone")").value()), R"("other")");
    // The object form needs a null value and exactly one key.
    EXPECT_FALSE(norvo_json::decode<ResetCode>(R"({"limit":1})"));
    EXPECT_FALSE(norvo_json::decode<ResetCode>(R"({"limit":null,"other":null})"));
    EXPECT_FALSE(norvo_json::decode<Purpose>("3"));
}

}  // namespace
}  // namespace norvo_wire
