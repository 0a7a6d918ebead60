// A child for the process tests: prints what it was given and misbehaves on request.
//   print-env | print-sigmask | print-fds | print-stdio | print-winsize | is-tty
//   ignore-sigterm            ignores SIGTERM, prints "ready", then sleeps
//   grandchild                forks a grandchild that sleeps, prints its pid, then exits
//   flood <bytes>             writes that many bytes of 'x' to stdout
//   stderr <bytes>            writes that many bytes to stderr, numbered lines
//   connect <port>            sends "ping" to 127.0.0.1:port, prints "reply:<answer>" or "refused"
//   connect-unix <path|@name> connects to a Unix socket, prints "reached" or "refused"
//   signal <pid>              asks whether pid can be signalled, prints "reached" or "refused"
//   tiocsti <tty>             types into /dev/tty, then into <tty>: "typed", "refused" or "no-tty"
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

void write_all(int fd, std::string const& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::exit(3);
        }
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void sleep_forever() {
    for (;;) {
        ::pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "print-env") {
        std::string out;
        for (char** e = environ; *e != nullptr; ++e) {
            out += *e;
            out += '\n';
        }
        write_all(1, out);
    } else if (cmd == "print-sigmask") {
        sigset_t mask;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        std::string blocked, ignored;
        for (int s = 1; s < NSIG; ++s) {
            if (sigismember(&mask, s) == 1) {
                blocked += " " + std::to_string(s);
            }

            struct sigaction sa {};

            if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) {
                ignored += " " + std::to_string(s);
            }
        }
        write_all(1, "blocked:" + blocked + "\nignored:" + ignored + "\n");
    } else if (cmd == "print-fds") {
        std::vector<int> fds;
        DIR* d = ::opendir("/proc/self/fd");
        int own = ::dirfd(d);
        while (auto* e = ::readdir(d)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            int fd = std::atoi(e->d_name);
            if (fd != own) {
                fds.push_back(fd);
            }
        }
        ::closedir(d);
        std::string out;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            out += (i ? " " : "") + std::to_string(fds[i]);
        }
        write_all(1, out + "\n");
    } else if (cmd == "print-stdio") {
        // Each of 0, 1 and 2: what it names and whether it reads, writes or both; then what a
        // read of 0 gives.
        std::string out;
        for (int fd = 0; fd < 3; ++fd) {
            char target[256] = {};
            auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target,
                                sizeof target - 1);
            int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
            std::string name = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "-";
            if (name.starts_with("pipe:")) {
                name = "pipe";
            }
            out += std::to_string(fd) + " " + name + " " +
                   (mode == O_RDWR     ? "rw"
                    : mode == O_WRONLY ? "w"
                                       : "r") +
                   "\n";
        }
        char byte;
        out += "read " + std::to_string(::read(0, &byte, 1)) + "\n";
        write_all(1, out);
    } else if (cmd == "print-winsize") {
        winsize ws{};
        ::ioctl(0, TIOCGWINSZ, &ws);
        write_all(1, std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row) + "\n");
    } else if (cmd == "is-tty") {
        write_all(1, std::string(::isatty(0) ? "tty" : "no-tty") +
                         " sid=" + std::to_string(::getsid(0) == ::getpid()) + "\n");
    } else if (cmd == "ignore-sigterm") {
        std::signal(SIGTERM, SIG_IGN);
        write_all(1, "ready\n");
        sleep_forever();
    } else if (cmd == "grandchild") {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::signal(SIGTERM, SIG_DFL);
            sleep_forever();
        }
        write_all(1, std::to_string(pid) + "\n");
    } else if (cmd == "flood" && argc > 2) {
        std::size_t n = std::strtoull(argv[2], nullptr, 10);
        std::string chunk(65536, 'x');
        while (n > 0) {
            std::size_t k = n < chunk.size() ? n : chunk.size();
            write_all(1, chunk.substr(0, k));
            n -= k;
        }
    } else if (cmd == "stderr" && argc > 2) {
        std::size_t n = std::strtoull(argv[2], nullptr, 10);
        std::string out;
        for (int i = 0; out.size() < n; ++i) {
            out += "line " + std::to_string(i) + "\n";
        }
        out.resize(n);
        write_all(2, out);
    } else if (cmd == "connect" && argc > 2) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            write_all(1, "refused\n");
            return 0;
        }
        write_all(s, "ping");
        ::shutdown(s, SHUT_WR);
        std::string reply;
        char buf[256];
        for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) {
            reply.append(buf, static_cast<std::size_t>(n));
        }
        write_all(1, "reply:" + reply + "\n");
    } else if (cmd == "connect-unix" && argc > 2) {
        // A path, or an abstract name after "@".
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string name = argv[2];
        std::memcpy(addr.sun_path, name.data(), std::min(name.size(), sizeof addr.sun_path - 1));
        if (name.starts_with('@')) {
            addr.sun_path[0] = '\0';
        }
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), len) == 0;
        write_all(1, ok ? "reached\n" : "refused\n");
    } else if (cmd == "signal" && argc > 2) {
        // Signal 0 asks only whether a signal could be sent.
        bool ok = ::kill(static_cast<pid_t>(std::atoi(argv[2])), 0) == 0;
        write_all(1, ok ? "reached\n" : "refused\n");
    } else if (cmd == "tiocsti" && argc > 2) {
        // Pushes a byte into the input of the controlling terminal, then of the named one.
        std::string out;
        for (char const* path :
             {static_cast<char const*>("/dev/tty"), static_cast<char const*>(argv[2])}) {
            int fd = ::open(path, O_RDONLY | O_NOCTTY);  // reading is enough for TIOCSTI
            char byte = 'X';
            out += fd < 0 ? "no-tty" : ::ioctl(fd, TIOCSTI, &byte) == 0 ? "typed" : "refused";
            out += path == argv[2] ? "\n" : " ";
        }
        write_all(1, out);
    } else {
        return 2;
    }
    return 0;
}
