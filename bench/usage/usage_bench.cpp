// Seeded usage logs (a tenth of the requests written twice), read into a new ledger:
// - Claude Code transcripts beside `ccusage@18 daily --json --offline` over the same folder,
//   both giving the same four token sums;
// - Codex and Qwen Code logs beside `wc -l` plus Python's json.loads of every line, in three
//   turns each, each into a new ledger of its own (medians);
// - 1 MiB appended to 4 of the 256 transcripts: one scan beside opening, stating and hashing
//   the same files' 4 KiB tails;
// - the peak resident memory of this process, and what it still holds at the end.
// The logs are on the disk before the first read: the ledger syncs its files, and would
// otherwise wait behind the writing of logs made a moment before.
// NORVO_BENCH_USAGE_MIB sets the size of each history (default 1024); NORVO_BENCH_USAGE_ROUNDS
// repeats the appends and the scan over other files and reports the median round (default 1),
// with the mean, fastest and slowest rounds. NORVO_BENCH_USAGE_ONLY=claude, codex or qwen makes and
// reads that kind of log alone, into an empty ledger, and skips the rest (for profiling one
// reader); with NORVO_BENCH_USAGE_DIR as well, the logs are made in that folder when it does not
// exist yet and kept there, so that runs of the same logs profile the read alone. The reads are
// scans of the usage service itself, over a catalogue of the three sources whose logs are in
// place only while theirs is read. Each read also prints its CPU seconds, those of the store
// thread (the ledger's writes, which run while the next file is read) and the bytes the ledger
// wrote (its log and the checkpoints that copy the log into the database), with SQLite's own
// counts of the pages its commits wrote to the log, the pages it read and those its cache held.
// NORVO_BENCH_USAGE_PEERS=0 runs none of the peers (for profiling our side of the whole run).
// NORVO_BENCH_USAGE_KEEP=1 keeps the ledger of a NORVO_BENCH_USAGE_ONLY read, for looking at its
// rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <malloc.h>
#include <random>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "../support/table_row.hpp"
#include "base/result.hpp"
#include "lifecycle/instance_lock.hpp"
#include "machine/usage/catalog.hpp"
#include "machine/usage/usage.hpp"
#include "usage/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace usage = norvo_machine::usage;
using Clock = std::chrono::steady_clock;
using namespace norvo_usage;

constexpr std::size_t mib = 1 << 20;
constexpr int file_count = 256;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU seconds of this process so far.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Sums {
    std::uint64_t input = 0, output = 0, cache_write = 0, cache_read = 0;
    bool operator==(Sums const&) const = default;
};

std::string claude_line(std::mt19937_64& rng, std::uint64_t id, Sums& sums, bool count) {
    std::uint64_t in = rng() % 5000, out = rng() % 2000, cw = rng() % 1000, cr = rng() % 20000;
    if (count) {
        sums.input += in;
        sums.output += out;
        sums.cache_write += cw;
        sums.cache_read += cr;
    }
    std::string text(200 + rng() % 3000, 'x');
    return fmt::format(
        R"({{"parentUuid":null,"type":"assistant","timestamp":"2025-0{}-1{}T1{}:{:02}:00.000Z","sessionId":"s{}","requestId":"req_{}","cwd":"/home/u/p","version":"1.0.0","message":{{"id":"msg_{}","model":"claude-sonnet-4","content":[{{"type":"text","text":"{}"}}],"usage":{{"input_tokens":{},"output_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{}}}}}}})"
        "\n",
        1 + id % 9, id % 10, id % 10, id % 60, id % 97, id, id, text, in, out, cw, cr);
}

// Writes `total` bytes of transcripts over 256 files; returns the expected sums.
Sums make_claude(fs::path const& root, std::size_t total) {
    std::mt19937_64 rng(42);
    Sums sums;
    std::uint64_t id = 0;
    std::string last;
    for (int f = 0; f < file_count; ++f) {
        fs::create_directories(root / fmt::format("p{}", f % 16));
        std::ofstream out(root / fmt::format("p{}/s{}.jsonl", f % 16, f), std::ios::binary);
        std::size_t written = 0;
        while (written < total / file_count) {
            std::string line = (!last.empty() && rng() % 10 == 0) ? last : [&] {
                ++id;
                return claude_line(rng, id, sums, true);
            }();
            last = line;
            out << line;
            written += line.size();
        }
    }
    return sums;
}

void make_codex(fs::path const& root, std::size_t total) {
    std::mt19937_64 rng(7);
    for (int f = 0; f < 64; ++f) {
        fs::create_directories(root);
        std::ofstream out(root / fmt::format("rollout-{}.jsonl", f), std::ios::binary);
        out << fmt::format(
            R"({{"type":"session_meta","payload":{{"id":"c{}","cli_version":"0.1"}}}})"
            "\n",
            f);
        std::size_t written = 0;
        std::uint64_t in = 0;
        for (int n = 0; written < total / 64; ++n) {
            std::string line;
            if (n % 3 == 0) {
                in += rng() % 5000;
                line = fmt::format(
                    R"({{"timestamp":"2025-01-0{}T10:00:00Z","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":0,"output_tokens":{}}}}}}}}})"
                    "\n",
                    1 + n % 9, in, in / 3);
            } else {
                line = fmt::format(
                    R"({{"type":"response_item","payload":{{"type":"message","text":"{}"}}}})"
                    "\n",
                    std::string(300 + rng() % 4000, 'y'));
            }
            out << line;
            written += line.size();
        }
    }
}

void make_qwen(fs::path const& root, std::size_t total) {
    std::mt19937_64 rng(9);
    fs::create_directories(root);
    for (int f = 0; f < 64; ++f) {
        std::ofstream out(root / fmt::format("chat-{}.jsonl", f), std::ios::binary);
        std::size_t written = 0;
        for (int n = 0; written < total / 64; ++n) {
            std::string line =
                n % 2 == 0
                    ? fmt::format(
                          R"({{"type":"assistant","sessionId":"q{}","message":{{"text":"{}"}},"usageMetadata":{{"a":1}}}})"
                          "\n",
                          f, std::string(300 + rng() % 3000, 'z'))
                    : fmt::format(
                          R"({{"type":"system","subtype":"ui_telemetry","sessionId":"q{}","timestamp":"2025-01-01T10:00:00Z","systemPayload":{{"uiEvent":{{"event.name":"qwen-code.api_response","response_id":"r{}-{}","input_token_count":{},"output_token_count":5}}}}}})"
                          "\n",
                          f, f, n, rng() % 3000);
            out << line;
            written += line.size();
        }
    }
}

// The bench's sources, each reading what is under its root.
struct BenchSource {
    fs::path root;
    std::string format;
    std::string agent;
    std::string name;
};

BenchSource const claude_source{{}, "claude-code.transcript", "claude-code", "transcripts"};
BenchSource const codex_source{{}, "codex.rollout", "codex", "logs"};
BenchSource const qwen_source{{}, "qwen-code.chat", "qwen-code", "logs"};

BenchSource at(BenchSource s, fs::path root) {
    s.root = std::move(root);
    return s;
}

class BenchCatalog final : public usage::AgentCatalog {
public:
    explicit BenchCatalog(std::vector<BenchSource> sources) : sources_(std::move(sources)) {}

    std::vector<usage::CatalogSource> sources() const override {
        std::vector<usage::CatalogSource> out;
        for (auto const& s : sources_) {
            out.push_back(usage::CatalogSource{
                .preset = s.agent,
                .name = s.name,
                .format = s.format,
                .kind = usage::LogKind::json_lines,
                .resolve = [root = s.root](
                               fs::path const&,
                               usage::Lookup const&) { return std::vector<fs::path>{root}; },
                .includes = [](std::string_view n) -> std::optional<bool> {
                    return n.empty() || n.ends_with(".jsonl");
                }});
        }
        return out;
    }

    std::optional<usage::ShellProbe> probe() const override { return std::nullopt; }

    std::vector<usage::InstalledAgent> look(std::optional<std::string> const&) const override {
        return {};
    }

private:
    std::vector<BenchSource> sources_;
};

// The usage service over the ledger in `folder`, and the context its scans run on.
struct Service {
    boost::asio::io_context io;
    std::optional<norvo_lifecycle::InstanceLock> lock;
    usage::UsagePtr usage;

    Service(fs::path const& folder, std::vector<BenchSource> sources) {
        fs::create_directories(folder);
        lock.emplace(NORVO_MUST(norvo_lifecycle::InstanceLock::try_acquire(
            folder / "machine.lock", norvo_lifecycle::LockMetadata{.component = "machine"})));
        usage = NORVO_MUST(usage::Usage::open(
            folder, *lock,
            usage::Usage::Options{
                .catalogue = std::make_shared<BenchCatalog const>(std::move(sources)),
                .home = folder}));
    }

    // `work` on the ledger's connection, on the store thread.
    template <class Work>
    auto on_store(Work work) {
        using R = std::invoke_result_t<Work&, norvo_store::Connection&>;
        std::optional<R> got;
        usage->store_for_test().call(
            [work = std::move(work)](norvo_store::Connection& c) mutable {
                return norvo_store::Result<R>(work(c));
            },
            boost::asio::bind_executor(io, [&got](norvo_store::Result<R> r) {
                got.emplace(std::move(NORVO_MUST(std::move(r))));
            }));
        io.restart();
        while (!got) {
            io.run_one();
        }
        return std::move(*got);
    }

    void scan() {
        bool done = false;
        boost::asio::co_spawn(io, usage->scan(), [&done](std::exception_ptr e) {
            if (e) {
                std::rethrow_exception(e);
            }
            done = true;
        });
        io.restart();
        while (!done) {
            io.run_one();
        }
    }
};

// Moves a log folder out of the sources' sight and back.
void hide(fs::path const& root) { fs::rename(root, root.native() + ".away"); }

void show(fs::path const& root) { fs::rename(root.native() + ".away", root); }

// Bytes this process has written with write calls so far.
double written_bytes() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);) {
        if (line.starts_with("wchar:")) {
            return std::strtod(line.c_str() + 6, nullptr);
        }
    }
    return 0;
}

// CPU seconds of this process's threads named `name` so far, from the scheduler's own count
// in nanoseconds.
double thread_cpu(std::string_view name) {
    double total = 0;
    for (auto const& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string got;
        std::getline(comm, got);
        if (got != name) {
            continue;
        }
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = 0;
        schedstat >> ns;
        total += ns / 1e9;
    }
    return total;
}

// The store thread's CPU seconds in the last scan, the scan's CPU seconds and the MiB it wrote.
double store_cpu = 0;
double scan_cpu = 0;
double scan_written_mib = 0;

// SQLite's own page counts of the ledger's connection over the last scan, and its events.
struct PageCounts {
    int written = 0;  // pages the commits wrote to the log (checkpoints not counted)
    int missed = 0;   // pages read from the database or its log
    int hit = 0;      // pages found in the connection's cache
};

PageCounts scan_pages;
std::size_t scan_events = 0;

// The connection's page count of `op` since the last call, which starts it again.
int page_count(norvo_store::Connection& conn, int op) {
    int now = 0;
    int highest = 0;
    return sqlite3_db_status(conn.handle(), op, &now, &highest, 1) == SQLITE_OK ? now : 0;
}

PageCounts take_page_counts(Service& service) {
    return service.on_store([](norvo_store::Connection& conn) {
        return PageCounts{.written = page_count(conn, SQLITE_DBSTATUS_CACHE_WRITE),
                          .missed = page_count(conn, SQLITE_DBSTATUS_CACHE_MISS),
                          .hit = page_count(conn, SQLITE_DBSTATUS_CACHE_HIT)};
    });
}

void print_pages() {
    std::printf(
        "  ledger pages: %d written to the log (%.1f per 1,000 events), %d read from its files, "
        "%d found in its cache\n",
        scan_pages.written,
        scan_events > 0 ? 1000.0 * scan_pages.written / static_cast<double>(scan_events) : 0.0,
        scan_pages.missed, scan_pages.hit);
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One scan of the service, of the sources whose logs are in place. Returns the seconds it took.
double scan(Service& service) {
    (void)take_page_counts(service);
    auto t = Clock::now();
    double const cpu = cpu_seconds();
    double const store = thread_cpu("norvo-store");
    double const written = written_bytes();
    service.scan();
    auto const took = seconds_since(t);
    scan_cpu = cpu_seconds() - cpu;
    store_cpu = thread_cpu("norvo-store") - store;
    scan_written_mib = (written_bytes() - written) / mib;
    scan_events = service.usage->report().events;
    scan_pages = take_page_counts(service);
    return took;
}

Sums ledger_sums(Service& service) {
    return service.on_store([](norvo_store::Connection& conn) {
        auto st =
            NORVO_MUST(conn.prepare("SELECT sum(input_uncached), sum(output), "
                                    "sum(cache_write), sum(cache_read) FROM events"));
        NORVO_MUST(st.step());
        return Sums{static_cast<std::uint64_t>(st.column_int64(0)),
                    static_cast<std::uint64_t>(st.column_int64(1)),
                    static_cast<std::uint64_t>(st.column_int64(2)),
                    static_cast<std::uint64_t>(st.column_int64(3))};
    });
}

double run_shell(std::string const& command) {
    static bool const skip = std::string_view(std::getenv("NORVO_BENCH_USAGE_PEERS") != nullptr
                                                  ? std::getenv("NORVO_BENCH_USAGE_PEERS")
                                                  : "") == "0";
    if (skip) {
        return -1;
    }
    auto t = Clock::now();
    int rc = std::system(command.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "peer failed (%d): %s\n", rc, command.c_str());
        return -1;
    }
    return seconds_since(t);
}

std::optional<Sums> ccusage_sums(fs::path const& out) {
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object() || !v.as_object().contains("totals")) {
        return std::nullopt;
    }
    auto const& t = v.at("totals").as_object();
    auto num = [&](char const* k) {
        return t.contains(k) ? t.at(k).to_number<std::uint64_t>() : 0;
    };
    return Sums{num("inputTokens"), num("outputTokens"), num("cacheCreationTokens"),
                num("cacheReadTokens")};
}

}  // namespace

int main() {
    std::size_t size_mib = 1024;
    if (char const* v = std::getenv("NORVO_BENCH_USAGE_MIB")) {
        size_mib = std::strtoull(v, nullptr, 10);
    }
    std::string_view const only = std::getenv("NORVO_BENCH_USAGE_ONLY") != nullptr
                                      ? std::getenv("NORVO_BENCH_USAGE_ONLY")
                                      : "";
    auto root = fs::temp_directory_path() / fmt::format("norvo-bench-usage-{}", ::getpid());
    auto claude_root = root / "claude/projects";
    std::printf("making %zu MiB of each log kind under %s\n", size_mib, root.c_str());
    if (!only.empty()) {
        char const* kept = std::getenv("NORVO_BENCH_USAGE_DIR");
        auto logs = kept != nullptr ? fs::path(kept) : root;
        if (!fs::exists(logs / only)) {
            if (only == "claude") {
                make_claude(logs / "claude", size_mib * mib);
            } else if (only == "codex") {
                make_codex(logs / "codex", size_mib * mib);
            } else {
                make_qwen(logs / "qwen", size_mib * mib);
            }
            ::sync();
        }
        auto s = only == "claude"  ? at(claude_source, logs / "claude")
                 : only == "codex" ? at(codex_source, logs / "codex")
                                   : at(qwen_source, logs / "qwen");
        Service service(root / "ledger", {s});
        double t = scan(service);
        std::printf(
            "%s logs alone: ours %.2f s (%.2f s CPU, store thread %.2f s, %.0f MiB written)\n",
            std::string(only).c_str(), t, scan_cpu, store_cpu, scan_written_mib);
        print_pages();
        if (std::getenv("NORVO_BENCH_USAGE_KEEP") != nullptr) {
            std::printf("ledger kept in %s\n", root.c_str());
            return 0;
        }
        std::error_code ec;
        fs::remove_all(root, ec);
        return 0;
    }
    auto expected = make_claude(claude_root, size_mib * mib);
    make_codex(root / "codex", size_mib * mib);
    hide(root / "codex");
    make_qwen(root / "qwen", size_mib * mib);
    hide(root / "qwen");
    // Logs written a moment ago would still be going to the disk while the ledger's reads sync
    // it; a first read meets logs written long before.
    ::sync();

    Service service(root / "ledger",
                    {at(claude_source, claude_root), at(codex_source, root / "codex"),
                     at(qwen_source, root / "qwen")});
    double ours = scan(service);
    auto sums = ledger_sums(service);
    std::printf(
        "claude transcripts: ours %.2f s (%.2f s CPU, store thread %.2f s, %.0f MiB written), "
        "sums %s\n",
        ours, scan_cpu, store_cpu, scan_written_mib,
        sums == expected ? "as written" : "DIFFER from what was written");
    print_pages();
    auto cc_out = root / "ccusage.json";
    double peer = run_shell(fmt::format(
        "CLAUDE_CONFIG_DIR={} npx -y ccusage@18 daily --json --offline > {} 2>/dev/null",
        (root / "claude").native(), cc_out.native()));
    if (peer > 0) {
        auto theirs = ccusage_sums(cc_out);
        std::printf("  ccusage@18 %.2f s, ratio %.1fx, sums %s\n", peer, peer / ours,
                    theirs && *theirs == sums ? "equal" : "differ");
    } else {
        std::printf("  ccusage@18 not run\n");
    }
    norvo_bench::table_row(
        fmt::format("usage logs, Claude transcripts, first read ({} MiB)", size_mib),
        fmt::format("{:.2f} s", ours),
        peer > 0 ? fmt::format("{:.2f} s ccusage@18", peer) : "ccusage@18 not run",
        peer > 0 ? peer / ours : 0, "10x faster than ccusage",
        peer > 0 ? std::optional<bool>(peer >= 10 * ours) : std::nullopt);

    hide(claude_root);
    // Each of these first reads takes three turns with its peer, each into a new ledger of its
    // own, as the transcripts' was; the medians count. The catalogue's ledger reads the logs
    // too, untimed, so that the appends below meet the ledger they always did.
    constexpr int first_reads = 3;
    for (char const* name : {"codex", "qwen"}) {
        show(root / name);
        auto const source = std::string_view(name) == "codex" ? codex_source : qwen_source;
        std::vector<double> ours_s;
        std::vector<double> peer_s;
        double cpu = 0;
        double in_store = 0;
        double wrote = 0;
        PageCounts pages;
        std::size_t events = 0;
        for (int turn = 0; turn < first_reads; ++turn) {
            {
                Service fresh(root / fmt::format("ledger-{}-{}", name, turn),
                              {at(source, root / name)});
                ours_s.push_back(scan(fresh));
            }
            if (turn == 0) {
                cpu = scan_cpu;
                in_store = store_cpu;
                wrote = scan_written_mib;
                pages = scan_pages;
                events = scan_events;
            }
            peer_s.push_back(run_shell(fmt::format(
                "cat {0}/*.jsonl | wc -l > /dev/null && python3 -c 'import json,sys,glob\n"
                "for f in glob.glob(\"{0}/*.jsonl\"):\n"
                "    [json.loads(l) for l in open(f)]'",
                (root / name).native())));
        }
        (void)scan(service);
        double const t = median_of(ours_s);
        double const p = median_of(peer_s);
        std::printf(
            "%s logs: ours %.2f s (the first turn's %.2f s CPU, store thread %.2f s, %.0f MiB "
            "written), wc -l + json.loads %.2f s, ratio %.1fx (medians of %d turns)\n",
            name, t, cpu, in_store, wrote, p, p / t, first_reads);
        scan_pages = pages;
        scan_events = events;
        print_pages();
        norvo_bench::table_row(fmt::format("usage logs, {}, first read ({} MiB)", name, size_mib),
                               fmt::format("{:.2f} s", t),
                               fmt::format("{:.2f} s wc -l + json.loads", p), p / t,
                               "3x faster than wc -l + json.loads", p > 0 && p >= 3 * t);
        hide(root / name);
    }
    show(claude_root);

    // 1 MiB appended to 4 of the 256 transcripts, then one scan; NORVO_BENCH_USAGE_ROUNDS
    // repeats it over other files and reports the median round.
    int rounds = 1;
    if (char const* v = std::getenv("NORVO_BENCH_USAGE_ROUNDS")) {
        rounds = std::max(1, std::atoi(v));
    }
    std::mt19937_64 rng(5);
    Sums ignored;
    // The transcripts in the order of the service's walk.
    std::vector<fs::path> all;
    for (auto const& e : fs::recursive_directory_iterator(claude_root)) {
        if (e.is_regular_file() && e.path().extension() == ".jsonl") {
            all.push_back(e.path());
        }
    }

    struct Round {
        double wall, store, cpu, written;
        PageCounts pages;
        std::size_t events;
    };

    std::vector<Round> done;
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < 4; ++i) {
            std::ofstream out(all[static_cast<std::size_t>(i * 61 + r) % all.size()],
                              std::ios::app | std::ios::binary);
            std::size_t written = 0;
            while (written < mib) {
                auto line = claude_line(rng, 10'000'000 + written, ignored, false);
                out << line;
                written += line.size();
            }
        }
        double wall = scan(service);
        done.push_back({wall, store_cpu, scan_cpu, scan_written_mib, scan_pages, scan_events});
    }
    std::sort(done.begin(), done.end(),
              [](Round const& a, Round const& b) { return a.wall < b.wall; });
    auto const& median = done[done.size() / 2];
    double incremental = median.wall;
    double incremental_store = median.store;
    double incremental_cpu = median.cpu;
    auto t = Clock::now();
    for (auto const& path : all) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(0, std::ios::end);
        auto end = static_cast<std::size_t>(in.tellg());
        std::string buf(std::min<std::size_t>(end, 4096), '\0');
        in.seekg(static_cast<std::streamoff>(end - buf.size()));
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        Sha256 h;
        h.update(buf);
        (void)h.finish();
    }
    double tails = seconds_since(t);
    std::printf(
        "one scan after 1 MiB appended to 4 of %zu files: %.1f ms (%.1f ms CPU; goal under 50 ms), "
        "store thread %.1f ms CPU; opening, stating and hashing their tails: %.1f ms\n",
        all.size(), incremental * 1000, incremental_cpu * 1000, incremental_store * 1000,
        tails * 1000);
    scan_pages = median.pages;
    scan_events = median.events;
    print_pages();
    if (done.size() > 1) {
        // A round whose commit fills the log's checkpoint window also copies the log into the
        // database and syncs both, so rounds fall into two groups and the median shows one.
        double wall_sum = 0;
        double cpu_sum = 0;
        double written_sum = 0;
        for (auto const& r : done) {
            wall_sum += r.wall;
            cpu_sum += r.cpu;
            written_sum += r.written;
        }
        auto const n = static_cast<double>(done.size());
        std::printf(
            "  over %zu rounds: mean %.1f ms (%.1f ms CPU, %.1f MiB written), fastest %.1f ms, "
            "slowest %.1f ms\n",
            done.size(), wall_sum / n * 1000, cpu_sum / n * 1000, written_sum / n,
            done.front().wall * 1000, done.back().wall * 1000);
    }
    norvo_bench::table_row("usage scan after 1 MiB appended to 4 files",
                           fmt::format("{:.1f} ms", incremental * 1000),
                           fmt::format("{:.1f} ms hashing the tails", tails * 1000),
                           incremental / tails, "at most 50 ms", incremental <= 0.050);

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak resident memory: %.1f MiB (goal under 256 MiB)\n", ru.ru_maxrss / 1024.0);
    // What the process still holds after the scans: pages a write held and freed may stay with
    // the allocator.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            std::printf("resident memory at the end: %s\n", line.substr(6).c_str());
        }
    }
    // The write-ahead log keeps the size its largest write gave it.
    std::error_code db_ec;
    std::error_code log_ec;
    auto const db_bytes = fs::file_size(root / "ledger/usage.db", db_ec);
    auto const log_bytes = fs::file_size(root / "ledger/usage.db-wal", log_ec);
    std::printf("ledger %.1f MiB, its log %.1f MiB\n",
                db_ec ? 0.0 : static_cast<double>(db_bytes) / mib,
                log_ec ? 0.0 : static_cast<double>(log_bytes) / mib);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
