#include "wire/gate_records.hpp"

#include <gtest/gtest.h>

#include "wire/debug.hpp"
#include "wire/tests/support/record_cases.hpp"

namespace {

using norvo_wire::StreamId;
using norvo_wire::gate::GateBody;
using norvo_wire::gate::GateHead;
using norvo_wire::gate::GateOpen;
using norvo_wire::gate::GateProblem;
using norvo_wire::gate::GateRefusal;
using norvo_wire::gate::GateRefused;
using norvo_wire::gate::Header;
using norvo_wire::testing::expect_encodes;
using norvo_wire::testing::expect_refusals;
using norvo_wire::testing::expect_round_trip;

GateOpen request() {
    return GateOpen{.stream = StreamId(1),
                    .exposure = "web",
                    .method = "GET",
                    .path_and_query = "/",
                    .headers = {},
                    .body = GateBody::none()};
}

GateHead head(std::uint16_t status) { return GateHead{.stream = StreamId(1), .status = status}; }

TEST(GateRecords, GoldenTextsRoundTripExactly) {
    expect_round_trip<GateOpen>(
        R"({"stream":1,"exposure":"web","method":"GET","path_and_query":"/","headers":[],)"
        R"("body":{"kind":"none"}})");
    expect_round_trip<GateOpen>(
        R"({"stream":18446744073709551615,"exposure":"web","method":"POST",)"
        R"("path_and_query":"/a?b=c","headers":[["host","x"],["accept","*/*"],["host","y"]],)"
        R"("body":{"kind":"length","bytes":512},"upgrade":"websocket"})");
    expect_round_trip<GateOpen>(
        R"({"stream":2,"exposure":"e","method":"PUT","path_and_query":"/","headers":[],)"
        R"("body":{"kind":"chunked"}})");
    expect_round_trip<GateHead>(R"({"stream":3,"status":200,"headers":[["content-type","x"]]})");
    expect_round_trip<GateRefused>(R"({"stream":4,"code":"own_port"})");
}

TEST(GateRecords, FieldsCanBeWrittenIntoTheMessagesOwnObject) {
    std::string out;
    norvo_json::Writer w(out);
    w.begin_object();
    w.field("t", "gate_refused");
    norvo_json::Codec<GateRefused>::write_fields(
        w, GateRefused{.stream = StreamId(5), .code = GateRefusal::Paused});
    w.end_object();
    EXPECT_EQ(out, R"({"t":"gate_refused","stream":5,"code":"paused"})");
    // The message's own keys beside the record's are skipped on reading.
    auto back = norvo_json::decode<GateRefused>(out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->code, GateRefusal::Paused);
}

TEST(GateRecords, MissingHeadersReadAsEmptyAndNullUpgradeAsNone) {
    auto open = norvo_json::decode<GateOpen>(
        R"({"stream":1,"exposure":"web","method":"GET","path_and_query":"/",)"
        R"("body":{"kind":"none"},"upgrade":null})");
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_TRUE(open->headers.empty());
    EXPECT_FALSE(open->upgrade);
    EXPECT_EQ(norvo_json::encode(*open),
              R"({"stream":1,"exposure":"web","method":"GET","path_and_query":"/","headers":[],)"
              R"("body":{"kind":"none"}})");
}

TEST(GateRecords, BodiesReadByTheirKind) {
    EXPECT_EQ(norvo_json::decode<GateBody>(R"({"kind":"length","bytes":0})"), GateBody::length(0));
    EXPECT_EQ(norvo_json::decode<GateBody>(R"({"bytes":9,"kind":"none"})"), GateBody::none());
    expect_encodes(GateBody::length(7), R"({"kind":"length","bytes":7})");
    expect_encodes(GateBody::chunked(), R"({"kind":"chunked"})");
    expect_refusals<GateBody>({
        {R"({})", "missing field `kind`"},
        {R"({"kind":"length"})", "missing field `bytes`"},
        {R"({"kind":"gzip"})", "unknown variant `gzip`, expected one of `none`, `length`"},
        {R"({"kind":1})", "invalid type: integer `1`"},
        {R"("none")", "invalid type: string"},
    });
}

TEST(GateRecords, UnknownRefusalCodesReadAsUnknown) {
    auto refused = norvo_json::decode<GateRefused>(R"({"stream":1,"code":"teapot"})");
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->code, GateRefusal::Unknown);
    EXPECT_EQ(norvo_json::encode(*refused), R"({"stream":1,"code":"unknown"})");
    std::string words;
    for (auto c : {GateRefusal::NotAllowed, GateRefusal::OwnPort, GateRefusal::Unreachable,
                   GateRefusal::BadRequest, GateRefusal::Paused, GateRefusal::Unknown}) {
        words += norvo_wire::gate::word(c);
        words += ' ';
    }
    EXPECT_EQ(words, "not_allowed own_port unreachable bad_request paused unknown ");
}

TEST(GateRecords, BrokenRecordsAreRefused) {
    expect_refusals<GateOpen>({
        {R"({"stream":0,"exposure":"w","method":"GET","path_and_query":"/",)"
         R"("body":{"kind":"none"}})",
         "invalid value: integer `0`"},
        {R"({"stream":1,"method":"GET","path_and_query":"/","body":{"kind":"none"}})",
         "missing field `exposure`"},
        {R"({"stream":1,"exposure":"w","method":"GET","path_and_query":"/"})",
         "missing field `body`"},
        {R"({"stream":1,"exposure":"w","method":"GET","path_and_query":"/",)"
         R"("headers":[["a"]],"body":{"kind":"none"}})",
         "invalid length 1"},
        {R"({"stream":1,"exposure":"w","method":"GET","path_and_query":"/",)"
         R"("headers":[["a","b","c"]],"body":{"kind":"none"}})",
         "invalid length 3"},
        {R"({"stream":1,"exposure":"w","method":"GET","path_and_query":"/",)"
         R"("headers":[["a",1]],"body":{"kind":"none"}})",
         "invalid type: integer `1`"},
        {R"({"stream":1,"exposure":"w","method":"GET","path_and_query":"/",)"
         R"("headers":{"a":"b"},"body":{"kind":"none"}})",
         "invalid type: map"},
    });
    expect_refusals<GateHead>({
        {R"({"stream":1,"status":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"stream":1})", "missing field `status`"},
        {R"({"status":200})", "missing field `stream`"},
    });
    expect_refusals<GateRefused>({{R"({"stream":1})", "missing field `code`"},
                                  {R"({"stream":1,"code":null})", "invalid type: unit value"}});
}

TEST(GateRecords, RequestHeadChecksStopAtTheFirstProblem) {
    struct Case {
        std::string name;
        GateOpen open;
        std::optional<GateProblem> problem;
    };

    auto with = [](auto change) {
        auto r = request();
        change(r);
        return r;
    };
    std::vector<Header> many(128, Header{"x-a", "b"});
    Case const cases[] = {
        {"plain", request(), std::nullopt},
        {"method with a space", with([](GateOpen& r) { r.method = "GE T"; }),
         GateProblem::BadToken},
        {"empty method before a bad target", with([](GateOpen& r) {
             r.method = "";
             r.path_and_query = "";
         }),
         GateProblem::BadToken},
        {"target 8192", with([](GateOpen& r) { r.path_and_query = "/" + std::string(8191, 'a'); }),
         std::nullopt},
        {"target 8193", with([](GateOpen& r) { r.path_and_query = "/" + std::string(8192, 'a'); }),
         GateProblem::BadTarget},
        {"empty target", with([](GateOpen& r) { r.path_and_query = ""; }), GateProblem::BadTarget},
        {"relative target", with([](GateOpen& r) { r.path_and_query = "a/b"; }),
         GateProblem::BadTarget},
        {"target with a space", with([](GateOpen& r) { r.path_and_query = "/a b"; }),
         GateProblem::BadTarget},
        {"target with a tab", with([](GateOpen& r) { r.path_and_query = "/a\tb"; }),
         GateProblem::BadTarget},
        {"target with DEL", with([](GateOpen& r) { r.path_and_query = "/a\x7f"; }),
         GateProblem::BadTarget},
        {"target with high bytes", with([](GateOpen& r) { r.path_and_query = "/caf\xc3\xa9"; }),
         std::nullopt},
        {"upgrade with a line feed", with([](GateOpen& r) { r.upgrade = "web\nsocket"; }),
         GateProblem::BadToken},
        {"upgrade with a tab and space", with([](GateOpen& r) { r.upgrade = "a\t b"; }),
         std::nullopt},
        {"128 headers", with([&](GateOpen& r) { r.headers = many; }), std::nullopt},
        {"129 headers", with([&](GateOpen& r) {
             r.headers = many;
             r.headers.push_back({"x-a", "b"});
         }),
         GateProblem::TooManyHeaders},
        {"32768 bytes", with([](GateOpen& r) {
             r.headers = {{"a", std::string(32768 - 3 - 1 - 1, 'v')}};
         }),
         std::nullopt},
        {"32769 bytes", with([](GateOpen& r) {
             r.headers = {{"a", std::string(32768 - 3 - 1, 'v')}};
         }),
         GateProblem::TooLarge},
        {"long method without headers",
         with([](GateOpen& r) { r.method = std::string(32768, 'M'); }), GateProblem::TooLarge},
        {"upgrade counts", with([](GateOpen& r) { r.upgrade = std::string(32765, 'u'); }),
         GateProblem::TooLarge},
        {"empty header name", with([](GateOpen& r) {
             r.headers = {{"", "v"}};
         }),
         GateProblem::BadToken},
        {"empty header value", with([](GateOpen& r) {
             r.headers = {{"x-a", ""}};
         }),
         std::nullopt},
        {"value with a line feed", with([](GateOpen& r) {
             r.headers = {{"x-a", "a\nb"}};
         }),
         GateProblem::BadToken},
        {"Connection", with([](GateOpen& r) {
             r.headers = {{"Connection", "close"}};
         }),
         GateProblem::HopByHop},
        {"TE", with([](GateOpen& r) {
             r.headers = {{"TE", "trailers"}};
         }),
         GateProblem::HopByHop},
        {"content-length", with([](GateOpen& r) {
             r.headers = {{"content-length", "5"}};
         }),
         std::nullopt},
        {"first failing pair decides", with([](GateOpen& r) {
             r.headers = {{"upgrade", "x"}, {"bad name", "x"}};
         }),
         GateProblem::HopByHop},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.open.check(), c.problem);
    }
}

TEST(GateRecords, AnswerHeadChecks) {
    EXPECT_EQ(head(99).check(), GateProblem::BadStatus);
    EXPECT_EQ(head(600).check(), GateProblem::BadStatus);
    EXPECT_EQ(head(100).check(), std::nullopt);
    EXPECT_EQ(head(599).check(), std::nullopt);
    auto h = head(200);
    h.headers.assign(129, Header{"", ""});
    EXPECT_EQ(h.check(), GateProblem::TooManyHeaders);
    h.headers = {{"x", std::string(32767, 'v')}};
    EXPECT_EQ(h.check(), std::nullopt);
    h.headers = {{"x", std::string(32768, 'v')}};
    EXPECT_EQ(h.check(), GateProblem::TooLarge);
    h.headers = {{"Transfer-Encoding", "chunked"}};
    EXPECT_EQ(h.check(), GateProblem::HopByHop);
    h.headers = {{"x y", "v"}};
    EXPECT_EQ(h.check(), GateProblem::BadToken);
}

TEST(GateRecords, HeaderTests) {
    using norvo_wire::gate::is_hop_by_hop;
    using norvo_wire::gate::is_token;
    for (auto name : {"connection", "Keep-Alive", "PROXY-AUTHENTICATE", "proxy-authorization",
                      "proxy-connection", "te", "Trailer", "transfer-encoding", "Upgrade"}) {
        EXPECT_TRUE(is_hop_by_hop(name)) << name;
    }
    EXPECT_FALSE(is_hop_by_hop("content-length"));
    EXPECT_FALSE(is_hop_by_hop("tea"));
    EXPECT_TRUE(is_token("!#$%&'*+-.^_`|~azAZ09"));
    EXPECT_FALSE(is_token(""));
    for (auto bad : {"a b", "a:b", "a/b", "a\"", "a(", "caf\xc3\xa9", "a\t"}) {
        EXPECT_FALSE(is_token(bad)) << bad;
    }
}

TEST(GateRecords, TextFormsWrapTheirParts) {
    auto r = request();
    r.headers = {{"host", "x"}};
    r.body = GateBody::length(3);
    EXPECT_EQ(fmt::format("{}", r),
              R"(GateOpen { stream: StreamId(1), exposure: "web", method: "GET", )"
              R"(path_and_query: "/", headers: [("host", "x")], body: Length { bytes: 3 }, )"
              R"(upgrade: None })");
    EXPECT_EQ(fmt::format("{}", GateRefused{.stream = StreamId(2), .code = GateRefusal::OwnPort}),
              "GateRefused { stream: StreamId(2), code: OwnPort }");
}

}  // namespace
