/*
 * Runs the updater with the system context and the standard streams.
 */
#include <iostream>

#include "updater/commands.hpp"

int main(int argc, char** argv) {
    auto context = norvo_updater::Context::system(std::cout, std::cerr);
    return norvo_updater::main(std::vector<std::string>(argv, argv + argc), context);
}
