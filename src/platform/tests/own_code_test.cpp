#include "platform/own_code.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The resident kilobytes of this program's code mappings, from /proc/self/smaps.
long code_resident_kb() {
    char exe[4096];
    auto const n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return -1;
    }
    std::string const path(exe, static_cast<std::size_t>(n));
    std::ifstream smaps("/proc/self/smaps");
    long kb = 0;
    bool code = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.find(" r-xp ") != std::string::npos) {
            code = line.ends_with(path);
        } else if (line.find('-') < line.find(' ') && line.find(' ') != std::string::npos &&
                   line.find(':') > line.find(' ')) {
            code = false;  // another mapping's header
        } else if (code && line.starts_with("Rss:")) {
            kb += std::stol(line.substr(4));
        }
    }
    return kb;
}

TEST(OwnCode, GivesBackTheCodePagesAndTheProgramRunsOn) {
    auto const before = code_resident_kb();
    ASSERT_GT(before, 0);
    auto const released = norvo_platform::release_read_only_pages();
    ASSERT_TRUE(released) << released.error().message();
    EXPECT_GT(*released, 0u);
    auto const after = code_resident_kb();
    EXPECT_LT(after, before);
    // The code runs on: its pages come back on use.
    EXPECT_EQ(norvo_platform::release_read_only_pages().has_value(), true);
    EXPECT_GT(code_resident_kb(), 0);
}

}  // namespace
