#include <gtest/gtest.h>
#include <random>

#include "link/tests/support/script_driver.hpp"

namespace norvo_link {
namespace {

// Random scripts of server messages, binary frames and consumer actions never leave anything
// reserved once the link is retired and every handle is dropped.
TEST(RandomScripts, ThePoolsDrainAfterRetirement) {
    for (bool gather : {false, true}) {
        SCOPED_TRACE(gather ? "a carrier that takes runs" : "one message at a time");
        std::mt19937 random(61);
        for (int round = 0; round < 2000; ++round) {
            std::vector<std::uint8_t> script(64 + random() % 512);
            for (auto& b : script) {
                b = static_cast<std::uint8_t>(random());
            }
            ASSERT_TRUE(testing::run_script(script, gather)) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace norvo_link
