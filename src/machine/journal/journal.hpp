#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "wire/capability_ref.hpp"

/// The activity journal: one JSON line per tool call and per task start and end, in one file a
/// UTC day (`<yyyy-mm-dd>.jsonl`, mode 0600, a header line first) inside a folder of mode 0700,
/// pruned by age and total size.
namespace norvo_machine::journal {

/// The wall clock the lines are stamped and filed by; tests pass a fixed one.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

/// The live callback that sees calls as they begin and end.
using Sink = std::function<void(boost::json::value const&)>;

/// Whether the sink has anyone to tell now; the values are built only when it has.
using Listening = std::function<bool()>;

struct CallStart {
    std::uint64_t call = 0;
    std::string tool{};
    std::string author{};
    std::string door{};    // empty when none
    std::string client{};  // empty when none
    std::optional<std::uint64_t> task{};
    bool sealed = false;
};

struct CallEnd {
    std::uint64_t call = 0;
    std::string tool{};
    std::string author{};
    std::string door{};
    std::string client{};
    std::optional<std::uint64_t> task{};
    bool sealed = false;
    std::optional<std::string_view> args{};  // the raw argument text as received
    // What norvo_json::parse gave for `args`, when the caller has parsed them already.
    boost::json::value const* parsed_args = nullptr;
    norvo_wire::CapabilityRef const* capability = nullptr;
    std::string outcome{};
    std::optional<std::string> detail{};
    std::uint64_t ms = 0;
};

/// One task end as the journal recorded it.
struct TaskEnd {
    std::uint64_t task = 0;
    std::optional<std::int32_t> code{};
    std::optional<std::int32_t> signal{};

    bool operator==(TaskEnd const&) const = default;
};

class Begun;

/// A cheap handle; copies write to the same journal.
class Journal {
public:
    /// Opens the journal over `dir`, pruning it once; creates nothing on disk.
    static Journal with_limits(std::filesystem::path dir, std::chrono::seconds max_age,
                               std::uint64_t max_bytes, WallClock clock = {});

    /// Records a call as running and tells the sink; writes nothing.
    [[nodiscard]] Begun begin(CallStart const& start) const;

    /// Ends a call: the call line is written, then the sink is told the same value.
    void call(CallEnd const& end) const;

    void task_started(std::uint64_t task, std::uint32_t pid, bool sealed,
                      std::vector<std::string> const& argv,
                      std::optional<std::string> const& cwd) const;

    void task_ended(std::uint64_t task, std::optional<std::int32_t> code,
                    std::optional<std::int32_t> signal) const;

    /// Appends one line to today's file. A failure is logged ("journal line not written") and
    /// the line is lost; every 200th attempt prunes the folder.
    void write(boost::json::value const& line) const;

    void tell(boost::json::value const& value) const;

    /// Sets the sink; with `listening`, values are built for it only while that says yes.
    void set_sink(Sink sink, Listening listening = {}) const;

    /// The running values of calls begun and not ended, by `t`, then by call id.
    std::vector<boost::json::value> running() const;

    /// The task ends recorded at or after `since_ms`, oldest first.
    std::vector<TaskEnd> ends_since(std::uint64_t since_ms) const;

    std::filesystem::path const& dir() const;

    /// Milliseconds since the epoch by this journal's clock (0 before the epoch).
    std::uint64_t now_ms() const;

    struct Inner;

private:
    /// Appends `text` and its line feed, which is added to `text`.
    void append_line(std::string& text) const;

    explicit Journal(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<Inner> inner_;
    friend class Begun;
};

/// The guard of a begun call: dropping it before `call` records the call as "cancelled".
class Begun {
public:
    Begun(Begun&& o) noexcept : call_(o.call_), inner_(std::move(o.inner_)), started_(o.started_) {}

    Begun& operator=(Begun&&) = delete;
    ~Begun();

    std::uint64_t call() const { return call_; }

private:
    Begun(std::uint64_t call, std::shared_ptr<Journal::Inner> inner)
        : call_(call), inner_(std::move(inner)), started_(std::chrono::steady_clock::now()) {}

    std::uint64_t call_;
    std::shared_ptr<Journal::Inner> inner_;
    std::chrono::steady_clock::time_point started_;
    friend class Journal;
};

/// "yyyy-mm-dd" of the UTC day of a millisecond time.
std::string day_name(std::uint64_t ms);

}  // namespace norvo_machine::journal
