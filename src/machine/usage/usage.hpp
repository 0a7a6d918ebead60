#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/guarded.hpp"
#include "json/writer.hpp"
#include "lifecycle/instance_lock.hpp"
#include "link/cancel_token.hpp"
#include "link/change_signal.hpp"
#include "link/clock.hpp"
#include "machine/usage/catalog.hpp"
#include "machine/usage/read_file.hpp"
#include "store/store.hpp"
#include "wire/usage_slice.hpp"

/// The usage service: reads the coding agents' usage logs into `usage.db` every 300 s and
/// serves the hourly slices to the link feed and `usage.get`.
namespace norvo_machine::usage {

inline constexpr auto scan_pause = std::chrono::seconds{300};
/// A scan writes what it read in one transaction at its end; one that reads more events than
/// this writes them in turns of about this many, so that they need not all be held at once.
/// Each turn's commit writes most of the key index's pages again, so fewer, larger turns write
/// less, for the memory of the events a turn holds.
inline constexpr std::size_t scan_batch_events = 80'000;
/// A scan that wrote in turns, or whose one write holds at least this many events, copies the
/// ledger's write-ahead log into the database at its end, so that the next small scan does not
/// find the log nearly full and pay for the copy.
inline constexpr std::size_t copy_after_events = 20'000;
inline constexpr std::int64_t resend_window_secs = 172'800;   // 48 hours
inline constexpr std::int64_t default_period_secs = 604'800;  // 7 days
inline constexpr std::int64_t max_period_days = 400;

/// The summary of one scan.
struct ScanReport {
    std::int64_t at = 0;  // Unix seconds when the scan ended; 0 before the first
    std::uint64_t files = 0;
    std::uint64_t read = 0;
    std::uint64_t events = 0;
    std::uint64_t rejected = 0;
    std::uint64_t restarted = 0;
    std::vector<std::string> skipped_sources{};

    bool operator==(ScanReport const&) const = default;
};

/// The answer of `usage.get`.
struct UsageAnswer {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::vector<norvo_wire::UsageSlice> slices{};
    std::uint64_t ledger_events = 0;
    std::uint64_t ledger_files = 0;
    std::uint64_t skipped_rows = 0;
    ScanReport last_scan{};
};

/// One installed agent program's version and since when it is there.
struct Stamp {
    std::string version;
    std::int64_t since = 0;  // Unix milliseconds: the program folder's modification time
};

/// The readable sources on this machine and the names of those present but unreadable.
struct SourceList {
    std::vector<Source> sources{};
    std::vector<std::string> unreadable{};
};

/// The catalogue's sources as found on this machine, variables looked up first in `variables`
/// and then through `own_env`. Empty without a home folder.
SourceList on_this_machine(std::vector<CatalogSource> const& catalogue,
                           std::map<std::string, std::string> const& variables,
                           Lookup const& own_env, std::optional<std::filesystem::path> const& home);

/// The installed agents' stamps: those with a version whose program folder can be read.
std::map<std::string, Stamp> stamps(std::vector<InstalledAgent> const& found);

/// The period of `usage.get`: `to` defaults to now, `from` to 7 days before `to`; fails with
/// "usage.get: from ({}) must be before to ({})" or "usage.get: at most 400 days at once".
std::expected<std::pair<std::int64_t, std::int64_t>, std::string> period(
    std::optional<std::int64_t> from, std::optional<std::int64_t> to, std::int64_t now_secs);

class Usage;
using UsagePtr = std::shared_ptr<Usage>;

class Usage : public std::enable_shared_from_this<Usage> {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    /// Waits `d` of monotonic time; false when `stop` was cancelled first.
    using Pause = std::function<boost::asio::awaitable<bool>(std::chrono::seconds d,
                                                             norvo_link::CancelToken stop)>;

    struct Options {
        AgentCatalogPtr catalogue{};  // none: no sources
        std::optional<std::filesystem::path> home{};
        Lookup own_env{};  // the service's own environment; empty: nothing set
        WallClock wall{};  // empty: the system clock
        Pause pause{};     // empty: a timer on the monotonic clock, raced against `stop`
    };

    /// Opens or creates `folder`/usage.db (migrating it when behind) and builds the source list
    /// from the service's own environment. `lock` is the held instance lock of the service, so
    /// that nothing else opens or migrates the ledger.
    static norvo_store::Result<UsagePtr> open(std::filesystem::path const& folder,
                                              norvo_lifecycle::InstanceLock const& lock,
                                              Options options);

    /// The usage loop: probe once, then scan, pause 300 s and scan again until `stop` is
    /// cancelled. A scan stops at its next file once `stop` is cancelled, as `scan` does.
    boost::asio::awaitable<void> run(norvo_link::CancelToken stop);

    /// One scan of every source. What it reads is written in one transaction (see
    /// scan_batch_events), so a scan that dies midway leaves the ledger as before it; one whose
    /// write fails stops there, and the next scan reads the same files again. The store thread
    /// writes each file's lines while the scan reads the next, and holds the transaction from
    /// the first new lines to the scan's end: other store work waits for it meanwhile.
    /// A cancelled `stop` ends the scan before its next file or turn, writing nothing it had
    /// not written (the next scan reads it again) and leaving the last report as it was.
    boost::asio::awaitable<void> scan(norvo_link::CancelToken stop = {});

    /// At most `limit` pending hours as complete slices, removed from the pending set.
    boost::asio::awaitable<norvo_store::Result<std::vector<norvo_wire::UsageSlice>>> take(
        std::uint64_t limit);
    /// Marks the given slices' hours pending again.
    boost::asio::awaitable<norvo_store::Result<void>> put_back(
        std::vector<norvo_wire::UsageSlice> slices);
    /// Marks every hour with events in the last 48 hours pending again; the number added.
    boost::asio::awaitable<norvo_store::Result<std::uint64_t>> resend_recent();
    /// The period's slices, the ledger's counts and the last scan's report.
    boost::asio::awaitable<norvo_store::Result<UsageAnswer>> get(std::int64_t from,
                                                                 std::int64_t to);

    /// `get` for callers that cannot await: blocks the calling thread on the store.
    norvo_store::Result<UsageAnswer> get_blocking(std::int64_t from, std::int64_t to) const;

    /// Signalled after each scan that read events, once its report is in place.
    norvo_link::ChangeSignal& changes() { return changes_; }

    /// The current Unix seconds of the wall clock.
    std::int64_t now_secs() const;

    ScanReport report() const { return *report_.lock(); }

    norvo_store::Store const& store_for_test() const { return store_; }

private:
    Usage(norvo_store::Store store, Options options, SourceList list);

    // A write of the store thread that takes a scan's reads as they come.
    struct Underway;

    // What a scan has read and not yet written.
    struct Batch {
        std::shared_ptr<Underway> underway{};  // the write of these reads, once there are some
        std::size_t events = 0;
        bool turned = false;  // a turn of this scan was written before these reads
        std::string first{};  // the source of the first read, for a failure's warning
    };

    // The reading and writing of one scan, on a thread that may block (one of the blocking
    // pool's), so that the store thread, which writes the reads as they come, never waits on
    // a thread that may itself wait on the store. Updates `report`.
    void read_all(std::vector<Source> const& sources, ScanReport& report,
                  norvo_link::CancelToken const& stop);
    // read_all as a job for the blocking pool, which keeps the service for as long as it runs.
    static auto read_all_job(UsagePtr self, std::shared_ptr<std::vector<Source> const> sources,
                             ScanReport report, norvo_link::CancelToken stop);
    // Reads what is new in one file into `batch`; false when writing the batch failed.
    // `known` is the file's stored cursor when it was read already, or null to look it up.
    bool file(Source const& source, std::filesystem::path const& path, norvo_usage::FileHash hash,
              std::optional<FileCursor> const* known, ScanReport& report, Batch& batch,
              norvo_link::CancelToken const& stop);
    // Ends the batch's write, in one transaction with all its reads, and empties the batch;
    // false when that failed. A turn leaves the log's copy into the database to the scan's last
    // write, which copies it all.
    bool write(Batch& batch, bool turn);
    // The batch's write, started when it has none.
    Underway& underway(Batch& batch);
    // `work` on the store thread, waited for: inside the batch's write while it holds the
    // thread.
    template <class Work>
    auto look(Batch& batch, Work work);

    norvo_store::Store store_;
    Options options_;
    std::vector<std::string> skipped_;
    mutable norvo_base::Guarded<std::shared_ptr<std::vector<Source> const>> sources_;
    mutable norvo_base::Guarded<std::shared_ptr<std::map<std::string, Stamp> const>> stamps_;
    mutable norvo_base::Guarded<ScanReport> report_;
    std::optional<std::string> search_path_{};
    norvo_link::ChangeSignal changes_;
    std::uint64_t writes_ = 0;  // the scan's writes so far
};

/// `report` as the JSON object of `last_scan`.
void write(norvo_json::Writer& w, ScanReport const& report);
/// `answer` as the JSON object of the `usage.get` answer.
void write(norvo_json::Writer& w, UsageAnswer const& answer);
std::string to_json(UsageAnswer const& answer);

}  // namespace norvo_machine::usage
