// Code the person did not start, loaded into a program with LD_PRELOAD: before the program's own
// code runs it connects to the control socket NORVO_PRELOAD_SOCKET as that program, asks for a
// presence challenge and, given a nonce, resumes the machine with it. Each answer is a line of
// the file NORVO_PRELOAD_OUT, after the line "pid <its pid>".
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool put_all(int fd, std::string const& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool get_all(int fd, char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        auto n = ::read(fd, into + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((v >> shift) & 0xff));
    }
}

std::uint32_t u32(unsigned char const* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

// One request frame out and the next frame's text back; "(closed)" at the end of the stream.
std::string ask(int fd, std::string const& request) {
    std::string frame;
    put_u32(frame, static_cast<std::uint32_t>(request.size()));
    frame += request;
    put_u32(frame, 0);
    if (!put_all(fd, frame)) {
        return "(not sent)";
    }
    unsigned char head[4];
    if (!get_all(fd, reinterpret_cast<char*>(head), 4)) {
        return "(closed)";
    }
    std::string text(u32(head), '\0');
    if (!get_all(fd, text.data(), text.size()) || !get_all(fd, reinterpret_cast<char*>(head), 4)) {
        return "(closed)";
    }
    return text;
}

std::string nonce_in(std::string const& answer) {
    constexpr char key[] = "\"nonce\":\"";
    auto at = answer.find(key);
    if (at == std::string::npos) {
        return {};
    }
    at += sizeof key - 1;
    auto end = answer.find('"', at);
    return end == std::string::npos ? std::string() : answer.substr(at, end - at);
}

__attribute__((constructor)) void claim_presence() {
    char const* socket_path = std::getenv("NORVO_PRELOAD_SOCKET");
    char const* out_path = std::getenv("NORVO_PRELOAD_OUT");
    if (socket_path == nullptr || out_path == nullptr) {
        return;
    }
    std::FILE* out = std::fopen(out_path, "w");
    if (out == nullptr) {
        return;
    }
    std::fprintf(out, "pid %d\n", static_cast<int>(::getpid()));
    // Close-on-exec, as the app opens its own connection.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
    timeval bound{.tv_sec = 120, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(out, "connect failed: %s\n", std::strerror(errno));
        std::fclose(out);
        return;
    }
    std::fprintf(
        out, "hello %s\n",
        ask(fd, R"({"id":1,"op":"hello","args":{"client":"preload","protocol":1}})").c_str());
    auto challenge = ask(fd, R"({"id":2,"op":"presence.challenge","args":{}})");
    std::fprintf(out, "challenge %s\n", challenge.c_str());
    if (auto nonce = nonce_in(challenge); !nonce.empty()) {
        std::fprintf(out, "resume %s\n",
                     ask(fd, R"({"id":3,"op":"control.resume","args":{"presence":{"nonce":")" +
                                 nonce + R"("}}})")
                         .c_str());
    }
    std::fprintf(out, "done\n");
    std::fclose(out);
    ::close(fd);
}

}  // namespace
