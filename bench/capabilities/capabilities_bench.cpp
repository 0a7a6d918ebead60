// The capabilities view against the plain system work it stands on, in the same run: an idle
// refresh over 200 manifests beside a stat of the same files, and a listing whose pins hold
// 256 MiB beside sha256sum of those files. Each ratio is our time over the peer's.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../support/table_row.hpp"
#include "local-tool/lock_key.hpp"
#include "machine/capabilities/capabilities.hpp"
#include "machine/capabilities/listing.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds two throwaway configurations, then times the capabilities code and a plain system
// counterpart over the same files. The first has many small manifests and measures a refresh that
// finds nothing to do; the second has one manifest pinning a large data folder and measures the
// hashing behind a listing. Each folder is removed when its object is destroyed, so it must
// outlive the Capabilities loaded from it. The timed closures also check their results and abort
// on an unexpected one, so a wrong answer is never reported as a fast one.
struct TempFolder {
    TempFolder() {
        std::string pattern = "/tmp/norvo-bench-XXXXXX";
        // mkdtemp writes the chosen name over the X's in this very string, so `pattern` is the
        // real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path = pattern;
    }

    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }

    fs::path path;
};

void write(fs::path const& p, std::string const& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Doubled braces are literal ones for fmt. `pin` is raw JSON placed after the transport inside the
// tool object, so it is either empty or begins with its own comma, as in `,"pin":["/some/dir"]`.
std::string manifest(std::string const& alias, std::string const& pin) {
    return fmt::format(
        R"({{"schema_version":1,"id":"{0}","alias":"{0}","kind":"local","tools":[{{"name":"{0}",)"
        R"("description":"d","risk":"read","transport":{{"kind":"process","argv":["run"]}}{1}}}]}})",
        alias, pin);
}

// The best of `turns` timings of `f`, each over `reps` calls, per call in seconds.
template <class F>
double best(int turns, int reps, F&& f) {
    // The smallest turn is kept because other load on the machine can only add time. With 7 turns
    // of 200 calls, seven averages are compared and the lowest returned.
    double out = 1e30;
    for (int t = 0; t < turns; ++t) {
        auto start = Clock::now();
        for (int i = 0; i < reps; ++i) {
            f();
        }
        std::chrono::duration<double> took = Clock::now() - start;
        out = std::min(out, took.count() / reps);
    }
    return out;
}

}  // namespace

int main() {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(0x5a);
    auto key = std::make_shared<norvo_local_tool::LockKey const>(secret);

    TempFolder idle;
    auto const config = idle.path / "config";
    std::vector<fs::path> files;
    for (int i = 0; i < 200; ++i) {
        auto alias = fmt::format("tool{:03}", i);
        write(config / "capabilities" / alias / "run", "#!/bin/true\n");
        files.push_back(config / "capabilities" / (alias + ".json"));
        write(files.back(), manifest(alias, ""));
    }
    // The lock file is the 201st path. The stat results are dropped, so it counts as one call
    // whether or not it exists.
    files.push_back(config / "capabilities.lock");
    auto caps = norvo_machine::capabilities::Capabilities::load(config, idle.path, key);
    double refresh = best(7, 200, [&] {
        // Nothing changes the files between calls, so a true result would mean this was not an
        // idle refresh, and the run stops.
        if (caps->refresh(false)) {
            std::abort();
        }
    });
    double stats = best(7, 200, [&] {
        struct stat st {};
        for (auto const& f : files) {
            (void)::stat(f.c_str(), &st);
        }
    });

    TempFolder big;
    auto const big_config = big.path / "config";
    // 16u << 20 is 16,777,216 bytes; sixteen such files make the 256 MiB.
    constexpr std::size_t file_bytes = 16u << 20;
    std::string const block(file_bytes, 'p');
    std::string names;
    for (int i = 0; i < 16; ++i) {
        auto p = big.path / "data" / fmt::format("part{:02}", i);
        write(p, block);
        // Each path brings its leading space, so the list can be appended straight after the
        // command's name.
        names += ' ';
        names += p.string();
    }
    write(big_config / "capabilities/big/run", "#!/bin/true\n");
    write(big_config / "capabilities/big.json",
          manifest("big", R"(,"pin":[")" + (big.path / "data").string() + R"("])"));
    auto big_caps = norvo_machine::capabilities::Capabilities::load(big_config, big.path, key);
    // One call a turn is enough here, as a single listing is long beside the clock's resolution.
    double listing = best(3, 1, [&] {
        auto l = norvo_machine::capabilities::listing::listing(big_config, *big_caps);
        // 17 pins are the 16 data files, reached through the pinned folder, and the tool's own
        // `run` script.
        if (l.capabilities.empty() || l.capabilities[0].pins.size() != 17) {
            std::abort();
        }
    });
    // Built by appending: GCC 12 warns falsely (-Wrestrict) about "text" + std::string.
    std::string command = "sha256sum";
    command += names;
    command += ' ';
    // The script is hashed here too, so both sides cover the same 17 files.
    command += (big_config / "capabilities/big/run").string();
    command += " >/dev/null";
    // The peer's time includes starting a shell and the sha256sum process.
    double sha256sum = best(3, 1, [&] {
        if (std::system(command.c_str()) != 0) {
            std::abort();
        }
    });

    std::printf("%-32s %12s %12s %8s\n", "measure", "ours", "peer", "ratio");
    std::printf("%-32s %10.1f us %10.1f us %8.2f\n", "idle refresh / stat of 201 files",
                refresh * 1e6, stats * 1e6, refresh / stats);
    std::printf("%-32s %10.1f ms %10.1f ms %8.2f\n", "listing / sha256sum of 256 MiB",
                listing * 1e3, sha256sum * 1e3, listing / sha256sum);
    std::printf("\nratio: our time over the peer's, best of several turns in this run.\n");
    norvo_bench::table_row("capabilities idle refresh (informational)",
                           norvo_bench::figure("%.1f us", refresh * 1e6),
                           norvo_bench::figure("%.1f us stat of 201 files", stats * 1e6),
                           refresh / stats, "-", std::nullopt);
    norvo_bench::table_row("capabilities listing of 256 MiB of pins (informational)",
                           norvo_bench::figure("%.1f ms", listing * 1e3),
                           norvo_bench::figure("%.1f ms sha256sum of 256 MiB", sha256sum * 1e3),
                           listing / sha256sum, "-", std::nullopt);
    return 0;
}
