#include "base/quoted.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace norvo_base {
namespace {

struct QuotedCase {
    std::string text;
    std::string kept;     // with C1::kept
    std::string escaped;  // with C1::escaped
};

TEST(Quoted, EscapesWhatAMessageCannotShowAndKeepsTheRest) {
    std::vector<QuotedCase> cases = {
        {"plain", "\"plain\"", "\"plain\""},
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"l1\nl2\r\t", R"("l1\nl2\r\t")", R"("l1\nl2\r\t")"},
        {std::string("nul\0x", 5), R"("nul\0x")", R"("nul\0x")"},
        {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")", R"("bell\u{7} del\u{7f}")"},
        // U+0085 and U+009B: C1 controls, which a terminal may act on.
        {"c1\xc2\x85 csi\xc2\x9b", "\"c1\xc2\x85 csi\xc2\x9b\"", R"("c1\u{85} csi\u{9b}")"},
        // U+00A0 and U+00E9 are no controls; a lone 0xC2 at the end stays as it is.
        {"nbsp\xc2\xa0 \xc3\xa9 \xc2", "\"nbsp\xc2\xa0 \xc3\xa9 \xc2\"",
         "\"nbsp\xc2\xa0 \xc3\xa9 \xc2\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.kept);
        EXPECT_EQ(norvo_base::quoted(c.text), c.kept);
        EXPECT_EQ(norvo_base::quoted(c.text, C1::escaped), c.escaped);
    }
}

}  // namespace
}  // namespace norvo_base
