// Writes the manual page norvo(1) to the file named by its one argument, at build time.
#include <cstdio>
#include <fstream>

#include "help/man_page.hpp"
#include "machine/cli/man_page.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: norvo_man_page <OUTPUT>\n", stderr);
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << norvo_help::render_man(norvo_machine::cli::man_page());
    out.close();
    if (!out) {
        std::fprintf(stderr, "norvo_man_page: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
