// The updater with its service-manager programs taken from the folder that
// NORVO_UPDATER_TEST_BIN names, and no desktop layout decision: what the fake systemd starts
// in the tests.
#include <cstdlib>
#include <iostream>

#include "updater/commands.hpp"

int main(int argc, char** argv) {
    auto context = norvo_updater::Context::system(std::cout, std::cerr);
    if (char const* bin = std::getenv("NORVO_UPDATER_TEST_BIN")) {
        context.tools.search_path = bin;
        context.systemd_run = std::filesystem::path(bin) / "systemd-run";
        context.tools.ps = std::filesystem::path(bin) / "ps";
        context.tools.codesign = std::filesystem::path(bin) / "codesign";
        // The test installation lies in a temporary folder, not where a person's program is.
        context.single_file_guard = [](std::filesystem::path const&) {
            return std::optional<std::string>();
        };
    }
    return norvo_updater::main(std::vector<std::string>(argv, argv + argc), context);
}
