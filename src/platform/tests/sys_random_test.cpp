/*
 * Tests that `getentropy` fills a buffer with new bytes on each call, and that a failure carries
 * the errno and the name of the call.
 */
#include "platform/sys_random.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <gtest/gtest.h>

namespace norvo_platform::sys {
namespace {

TEST(GetentropyTest, FillsTheBufferWithFreshBytes) {
    std::array<std::byte, 32> a{};
    std::array<std::byte, 32> b{};
    ASSERT_TRUE(getentropy(a));
    ASSERT_TRUE(getentropy(b));
    EXPECT_NE(a, b);
    EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](std::byte x) { return x == std::byte{0}; }));
}

TEST(GetentropyTest, RequestOverTheSystemLimitFailsWithItsErrno) {
    // One byte more than the 256 that `getentropy` accepts in a single request.
    std::array<std::byte, 257> big{};
    auto r = getentropy(big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EIO);
    EXPECT_EQ(r.error().call, "getentropy");
}

}  // namespace
}  // namespace norvo_platform::sys
