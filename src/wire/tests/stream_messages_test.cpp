/*
 * Checks the direct reader and writer for flow credit messages against the general envelope code.
 * read_flow_credit accepts only the exact text that the writers produce and gives nothing for any
 * other, so that the general reader decides about the rest. The table therefore sets down for each
 * text whether the direct path takes it, and the test compares the results of the direct, tree and
 * envelope readers. A second test runs the other way, from values to text and back.
 */
#include "wire/stream_messages.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

#include "wire/detail/plain_call.hpp"
#include "wire/envelope.hpp"

namespace norvo_wire {
namespace {

// A credit message has no id, so the envelope gets none; this form lets the results of both paths
// be compared directly.
Envelope envelope_of(CreditMessage const& m) {
    return Envelope{.v = m.v, .epoch = m.epoch, .id = std::nullopt, .body = m.credit};
}

struct CreditTextCase {
    // Also becomes the test's name through the generator at the end of the table, so it has to be
    // unique and made of letters, digits and underscores only.
    std::string name;
    std::string text;
    bool read_straight;  // whether `read_flow_credit` takes it, not the envelope reader
};

// Writes the keys in the order the writers use and inserts the arguments as they are, unquoted and
// unchecked. That lets a case slip in broken numbers or further keys: a consumed value of
// 1,"consumed":2 makes a duplicate key.
std::string credit(std::string_view v, std::string_view epoch, std::string_view channel,
                   std::string_view consumed) {
    return R"({"v":)" + std::string(v) + R"(,"epoch":)" + std::string(epoch) +
           R"(,"t":"flow_credit","channel":)" + std::string(channel) + R"(,"consumed":)" +
           std::string(consumed) + "}";
}

constexpr std::string_view stream5 = R"({"kind":"stream","stream":5})";

class CreditText : public ::testing::TestWithParam<CreditTextCase> {};

// A text read straight gives what the tree reader gives, and is what both writers write; every
// other text is left to the tree reader, whatever it makes of it. The envelope's reader, which
// reads credits straight, agrees with the tree on every text.
TEST_P(CreditText, ReadsStraightOnlyWhatTheEnvelopeReaderReadsTheSame) {
    auto const& c = GetParam();
    auto straight = read_flow_credit(c.text);
    auto tree = detail::envelope_from_tree(c.text);
    auto read = Envelope::from_json(c.text);
    // Has to hold before the branch below: once both agree, a value in one means a value in the
    // other, and likewise for the errors.
    ASSERT_EQ(read.has_value(), tree.has_value());
    if (read) {
        EXPECT_EQ(*read, *tree);
    } else {
        // The wording must match too, so a caller cannot tell from an error which path was tried
        // first.
        EXPECT_EQ(read.error().message(), tree.error().message());
    }
    // A false flag says only that the direct reader steps aside. The text may still be good for
    // the tree reader, or be refused by it as well.
    ASSERT_EQ(straight.has_value(), c.read_straight);
    if (!straight) {
        return;
    }
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(envelope_of(*straight), *tree);
    // Both writers have to give back the very same bytes. This is why a text with spaces, escapes
    // or moved keys cannot be one that is read straight, even where it means the same.
    EXPECT_EQ(flow_credit_text(*straight), c.text);
    EXPECT_EQ(tree->to_json().value(), c.text);
}

// The first five cases are read straight, up to the widest values: 65535 for the version and
// 2^64-1 for the other numbers. The next ones go over those limits. 99999999999999999999 has 20
// digits, just like 2^64-1, so counting digits would not be enough to catch it. After them come
// zero ids, number forms the writers never produce, and changes to keys, spacing, escapes and
// length; cut_short ends inside the channel object.
INSTANTIATE_TEST_SUITE_P(
    Texts, CreditText,
    ::testing::Values(
        CreditTextCase{"stream", credit("1", "7", stream5, "65536"), true},
        CreditTextCase{"call", credit("1", "7", R"({"kind":"call","call":42})", "1024"), true},
        CreditTextCase{"zeros", credit("0", "0", stream5, "0"), true},
        CreditTextCase{
            "widest",
            credit("65535", "18446744073709551615",
                   R"({"kind":"stream","stream":18446744073709551615})", "18446744073709551615"),
            true},
        CreditTextCase{"odd_values", credit("1", "4294967297", stream5, "1000001"), true},
        CreditTextCase{"version_too_wide", credit("65536", "7", stream5, "1"), false},
        CreditTextCase{"epoch_too_wide", credit("1", "18446744073709551616", stream5, "1"), false},
        CreditTextCase{"consumed_too_wide", credit("1", "7", stream5, "99999999999999999999"),
                       false},
        CreditTextCase{"zero_stream", credit("1", "7", R"({"kind":"stream","stream":0})", "1"),
                       false},
        CreditTextCase{"zero_call", credit("1", "7", R"({"kind":"call","call":0})", "1"), false},
        CreditTextCase{"leading_zero", credit("1", "07", stream5, "1"), false},
        CreditTextCase{"negative", credit("1", "7", stream5, "-1"), false},
        CreditTextCase{"fraction", credit("1", "7", stream5, "1.0"), false},
        CreditTextCase{"exponent", credit("1", "7", stream5, "1e3"), false},
        CreditTextCase{"no_digits", credit("1", "", stream5, "1"), false},
        CreditTextCase{"quoted_number", credit("1", "7", stream5, R"("1")"), false},
        CreditTextCase{"other_kind", credit("1", "7", R"({"kind":"pipe","pipe":5})", "1"), false},
        CreditTextCase{"channel_key_after",
                       credit("1", "7", R"({"stream":5,"kind":"stream"})", "1"), false},
        CreditTextCase{"channel_extra_key",
                       credit("1", "7", R"({"kind":"stream","stream":5,"call":3})", "1"), false},
        CreditTextCase{"spaces",
                       R"({ "v":1,"epoch":7,"t":"flow_credit","channel":)" + std::string(stream5) +
                           R"(,"consumed":1})",
                       false},
        CreditTextCase{"with_id",
                       R"({"v":1,"epoch":7,"id":3,"t":"flow_credit","channel":)" +
                           std::string(stream5) + R"(,"consumed":1})",
                       false},
        CreditTextCase{"keys_moved",
                       R"({"epoch":7,"v":1,"t":"flow_credit","channel":)" + std::string(stream5) +
                           R"(,"consumed":1})",
                       false},
        CreditTextCase{"duplicate_consumed", credit("1", "7", stream5, "1,\"consumed\":2"), false},
        CreditTextCase{"trailing_space", credit("1", "7", stream5, "1") + " ", false},
        CreditTextCase{"trailing_bytes", credit("1", "7", stream5, "1") + "}", false},
        CreditTextCase{"cut_short", credit("1", "7", stream5, "1").substr(0, 60), false},
        CreditTextCase{"other_tag",
                       R"({"v":1,"epoch":7,"t":"flow_credits","channel":)" + std::string(stream5) +
                           R"(,"consumed":1})",
                       false},
        CreditTextCase{"escaped_tag",
                       R"({"v":1,"epoch":7,"t":"flow\u005fcredit","channel":)" +
                           std::string(stream5) + R"(,"consumed":1})",
                       false},
        CreditTextCase{"escaped_kind",
                       credit("1", "7", R"({"kind":"str\u0065am","stream":5})", "1"), false},
        CreditTextCase{"escaped_key",
                       R"({"v":1,"\u0065poch":7,"t":"flow_credit","channel":)" +
                           std::string(stream5) + R"(,"consumed":1})",
                       false},
        CreditTextCase{"plus_sign", credit("1", "+7", stream5, "1"), false},
        CreditTextCase{"tab_inside", credit("1", "7", "{\"kind\":\"stream\",\t\"stream\":5}", "1"),
                       false},
        CreditTextCase{"duplicate_epoch", credit("1", "7,\"epoch\":8", stream5, "1"), false},
        CreditTextCase{"empty", "", false}),
    [](auto const& info) { return info.param.name; });

// The writer gives the envelope writer's text for credits of odd widths and both channels.
TEST(CreditTextWriter, WritesWhatTheEnvelopeWriterWrites) {
    // Ids start at 1 because a channel id of 0 is not accepted, and the factories' results are
    // dereferenced below without a check. 9 and 10 cross from one digit to two, 4294967296 is the
    // first value beyond 32 bits, and the last is the widest.
    for (std::uint64_t id : {1ull, 9ull, 10ull, 4'294'967'296ull, 18'446'744'073'709'551'615ull}) {
        for (std::uint64_t n : {0ull, 1023ull, 131'072ull, 18'446'744'073'709'551'615ull}) {
            for (bool stream : {true, false}) {
                SCOPED_TRACE(std::to_string(id) + " " + std::to_string(n) + " " +
                             (stream ? "stream" : "call"));
                // Version and epoch are derived from the loop values to vary their widths as well.
                // The mask keeps the low 16 bits: 131072 gives version 0, and the widest n gives
                // 65535. With id 9 and n 1023 the epoch is 1014, and with both at their widest it
                // is 0.
                CreditMessage m{
                    .v = static_cast<std::uint16_t>(n & 0xffff),
                    .epoch = n ^ id,
                    .credit = FlowCredit{.channel = stream ? Channel::stream(*StreamId::from(id))
                                                           : *Channel::call(id),
                                         .consumed = n}};
                auto text = flow_credit_text(m);
                EXPECT_EQ(text, envelope_of(m).to_json().value());
                // The text just written must also be one that the direct reader takes, so writer
                // and reader cannot drift apart.
                auto back = read_flow_credit(text);
                ASSERT_TRUE(back);
                EXPECT_EQ(envelope_of(*back), envelope_of(m));
            }
        }
    }
}

}  // namespace
}  // namespace norvo_wire
