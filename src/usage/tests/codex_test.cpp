/*
 * Feeds rollout lines one by one to RolloutReader and checks the events, the rejections and the
 * state it leaves. The state links passes: read() takes one to start from and gives back the one
 * at the end, so a test can resume where an earlier pass stopped. Session lines set the identity,
 * turn lines the model and directory, and counts or records become events. Which of these a line
 * is depends on its first bytes, and what_it_did and searched check that choice in two independent
 * ways.
 */
#include "usage/codex.hpp"

#include <gtest/gtest.h>

#include "usage/tests/support/make.hpp"

namespace norvo_usage::codex {
namespace {

using testing::agent;

struct Pass {
    Reading reading;
    RolloutState state;
};

// `first` numbers the first line given. The key of a count event holds its line number, so a
// resumed pass must go on from where the last one ended.
Pass read(std::vector<std::string> const& lines, RolloutState state = {}, std::uint64_t first = 1) {
    RolloutReader r(agent("codex"), testing::source("codex", "sessions"), FileHash::of_path("/r"),
                    std::move(state));
    std::uint64_t n = first;
    for (auto const& l : lines) {
        r.line(n++, l + "\n");
    }
    auto done = std::move(r).finish();
    return Pass{std::move(done.reading), std::move(done.state)};
}

std::string meta(std::string_view payload) {
    return R"({"type":"session_meta","payload":)" + std::string(payload) + "}";
}

std::string count(std::uint64_t input, std::string_view ts = "2025-01-01T10:40:00Z") {
    return R"({"timestamp":")" + std::string(ts) +
           R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
           std::to_string(input) + R"(,"cached_input_tokens":0,"output_tokens":0}}}})";
}

// `extra` lands in front of "usage" and must therefore end with its own comma.
std::string record(std::string_view extra = "") {
    return R"({"timestamp":"2025-01-01T10:00:00Z","type":"token_usage_record","payload":{"response_id":"r1",)" +
           std::string(extra) +
           R"("usage":{"input_tokens":100,"cached_input_tokens":30,"output_tokens":5}}})";
}

TEST(RolloutReader, KeepsTheFirstSessionFactsAndTheLatestTurn) {
    auto p = read({meta(R"({"id":"a","session_id":"b","cli_version":"1","model_provider":"x"})"),
                   meta(R"({"session_id":"c","cli_version":"2"})"),
                   R"({"type":"turn_context","payload":{"model":"m1"}})",
                   R"({"type":"turn_context","payload":{"model":"m2"}})",
                   R"({"type":"turn_context","payload":{"cwd":"/w"}})"});
    // Within a line session_id wins over id, and the second session line changes none of these
    // facts. Turn lines merge: the third names no model, so m2 stays while its directory is taken.
    EXPECT_EQ(p.state.session, "b");
    EXPECT_EQ(p.state.version, "1");
    EXPECT_EQ(p.state.provider, "x");
    EXPECT_EQ(p.state.model, "m2");
    EXPECT_EQ(p.state.cwd, "/w");
    EXPECT_EQ(read({meta(R"({"id":"a"})")}).state.session, "a");
}

TEST(RolloutReader, FindsTheKindInTheFirst160Bytes) {
    std::string pad(200, 'x');
    auto late = R"({"pad":")" + pad + R"(","type":"session_meta","payload":{"id":"a"}})";
    EXPECT_FALSE(read({late}).state.session);
    auto early = R"({"type":"session_meta","payload":{"id":"a"},"pad":")" + pad + "\"}";
    EXPECT_EQ(read({early}).state.session, "a");
    // A two-byte character cut at byte 160 makes the whole line the prefix.
    std::string cut = R"({"pad":")" + std::string(151, 'x') + "\xC3\xA9" +
                      R"(","type":"session_meta","payload":{"id":"b"}})";
    // 8 bytes of opening and 151 of padding put the character's first byte at 159 and its second
    // at 160, just past the cut.
    ASSERT_EQ(static_cast<unsigned char>(cut[160]), 0xA9);
    EXPECT_EQ(read({cut}).state.session, "b");
    auto both = R"({"type":"session_meta","note":"token_count","payload":{"id":"z"}})";
    EXPECT_EQ(read({both}).state.session, "z");
}

// What one line did to a pass that starts with a session: the branch it was read by, seen in
// what that branch changes.
enum class Read { meta, turn, record, count, rejected, nothing };

Read what_it_did(std::string const& line) {
    // The preset session lets a lone count become an event. It also means that a session line is
    // told by its version and a turn line by its model, so table lines expected to show those
    // kinds must carry them.
    auto p = read({line}, RolloutState{.session = "s0"});
    if (!p.reading.diagnostics.empty()) {
        return Read::rejected;
    }
    if (p.state.version) {
        return Read::meta;
    }
    if (p.state.model) {
        return Read::turn;
    }
    if (p.reading.events.size() == 1) {
        return p.reading.events[0].granularity == Granularity::request ? Read::record : Read::count;
    }
    return Read::nothing;
}

// The kind as four searches of the line's first 160 bytes find it, one name after another.
Read searched(std::string_view text) {
    // The size test comes first so that byte 160 exists when it is read. A byte of the form
    // 10xxxxxx there continues a character: 0xA9 & 0xC0 gives 0x80, and the whole line is
    // searched.
    auto head = text.size() <= 160 || (static_cast<unsigned char>(text[160]) & 0xC0) == 0x80
                    ? text
                    : text.substr(0, 160);
    // The order is the precedence: the first name in this list that is found wins, wherever it
    // stands in the line. The quotes are part of the search, so "token_counts" doesn't match, nor
    // does a name between escaped quotes, whose last letter is followed by a backslash.
    for (auto [name, kind] :
         {std::pair{"\"session_meta\"", Read::meta}, std::pair{"\"turn_context\"", Read::turn},
          std::pair{"\"token_usage_record\"", Read::record},
          std::pair{"\"token_count\"", Read::count}}) {
        if (head.find(name) != std::string_view::npos) {
            return kind;
        }
    }
    return Read::nothing;
}

// A line naming several kinds, or naming one in a hostile place, is read by the branch that the
// four searches in turn would choose.
TEST(RolloutReader, ReadsALineByTheFirstKindItsHeadNames) {
    // A name that begins at byte 150 of the line and so runs past the 160 searched.
    std::string cut = R"({"pad":")" + std::string(133, 'x') + R"(","type":"session_meta"})";
    // With its quotes the name is 14 bytes long and fills bytes 150 to 163, so the first 160 hold
    // just 10 of them.
    ASSERT_EQ(cut.find("\"session_meta\""), 150u);

    struct Case {
        char const* name;
        std::string line;
        Read read;
    };

    Case const cases[] = {
        {"names in reverse order",
         R"({"k":"token_count","j":"token_usage_record","i":"turn_context","type":"session_meta","payload":{"cli_version":"v"}})",
         Read::meta},
        {"turn before record",
         R"({"k":"token_usage_record","type":"turn_context","payload":{"model":"m"}})", Read::turn},
        {"record before count",
         R"({"k":"token_count","type":"token_usage_record","timestamp":"2025-01-01T10:00:00Z","payload":{"response_id":"r9","usage":{"input_tokens":3,"output_tokens":1}}})",
         Read::record},
        {"count alone", count(5), Read::count},
        {"name between escaped quotes",
         R"({"type":"event_msg","note":"\"turn_context\"","payload":{"model":"q"}})",
         Read::nothing},
        {"name as a key", R"({"type":"event_msg","turn_context":1,"payload":{"model":"q"}})",
         Read::turn},
        {"empty strings first",
         R"({"a":"","b":"","c":"","type":"session_meta","payload":{"cli_version":"v"}})",
         Read::meta},
        {"name cut at the end of the head", cut, Read::nothing},
        {"longer word", R"({"type":"token_counts","payload":{}})", Read::nothing},
        {"quote run before the name",
         R"({"a":"\"\"\"","type":"turn_context","payload":{"model":"m"}})", Read::turn},
        {"no quotes at all", "{}", Read::nothing},
        {"unreadable line naming a kind", R"({"type":"session_meta","payload":)", Read::rejected},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(what_it_did(c.line), c.read);
        // The search sees the name alone, so for the broken line it says meta, where the reader
        // fails to parse it. The two can't be compared there.
        if (c.read != Read::rejected) {
            EXPECT_EQ(searched(c.line), c.read);
        }
    }
}

TEST(RolloutReader, TurnsRunningTotalsIntoTheirGrowth) {
    auto p = read({meta(R"({"id":"s"})"), count(100), count(250, "2025-01-01T11:20:00Z"),
                   count(250, "2025-01-01T11:30:00Z"), count(80, "2025-01-01T11:40:00Z")});
    // The first total counts in full, 250 adds 150, the repeated 250 adds nothing, and the drop to
    // 80 gives no event but becomes the new base.
    ASSERT_EQ(p.reading.events.size(), 2u);
    EXPECT_EQ(p.reading.events[0].tokens.input_uncached, 100u);
    EXPECT_EQ(p.reading.events[1].tokens.input_uncached, 150u);
    EXPECT_EQ(p.reading.events[0].granularity, Granularity::turn);
    EXPECT_EQ(p.reading.events[0].token_quality, TokenQuality::Derived);
    EXPECT_EQ(p.reading.events[0].key,
              EventKey::make(agent("codex"), KeyBasis{KeyBasis::Sequence{"s", 2}}));
    EXPECT_EQ(p.reading.events[0].provider, "openai");
    ASSERT_TRUE(p.state.last);
    EXPECT_EQ(p.state.last->input_tokens, 80u);
    // A later pass from the saved state counts only what the total grew by.
    auto next =
        read({count(130, "2025-01-01T12:00:00Z")}, *RolloutState::from_json(p.state.to_json()), 6);
    ASSERT_EQ(next.reading.events.size(), 1u);
    // The base of 80 survives the trip through JSON: 130 - 80 = 50.
    EXPECT_EQ(next.reading.events[0].tokens.input_uncached, 50u);
}

TEST(RolloutReader, RecordsReplaceCountsForGood) {
    auto p = read({meta(R"({"id":"s"})"), count(10), record(), count(500)});
    // Once a record has been read, counts are ignored: the 500 gives no event, while the one from
    // the earlier 10 stays.
    ASSERT_EQ(p.reading.events.size(), 2u);
    EXPECT_EQ(p.reading.events[1].granularity, Granularity::request);
    EXPECT_EQ(p.reading.events[1].tokens,
              (Tokens{.input_uncached = 70, .cache_read = 30, .output = 5}));
    EXPECT_EQ(p.reading.events[1].session->text(), "s");
    EXPECT_TRUE(p.state.records);
    // The flag travels in the state, so a later pass ignores counts from its first line on.
    EXPECT_TRUE(read({count(900)}, p.state).reading.events.empty());
    // An empty session_id in the record hides the file's session instead of falling back to it.
    auto empty_session = read({meta(R"({"id":"s"})"), record(R"("session_id":"",)")});
    EXPECT_FALSE(empty_session.reading.events[0].session);
    // A record without a time is rejected yet still switches counts off, whereas one with null
    // usage is rejected and leaves them on.
    auto no_time = read(
        {R"({"type":"token_usage_record","payload":{"response_id":"r","usage":{"input_tokens":1,"output_tokens":1}}})"});
    EXPECT_EQ(no_time.reading.diagnostics.size(), 1u);
    EXPECT_TRUE(no_time.state.records);
    auto no_usage =
        read({R"({"type":"token_usage_record","payload":{"response_id":"r","usage":null}})"});
    EXPECT_EQ(no_usage.reading.diagnostics.size(), 1u);
    EXPECT_FALSE(no_usage.state.records);
}

TEST(RolloutReader, IgnoresCountsItCannotPlaceAndRejectsUnreadableLines) {
    EXPECT_TRUE(read({count(10)}).reading.events.empty());  // no session yet
    auto other =
        R"({"type":"other","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1,"output_tokens":1}}}})";
    // Both lines after the session are dropped without a diagnostic: a count payload under another
    // line type, and a time before the epoch.
    auto p = read({meta(R"({"id":"s"})"), other, count(5, "1969-12-31T23:59:59Z")});
    EXPECT_TRUE(p.reading.events.empty());
    EXPECT_TRUE(p.reading.diagnostics.empty());
    // These lines name a known kind, but a needed field is missing or has the wrong type, so they
    // are reported and not silently dropped.
    for (
        auto bad :
        {R"({"type":"session_meta","payload":"x"})",
         R"({"type":"turn_context","payload":{"model":5}})",
         R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1.5,"output_tokens":1}}}})",
         R"({"payload":{"type":"token_count"}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(read({meta(R"({"id":"s"})"), bad}).reading.diagnostics.size(), 1u);
    }
}

TEST(RolloutState, WritesItsKeysInOrderAndReadsThemBack) {
    RolloutState s{.session = "s", .records = true};
    // Unset fields are left out. Reading back ignores unknown keys but refuses a known key of the
    // wrong type.
    EXPECT_EQ(s.to_json(), R"({"session":"s","records":true})");
    EXPECT_EQ(RolloutState::from_json(s.to_json()), s);
    EXPECT_FALSE(RolloutState::from_json("not json"));
    EXPECT_FALSE(RolloutState::from_json(R"({"session":1})"));
    EXPECT_EQ(RolloutState::from_json(R"({"other":1})"), RolloutState{});
}

}  // namespace
}  // namespace norvo_usage::codex
