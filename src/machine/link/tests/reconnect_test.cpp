/*
 * Checks what Reconnect logs while a machine dials, loses its link and retries. A test calls
 * begin, moves a manual clock, hands the start time back through ended, and reads the captured
 * lines; each such pair logs two lines, the dial and its outcome. The outcome's level and wording
 * depend on the error, on whether the link came up and on earlier failures. The fixture resets the
 * process-wide logger before and after each test, so captured lines do not mix.
 */
#include "machine/link/reconnect.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <sstream>
#include <vector>

#include "observe/filter.hpp"
#include "observe/log.hpp"
#include "observe/logger.hpp"
#include "observe/sink.hpp"

namespace norvo_machine::link {
namespace {

using namespace std::chrono_literals;

class ManualClock final : public norvo_link::Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return now_; }

    void advance(std::chrono::nanoseconds d) { now_ += d; }

    std::chrono::steady_clock::time_point now_{std::chrono::hours{1}};
};

class StringSink final : public norvo_observe::Sink {
public:
    // The string is borrowed, so it must outlive the logger that owns this sink.
    explicit StringSink(std::string& out) : out_(out) {}

    // Adds no line break; lines() splits on the one that the logged text already carries.
    void write(std::string_view line) override { out_ += line; }

private:
    std::string& out_;
};

class ReconnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        norvo_observe::detail::reset_for_test();
        norvo_observe::Config config;
        // Debug must be let through for this target, or the dialling lines that the tests count
        // would be missing.
        config.filter = *norvo_observe::Filter::parse("norvo_machine::link::diagnostics=debug");
        config.sink = std::make_unique<StringSink>(out_);
        config.clock = [] { return std::chrono::system_clock::time_point{}; };
        ASSERT_TRUE(
            norvo_observe::install(std::make_unique<norvo_observe::Logger>(std::move(config))));
    }

    void TearDown() override { norvo_observe::detail::reset_for_test(); }

    // The logged lines since the last call, each without its time stamp.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(out_);
        for (std::string line; std::getline(in, line);) {
            // Drops everything up to the first space. With no space, npos + 1 wraps to 0 and the
            // whole line is kept.
            auto space = line.find(' ');
            out.push_back(line.substr(space + 1));
        }
        out_.clear();
        return out;
    }

    std::string out_;
    ManualClock clock_;
};

constexpr std::string_view key = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCd";

TEST_F(ReconnectTest, FirstFailureIsInfoLaterNeverUpFailuresAreDebugAndAnUpLinkLogsItsTime) {
    Reconnect r{key, clock_};
    // The machine is named by the first eight characters of its key.
    EXPECT_EQ(r.machine(), "AbCdEfGh");

    auto start = r.begin();
    clock_.advance(250ms);
    // The second argument is the time the link came up, or nullopt if it never did.
    r.ended(std::unexpected(LinkError::closed()), std::nullopt, start);
    auto first = lines();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0].find("DEBUG"), std::string::npos);
    EXPECT_NE(first[0].find("dialling"), std::string::npos);
    EXPECT_NE(first[0].find("attempt=1"), std::string::npos);
    EXPECT_NE(first[1].find("INFO"), std::string::npos);
    EXPECT_NE(first[1].find("link down"), std::string::npos);
    EXPECT_NE(first[1].find("reason=\"closed\""), std::string::npos);
    EXPECT_NE(first[1].find("attempt_ms=250"), std::string::npos);
    // The leading space matters: "attempt_ms=250" also contains "ms=", but only a link that was up
    // logs the separate ms field.
    EXPECT_EQ(first[1].find(" ms="), std::string::npos);

    start = r.begin();
    r.ended(std::unexpected(LinkError::silent(10s)), std::nullopt, start);
    auto second = lines();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(second[1].find("DEBUG"), std::string::npos);
    EXPECT_NE(second[1].find("link attempt failed"), std::string::npos);

    start = r.begin();
    // Up for 45 s gives ms=45000, and the end is logged at INFO again although earlier attempts
    // failed.
    auto up = clock_.now();
    clock_.advance(45s);
    r.ended(std::unexpected(LinkError::closed()), up, start);
    auto third = lines();
    ASSERT_EQ(third.size(), 2u);
    EXPECT_NE(third[1].find("INFO"), std::string::npos);
    EXPECT_NE(third[1].find("link down"), std::string::npos);
    EXPECT_NE(third[1].find(" ms=45000"), std::string::npos);

    start = r.begin();
    // An end without an error carries a bool, and true is logged as a changed ceiling.
    r.ended(true, clock_.now(), start);
    EXPECT_NE(lines()[1].find("reason=\"ceiling_changed\""), std::string::npos);
}

TEST_F(ReconnectTest, AProtocolErrorLogsItsOwnTextEvenAtDebug) {
    Reconnect r{key, clock_};
    // The second pass matters, since a repeated failure of a link that was never up drops to DEBUG
    // and must still carry the error text.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto start = r.begin();
        r.ended(std::unexpected(LinkError::protocol("binary frame on a text link")), std::nullopt,
                start);
        auto got = lines();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_NE(got[1].find("reason=\"protocol\""), std::string::npos) << got[1];
        EXPECT_NE(got[1].find("binary frame on a text link"), std::string::npos) << got[1];
    }
    // An ordinary end has no error to name.
    auto start = r.begin();
    r.ended(false, std::nullopt, start);
    EXPECT_EQ(lines()[1].find("error="), std::string::npos);
}

TEST_F(ReconnectTest, AFatalErrorLogsLinkStoppedAsAWarning) {
    Reconnect r{key, clock_};
    auto start = r.begin();
    r.ended(std::unexpected(LinkError::refused(401)), std::nullopt, start);
    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].find("WARN"), std::string::npos);
    EXPECT_NE(got[1].find("link stopped"), std::string::npos);
    EXPECT_NE(got[1].find("reason=\"refused\""), std::string::npos);
}

TEST_F(ReconnectTest, StillDownIsWarnedAfterAMinuteAndThenOnceAMinute) {
    Reconnect r{key, clock_};
    // Reading through lines() empties the capture, so each count covers just the retries since the
    // previous one.
    auto count_warnings = [&] {
        int n = 0;
        for (auto const& line : lines()) {
            n += line.find("link still down") != std::string::npos;
        }
        return n;
    };
    // Time down runs from construction, as no attempt is begun here. The retries fall at 59.9 s
    // (quiet), 60 s (warns), 119 s (quiet, 59 s after the warning) and 120 s (warns). The delay
    // passed to retry does not change this.
    clock_.advance(59'900ms);
    r.retry(2s);
    EXPECT_EQ(count_warnings(), 0);
    clock_.advance(100ms);
    r.retry(2s);
    EXPECT_EQ(count_warnings(), 1);
    clock_.advance(59s);
    r.retry(4s);
    EXPECT_EQ(count_warnings(), 0);
    clock_.advance(1s);
    r.retry(8s);
    EXPECT_EQ(count_warnings(), 1);
}

TEST_F(ReconnectTest, TheAttemptCounterSaturates) {
    Reconnect r{key, clock_};
    // One below the maximum: the first begin reaches it, and the second must stay there instead of
    // wrapping to 0.
    r.set_attempt_for_test(std::numeric_limits<std::uint64_t>::max() - 1);
    r.begin();
    r.begin();
    EXPECT_EQ(r.attempt(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace norvo_machine::link
