// logind's part on the system bus, for the journeys: `fake_logind SESSION LOCKED_FILE` owns
// org.freedesktop.login1 on the bus DBUS_SYSTEM_BUS_ADDRESS names and answers the one property
// the desk's session check reads there, the session's LockedHint: true while LOCKED_FILE exists.
// It prints "ready" once the name is its own and serves until killed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

std::string locked_file;

int locked_hint(sd_bus*, char const*, char const*, char const*, sd_bus_message* reply, void*,
                sd_bus_error*) {
    int const locked = ::access(locked_file.c_str(), F_OK) == 0 ? 1 : 0;
    return sd_bus_message_append(reply, "b", locked);
}

sd_bus_vtable const session_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LockedHint", "b", locked_hint, 0, 0),
    SD_BUS_VTABLE_END,
};

int fail(char const* step, int r) {
    std::fprintf(stderr, "fake_logind: %s: %s\n", step, std::strerror(-r));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fake_logind SESSION LOCKED_FILE\n");
        return 2;
    }
    locked_file = argv[2];
    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_system(&bus); r < 0) {
        return fail("open the system bus", r);
    }
    char* path = nullptr;
    if (int r = sd_bus_path_encode("/org/freedesktop/login1/session", argv[1], &path); r < 0) {
        return fail("name the session's object", r);
    }
    if (int r = sd_bus_add_object_vtable(bus, nullptr, path, "org.freedesktop.login1.Session",
                                         session_vtable, nullptr);
        r < 0) {
        return fail("add the session's object", r);
    }
    std::free(path);
    if (int r = sd_bus_request_name(bus, "org.freedesktop.login1", 0); r < 0) {
        return fail("own org.freedesktop.login1", r);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            return fail("serve", r);
        }
        if (r > 0) {
            continue;
        }
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) {
            return fail("wait", r);
        }
    }
}
