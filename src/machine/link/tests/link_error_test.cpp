/*
 * Pins the wording, reason words and fatal flags of the link's error types, together with the
 * short form of durations and the debug form of the link state. Most tests are tables that pair a
 * value built by a factory function with the literal it must give, and a loop compares the two.
 * Errors that report a clock reading get a fixed time point, so the expected texts do not depend
 * on when the tests run.
 */
#include "machine/link/link_error.hpp"

#include <gtest/gtest.h>
#include <vector>

#include "machine/link/link_state.hpp"

namespace norvo_machine::link {
namespace {

using namespace std::chrono_literals;

// The text is an owned string because the TLS row computes its own from message(), while the word
// can be a view since each row gives it a literal.
struct ErrorCase {
    LinkError error;
    std::string text;
    std::string_view word;
    // In the table, refusals, an exceeded plan, a bad address, a moved contour and TLS errors are
    // fatal; carrier, protocol, silent and closed errors are not. ReconnectTest shows a fatal
    // refusal logged as "link stopped".
    bool fatal;
};

TEST(LinkError, EveryKindHasItsTextReasonWordAndFatality) {
    // Clock readings print in UTC to the second: 1798707542 s is 54058 s (15 h 0 min 58 s) before
    // the start of 2027, hence 08:59:02 on the last day of 2026. Without a server text the
    // "saying" part drops out. over_plan takes the number in use before the limit, the reverse of
    // their order in the message.
    std::vector<ErrorCase> cases = {
        {LinkError::refused(401),
         "the server refused this machine (HTTP 401); admit its key there: norvo-server machine "
         "admit <key> --contour <address>",
         "refused", true},
        {LinkError::unauthorized("timestamp outside the window",
                                 std::chrono::system_clock::time_point{1798707542s}),
         "the server refused this machine (HTTP 401) saying \"timestamp outside the window\"; "
         "either its key is not admitted there (admit it: norvo-server machine admit <key> "
         "--contour <address>) or this computer's clock is wrong: it reads 2026-12-31T08:59:02Z, "
         "check it against the real time",
         "refused", true},
        {LinkError::unauthorized(std::nullopt, std::chrono::system_clock::time_point{0s}),
         "the server refused this machine (HTTP 401); either its key is not admitted there "
         "(admit it: norvo-server machine admit <key> --contour <address>) or this computer's "
         "clock is wrong: it reads 1970-01-01T00:00:00Z, check it against the real time",
         "refused", true},
        {LinkError::over_plan("pro", 21, 20),
         "the contour's plan (pro) allows 20 computers and it has 21; this machine is among the "
         "newest beyond it: remove one or change the plan",
         "quota_exceeded", true},
        {LinkError::bad_url("no host"), "bad server address: no host", "invalid_address", true},
        {LinkError::carrier_failed(CarrierError::closed(1000)), "link: closed (1000)", "carrier",
         false},
        {LinkError::protocol("308 without a location"), "protocol: 308 without a location",
         "protocol", false},
        {LinkError::silent(30s), "no answer from the server for 30s", "silent", false},
        {LinkError::silent(10s), "no answer from the server for 10s", "silent", false},
        {LinkError::closed(), "the server closed the link", "closed", false},
        {LinkError::moved("wss://eu.example/ws/machine"),
         "this machine's contour lives at wss://eu.example/ws/machine", "moved", true},
        {LinkError::tls_failed(tls::TlsError::no_certificates("/tmp/ca.pem")),
         tls::TlsError::no_certificates("/tmp/ca.pem").message(), "tls", true},
    };
    for (auto const& c : cases) {
        // The rows share the same check lines, so a failure needs the text to tell which row
        // broke.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.reason_word(), c.word);
        EXPECT_EQ(c.error.fatal(), c.fatal);
    }
}

TEST(LinkError, SourceIsTheCarrierFailureOrNothing) {
    // The source is the carrier's bare text, without the "link: " that message() puts before it.
    EXPECT_EQ(LinkError::carrier_failed(CarrierError::timeout()).source(), "timed out");
    EXPECT_FALSE(LinkError::closed().source().has_value());
    EXPECT_FALSE(LinkError::refused(403).source().has_value());
}

TEST(LinkError, TheWritersErrorsKeepTheirTexts) {
    // from_link turns the norvo_link error into the type of the same name in this namespace.
    // Protocol text passes through as it is, while a carrier text gains the "link: " prefix.
    EXPECT_EQ(LinkError::from_link(norvo_link::LinkError::protocol("bad frame")).message(),
              "protocol: bad frame");
    auto sent = LinkError::from_link(norvo_link::LinkError::carrier({"broken pipe"}));
    EXPECT_EQ(sent.kind, LinkErrorKind::carrier);
    EXPECT_EQ(sent.message(), "link: broken pipe");
}

TEST(CarrierError, EveryKindHasItsText) {
    // A refusal prints its status but not the address passed with it. An I/O error prints the
    // given text. A close has three forms: code with reason, code alone, or neither.
    std::vector<std::pair<CarrierError, std::string>> cases = {
        {CarrierError::refused(308, "wss://x", std::nullopt), "refused at connect (HTTP 308)"},
        {CarrierError::timeout(), "timed out"},
        {CarrierError::io_error(std::make_error_code(std::errc::connection_refused),
                                "Connection refused"),
         "Connection refused"},
        {CarrierError::protocol("the server did not agree on norvo.v1"),
         "protocol: the server did not agree on norvo.v1"},
        {CarrierError::closed(1000), "closed (1000)"},
        {CarrierError::closed(4001, "bye"), "closed (4001: bye)"},
        {CarrierError::closed(), "closed without a goodbye"},
    };
    for (auto const& [error, text] : cases) {
        EXPECT_EQ(error.message(), text);
    }
    // The source here is the std::error_code itself, whatever text came with it.
    EXPECT_EQ(CarrierError::io_error(std::make_error_code(std::errc::timed_out), "t").source(),
              std::make_error_code(std::errc::timed_out));
    EXPECT_FALSE(CarrierError::closed().source().has_value());
}

TEST(ShortDuration, WritesWholeAndFractionalUnits) {
    // The unit is the largest of s, ms, µs and ns that gives at least 1, with trailing zeros cut
    // from the fraction: 1500us becomes 1.5ms and 1001ms becomes 1.001s. Nothing above seconds is
    // used, so two minutes is 120s, and zero falls through to 0ns.
    std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {30s, "30s"},       {1500ms, "1.5s"}, {250ms, "250ms"}, {1500us, "1.5ms"},
        {2us, "2µs"},       {15ns, "15ns"},   {0ns, "0ns"},     {std::chrono::minutes{2}, "120s"},
        {1001ms, "1.001s"},
    };
    for (auto const& [d, text] : cases) {
        EXPECT_EQ(short_duration(d), text);
    }
}

TEST(LinkState, DebugFormNamesTheVariant) {
    // A default-constructed state is Down, so no variant has to be named.
    EXPECT_EQ(LinkState{}.debug(), "Down");
    EXPECT_EQ(LinkState{LinkState::Connecting{}}.debug(), "Connecting");
    EXPECT_EQ(LinkState{LinkState::Up{.epoch = 7}}.debug(), "Up { epoch: 7, contour: None }");
    norvo_wire::ContourInfo contour{.address = "acme"};
    LinkState up{LinkState::Up{.epoch = 7, .contour = contour}};
    // The prefix alone is compared, which leaves the contour's own debug form free to change.
    EXPECT_TRUE(up.debug().starts_with("Up { epoch: 7, contour: Some("));
}

}  // namespace
}  // namespace norvo_machine::link
