/*
 * Checks that request text is read into a typed request, or refused with a message that names what
 * is wrong. Accepted cases go through read_request and back out through write_request, so one
 * string comparison covers every field, with key order, nulls and number form as the writer sets
 * them. Refused cases look for one fragment of the error message, which leaves the rest of its
 * wording free to change.
 */
#include "eye-macos/request.hpp"

#include <gtest/gtest.h>

#include "computer/helper_proto.hpp"

namespace {

namespace proto = norvo_computer::helper::proto;
namespace op = proto::op;
namespace tc = norvo_tools::computer;
using norvo_computer::helper::server::read_request;

struct Accepted {
    char const* json;
    char const* written;  // the request as the client writes it
};

class RequestAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(RequestAccepted, ReadsAsTheClientWroteIt) {
    auto r = read_request(GetParam().json);
    // Stops the test on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(proto::write_request(*r), GetParam().written);
}

// Unknown keys such as "extra" are dropped, and input order does not matter. An absent window,
// element or app is written as null. The window id 18446744073709551615 is the largest 64-bit
// value and must come through exactly, which a double could not do. Points are floating-point, so
// [10,20] is written as [10.0,20.0], while dx and dy stay integers. White space after the closing
// brace is accepted.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestAccepted,
    ::testing::Values(
        Accepted{R"({"op":"ping"})", R"({"op":"ping"})"},
        Accepted{R"({"extra":1,"op":"release_all"})", R"({"op":"release_all"})"},
        Accepted{R"({"op":"tree","depth":3,"max_elements":200})",
                 R"({"op":"tree","window":null,"depth":3,"max_elements":200})"},
        Accepted{R"({"max_elements":2,"window":null,"depth":1,"op":"tree"})",
                 R"({"op":"tree","window":null,"depth":1,"max_elements":2})"},
        Accepted{R"({"op":"tree","window":18446744073709551615,"depth":0,"max_elements":0})",
                 R"({"op":"tree","window":18446744073709551615,"depth":0,"max_elements":0})"},
        Accepted{R"({"op":"app_of"})", R"({"op":"app_of","window":null,"element":null})"},
        Accepted{R"({"op":"capture","target":{"display":1},"cursor":false})",
                 R"({"op":"capture","target":{"display":1},"cursor":false})"},
        Accepted{R"({"op":"capture","target":{"window":77},"cursor":true})",
                 R"({"op":"capture","target":{"window":77},"cursor":true})"},
        Accepted{R"({"op":"key","key":"a","down":true,"modifiers":[]})",
                 R"({"op":"key","key":"a","modifiers":[],"down":true})"},
        Accepted{R"({"op":"key","key":"a","down":false,"modifiers":["shift","meta"]})",
                 R"({"op":"key","key":"a","modifiers":["shift","meta"],"down":false})"},
        Accepted{R"({"op":"scroll","at":[10,20],"dx":0,"dy":-3})",
                 R"({"op":"scroll","at":[10.0,20.0],"dx":0,"dy":-3})"},
        Accepted{R"({"op":"pointer_button","button":"middle","down":true,"at":[1.5,2]})",
                 R"({"op":"pointer_button","button":"middle","down":true,"at":[1.5,2.0]})"},
        Accepted{R"({"op":"ui_act","element":"e3","action":"select_text","value":"x"})",
                 R"({"op":"ui_act","element":"e3","action":"select_text","value":"x"})"},
        Accepted{R"({"op":"type_text","text":"hé","method":"auto"})",
                 R"({"op":"type_text","text":"hé","method":"auto"})"},
        Accepted{R"({"op":"open","background":false,"path":"/tmp/a"})",
                 R"({"op":"open","app":null,"path":"/tmp/a","background":false})"},
        Accepted{R"({"op":"request_permission","permission":"screen"} )",
                 R"({"op":"request_permission","permission":"screen"})"}));

struct Refused {
    char const* json;
    char const* says;  // a part of the reader's text
};

class RequestRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(RequestRefused, FailsNamingTheFault) {
    auto r = read_request(GetParam().json);
    // If the text is accepted by mistake, the failure output shows what it was read as.
    ASSERT_FALSE(r) << proto::write_request(*r);
    EXPECT_NE(r.error().message().find(GetParam().says), std::string::npos) << r.error().message();
}

// Unlike window, "modifiers" and "max_elements" may not be left out. 4294967296 is 2 to the power
// 32, one more than an unsigned 32-bit number holds, and 1.5 is refused rather than rounded. A
// target is an object with one key, so a display and a window together fail. 0 does not pass for
// false, a point needs both numbers, and a repeated key is an error even when both values agree.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestRefused,
    ::testing::Values(
        Refused{R"({"depth":1})", "op"}, Refused{R"({"op":"hover"})", "hover"},
        Refused{R"({"op":"tree","depth":3})", "max_elements"},
        Refused{R"({"op":"key","key":"a","down":true})", "modifiers"},
        Refused{R"({"op":"key","key":"a","down":true,"modifiers":["fn"]})", "fn"},
        Refused{R"({"op":"capture","target":"display","cursor":false})", "WireTarget"},
        Refused{R"({"op":"capture","target":{"display":1,"window":2},"cursor":false})",
                "exactly one key"},
        Refused{R"({"op":"capture","target":{"display":1},"cursor":0})", "a boolean"},
        Refused{R"({"op":"tree","depth":1.5,"max_elements":2})", "1.5"},
        Refused{R"({"op":"tree","depth":4294967296,"max_elements":2})", "4294967296"},
        Refused{R"({"op":"scroll","at":[1],"dx":0,"dy":0})", "at"},
        Refused{R"({"op":"ping","op":"ping"})", "duplicate"},
        Refused{R"({"op":"ping"} x)", "trailing"}, Refused{R"([])", "Request"},
        Refused{R"({"op":"ui_act","element":"e1","action":"press"})", "press"}));

}  // namespace
