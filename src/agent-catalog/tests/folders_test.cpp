/*
 * Pins how many install folders each system gets, how they split into plain and versioned ones,
 * and where a few of them stand in the list.
 */
#include "agent-catalog/folders.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using namespace norvo_agent_catalog;
using folders::Folder;

// Returns the number of `Plain` entries first and of all other entries second.
std::pair<long, long> counts(std::vector<Folder> const& list) {
    auto plain = std::count_if(list.begin(), list.end(), [](auto const& f) {
        return std::holds_alternative<Folder::Plain>(f.value);
    });
    return {plain, static_cast<long>(list.size()) - plain};
}

TEST(InstallFolders, CountsPerSystem) {
    std::filesystem::path home = "/home/u";
    EXPECT_TRUE(folders::install_folders(System::windows, home).empty());
    EXPECT_EQ(counts(folders::install_folders(System::linux_os, home)), std::make_pair(11L, 4L));
    EXPECT_EQ(counts(folders::install_folders(System::mac_os, home)), std::make_pair(10L, 5L));
}

// Indexes 8 and 12 fix positions, so inserting a folder ahead of them fails here as well as in the
// counts.
TEST(InstallFolders, StartWithTheHomesOwnAndJoinVersionsWithTheirSuffix) {
    auto list = folders::install_folders(System::linux_os, "/home/u");
    EXPECT_EQ(list.front(), (Folder{Folder::Plain{"/home/u/.local/bin"}}));
    EXPECT_EQ(list[8], (Folder{Folder::Plain{"/home/linuxbrew/.linuxbrew/bin"}}));
    EXPECT_EQ(
        list[12],
        (Folder{Folder::Versions{"/home/u/.local/share/fnm/node-versions", "installation/bin"}}));
}

}  // namespace
