// Four 256 MiB transfers in 1 MiB chunks through upload_call (each chunk decoded, hashed,
// written, flushed and confirmed in the index; the whole file hashed at commit) beside cp and
// sha256sum of the same files, in the same run: on /dev/shm, then on the disk (/tmp). Only the
// receiver's calls are timed; the sender's encoding is shown apart.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <openssl/sha.h>
#include <string>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../support/table_row.hpp"
#include "base/std_base64.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "machine/tools/upload/operations.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t mib = 1048576;
constexpr std::size_t file_bytes = 256 * mib;
// Four files of 256 MiB make the 1 GiB that the printed texts in main() spell out by hand, so a
// change here or to file_bytes needs those texts changed too.
constexpr int files = 4;

// Hashes first, then prints: the result is the SHA-256 digest of `bytes` as 64 lowercase digits.
// The 02 width keeps the zero of a small byte, so 10 gives "0a".
std::string hex(std::string_view bytes) {
    unsigned char d[32];
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), d);
    std::string out;
    for (auto b : d) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

// Runs one upload tool call to its end on the calling thread. True means neither an exception nor
// an error result; an error's message goes to stderr, while an exception shows only as false. The
// completion handler writes to the local `ok`, so it has to run before this function returns.
bool call(norvo_machine::Toolbox const& box, norvo_machine::tools::upload::Uploads const& up,
          boost::asio::io_context& io, std::string_view tool, std::string const& args) {
    bool ok = false;
    boost::asio::co_spawn(io,
                          norvo_machine::upload_call::upload_call(box, &up, std::string(tool), args,
                                                                  "bench", {}, true),
                          [&](std::exception_ptr e, auto r) {
                              ok = !e && r.has_value();
                              if (!e && !r) {
                                  std::fprintf(stderr, "%s\n", r.error().message.c_str());
                              }
                          });
    // A finished run() leaves the context stopped. Without the restart, the next call's run()
    // would return at once, with its coroutine not run and `ok` still false.
    io.restart();
    io.run();
    return ok;
}

// The process's CPU seconds so far, user and system.
double cpu_seconds() {
    // RUSAGE_SELF sums all threads of the process, so work on the blocking pool counts too. Child
    // processes such as cp are not in it.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Seconds for our uploads and for cp + sha256sum, both over the same files under `base`.
std::pair<double, double> run(fs::path const& base) {
    auto root = base / fmt::format("norvo-bench-uploads-{}", ::getpid());
    auto home = root / "home";
    auto machine = home / ".config/norvo";
    fs::create_directories(machine);
    fs::create_directories(home / "in");
    ::setenv("HOME", home.c_str(), 1);  // the benchmark is its own process
    // Declared before the options and the toolbox that are given its executor, so it is destroyed
    // after them.
    boost::asio::thread_pool pool(2);
    norvo_machine::ToolboxOptions options;
    options.blocking = pool.get_executor();
    auto box = norvo_machine::Toolbox::make(
        norvo_tools::gate::Ceiling::from(norvo_tools::gate::CeilingFile{}), machine, options);
    norvo_machine::tools::upload::Uploads up(machine);
    boost::asio::io_context io;

    std::string data(file_bytes, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // A cheap pattern, the same in every run. The cast keeps bits 13 to 20 of the product: i =
        // 1 gives 0xBB, i = 2 gives 0x77.
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    double ours = 0;
    double ours_cpu = 0;
    double commits = 0;
    double plain = 0;
    double sender = 0;
    for (int f = 0; f < files; ++f) {
        // A different first byte gives each file its own content and digest.
        data[0] = static_cast<char>(f);
        auto source = root / fmt::format("source-{}", f);
        // The temporary stream closes at the end of the statement, which flushes the file before
        // it is read back below.
        std::ofstream(source, std::ios::binary)
            .write(data.data(), static_cast<std::streamsize>(data.size()));
        auto transfer = fmt::format("{:032x}", f + 1);
        // The sender's side (reading the file, hashing and encoding each chunk) is the remote
        // peer's work: timed apart, and not counted as ours.
        auto sending = Clock::now();
        std::ifstream in(source, std::ios::binary);
        std::string whole((std::istreambuf_iterator<char>(in)), {});
        auto begin = fmt::format(R"({{"transfer":"{}","path":"~/in/f{}","size":{},"sha256":"{}"}})",
                                 transfer, f, whole.size(), hex(whole));
        sender += std::chrono::duration<double>(Clock::now() - sending).count();
        // Adds one call's wall and CPU time to the totals. The arguments are built before the
        // clock starts. Commit time is also kept in `commits`, as a part of `ours` and not in
        // addition to it.
        auto timed = [&](std::string_view tool, std::string const& args) {
            auto start = Clock::now();
            auto cpu = cpu_seconds();
            bool done = call(box, up, io, tool, args);
            auto took = std::chrono::duration<double>(Clock::now() - start).count();
            ours += took;
            ours_cpu += cpu_seconds() - cpu;
            if (tool == "fs_upload_commit") {
                commits += took;
            }
            return done;
        };
        bool ok = timed("fs_upload_begin", begin);
        // 256 chunks, at offsets 0, 1048576 and so on up to 267386880; the first failure ends the
        // loop. Each digest is of the raw bytes, not of their base64 text.
        for (std::size_t at = 0; ok && at < whole.size(); at += mib) {
            sending = Clock::now();
            auto part = std::string_view(whole).substr(at, mib);
            auto args = fmt::format(R"({{"transfer":"{}","offset":{},"data":"{}","sha256":"{}"}})",
                                    transfer, at, norvo_base::std_b64(part), hex(part));
            sender += std::chrono::duration<double>(Clock::now() - sending).count();
            ok = timed("fs_upload_chunk", args);
        }
        ok = ok && timed("fs_upload_commit", fmt::format(R"({{"transfer":"{}"}})", transfer));
        if (!ok) {
            std::fprintf(stderr, "an upload failed\n");
            std::exit(1);
        }
        auto copy = root / fmt::format("copy-{}", f);
        // The peer's time includes starting the shell and both programs.
        auto start = Clock::now();
        auto line = fmt::format("cp '{}' '{}' && sha256sum '{}' > /dev/null", source.string(),
                                copy.string(), copy.string());
        if (std::system(line.c_str()) != 0) {
            std::exit(1);
        }
        plain += std::chrono::duration<double>(Clock::now() - start).count();
        // Each turn leaves three files of 256 MiB. Kept, they would grow to 3 GiB over the four
        // turns, held in memory on /dev/shm.
        fs::remove(source);
        fs::remove(copy);
        fs::remove(home / fmt::format("in/f{}", f));
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    std::printf("  the sender's reading, hashing and encoding on %s: %.2f s (not counted)\n",
                base.c_str(), sender);
    std::printf("  ours on %s: %.2f s of CPU (the rest waits on the disk); commits %.2f s\n",
                base.c_str(), ours_cpu, commits);
    return {ours, plain};
}

}  // namespace

int main() {
    for (auto const* where : {"/dev/shm", "/tmp"}) {
        if (!fs::is_directory(where)) {
            continue;
        }
        auto [ours, plain] = run(where);
        std::printf(
            "1 GiB as four 256 MiB uploads on %s: ours %.2f s, cp + sha256sum %.2f s, "
            "ratio %.2f (goal 1.30 at most)\n",
            where, ours, plain, ours / plain);
        // Only the disk's figures reach the table. With 2.00 s for cp + sha256sum, the goal is met
        // up to 2.60 s.
        if (std::string_view(where) == "/tmp") {
            char o[32], p[48];
            std::snprintf(o, sizeof o, "%.2f s", ours);
            std::snprintf(p, sizeof p, "%.2f s cp + sha256sum", plain);
            norvo_bench::table_row("1 GiB of uploads on /tmp", o, p, ours / plain, "at most 1.3x",
                                   ours <= 1.3 * plain);
        }
    }
    return 0;
}
