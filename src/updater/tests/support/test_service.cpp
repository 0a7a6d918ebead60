// A stand-in for the machine program under its service manager: "--version" prints its
// version; otherwise it runs until it is told to stop.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#ifndef NORVO_TEST_VERSION
#error "NORVO_TEST_VERSION names the version this program reports"
#endif

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("norvo %s (test)\n", NORVO_TEST_VERSION);
        return 0;
    }
    for (;;) {
        ::pause();
    }
}
