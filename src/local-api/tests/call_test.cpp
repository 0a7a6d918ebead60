/*
 * Pins how a posted method name and its JSON params become a Call or a refusal, and what a parsed
 * Call gives back. Params text goes through page_json into Call::parse, and the outcome is read as
 * a whole reply, a bare message, or a typed record taken with params or visit. Later tests cover
 * which window serves a call and that the list of names and the Method values share one order.
 * Messages are compared in full, so rewording a refusal breaks a test here.
 */
#include "local-api/call.hpp"

#include <gtest/gtest.h>
#include <string>

#include "json/parse.hpp"
#include "local-api/reply.hpp"

namespace {

using namespace norvo_local_api;

// A repeated key is no parse error under keep_last; the last value wins before Call::parse sees
// the params. The text must be well-formed JSON, since the result is taken without a check.
boost::json::value page_json(std::string_view text) {
    return norvo_json::parse(text, {.duplicate_keys = norvo_json::DuplicateKeys::keep_last})
        .value();
}

// The reply text the page would get for a posted method and params text ("" for none).
std::string reply_for(std::string_view method, std::string_view params) {
    // A default-constructed value is JSON null, so the params texts "" and "null" take the same
    // path through Call::parse.
    auto v = params.empty() ? boost::json::value() : page_json(params);
    auto call = Call::parse(method, v);
    if (!call) {
        return Reply::of(call.error()).to_json();
    }
    return R"({"ok":"parsed"})";
}

// Gives the message without the JSON envelope, so the table can state refusals without a second
// layer of escaped quotes. Success is the text "parsed", which none of the expected refusals
// equals.
std::string refusal(std::string_view method, std::string_view params) {
    auto v = params.empty() ? boost::json::value() : page_json(params);
    auto call = Call::parse(method, v);
    return call ? std::string("parsed") : call.error().message;
}

// The views point at string literals, which live as long as the program. A case built from a
// temporary std::string would leave its view dangling.
struct Case {
    std::string_view method;
    std::string_view params;
    std::string_view expected;  // the refusal text, or "parsed"
};

// A record may come as an object, read by name, or as an array, read by position. Unknown members
// of an object are ignored, but surplus array elements are refused. An array may stop early only
// where the rest is optional: dock.open takes three of its four elements, since cwd can be absent,
// and refuses two. With {"code":5,"email":7} the error is about code, the first bad member in the
// text.
TEST(CallParse, GivesTheRefusalTextsOfEachRule) {
    // Number rows separate a wrong value from a wrong type. 4294967296 is one above the largest
    // u32, so it is an invalid value, while 1.5 is an invalid type. The from value 1.0 is refused
    // too: it is whole, but written as floating point. In the dock.open row with cols 0 and rows
    // 70000 only rows is refused, because 0 fits a u16 and 70000 exceeds 65535.
    Case const cases[] = {
        {"App.status", "", "no call named App.status"},
        {"app.status ", "", "no call named app.status "},
        {"", "", "no call named "},
        {"app.status", "", "parsed"},
        {"app.status", "null", "parsed"},
        {"app.status", "{}", "parsed"},
        {"app.status", R"({"x":[1,{}]})", "parsed"},
        {"app.status", "[]", "parsed"},
        {"app.status", "[1]", "app.status: invalid length 1, expected fewer elements in array"},
        {"app.status", "5", "app.status: invalid type: integer `5`, expected struct NoParams"},
        {"app.status", R"("x")",
         R"(app.status: invalid type: string "x", expected struct NoParams)"},
        {"app.ask", "", "app.ask: missing field `id`"},
        {"app.ask", "[]", "app.ask: invalid length 0, expected struct AskParams with 1 element"},
        {"app.ask", R"(["screen"])", "parsed"},
        {"app.ask", R"(["screen",1])",
         "app.ask: invalid length 2, expected fewer elements in array"},
        {"app.ask", R"({"id":"screen","extra":[1]})", "parsed"},
        {"app.ask", R"({"id":null})", "app.ask: invalid type: null, expected a string"},
        {"app.signin.code", "{}", "app.signin.code: missing field `email`"},
        {"app.signin.code", R"({"email":"a"})", "app.signin.code: missing field `code`"},
        {"app.signin.code", R"({"code":5,"email":7})",
         "app.signin.code: invalid type: integer `5`, expected a string"},
        {"app.signin.code", R"(["a"])",
         "app.signin.code: invalid length 1, expected struct SigninCodeParams with 2 elements"},
        {"app.open_page", "{}", "parsed"},
        {"app.open_page", R"({"at":{"connect":null}})", "parsed"},
        {"app.open_page", R"({"at":null})",
         "app.open_page: invalid type: null, expected string or map"},
        {"app.open_page", R"({"at":"Home"})",
         "app.open_page: unknown variant `Home`, expected `home` or `connect`"},
        {"app.open_page", R"({"at":{}})",
         "app.open_page: invalid value: map, expected map with a single key"},
        {"app.open_page", R"({"at":{"home":1}})",
         "app.open_page: invalid type: integer `1`, expected unit"},
        {"app.open_page", R"({"at":0})",
         "app.open_page: invalid type: integer `0`, expected string or map"},
        {"app.open_link", R"({"which":"sdk-docs"})",
         "app.open_link: unknown variant `sdk-docs`, expected one of `repository`, `sdk`, "
         "`sdk_docs`"},
        {"app.agreement.accept", R"({"version":-1})",
         "app.agreement.accept: invalid value: integer `-1`, expected u32"},
        {"app.agreement.accept", R"({"version":4294967296})",
         "app.agreement.accept: invalid value: integer `4294967296`, expected u32"},
        {"app.agreement.accept", R"({"version":1.5})",
         "app.agreement.accept: invalid type: floating point `1.5`, expected u32"},
        {"app.agreement.accept", R"({"version":"1"})",
         R"(app.agreement.accept: invalid type: string "1", expected u32)"},
        {"dock.close", "", "dock.close: missing field `id`"},
        {"ceiling.apply", "", "ceiling.apply: missing field `patch`"},
        {"ceiling.apply", R"({"patch":null})",
         "ceiling.apply: invalid type: null, expected struct CeilingPatch"},
        {"ceiling.apply", R"({"patch":{"apps":{}}})", "ceiling.apply: missing field `allow`"},
        {"ceiling.apply", R"({"patch":{"apps":{"allow":null}}})",
         "ceiling.apply: invalid type: null, expected a sequence"},
        {"dock.open", R"({"clientId":"claude-code","cols":0,"rows":70000})",
         "dock.open: invalid value: integer `70000`, expected u16"},
        {"dock.open", R"({"clientId":"c","cols":80.5,"rows":1})",
         "dock.open: invalid type: floating point `80.5`, expected u16"},
        {"dock.open", R"(["claude-code",80,24])", "parsed"},
        {"dock.open", R"(["claude-code",80])",
         "dock.open: invalid length 2, expected struct DockOpenParams with 4 elements"},
        {"dock.open", R"(["c",80,24,null,1])",
         "dock.open: invalid length 5, expected fewer elements in array"},
        {"usage.get", R"({"from":1.0,"to":2})",
         "usage.get: invalid type: floating point `1.0`, expected i64"},
        {"audit.tail", R"({"limit":-1})", "audit.tail: invalid value: integer `-1`, expected u32"},
        {"app.star.save", R"({"days":1,"asks":0})", "app.star.save: missing field `done`"},
        {"app.star.save", R"({"days":-1,"asks":0,"done":false})",
         "app.star.save: invalid value: integer `-1`, expected u32"},
        {"app.star.save", "[null,1,null,0,null]",
         "app.star.save: invalid length 5, expected struct StarMemory with 6 elements"},
        {"stage.answer", "{}", "stage.answer: missing field `option`"},
    };
    for (auto const& c : cases) {
        // Every row fails at the same source line, so the trace is what tells which method and
        // params were being tried.
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.params));
        EXPECT_EQ(refusal(c.method, c.params), c.expected);
    }
}

// An error without details leaves that member out instead of writing null, hence exactly code and
// message.
TEST(CallParse, AnUnknownNameRepliesWithTwoMembersOnly) {
    EXPECT_EQ(reply_for("App.status", ""),
              R"({"err":{"code":"unknown_method","message":"no call named App.status"}})");
}

// Calls compare equal however their empty params were spelled. The object with the unknown member
// a also gives an equal Call, so nothing of an ignored member is kept.
TEST(CallParse, EmptyAndAbsentParamsGiveTheSameCall) {
    auto a = Call::parse("app.status", boost::json::value()).value();
    for (auto text : {"{}", "[]", R"({"a":1})"}) {
        EXPECT_EQ(Call::parse("app.status", page_json(text)).value(), a) << text;
    }
    EXPECT_EQ(a.method(), Method::app_status);
    EXPECT_EQ(a.name(), "app.status");
}

TEST(CallParse, ReadsTheRowsRecordAndTheLastOfARepeatedKey) {
    // page_json has already dropped the first id, so Call::parse meets a single id holding
    // "accessibility".
    auto call = Call::parse("app.ask", page_json(R"({"id":"screen","id":"accessibility"})"));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params<Method::app_ask>().id, "accessibility");

    // Parsing checks only that sizes fit a u16; 2000 and 0 come through unchanged. Bringing them
    // into a usable range is a separate step, done by clamp_cols and clamp_rows.
    auto open = Call::parse("dock.open", page_json(R"({"clientId":"c","cols":2000,"rows":0})"));
    ASSERT_TRUE(open);
    // The record is held by reference inside the Call, so open has to outlive p.
    auto const& p = open->params<Method::dock_open>();
    EXPECT_EQ(p.cols, 2000);
    EXPECT_EQ(p.rows, 0);
    EXPECT_FALSE(p.cwd);

    // The unknown members deny and presence sit at two different depths, and both are ignored. The
    // absent risks stays unset, which is not the same as an empty list.
    auto patch =
        Call::parse("ceiling.apply",
                    page_json(R"({"patch":{"apps":{"allow":["x"],"deny":["y"]}},"presence":1})"));
    ASSERT_TRUE(patch);
    auto const& cp = patch->params<Method::ceiling_apply>().patch;
    EXPECT_FALSE(cp.risks);
    ASSERT_TRUE(cp.apps);
    EXPECT_EQ(cp.apps->allow, std::vector<std::string>{"x"});
}

// Limits are inclusive and counted in bytes: a text of 65536 passes and one of 65537 is refused.
// The limit belongs to the field, since the data of dock.write may be sixteen times as long.
TEST(CallParse, BoundsTextsAndLists) {
    std::string at_limit(65536, 'a');
    std::string over(65537, 'a');
    // Building the value directly keeps the JSON parser out of the way, so a refusal can only come
    // from Call::parse.
    auto with_email = [](std::string const& e) {
        boost::json::object o;
        o["email"] = e;
        return boost::json::value(o);
    };
    EXPECT_TRUE(Call::parse("app.signin.email", with_email(at_limit)));
    EXPECT_EQ(Call::parse("app.signin.email", with_email(over)).error().message,
              "app.signin.email: invalid length 65537, expected a string of at most 65536 bytes");

    boost::json::object w;
    w["id"] = 1;
    w["data"] = std::string(1048576, 'x');
    EXPECT_TRUE(Call::parse("dock.write", w));
    w["data"] = std::string(1048577, 'x');
    EXPECT_EQ(Call::parse("dock.write", w).error().message,
              "dock.write: invalid length 1048577, expected a string of at most 1048576 bytes");

    // Parentheses choose the constructor that takes a count and a value, giving 1025 copies of
    // "read", one above the limit. Braces would make a list of two elements.
    boost::json::array risks(1025, boost::json::value("read"));
    boost::json::object patch;
    patch["risks"] = risks;
    boost::json::object params;
    params["patch"] = patch;
    EXPECT_EQ(Call::parse("ceiling.apply", params).error().message,
              "ceiling.apply: invalid length 1025, expected a sequence of at most 1024 elements");
}

TEST(CallParse, EachWindowRefusesTheCallsItDoesNotServe) {
    auto stage = Call::parse("stage.get", boost::json::value()).value();
    auto status = Call::parse("app.status", boost::json::value()).value();
    EXPECT_FALSE(refuse_outside(stage, Window::stage));
    EXPECT_FALSE(refuse_outside(status, Window::main));
    EXPECT_EQ(refuse_outside(stage, Window::main)->message,
              "stage calls are answered only by the stage's own windows");
    auto r = refuse_outside(status, Window::stage);
    // The code is the one an unknown name gets, so only the message tells a misplaced call from a
    // misspelled one.
    EXPECT_EQ(r->code, IpcCode::unknown_method);
    EXPECT_EQ(r->message,
              "the stage answers only stage.get, stage.ready, stage.held, stage.answer and "
              "stage.end");
}

// A handler per action and one generic pass-through for the rows the machine answers.
struct Handler {
    // The two constraints are exact opposites, so one generic overload fits each row: this one
    // when the row has an operation, the next when that text is empty. Changing only one of them
    // would leave rows with no overload or an ambiguous call.
    template <Method M>

    requires(!Row<M>::operation.empty()) std::string operator()(Tag<M>, auto const&) const {
        return "forward " + std::string(Row<M>::operation);
    }

    template <Method M>

    requires(Row<M>::operation.empty()) std::string operator()(Tag<M>, auto const&) const {
        return "local " + std::string(Row<M>::name);
    }

    // A plain function wins over an equally good template, so app.ask lands here whichever
    // constraint its row meets. It also receives the concrete AskParams instead of a deduced type.
    std::string operator()(Tag<Method::app_ask>, AskParams const& p) const { return "ask " + p.id; }
};

// Each call reaches a different overload: app.ask the specific one, usage.get the one for rows
// with an operation, app.quit the one for rows without.
TEST(CallVisit, GivesTheRowsTagAndRecord) {
    auto ask = Call::parse("app.ask", page_json(R"({"id":"screen"})")).value();
    EXPECT_EQ(ask.visit(Handler{}), "ask screen");
    auto usage = Call::parse("usage.get", page_json(R"({"from":0,"to":3600})")).value();
    EXPECT_EQ(usage.visit(Handler{}), "forward usage.get");
    auto quit = Call::parse("app.quit", boost::json::value()).value();
    EXPECT_EQ(quit.visit(Handler{}), "local app.quit");
}

TEST(CallTable, NamesAreTheFiftyInOrder) {
    EXPECT_EQ(method_names.front(), "app.status");
    // A fixed point in the middle catches a name inserted or removed before it, which the first
    // and last names would not show.
    EXPECT_EQ(method_names[30], "app.star.save");
    EXPECT_EQ(method_names.back(), "stage.end");
    // Null params suit only rows without required fields; those must report the Method whose
    // number is their index. The others must fail with bad_args, which shows the name itself was
    // found, since an unknown name gives unknown_method.
    for (std::size_t i = 0; i < method_count; ++i) {
        auto call = Call::parse(method_names[i], boost::json::value());
        if (call) {
            EXPECT_EQ(static_cast<std::size_t>(call->method()), i);
        } else {
            EXPECT_EQ(call.error().code, IpcCode::bad_args) << method_names[i];
        }
    }
}

}  // namespace
