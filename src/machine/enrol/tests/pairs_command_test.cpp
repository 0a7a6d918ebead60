/*
 * Takes one client key through pairing, pairing again, listing and two removals in a temporary
 * folder; a single stream collects the answers, so their order is checked too.
 */
#include "machine/enrol/pairs_command.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "base/base64.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_machine::enrol {
namespace {

TEST(PairsCommands, RoundTripWithTheirFourAnswers) {
    norvo_base::testing::TempDir tmp;
    auto const key = norvo_base::b64(std::vector<unsigned char>(32, 7));
    std::ostringstream out;
    // The spaces and newline must not reach the file: the bare key in the next call has to match
    // the stored one.
    ASSERT_TRUE(pair_command(tmp.path(), "  " + key + "\n", "my phone", out));
    ASSERT_TRUE(pair_command(tmp.path(), key, "again", out));
    std::ifstream in(tmp / "clients.allow", std::ios::binary);
    std::string const bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes, key + " my phone\n");
    pairs_command(tmp.path(), out);
    ASSERT_TRUE(unpair_command(tmp.path(), key, out));
    ASSERT_TRUE(unpair_command(tmp.path(), key, out));
    EXPECT_EQ(out.str(), "paired\nalready paired\n" + key + "  my phone\nremoved\nnot paired\n");
    // Four base64 characters decode to three bytes, so the length is what fails.
    auto bad = pair_command(tmp.path(), "AAAA", "", out);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "bad key: not 32 bytes");
}

}  // namespace
}  // namespace norvo_machine::enrol
