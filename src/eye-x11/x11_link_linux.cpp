#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "eye-x11/x11.hpp"
#include "eye-x11/x11_link.hpp"
#include "eye-x11/xlib.hpp"

namespace norvo_eye_x11 {

namespace {

using Handler = int (*)(Display*, XErrorEvent*);
using IoHandler = int (*)(Display*);

std::mutex registry_mutex;
std::unordered_map<Display*, Link*> registry;
Handler previous = nullptr;
IoHandler previous_io = nullptr;

int on_error(Display* dpy, XErrorEvent* event) {
    Link* link = nullptr;
    Handler next = nullptr;
    {
        std::lock_guard lock(registry_mutex);
        if (auto it = registry.find(dpy); it != registry.end()) {
            link = it->second;
        }
        next = previous;
    }
    if (link != nullptr) {
        link->record(event->error_code);
        return 0;
    }
    return next != nullptr ? next(dpy, event) : 0;
}

int on_io_error(Display* dpy) {
    IoHandler next = nullptr;
    {
        std::lock_guard lock(registry_mutex);
        if (registry.contains(dpy)) {
            return 0;  // the exit handler marks the link lost
        }
        next = previous_io;
    }
    return next != nullptr ? next(dpy) : 0;
}

// Puts our handler first, keeping whichever was there (GDK's, once GTK opened its display).
void install(Display* dpy, Link* link) {
    std::lock_guard lock(registry_mutex);
    registry[dpy] = link;
    auto before = XSetErrorHandler(on_error);
    if (before != on_error) {
        previous = before;
    }
    auto before_io = XSetIOErrorHandler(on_io_error);
    if (before_io != on_io_error) {
        previous_io = before_io;
    }
}

// A server that went away ends our connection, not the process: whoever still calls finds
// nothing answered.
void server_gone(Display*, void* user_data) { static_cast<Link*>(user_data)->record(-1); }

// Once closed: the entry stays until then, so that errors of the closing itself are ours.
void uninstall(Display* dpy, Link const* link) {
    std::lock_guard lock(registry_mutex);
    if (auto it = registry.find(dpy); it != registry.end() && it->second == link) {
        registry.erase(it);
    }
}

// Opening a connection holds Xlib's global lock until the server answers, and a grabbed server
// answers only the connection that grabbed it. A thread of ours that grabs and then needs that
// lock (GDK sets the error handler inside its grabs) would wait for ever on an open that waits
// for it. So an open waits while another thread's grab lasts, and a grab for the opens under way.
struct Grabs {
    struct Grab {
        Display* dpy;
        std::thread::id thread;
        std::uint64_t serial;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Grab> held;  // one per display: grabs do not nest
    std::uint64_t next_serial = 0;
    int opening = 0;
    std::size_t waiting = 0;

    // Whether a grab is the one of `dpy`.
    static auto on(Display* dpy) {
        return [dpy](Grab const& h) { return h.dpy == dpy; };
    }

    bool held_elsewhere() const {
        auto me = std::this_thread::get_id();
        return std::ranges::any_of(held, [me](Grab const& h) { return h.thread != me; });
    }

    std::optional<std::uint64_t> serial_of(Display* dpy) {
        std::lock_guard lock(mutex);
        auto it = std::ranges::find(held, dpy, &Grab::dpy);
        return it == held.end() ? std::nullopt : std::optional(it->serial);
    }

    template <class Pred>
    void release(Pred which) {
        {
            std::lock_guard lock(mutex);
            std::erase_if(held, which);
        }
        changed.notify_all();
    }
};

Grabs& grabs() {
    static Grabs g;
    return g;
}

template <class F>
F xlib(char const* name) {
    auto* f = ::dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
        std::fprintf(stderr, "Xlib has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

Display* open_display(std::string const& name) {
    auto& g = grabs();
    {
        std::unique_lock lock(g.mutex);
        while (g.held_elsewhere()) {
            ++g.waiting;
            g.changed.wait(lock);
            --g.waiting;
        }
        ++g.opening;
    }
    Display* dpy = XOpenDisplay(name.c_str());
    {
        std::lock_guard lock(g.mutex);
        --g.opening;
    }
    g.changed.notify_all();
    return dpy;
}

}  // namespace

std::size_t opens_held() {
    auto& g = grabs();
    std::lock_guard lock(g.mutex);
    return g.waiting;
}

void init_threads() {
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
}

std::expected<std::unique_ptr<Link>, std::string> Link::open(std::string const& name) {
    init_threads();
    Display* dpy = open_display(name);
    if (dpy == nullptr) {
        return std::unexpected("cannot open display " + name);
    }
    std::unique_ptr<Link> link(new Link(dpy, name));
    install(dpy, link.get());
    XSetIOErrorExitHandler(dpy, server_gone, link.get());
    return link;
}

Link::~Link() {
    if (gone()) {
        // Xlib keeps a lost display locked for the thread that met the loss, so closing it from
        // any other thread waits for ever: only the socket is closed, the rest is left behind.
        ::close(ConnectionNumber(dpy_));
        uninstall(dpy_, this);
#if defined(__SANITIZE_ADDRESS__)
        __lsan_ignore_object(dpy_);  // left behind on purpose
#endif
        return;
    }
    drop_segment();
    XCloseDisplay(dpy_);
    uninstall(dpy_, this);
}

bool Link::gone() {
    if (error_.load() == -1) {
        return true;
    }
    pollfd p{ConnectionNumber(dpy_), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    bool closed = (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
    if (!closed && (p.revents & POLLIN) != 0) {
        char byte = 0;
        closed = ::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    if (closed) {
        record(-1);
    }
    return closed;
}

void Link::record(int code) {
    if (code == -1) {
        error_.store(-1);
        return;
    }
    int none = 0;
    error_.compare_exchange_strong(none, code);
}

int Link::sync() {
    XSync(dpy_, x_false);
    return error_.load();
}

void Link::drop_segment() {
    if (shm_bytes_ == 0) {
        return;
    }
    XShmDetach(dpy_, &shm_);
    XSync(dpy_, x_false);
    ::shmdt(shm_.shmaddr);
    shm_ = {};
    shm_bytes_ = 0;
}

XShmSegmentInfo* Link::segment(std::size_t bytes) {
    if (!shm_checked_) {
        shm_checked_ = true;
        shm_usable_ = XShmQueryExtension(dpy_) != 0;
    }
    if (!shm_usable_) {
        return nullptr;
    }
    if (shm_bytes_ >= bytes) {
        return &shm_;
    }
    drop_segment();
    int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        return nullptr;
    }
    void* at = ::shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    XShmSegmentInfo info{};
    info.shmid = id;
    info.shmaddr = static_cast<char*>(at);
    info.readOnly = x_false;
    clear();
    bool attached = XShmAttach(dpy_, &info) != 0 && sync() == 0;
    // Marked for removal now: it goes once both ends have detached, even after a crash.
    ::shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
        // A server on another machine, or one that may not read our memory.
        ::shmdt(at);
        shm_usable_ = false;
        clear();
        return nullptr;
    }
    shm_ = info;
    shm_bytes_ = bytes;
    return &shm_;
}

std::expected<Link*, std::string> thread_link(std::string const& name) {
    thread_local std::unique_ptr<Link> link;
    // A connection whose server went away is opened afresh.
    if (link && link->name() == name && !link->gone()) {
        return link.get();
    }
    link.reset();
    auto opened = Link::open(name);
    if (!opened) {
        return std::unexpected(std::move(opened).error());
    }
    link = std::move(*opened);
    return link.get();
}

Atom atom(Display* dpy, char const* name) { return XInternAtom(dpy, name, x_false); }

}  // namespace norvo_eye_x11

namespace x11 = norvo_eye_x11;

// In front of Xlib's own for the whole process, GDK's calls among them, which reach these
// wherever the program exports them (it does when it links GDK).
extern "C" __attribute__((visibility("default"))) int XGrabServer(Display* dpy) {
    static auto const next = x11::xlib<int (*)(Display*)>("XGrabServer");
    auto& g = x11::grabs();
    {
        std::unique_lock lock(g.mutex);
        g.changed.wait(lock, [&g] { return g.opening == 0; });
        std::erase_if(g.held, x11::Grabs::on(dpy));
        g.held.push_back({dpy, std::this_thread::get_id(), ++g.next_serial});
    }
    return next(dpy);
}

extern "C" __attribute__((visibility("default"))) int XUngrabServer(Display* dpy) {
    static auto const next = x11::xlib<int (*)(Display*)>("XUngrabServer");
    int done = next(dpy);
    // The server is free only once the request has left.
    XFlush(dpy);
    x11::grabs().release(x11::Grabs::on(dpy));
    return done;
}

// A connection's grab ends with it, once closed: the closing takes Xlib's global lock too.
// Known by its serial, since a display opened meanwhile may have the closed one's address.
extern "C" __attribute__((visibility("default"))) int XCloseDisplay(Display* dpy) {
    static auto const next = x11::xlib<int (*)(Display*)>("XCloseDisplay");
    auto& g = x11::grabs();
    auto serial = g.serial_of(dpy);
    int done = next(dpy);
    if (serial) {
        g.release([s = *serial](auto const& h) { return h.serial == s; });
    }
    return done;
}
