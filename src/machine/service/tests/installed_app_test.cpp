#include "machine/service/installed_app.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace norvo_machine::service {
namespace {

namespace fs = std::filesystem;

norvo_platform::Facts running(fs::path const& program, norvo_platform::Os os) {
    norvo_platform::Facts facts;
    facts.os = os;
    facts.exe = norvo_platform::Exe::from(program, fs::canonical(program));
    return facts;
}

TEST(InstalledApp, IsTheAppBesideTheResolvedProgramOnLinuxOnly) {
    norvo_base::testing::TempDir dir;
    auto const bin = dir.path() / "opt" / "bin";
    auto const links = dir.path() / "links";
    fs::create_directories(bin);
    fs::create_directories(links);
    { std::ofstream(bin / "norvo") << "machine"; }
    fs::create_symlink(bin / "norvo", links / "norvo");
    auto const real_bin = fs::canonical(bin);

    // No app installed yet: the place it would have.
    EXPECT_EQ(installed_app(running(links / "norvo", norvo_platform::Os::linux_)),
              real_bin / "norvo-app");

    // An app that is a link names the program it leads to, as /proc/PID/exe would.
    auto const apps = dir.path() / "apps";
    fs::create_directories(apps);
    { std::ofstream(apps / "norvo-app") << "app"; }
    fs::create_symlink(apps / "norvo-app", bin / "norvo-app");
    EXPECT_EQ(installed_app(running(links / "norvo", norvo_platform::Os::linux_)),
              fs::canonical(apps) / "norvo-app");

    EXPECT_EQ(installed_app(running(links / "norvo", norvo_platform::Os::macos)), std::nullopt);
    norvo_platform::Facts unknown;
    unknown.os = norvo_platform::Os::linux_;
    EXPECT_EQ(installed_app(unknown), std::nullopt);
}

}  // namespace
}  // namespace norvo_machine::service
