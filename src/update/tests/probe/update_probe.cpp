// A small program the update tests run as a staged or installed program. The first argument
// picks what it does: "--version" prints "norvo 0.1.25"; "version-stderr" prints it on
// standard error; "env" prints its environment, one variable a line; "pwd" prints its working
// folder; "stdin" copies standard input to standard output; "flood N" writes N bytes to each
// output; "sleep MS"; "exit N" writes "probe failed" to standard error and exits N; "kill"
// ends itself with SIGKILL.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "--version";
    if (mode == "--version") {
        std::printf("norvo 0.1.25\n");
    } else if (mode == "version-stderr") {
        std::fprintf(stderr, "norvo 0.1.25\n");
    } else if (mode == "env") {
        for (char** e = environ; *e != nullptr; ++e) {
            std::printf("%s\n", *e);
        }
    } else if (mode == "pwd") {
        char buf[4096];
        std::printf("%s\n", getcwd(buf, sizeof buf));
    } else if (mode == "stdin") {
        char buf[256];
        ssize_t n = read(0, buf, sizeof buf);
        std::printf("read %zd\n", n);
    } else if (mode == "flood" && argc > 2) {
        long n = std::atol(argv[2]);
        std::string chunk(65536, 'x');
        for (long done = 0; done < n;) {
            long piece = std::min<long>(n - done, static_cast<long>(chunk.size()));
            std::fwrite(chunk.data(), 1, static_cast<std::size_t>(piece), stdout);
            std::fwrite(chunk.data(), 1, static_cast<std::size_t>(piece), stderr);
            done += piece;
        }
    } else if (mode == "sleep" && argc > 2) {
        usleep(static_cast<useconds_t>(std::atol(argv[2])) * 1000);
    } else if (mode == "exit" && argc > 2) {
        std::fprintf(stderr, "probe failed");
        return std::atoi(argv[2]);
    } else if (mode == "kill") {
        std::raise(SIGKILL);
    }
    return 0;
}
