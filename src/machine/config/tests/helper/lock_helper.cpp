// A second process for the configuration lock tests: takes the lock of the folder given, prints
// "held" or the error, then holds it until its standard input closes.
#include <cstdio>
#include <unistd.h>

#include "machine/config/transaction.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lock_helper FOLDER\n");
        return 2;
    }
    auto lock = norvo_machine::config::acquire_config_lock(argv[1]);
    std::printf("%s\n", lock ? "held" : lock.error().message().c_str());
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return lock ? 0 : 1;
}
