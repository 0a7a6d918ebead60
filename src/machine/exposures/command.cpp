/*
 * Carries out the expose command in one of three ways: stop a name, list the entries, or open a
 * port. Stopping wins over listing, and listing over opening. The opening path checks the name and
 * port, requires a terminal, asks, and changes the files only after a yes; it then probes the port
 * to tell the person whether anything answers there. A declined question gives exit code 1, while
 * errors go back to the caller as text.
 */
#include "machine/exposures/command.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/white_space.hpp"
#include "machine/exposures/address.hpp"
#include "machine/exposures/change.hpp"
#include "machine/exposures/exposures_file.hpp"
#include "machine/exposures/http_ceiling.hpp"
#include "machine/exposures/rules.hpp"
#include "machine/exposures/status_file.hpp"

namespace norvo_machine::exposures {

namespace {

namespace net = boost::asio;
constexpr auto probe_timeout = std::chrono::milliseconds{300};

// Whether something accepts a connection on 127.0.0.1:{port} within the probe's time.
bool listening(std::uint16_t port) {
    // Both handlers run inside `io.run()` on this thread, so the locals they capture by reference
    // outlive them and need no lock.
    net::io_context io;
    net::ip::tcp::socket socket(io);
    net::steady_timer timer(io, probe_timeout);
    bool connected = false;
    socket.async_connect({net::ip::address_v4::loopback(), port},
                         [&](boost::system::error_code ec) {
                             connected = !ec;
                             // A refused connection also lands here, so a closed port ends the
                             // probe without waiting out the timer.
                             timer.cancel();
                         });
    timer.async_wait([&](boost::system::error_code ec) {
        // No error means the time ran out: closing the socket aborts the pending connect, whose
        // handler then runs with an error and leaves the result false. A cancelled wait arrives
        // with an error and does nothing.
        if (!ec) {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
    });
    io.run();
    return connected;
}

std::expected<int, std::string> list(std::filesystem::path const& folder, std::ostream& out) {
    auto ceiling = NORVO_TRY(read_http(folder));
    auto taken = read_taken(folder);
    auto own = own_ports();
    auto entries = NORVO_TRY(read_list(folder));
    if (entries.empty()) {
        out << "nothing is exposed\n";
    }
    for (auto const& e : entries) {
        std::string_view state = "announced";
        // A broken rule hides a taken name: an entry that is both not allowed and taken shows
        // "not_allowed".
        if (auto refusal = check(ceiling, e, own)) {
            state = word(*refusal);
        } else if (std::find(taken.begin(), taken.end(), e.name) != taken.end()) {
            state = "name_taken";
        }
        auto url = url_of(folder, e.name);
        out << fmt::format("{}  127.0.0.1:{}{}  {}{}\n", e.name, e.port,
                           e.public_ ? "  public" : "", state, url ? "  " + *url : std::string());
    }
    return 0;
}

// Ignores ASCII case and surrounding white space, so " YES " counts as yes; an empty line is a no,
// as the prompt's capital N promises.
bool accepted(std::string line) {
    auto answer = std::string(norvo_base::trim_space(line));
    for (auto& c : answer) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return answer == "y" || answer == "yes";
}

}  // namespace

std::expected<int, std::string> command(std::filesystem::path const& folder,
                                        cli::ExposeArgs const& args, Terminal terminal) {
    if (args.stop) {
        auto existed = NORVO_TRY(stop(folder, *args.stop));
        if (existed) {
            terminal.out << *args.stop
                         << ": closed; the machine stops announcing it within seconds\n";
            return 0;
        }
        terminal.err << *args.stop << ": not open here\n";
        return 1;
    }
    if (!args.port || args.list) {
        return list(folder, terminal.out);
    }
    auto port = *args.port;
    // A name or port that would be refused is refused before the person is asked.
    NORVO_TRY(chosen_name(port, args.name));
    auto question = fmt::format("Open 127.0.0.1:{} through the HTTP gate to {}?", port,
                                args.public_ ? "anyone with the address, without a token"
                                             : "agents whose token is granted http");
    // The question goes to the error stream and the answer comes from input, so these two must be
    // terminals; standard output is not tested and may be redirected.
    if (!terminal.in_terminal || !terminal.err_terminal) {
        return std::unexpected(
            std::string("opening a port needs a person at a terminal: run it in one"));
    }
    terminal.err << question << " [y/N] " << std::flush;
    std::string line;
    // End of input is not an error here: an empty line counts as no. Only a broken stream is
    // reported.
    if (!std::getline(terminal.in, line) && terminal.in.bad()) {
        return std::unexpected(std::string("reading the answer failed"));
    }
    if (!accepted(line)) {
        terminal.err << "nothing opened\n";
        return 1;
    }
    auto name = NORVO_TRY(open(folder, port, args.name, args.public_));
    // Probed after the change and used only for the note at the end; a port may be opened before
    // its server starts, and the exit code stays 0.
    bool someone = listening(port);
    terminal.out << fmt::format(
        "{}: 127.0.0.1:{} is open through the gate; the machine announces it within seconds\n",
        name, port);
    if (auto url = url_of(folder, name)) {
        terminal.out << *url << '\n';
    }
    if (!someone) {
        terminal.out << fmt::format("nothing listens on 127.0.0.1:{} yet\n", port);
    }
    return 0;
}

}  // namespace norvo_machine::exposures
