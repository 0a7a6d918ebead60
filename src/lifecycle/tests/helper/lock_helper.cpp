// A second process for the lock tests.
//   lock_helper hold PATH COMPONENT   takes the lock, prints "held" or the error, then waits
//                                     for its standard input to close before it exits
//   lock_helper wait                  waits for its standard input to close
#include <cstdio>
#include <string_view>
#include <unistd.h>

#include "lifecycle/instance_lock.hpp"

namespace {

void wait_for_eof() {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "wait" && argc == 2) {
        wait_for_eof();
        return 0;
    }
    if (mode == "hold" && argc == 4) {
        norvo_lifecycle::LockMetadata metadata{.component = argv[3],
                                               .pid = static_cast<std::uint32_t>(::getpid())};
        auto lock = norvo_lifecycle::InstanceLock::try_acquire(argv[2], metadata);
        std::printf("%s\n", lock ? "held" : lock.error().message().c_str());
        std::fflush(stdout);
        wait_for_eof();
        return lock ? 0 : 1;
    }
    std::fprintf(stderr, "usage: lock_helper hold PATH COMPONENT | wait\n");
    return 2;
}
