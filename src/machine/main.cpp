#include <cstdio>
#include <fmt/format.h>
#include <string_view>

#include "buildinfo/version.hpp"

// The full command line comes later; for now the program answers --version and refuses
// anything else as a usage error.
int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        fmt::print("norvo {}\n", norvo_buildinfo::VERSION);
        return 0;
    }
    if (argc < 2) {
        fmt::print(stderr, "norvo: a command is required\n");
    } else {
        fmt::print(stderr, "norvo: unexpected argument '{}'\n", argv[1]);
    }
    return 2;
}
