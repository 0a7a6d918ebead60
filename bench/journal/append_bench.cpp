// One tool call's journal work (begun, then ended with a small fs_read's arguments, the line
// appended to the day file) beside the floor every line pays: one bare write of the same line
// to a file opened for appending in the same folder, and the same calls again with a sink that
// listens. CPU time of this thread per call, the median of rounds taken in turns.
//   append_bench [calls a round, 20000 by default]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "machine/journal/journal.hpp"

namespace fs = std::filesystem;
namespace journal = norvo_machine::journal;

namespace {

double thread_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int const calls = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 20000;
    auto const base =
        fs::temp_directory_path() / ("norvo-append-bench-" + std::to_string(::getpid()));
    auto const dir = base / "cfg" / "journal";
    auto j = journal::Journal::with_limits(dir, std::chrono::hours(24 * 30), 1ull << 40);
    std::string const args = R"({"path":")" + (base / "home" / "small.txt").string() + R"("})";

    std::uint64_t id = 1;
    auto ours = [&] {
        for (int i = 0; i < calls; ++i, ++id) {
            auto begun = j.begin({.call = id, .tool = "fs_read", .author = "bench"});
            j.call({.call = id,
                    .tool = "fs_read",
                    .author = "bench",
                    .args = args,
                    .outcome = "ok",
                    .ms = 0});
        }
    };
    // The same line as the journal writes, to a file of its own.
    std::string line =
        R"({"args":{"path":")" + (base / "home" / "small.txt").string() +
        R"("},"author":"bench","call":1,"digest":")" + std::string(64, '0') +
        R"(","kind":"call","ms":0,"outcome":"ok","sealed":false,"t":1766200000000,"tool":"fs_read"})"
        "\n";
    int fd = -1;
    auto peer = [&] {
        for (int i = 0; i < calls; ++i) {
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                std::perror("write");
                std::exit(1);
            }
        }
    };

    ours();  // the folder and the day file exist and their pages are warm
    fd = ::open((dir / "peer.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("open");
        return 1;
    }
    // The same calls with a sink that always listens, as while the desktop app is connected.
    std::size_t told = 0;
    auto listening = [&](boost::json::value const&) { ++told; };
    std::vector<double> ours_us;
    std::vector<double> peer_us;
    std::vector<double> listened_us;
    for (int round = 0; round < 7; ++round) {
        j.set_sink({});
        double t0 = thread_cpu_us();
        ours();
        double t1 = thread_cpu_us();
        peer();
        double t2 = thread_cpu_us();
        j.set_sink(listening);
        ours();
        double t3 = thread_cpu_us();
        ours_us.push_back((t1 - t0) / calls);
        peer_us.push_back((t2 - t1) / calls);
        listened_us.push_back((t3 - t2) / calls);
    }
    ::close(fd);
    double const o = median(ours_us);
    double const p = median(peer_us);
    std::printf("with a sink listening: %.2f us of CPU (%zu values told)\n", median(listened_us),
                told);
    std::printf(
        "journal line of one call: %.2f us of CPU; bare write of the same line: %.2f us; ratio "
        "%.2f\n",
        o, p, o / p);
    std::printf(
        "table|journal line of one call (CPU)|%.2f us|%.2f us bare write of the line|%.2fx|-|not "
        "judged\n",
        o, p, o / p);
    fs::remove_all(base);
    return 0;
}
