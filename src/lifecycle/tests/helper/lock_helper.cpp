// A second process for the lock tests.
//   lock_helper hold PATH COMPONENT   takes the lock, prints "held" or the error, then waits
//                                     for its standard input to close before it exits
//   lock_helper wait                  waits for its standard input to close
//   lock_helper hold-past-exit PATH COMPONENT OPENS
//                                     takes the lock, leaves it to a child, prints "held" and
//                                     exits; the child lets go after OPENS more opens of PATH
//                                     (0: never) or when its standard input closes
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string_view>
#include <sys/inotify.h>
#include <unistd.h>

#include "lifecycle/instance_lock.hpp"

namespace {

void wait_for_eof() {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
}

// The child's side of hold-past-exit: the lock's descriptor is its own copy of the parent's.
[[noreturn]] void keep_until_opened(char const* path, long opens, int ready) {
    int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, path, IN_OPEN) < 0) {
        ::_exit(3);
    }
    (void)::write(ready, "r", 1);
    ::close(ready);
    long seen = 0;
    for (;;) {
        pollfd fds[2] = {{watch, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            char c;
            if (::read(STDIN_FILENO, &c, 1) <= 0) {
                ::_exit(0);
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            alignas(inotify_event) char events[4096];
            auto n = ::read(watch, events, sizeof events);
            for (long at = 0; at < n;) {
                auto const* event = reinterpret_cast<inotify_event const*>(events + at);
                seen += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<long>(sizeof(inotify_event) + event->len);
            }
            if (opens > 0 && seen >= opens) {
                ::_exit(0);
            }
        }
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
    if (mode == "hold-past-exit" && argc == 5) {
        norvo_lifecycle::LockMetadata metadata{.component = argv[3],
                                               .pid = static_cast<std::uint32_t>(::getpid())};
        auto lock = norvo_lifecycle::InstanceLock::try_acquire(argv[2], metadata);
        if (!lock) {
            std::printf("%s\n", lock.error().message().c_str());
            return 1;
        }
        int ready[2];
        if (::pipe(ready) != 0) {
            return 1;
        }
        std::fflush(stdout);
        if (::fork() == 0) {
            ::close(ready[0]);
            keep_until_opened(argv[2], std::strtol(argv[4], nullptr, 10), ready[1]);
        }
        ::close(ready[1]);
        char c;
        if (::read(ready[0], &c, 1) != 1) {
            return 1;
        }
        std::printf("held\n");
        std::fflush(stdout);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: lock_helper hold PATH COMPONENT | wait | hold-past-exit PATH COMPONENT "
                 "OPENS\n");
    return 2;
}
