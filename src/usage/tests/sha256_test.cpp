#include "usage/sha256.hpp"

#include <gtest/gtest.h>
#include <string>

#include "usage/tests/support/make.hpp"

namespace norvo_usage {
namespace {

using testing::hex;

struct Known {
    std::string text;
    char const* digest;
};

// The published digests, fed whole and in pieces of sizes that end below, at and past the
// bytes gathered in place, so both roads and the switch between them give the same digest.
TEST(Sha256, GivesTheKnownDigestHoweverTheTextIsCut) {
    Known const known[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto const& k : known) {
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::size_t{255}, std::size_t{256}, std::size_t{257},
              std::size_t{4096}, k.text.size() + 1}) {
            SCOPED_TRACE(::testing::Message() << k.text.size() << " bytes in pieces of " << piece);
            Sha256 h;
            for (std::size_t at = 0; at < k.text.size(); at += piece) {
                h.update(std::string_view(k.text).substr(at, piece));
            }
            EXPECT_EQ(hex(h.finish()), k.digest);
        }
    }
}

// A large part after small ones keeps their order.
TEST(Sha256, KeepsTheOrderOfSmallPartsBeforeALargeOne) {
    std::string const big(300, 'b');
    Sha256 cut;
    cut.update(std::string_view("ab"));
    cut.update(std::string_view(big));
    cut.update(std::string_view("c"));
    Sha256 whole;
    whole.update(std::string_view("ab" + big + "c"));
    EXPECT_EQ(hex(cut.finish()), hex(whole.finish()));
}

}  // namespace
}  // namespace norvo_usage
