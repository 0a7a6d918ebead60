/*
 * Reads the usage files that agents leave on this machine and records their events in a ledger
 * database, then answers questions about them. A loop first asks the catalogue for the login
 * shell's variables, then scans and pauses in turn until stopped. Each scan reads files on a
 * blocking pool thread and passes what it read through a feed to one open write on the store
 * thread, so reading and writing overlap. The source list, version stamps and last report are
 * shared behind locks and replaced whole, so a scan works on a snapshot of its sources. Events are
 * taken, put back, resent or rolled up by separate store calls.
 */
#include "machine/usage/usage.hpp"

#include <fmt/format.h>
#include <future>
#include <limits>
#include <list>
#include <malloc.h>
#include <mutex>
#include <sys/stat.h>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/result.hpp"
#include "machine/usage/ledger.hpp"
#include "machine/usage/write_feed.hpp"
#include "observe/log.hpp"
#include "platform/sys.hpp"
#include "usage/rollup.hpp"

namespace norvo_machine::usage {

namespace fs = std::filesystem;
namespace net = boost::asio;
using norvo_store::Connection;
using norvo_store::Result;
using norvo_usage::AgentId;
using norvo_usage::FileHash;
using norvo_usage::SourceId;

namespace {

// The outcome of `work` on `store`, waited for on this thread. Its answer is run on a context of
// this call: a token without an executor of its own would post it to Asio's system pool, whose
// threads, one pair a core, then stay for the program's whole life.
template <class Work>
auto call_here(norvo_store::Store const& store, Work work) {
    using R = std::invoke_result_t<Work&, Connection&>;
    net::io_context here(1);
    // Optional, so that the answer's type needs no default constructor. The answer writes here by
    // reference, which holds because this function does not return before the answer has run.
    std::optional<R> got;
    store.call(std::move(work),
               net::bind_executor(here, [&got](R r) { got.emplace(std::move(r)); }));
    // The store holds work on `here` until its answer has run.
    here.run();
    return std::move(*got);
}

// Seconds to milliseconds, clamped instead of wrapped: 5 gives 5000, while the largest 64-bit
// value stays the largest, so a far bound in a query remains a far bound and does not turn
// negative.
std::int64_t saturating_ms(std::int64_t secs) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(secs, std::int64_t{1000}, &out)) {
        return secs < 0 ? std::numeric_limits<std::int64_t>::min()
                        : std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

// The steady clock does not move with the wall clock, so setting the time neither skips nor
// repeats a scan.
net::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
    // The wait below takes its error as a value, so a timer cancelled because the other side of a
    // race finished first ends quietly instead of throwing.
    net::steady_timer timer(co_await net::this_coro::executor);
    timer.expires_at(deadline);
    (void)co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

// True when the whole pause has passed, false when `stop` was cancelled. The `||` ends the slower
// wait once one has finished. The answer is read from the token and not from which wait won, so a
// stop that arrives together with the deadline still counts as a stop.
net::awaitable<bool> monotonic_pause(std::chrono::seconds d, norvo_link::CancelToken stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto const deadline = norvo_link::saturating_add(std::chrono::steady_clock::now(), d);
    (void)co_await (sleep_until(deadline) || stop.wait());
    co_return !stop.cancelled();
}

constexpr std::string_view target = "norvo_machine::usage";

// The closures handed to the store and the blocking pool are made here, outside any coroutine:
// GCC 12 miscompiles lambdas with captures inside coroutines.
auto probe_job(AgentCatalogPtr catalogue) {
    // The job owns its pointer, so the catalogue lives until the pool thread is done with it.
    return [catalogue = std::move(catalogue)] { return catalogue->probe(); };
}

// The stamps are made inside the job too, because they stat folders, which may block and so
// belongs on the pool thread.
auto look_job(AgentCatalogPtr catalogue, std::optional<std::string> path) {
    return [catalogue = std::move(catalogue), path = std::move(path)] {
        return stamps(catalogue->look(path));
    };
}

// Closes the feed when the write is over, and when its job is dropped without having run.
struct FeedCloser {
    std::shared_ptr<WriteFeed> feed;

    FeedCloser(std::shared_ptr<WriteFeed> f) : feed(std::move(f)) {}

    FeedCloser(FeedCloser&&) = default;
    FeedCloser& operator=(FeedCloser&&) = default;

    // Moving a closer leaves its pointer null, so of the closers that a job passes through on its
    // way to the store, just the last holder closes the feed.
    ~FeedCloser() {
        if (feed) {
            (void)feed->close();
        }
    }
};

// The reads are freed in the job once written, and a write of many events then gives their
// memory back to the system, so that the service holds little between scans.
auto fed_job(std::shared_ptr<WriteFeed> feed) {
    // The closer makes this closure move-only; it has to be moved into the store's queue.
    return [closer = FeedCloser(std::move(feed))](Connection& c) mutable {
        WriteFeed& f = *closer.feed;
        auto written = ledger::record_fed(c, [&f](Connection& conn) { return f.next(conn); });
        // Closed here, ahead of the closer's own call, because the event count comes from closing.
        std::size_t const events = f.close();
#if defined(__GLIBC__)
        if (events >= copy_after_events) {
            (void)malloc_trim(0);
        }
#else
        (void)events;
#endif
        return written;
    };
}

// Work handed to the store now, whose answer this thread waits for later. The answer runs on a
// context of its own, for the reason call_here gives.
template <class R>
class Later {
public:
    // The answer captures `this` and runs on `here_`, so the object must stay where it is until
    // wait() has returned. Call wait() once, before destruction: it moves the result out.
    template <class Work>
    Later(norvo_store::Store const& store, Work work) {
        store.call(std::move(work),
                   net::bind_executor(here_, [this](R r) { got_.emplace(std::move(r)); }));
    }

    // Deleting the copies also removes the implicit moves; either would leave the pending answer
    // pointing at the old object.
    Later(Later const&) = delete;
    Later& operator=(Later const&) = delete;

    R wait() {
        // The store holds work on `here_` until its answer has run.
        here_.run();
        return std::move(*got_);
    }

private:
    net::io_context here_{1};
    std::optional<R> got_{};
};

// `work` run by the write that `feed` feeds, waited for on this thread; `stopped` once the write
// has ended.
template <class Work>
auto ask_feed(WriteFeed& feed, Work work) {
    using R = norvo_store::detail::WorkResult<Work>;
    // The job's answer fulfils the promise from the thread that runs the write, and get() below
    // wakes this one. No context has to be run for it, unlike in call_here.
    std::promise<R> promise;
    auto answer = promise.get_future();
    feed.ask(norvo_store::detail::make_job<R>(
        std::move(work),
        [promise = std::move(promise)](R r) mutable { promise.set_value(std::move(r)); }));
    return answer.get();
}

auto cursor_job(FileHash hash) {
    return [hash](Connection& c) { return ledger::cursor(c, hash); };
}

auto cursors_job(std::vector<FileHash> hashes) {
    // The hashes are owned by the closure, since it runs on another thread than the one that made
    // the list.
    return [hashes = std::move(hashes)](Connection& c) { return ledger::cursors(c, hashes); };
}

auto dedicate_job() {
    return [](Connection& c) { return ledger::dedicate(c); };
}

auto take_job(std::uint64_t limit) {
    return [limit](Connection& c) { return ledger::take(c, limit); };
}

auto put_back_job(std::vector<norvo_wire::UsageSlice> slices) {
    return [slices = std::move(slices)](Connection& c) { return ledger::put_back(c, slices); };
}

auto resend_job(std::int64_t since) {
    return [since](Connection& c) { return ledger::resend_since(c, since); };
}

// Both bounds are in milliseconds; callers convert from seconds with saturating_ms first.
auto events_job(std::int64_t since, std::int64_t until) {
    return [since, until](Connection& c) { return ledger::events(c, since, until); };
}

auto totals_job() {
    return [](Connection& c) { return ledger::totals(c); };
}

}  // namespace

// Sorts catalogue entries into sources that can be read and the display names of those that cannot
// but have a folder here. Without a home folder both lists stay empty.
SourceList on_this_machine(std::vector<CatalogSource> const& catalogue,
                           std::map<std::string, std::string> const& variables,
                           Lookup const& own_env, std::optional<fs::path> const& home) {
    SourceList out;
    if (!home) {
        return out;
    }
    // The given variables win over the service's own environment. The closure refers to this
    // call's arguments, so it must not be kept after the return.
    Lookup lookup = [&](std::string_view name) -> std::optional<std::string> {
        if (auto it = variables.find(std::string(name)); it != variables.end()) {
            return it->second;
        }
        return own_env ? own_env(name) : std::nullopt;
    };
    for (auto const& c : catalogue) {
        std::string const display = fmt::format("{}/{}", c.preset, c.name);
        auto reader = reader_kind(c.format, c.kind);
        // An entry whose `includes` is unset or gives no value loses its reader, and is then
        // handled like one with an unknown format. Each source in the result therefore has a
        // usable `includes`.
        if (reader && (!c.includes || !c.includes("").has_value())) {
            reader.reset();  // malformed patterns
        }
        auto roots = c.resolve ? c.resolve(*home, lookup) : std::vector<fs::path>{};
        auto agent = AgentId::make(c.preset);
        // Stays empty when the preset or the name is not accepted as an id, which also sends the
        // entry to the unreadable check below.
        std::optional<SourceId> id;
        if (agent) {
            if (auto made = SourceId::make(*agent, c.name)) {
                id = std::move(*made);
            }
        }
        if (reader && id) {
            Source s{.agent = *agent,
                     .id = *id,
                     .roots = std::move(roots),
                     .name = c.name,
                     .includes = c.includes,
                     .reader = *reader};
            for (auto const& [var, sub] : c.file_overrides) {
                auto value = lookup(var);
                // Only absolute values count: a relative one would depend on the service's working
                // directory.
                if (value && value->starts_with('/')) {
                    // With a value of /data/x and a sub path of logs/u, this names /data/x/logs/u;
                    // without a sub path the value itself is the file.
                    s.named_files.push_back(sub.empty() ? fs::path(*value)
                                                        : fs::path(*value) / sub);
                }
            }
            out.sources.push_back(std::move(s));
            continue;
        }
        // An unreadable source is reported only if one of its roots is a folder here, so agents
        // that are not present raise no notice. The break keeps it to one entry however many roots
        // exist.
        for (auto const& root : roots) {
            // With an error code, a root that cannot be examined counts as no folder instead of
            // throwing out of the whole listing.
            std::error_code ec;
            if (fs::is_directory(root, ec)) {
                out.unreadable.push_back(display);
                break;
            }
        }
    }
    return out;
}

// For each agent, its version and the time from which that version is assumed to hold, which
// file() uses to fill in events that lack one. An agent without a version, a parent folder or a
// readable folder time gets no stamp. If an agent appears twice, the later usable entry wins.
std::map<std::string, Stamp> stamps(std::vector<InstalledAgent> const& found) {
    std::map<std::string, Stamp> out;
    for (auto const& a : found) {
        if (!a.version || !a.program.has_parent_path()) {
            continue;
        }
        // The folder is examined, not the program: a folder's modification time moves when an
        // entry in it is added, removed or renamed.
        auto st = norvo_platform::sys::stat(a.program.parent_path());
        if (!st) {
            continue;
        }
        // Whole seconds plus the nanoseconds cut down to milliseconds: 1700 s and 250,000,000 ns
        // give 1700250.
        std::int64_t const ms =
            static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1000 + st->st_mtim.tv_nsec / 1'000'000;
        if (st->st_mtim.tv_sec < 0) {
            continue;
        }
        out[a.agent] = Stamp{.version = *a.version, .since = ms};
    }
    return out;
}

// Fills in a missing bound and checks the pair, all in seconds. `to` defaults to now, and `from`
// to the default period before `to`. A refused period comes back as text for the caller.
std::expected<std::pair<std::int64_t, std::int64_t>, std::string> period(
    std::optional<std::int64_t> from, std::optional<std::int64_t> to, std::int64_t now_secs) {
    std::int64_t const t = to.value_or(std::max<std::int64_t>(now_secs, 0));
    std::int64_t const f = from ? *from : t - default_period_secs;
    // Past this check 0 <= f < t holds, so the subtraction below cannot overflow. From 100 to 100
    // is refused as empty; from 99 to 100 passes.
    if (f < 0 || f >= t) {
        return std::unexpected(fmt::format("usage.get: from ({}) must be before to ({})", f, t));
    }
    // A period of exactly the longest length is still accepted.
    if (t - f > max_period_days * 86'400) {
        return std::unexpected(fmt::format("usage.get: at most {} days at once", max_period_days));
    }
    return std::pair{f, t};
}

// The sources and stamps are held as pointers to const data: an update swaps in a new object, and
// a scan that holds the old one goes on with it undisturbed.
Usage::Usage(norvo_store::Store store, Options options, SourceList list)
    : store_(std::move(store))
    , options_(std::move(options))
    , skipped_(std::move(list.unreadable))
    , sources_(std::make_shared<std::vector<Source> const>(std::move(list.sources)))
    , stamps_(std::make_shared<std::map<std::string, Stamp> const>()) {}

// Blocks the calling thread while the database is opened, migrated and prepared, and returns the
// first failure. The result must be held by a shared pointer, since run() and scan() take one from
// the object itself.
Result<UsagePtr> Usage::open(fs::path const& folder, norvo_lifecycle::InstanceLock const& lock,
                             Options options) {
    (void)lock;  // held by the caller for as long as the service runs
    auto store = NORVO_TRY(norvo_store::Store::open_file(folder / "usage.db", ledger::migrations,
                                                         norvo_store::MayMigrate::yes));
    NORVO_TRY(call_here(store, dedicate_job()));
    auto catalogue =
        options.catalogue ? options.catalogue->sources() : std::vector<CatalogSource>{};
    // The login shell's variables are not known yet, so this list rests on the service's own
    // environment; run() replaces it once the probe has found some.
    auto list = on_this_machine(catalogue, {}, options.own_env, options.home);
    return UsagePtr(new Usage(std::move(store), std::move(options), std::move(list)));
}

// Seconds since 1970, never below zero, from the clock in the options if one is set.
std::int64_t Usage::now_secs() const {
    auto now = options_.wall ? options_.wall() : std::chrono::system_clock::now();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

net::awaitable<void> Usage::run(norvo_link::CancelToken stop) {
    // A cancelled coroutine would otherwise throw at its next await. The loop is meant to end
    // through the token, at the checks below.
    co_await net::this_coro::throw_if_cancelled(false);
    auto self = shared_from_this();
    if (options_.catalogue) {
        auto catalogue = options_.catalogue;
        auto probed = co_await norvo_base::run_blocking(probe_job(catalogue));
        // Two layers: whether the job ran, and whether the probe found anything. If either is
        // missing, the list made in open() stays in use and the search path is left unset.
        if (probed && *probed) {
            search_path_ = (*probed)->search_path;
            // With no variables the lookup would be the same one open() used, so there is nothing
            // to rebuild.
            if (!(*probed)->variables.empty()) {
                auto list = on_this_machine(catalogue->sources(), (*probed)->variables,
                                            options_.own_env, options_.home);
                *sources_.lock() =
                    std::make_shared<std::vector<Source> const>(std::move(list.sources));
                NORVO_INFO(target, "usage roots read with the login shell's variables",
                           {"variables", static_cast<std::uint64_t>((*probed)->variables.size())});
            }
        }
    }
    auto pause = options_.pause ? options_.pause : Pause(monotonic_pause);
    // The first scan starts at once. The pause begins when a scan has ended, so the scans of this
    // loop do not overlap, however long one takes.
    for (;;) {
        co_await scan(stop);
        if (stop.cancelled()) {
            co_return;
        }
        bool const waited = co_await pause(scan_pause, stop);
        // The token is checked as well, because a pause supplied in the options may report a full
        // wait although the stop came during it.
        if (!waited || stop.cancelled()) {
            co_return;
        }
    }
}

// The job owns all it touches: `self` keeps the object alive while the pool thread works, and the
// report goes in by value, is filled there, and is handed back as the result.
auto Usage::read_all_job(UsagePtr self, std::shared_ptr<std::vector<Source> const> sources,
                         ScanReport report, norvo_link::CancelToken stop) {
    return [self = std::move(self), sources = std::move(sources), report = std::move(report),
            stop = std::move(stop)]() mutable {
        self->read_all(*sources, report, stop);
        return std::move(report);
    };
}

// A scan's write: its feed and the store's answer. It is abandoned, and writes nothing, when the
// scan ends before it does (a failure unwinds it).
struct Usage::Underway {
    std::shared_ptr<WriteFeed> feed;
    // Behind a pointer because a Later cannot be moved.
    std::unique_ptr<Later<Result<void>>> written;
    // Set by write() after it has ended the feed, so that the destructor does not end it again as
    // abandoned.
    bool ended = false;

    ~Underway() {
        if (!ended) {
            // The feed is ended before the wait because the job runs until its feed ends; the
            // other order would hang. The wait itself is needed since the store's answer still
            // points into `written`.
            feed->end(ledger::Copy::when_full, true);
            (void)written->wait();
        }
    }
};

// One read waits while the write before it is written: the reader then reads the next file.
constexpr std::size_t feed_room = 1;

// Opens the write on first use, so a scan that finds nothing to record need not occupy the store.
// The job is handed over before anything is put in the feed, because a full feed makes the reader
// wait for the job to empty it.
Usage::Underway& Usage::underway(Batch& batch) {
    if (!batch.underway) {
        auto u = std::make_shared<Underway>();
        u->feed = std::make_shared<WriteFeed>(feed_room);
        u->written = std::make_unique<Later<Result<void>>>(store_, fed_job(u->feed));
        batch.underway = std::move(u);
    }
    return *batch.underway;
}

template <class Work>
auto Usage::look(Batch& batch, Work work) {
    // While a write is open it occupies the store thread until this thread ends the feed. A normal
    // call would queue behind it and both would wait forever, so the question goes through the
    // feed and is answered inside the write.
    if (batch.underway) {
        return ask_feed(*batch.underway->feed, std::move(work));
    }
    return call_here(store_, std::move(work));
}

net::awaitable<void> Usage::scan(norvo_link::CancelToken stop) {
    auto self = shared_from_this();
    if (options_.catalogue) {
        auto catalogue = options_.catalogue;
        auto path = search_path_;
        auto found = co_await norvo_base::run_blocking(look_job(catalogue, path));
        // A failed look keeps the stamps of the scan before.
        if (found) {
            *stamps_.lock() =
                std::make_shared<std::map<std::string, Stamp> const>(std::move(*found));
        }
    }
    // The lock lasts for this statement only; the scan then works on the list it took, even if the
    // shared one is replaced.
    std::shared_ptr<std::vector<Source> const> sources = *sources_.lock();
    ScanReport report{.skipped_sources = skipped_};
    // Made before the await: GCC 12 mishandles temporaries inside a co_await expression.
    auto job = read_all_job(self, std::move(sources), report, stop);
    auto read = co_await norvo_base::run_blocking(std::move(job));
    if (stop.cancelled()) {
        // What a stopped scan read may not be written: the last report stands.
        co_return;
    }
    if (read) {
        report = std::move(*read);
    }
    // If the job failed, `report` is still the copy from before it, so it goes out with zero
    // counts and the current time.
    report.at = now_secs();
    // Kept aside because the report is moved away before this is needed.
    bool const read_events = report.events != 0;
    if (report.events != 0 || report.rejected != 0) {
        NORVO_INFO(target, "usage read", {"files", report.files}, {"events", report.events},
                   {"rejected", report.rejected});
    }
    *report_.lock() = std::move(report);
    // Announced after the new report is in place, so whoever reacts by asking for it gets this
    // scan's figures.
    if (read_events) {
        changes_.changed();
    }
}

void Usage::read_all(std::vector<Source> const& sources, ScanReport& report,
                     norvo_link::CancelToken const& stop) {
    // One batch spans the sources, so many small files share a single write. Leaving this function
    // early destroys it, and a write still open is then abandoned.
    Batch batch;
    // Turns false when a write fails or a stop comes between two turns of a file; no further file
    // or source is read after that.
    bool written = true;
    for (auto const& source : sources) {
        auto const listed = files(source);
        // The cursors of the files still to read come in one store call, read again after a
        // write, which may have moved them.
        std::vector<FileHash> hashes;
        hashes.reserve(listed.size());
        for (auto const& path : listed) {
            hashes.push_back(FileHash::of_path(path));
        }
        std::size_t i = 0;
        while (written && i < listed.size()) {
            std::size_t const from = i;
            auto known =
                look(batch, cursors_job(std::vector<FileHash>(
                                hashes.begin() + static_cast<std::ptrdiff_t>(from), hashes.end())));
            // Compared after each file: a changed count means a write ended meanwhile and the
            // cursors in `known` may be out of date, so the outer loop asks again for the files
            // that are left.
            std::uint64_t const writes = writes_;
            while (i < listed.size()) {
                // A scan that outlived its service would go on writing after it ended.
                if (stop.cancelled()) {
                    return;
                }
                ++report.files;
                // `known` starts at file `from`, not at the first. With five files and a write
                // during the third, the next round has from = 3 and two cursors, and file 4 uses
                // entry 4 - 3 = 1. If the lookup failed, a null pointer makes file() ask for its
                // own cursor.
                std::optional<FileCursor> const* cursor = known ? &(*known)[i - from] : nullptr;
                written = file(source, listed[i], hashes[i], cursor, report, batch, stop);
                ++i;
                if (!written || writes_ != writes) {
                    break;
                }
            }
        }
        if (!written) {
            break;
        }
    }
    // The rest of the batch, below the size that forces a write, is recorded here.
    if (written) {
        (void)write(batch, false);
    }
}

// Ends the open write and waits for its result. `turn` is true for a write in mid-scan because the
// batch is full, false for the one at the end. Mid-scan writes put the copy off; the closing write
// asks for all of it if the write before was such a turn or if many events were read, and
// otherwise leaves it to when_full.
bool Usage::write(Batch& batch, bool turn) {
    auto const copy = turn                                                ? ledger::Copy::later
                      : batch.turned || batch.events >= copy_after_events ? ledger::Copy::all
                                                                          : ledger::Copy::when_full;
    // With nothing open there is normally nothing to do. The exception is a scan whose last events
    // went out in a turn: the batch is empty, yet the copy put off is still due, so an empty write
    // is opened to carry it.
    if (!batch.underway && copy != ledger::Copy::all) {
        return true;
    }
    (void)underway(batch);
    // The batch is emptied before the wait, so the next read opens a fresh write. `first` is taken
    // out as well, since the warning below needs it after the batch is cleared.
    std::shared_ptr<Underway> open = std::move(batch.underway);
    std::string const first = std::move(batch.first);
    batch.underway.reset();
    batch.events = 0;
    batch.turned = turn;
    batch.first.clear();
    // Tells read_all() that its cursors may be stale; counted whether or not the write succeeds.
    ++writes_;
    open->feed->end(copy);
    open->ended = true;
    auto recorded = open->written->wait();
    if (!recorded) {
        NORVO_WARN(target, "usage ledger write failed", {"error", recorded.error().message()},
                   {"source", first});
        return false;
    }
    return true;
}

// Reads one file from its cursor to the end, in as many turns as read_file needs. False means the
// scan must end: a write failed or a stop came between turns. A file that cannot be read, or whose
// cursor cannot be fetched, gives true, so one bad file does not hold up the others.
bool Usage::file(Source const& source, fs::path const& path, FileHash hash,
                 std::optional<FileCursor> const* known, ScanReport& report, Batch& batch,
                 norvo_link::CancelToken const& stop) {
    std::optional<FileCursor> cursor;
    if (known != nullptr) {
        cursor = *known;
    } else {
        auto got = look(batch, cursor_job(hash));
        if (!got) {
            NORVO_WARN(target, "usage ledger write failed", {"error", got.error().message()},
                       {"source", source.id.text()});
            return true;
        }
        cursor = std::move(*got);
    }
    // A file read in turns goes on from the cursor of its last turn, which may not be written
    // yet.
    bool first = true;
    for (;;) {
        // The first turn needs no check, as read_all() has just made it.
        if (!first && stop.cancelled()) {
            return false;
        }
        auto read = read_file(path, source.reader, source.agent, source.id, hash, cursor);
        if (!read) {
            return true;
        }
        std::shared_ptr<std::map<std::string, Stamp> const> stamped = *stamps_.lock();
        if (auto it = stamped->find(source.agent.text()); it != stamped->end()) {
            for (auto& e : read->events) {
                // Only events without a version of their own are filled in, and only from the
                // stamp's time on: with a stamp since 1000, an event at 999 stays without one,
                // because another version may have written it.
                if (!e.agent_version && e.at >= it->second.since) {
                    e.agent_version = it->second.version;
                }
            }
        }
        // Files are counted once, on their first turn, while events and rejected lines add up over
        // each turn.
        if (first) {
            ++report.read;
            report.restarted += read->restarted ? 1 : 0;
        }
        first = false;
        report.events += read->events.size();
        report.rejected += read->rejected;
        // Both this flag and the cursor are copied out here, because the read's contents are moved
        // into the feed below while the loop still needs them.
        bool const more = read->more;
        cursor = read->cursor;
        batch.events += read->events.size();
        // Names the first source of the batch, for the warning if its write fails.
        if (batch.first.empty()) {
            batch.first = source.agent.text() + "/" + source.name;
        }
        // The store thread writes it while the next is read; this waits while the one before
        // is still waiting there.
        underway(batch).feed->put(ledger::FileLines{.file = hash,
                                                    .agent = source.agent.text(),
                                                    .source = source.name,
                                                    .cursor = std::move(read->cursor),
                                                    .events = std::move(read->events)});
        // Checked after the read is handed over, so a batch may exceed the limit by part of one
        // read. Writing between turns keeps a very large file from becoming one huge write.
        if (batch.events >= scan_batch_events) {
            if (!write(batch, true)) {
                return false;
            }
        }
        if (!more) {
            return true;
        }
    }
}

net::awaitable<Result<std::vector<norvo_wire::UsageSlice>>> Usage::take(std::uint64_t limit) {
    co_return co_await store_.call(take_job(limit));
}

net::awaitable<Result<void>> Usage::put_back(std::vector<norvo_wire::UsageSlice> slices) {
    co_return co_await store_.call(put_back_job(std::move(slices)));
}

net::awaitable<Result<std::uint64_t>> Usage::resend_recent() {
    // The ledger is asked in milliseconds, while the clock and the window are in seconds.
    std::int64_t const since = saturating_ms(now_secs() - resend_window_secs);
    co_return co_await store_.call(resend_job(since));
}

// Takes its bounds in seconds and returns them unchanged in the answer. The period's events and
// the ledger totals come from two separate store calls, so a scan that writes between them can
// show in the totals but not in the slices.
net::awaitable<Result<UsageAnswer>> Usage::get(std::int64_t from, std::int64_t to) {
    std::int64_t const since = saturating_ms(from);
    std::int64_t const until = saturating_ms(to);
    auto read = co_await store_.call(events_job(since, until));
    auto events = NORVO_CO_TRY(std::move(read));
    // The totals take no bounds: they describe the ledger as a whole, not the period asked for.
    auto counted = co_await store_.call(totals_job());
    auto totals = NORVO_CO_TRY(std::move(counted));
    co_return UsageAnswer{
        .from = from,
        .to = to,
        .slices = norvo_usage::rollup::rollup(events.events),
        .ledger_events = totals.events,
        .ledger_files = totals.files,
        .skipped_rows = events.skipped,
        .last_scan = report(),
    };
}

// The same answer as get(), for callers outside a coroutine. It blocks until the store has
// answered both calls, so it must not be used on the store's own thread, which would wait for
// itself.
Result<UsageAnswer> Usage::get_blocking(std::int64_t from, std::int64_t to) const {
    auto events = NORVO_TRY(call_here(store_, events_job(saturating_ms(from), saturating_ms(to))));
    auto totals = NORVO_TRY(call_here(store_, totals_job()));
    return UsageAnswer{
        .from = from,
        .to = to,
        .slices = norvo_usage::rollup::rollup(events.events),
        .ledger_events = totals.events,
        .ledger_files = totals.files,
        .skipped_rows = events.skipped,
        .last_scan = report(),
    };
}

void write(norvo_json::Writer& w, ScanReport const& r) {
    w.begin_object();
    w.key("at");
    w.number(r.at);
    // The keys come out in the order listed. The counters must share one type, or the list of
    // pairs does not compile.
    for (auto [key, v] :
         {std::pair{"files", r.files}, std::pair{"read", r.read}, std::pair{"events", r.events},
          std::pair{"rejected", r.rejected}, std::pair{"restarted", r.restarted}}) {
        w.key(key);
        w.number(v);
    }
    w.key("skipped_sources");
    w.begin_array();
    for (auto const& s : r.skipped_sources) {
        w.string(s);
    }
    w.end_array();
    w.end_object();
}

void write(norvo_json::Writer& w, UsageAnswer const& a) {
    w.begin_object();
    w.key("from");
    w.number(a.from);
    w.key("to");
    w.number(a.to);
    w.key("slices");
    w.begin_array();
    for (auto const& s : a.slices) {
        // The slices go through the wire type's own codec, so their form here follows that of the
        // wire.
        norvo_json::Codec<norvo_wire::UsageSlice>::write(w, s);
    }
    w.end_array();
    w.key("ledger_events");
    w.number(a.ledger_events);
    w.key("ledger_files");
    w.number(a.ledger_files);
    w.key("skipped_rows");
    w.number(a.skipped_rows);
    w.key("last_scan");
    // Picks the ScanReport overload above, which writes a complete nested object as this key's
    // value.
    write(w, a.last_scan);
    w.end_object();
}

std::string to_json(UsageAnswer const& answer) {
    std::string out;
    // The writer fills `out` through a reference, so the string must outlive it.
    norvo_json::Writer w(out);
    write(w, answer);
    return out;
}

}  // namespace norvo_machine::usage
