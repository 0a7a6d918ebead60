#include "machine/link/answer.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

namespace norvo_machine::link {
namespace {

// An answer goes out as one call_result unless result pieces are agreed and its payload is
// longer than a piece; a payload too large for any result is replaced by the refusal first.
struct WholeCase {
    std::string name;
    std::size_t bytes;
    bool result_pieces;
    bool whole;
    bool refused;
};

void PrintTo(WholeCase const& c, std::ostream* os) { *os << c.name; }

class WholeAnswerTest : public ::testing::TestWithParam<WholeCase> {};

TEST_P(WholeAnswerTest, IsOneMessageOrLeftForThePieces) {
    auto const& c = GetParam();
    std::string const payload(c.bytes, 'a');
    ToolAnswer answer{.bytes = payload, .outcome = "ok"};
    auto whole = whole_answer(12, 4, answer, c.result_pieces);
    ASSERT_EQ(whole.has_value(), c.whole);
    if (!whole) {
        // Left for the pieces as it came.
        EXPECT_EQ(answer.bytes, payload);
        EXPECT_EQ(answer.outcome, "ok");
        return;
    }
    EXPECT_EQ(whole->epoch, 4u);
    EXPECT_EQ(whole->id, std::optional<std::uint64_t>{12});
    auto const* result = std::get_if<norvo_wire::CallResult>(&whole->body);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->pieces, 0u);
    if (c.refused) {
        auto const expected = too_large(c.bytes);
        EXPECT_EQ(result->payload, expected.bytes);
        EXPECT_EQ(result->outcome, std::optional<std::string>{"too_large"});
        auto const message =
            boost::json::parse(result->payload).at("error").at("message").as_string();
        EXPECT_NE(std::string_view(message).find(std::to_string(c.bytes)), std::string_view::npos)
            << message;
    } else {
        EXPECT_EQ(result->payload, payload);
        EXPECT_EQ(result->outcome, std::optional<std::string>{"ok"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WholeAnswerTest,
    ::testing::Values(WholeCase{"empty", 0, true, true, false},
                      WholeCase{"one_piece_exactly", piece_bytes, true, true, false},
                      WholeCase{"one_byte_past_a_piece", piece_bytes + 1, true, false, false},
                      WholeCase{"past_a_piece_without_pieces", piece_bytes + 1, false, true, false},
                      WholeCase{"the_largest_result", max_result_bytes, false, true, false},
                      WholeCase{"the_largest_result_in_pieces", max_result_bytes, true, false,
                                false},
                      WholeCase{"too_large", max_result_bytes + 1, false, true, true},
                      WholeCase{"too_large_with_pieces", max_result_bytes + 1, true, true, true}),
    [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace norvo_machine::link
