#include "wire/frame.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace norvo_wire::frame {
namespace {

std::vector<std::uint8_t> message(std::uint8_t kind, std::uint8_t version, std::uint64_t id,
                                  std::size_t payload) {
    std::vector<std::uint8_t> out = Header{kind, version, id, 9}.encode({});
    out.resize(HEADER_BYTES + payload, 0x5a);
    return out;
}

struct DecodeCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: decodes
};

class FrameDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(FrameDecodeTest, DecodesOrRefusesWithTheExactText) {
    auto const& c = GetParam();
    auto r = decode(c.bytes);
    if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().message();
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

std::vector<DecodeCase> const decode_cases = {
    {"SeventeenBytes", std::vector<std::uint8_t>(17, 3), "binary frame: shorter than header"},
    {"EmptyMessage", {}, "binary frame: shorter than header"},
    {"FinOfEighteenBytes", message(4, 1, 7, 0), ""},
    {"DataWithoutPayload", message(3, 1, 7, 0), "binary frame: invalid stream data size"},
    {"DataOfOneByte", message(3, 1, 7, 1), ""},
    {"DataOfLargestSize", message(3, 1, 7, 65'536), ""},
    {"DataOneByteTooLong", message(3, 1, 7, 65'537), "binary frame: invalid stream data size"},
    {"VersionZero", message(3, 0, 7, 1), "binary frame: unsupported stream frame version"},
    {"VersionTwoCheckedBeforeIdentity", message(4, 2, 0, 0),
     "binary frame: unsupported stream frame version"},
    {"StreamZero", message(3, 1, 0, 1), "binary frame: invalid stream identity"},
    {"FinWithData", message(4, 1, 7, 1), "binary frame: stream FIN carries data"},
    {"KindOneAnyVersion", message(1, 9, 0, 0), ""},
    {"KindTwoLong", message(2, 0, 0, 70'000), ""},
    {"KindNine", message(9, 1, 3, 2), ""},
};

INSTANTIATE_TEST_SUITE_P(Frames, FrameDecodeTest, ::testing::ValuesIn(decode_cases),
                         [](auto const& info) { return info.param.name; });

TEST(FrameDecode, WholeMessageSizesAreTheBounds) {
    EXPECT_EQ(message(3, 1, 7, 65'536).size(), 65'554u);
    EXPECT_EQ(message(3, 1, 7, 65'537).size(), 65'555u);
}

TEST(FrameDecode, ReadsIdentityAndSequenceBigEndianAndBorrowsThePayload) {
    std::vector<std::uint8_t> bytes = {3, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'x'};
    auto r = decode(bytes);
    ASSERT_TRUE(r);
    auto const& s = std::get<StreamFrame>(*r);
    EXPECT_EQ(s.stream.value(), 256u);
    EXPECT_EQ(s.seq, 2u);
    ASSERT_TRUE(s.data);
    EXPECT_EQ(s.data->data(), bytes.data() + 18);
    EXPECT_EQ(s.data->size(), 1u);
}

TEST(FrameDecode, OtherKindsKeepTheirHeaderAndClass) {
    auto r = decode(message(2, 7, 0, 3));
    ASSERT_TRUE(r);
    auto const& o = std::get<OtherFrame>(*r);
    EXPECT_EQ(o.type, OtherClass::Kind2);
    EXPECT_EQ(o.header.version, 7);
    EXPECT_EQ(o.payload.size(), 3u);
    EXPECT_EQ(std::get<OtherFrame>(*decode(message(9, 1, 1, 0))).type, OtherClass::Unrecognised);
}

TEST(FrameEncode, WritesTheTwentyOneByteDataFrame) {
    std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
    auto bytes = Header{3, 1, 5, 0}.encode(abc);
    std::vector<std::uint8_t> expected = {3,   1,                       // kind, version
                                          0,   0,   0,  0, 0, 0, 0, 5,  // id
                                          0,   0,   0,  0, 0, 0, 0, 0,  // seq
                                          'a', 'b', 'c'};
    EXPECT_EQ(bytes.size(), 21u);
    EXPECT_EQ(bytes, expected);
    auto back = decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<StreamFrame>(*back).stream.value(), 5u);
}

}  // namespace
}  // namespace norvo_wire::frame
