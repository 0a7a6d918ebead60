#include "machine/journal/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include "computer/prune_dir.hpp"
#include "machine/journal/redact.hpp"
#include "machine/journal/search.hpp"
#include "machine/journal/sorted_json.hpp"
#include "observe/log.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::journal {

namespace sys = norvo_platform::sys;
namespace json = boost::json;

constexpr std::string_view log_target = "norvo_machine::journal";

struct Journal::Inner {
    std::filesystem::path dir;
    std::chrono::seconds max_age;
    std::uint64_t max_bytes;
    WallClock clock;
    std::mutex sink_mutex;
    std::shared_ptr<Sink> sink;
    std::mutex running_mutex;
    std::map<std::uint64_t, json::value> running;
    std::atomic<std::uint64_t> written{0};
    std::mutex file_lock;
    // Under file_lock: the day file last appended to, kept open while the path still names it.
    std::string open_day;
    // The file of open_day and the milliseconds its UTC day spans, [open_from, open_until).
    std::filesystem::path open_path;
    std::uint64_t open_from = 0;
    std::uint64_t open_until = 0;
    norvo_platform::UniqueFd open_file;
    dev_t open_dev = 0;
    ino_t open_ino = 0;
    // Where the last append through open_file left the file's end, -1 when unknown.
    off_t open_end = -1;

    std::uint64_t now_ms() const {
        auto d = clock().time_since_epoch();
        if (d.count() < 0) {
            return 0;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        return static_cast<std::uint64_t>(ms);
    }
};

namespace {

void put_unless_empty(json::object& o, std::string_view key, std::string const& v) {
    if (!v.empty()) {
        o[key] = v;
    }
}

std::string first_chars(std::string const& s, std::size_t n) {
    std::size_t i = 0;
    std::size_t chars = 0;
    while (i < s.size()) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == n) {
                break;
            }
            ++chars;
        }
        ++i;
    }
    return s.substr(0, i);
}

// What goes before a line appended to a file of `size` bytes: the day's header in an empty file,
// and a line feed after a line torn by a crash or a full disk, so that it cannot swallow this one.
std::string lead(int fd, off_t size, std::string const& day) {
    if (size == 0) {
        return fmt::format("{{\"day\":\"{}\",\"v\":1}}\n", day);
    }
    char last = '\n';
    if (::pread(fd, &last, 1, size - 1) == 1 && last != '\n') {
        return "\n";
    }
    return {};
}

// Appends `line` (which ends in its line feed) to the file of the day of `ms`, making the
// folder and the file as needed and starting a new file with its header. The file of the
// previous append stays open in `inner` for as long as its path still names that same file.
sys::Result<void> append(Journal::Inner& inner, std::uint64_t ms, std::string const& line) {
    if (inner.open_file && ms >= inner.open_from && ms < inner.open_until) {
        auto st = sys::lstat(inner.open_path);
        if (st && st->st_dev == inner.open_dev && st->st_ino == inner.open_ino) {
            // A file that still ends where our last whole line did ends in its line feed.
            sys::Result<void> written;
            off_t added = 0;
            if (st->st_size == inner.open_end) {
                written = sys::write_all(inner.open_file.get(), line);
                added = static_cast<off_t>(line.size());
            } else {
                auto buffer = lead(inner.open_file.get(), st->st_size, inner.open_day);
                buffer += line;
                written = sys::write_all(inner.open_file.get(), buffer);
                added = static_cast<off_t>(buffer.size());
            }
            inner.open_end = written ? st->st_size + added : -1;
            return written;
        }
    }
    inner.open_file = norvo_platform::UniqueFd();
    inner.open_end = -1;
    inner.open_day.clear();
    auto const& dir = inner.dir;
    auto day = day_name(ms);
    auto file = dir / (day + ".jsonl");
    auto st = sys::lstat(dir);
    if (st && S_ISLNK(st->st_mode)) {
        // A link in place of the folder would send the lines wherever it leads.
        return std::unexpected(sys::Error::from_errno("open", ELOOP, dir.native()));
    }
    if (!st || !S_ISDIR(st->st_mode)) {
        auto made = sys::mkdir_all(dir, 0700);
        if (!made) {
            return made;
        }
    }
    auto fd = sys::open(file, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    auto info = sys::fstat(fd->get());
    if (!info) {
        return std::unexpected(info.error());
    }
    // Only our own plain file with one name is appended to: never a FIFO, a device, or a file
    // another name shares.
    if (!S_ISREG(info->st_mode) || info->st_uid != ::geteuid() || info->st_nlink != 1) {
        return std::unexpected(sys::Error::from_errno("open", EPERM, file.native()));
    }
    auto buffer = lead(fd->get(), info->st_size, day);
    buffer += line;
    auto written = sys::write_all(fd->get(), buffer);
    inner.open_end = written ? info->st_size + static_cast<off_t>(buffer.size()) : -1;
    inner.open_day = std::move(day);
    inner.open_path = std::move(file);
    inner.open_from = ms - ms % 86'400'000;
    inner.open_until = inner.open_from + 86'400'000;
    inner.open_dev = info->st_dev;
    inner.open_ino = info->st_ino;
    inner.open_file = std::move(*fd);
    return written;
}

}  // namespace

std::string day_name(std::uint64_t ms) {
    using namespace std::chrono;
    auto days_since = static_cast<std::int64_t>(ms / 86'400'000);
    year_month_day ymd{sys_days{days{days_since}}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

Journal Journal::with_limits(std::filesystem::path dir, std::chrono::seconds max_age,
                             std::uint64_t max_bytes, WallClock clock) {
    if (!clock) {
        clock = [] { return std::chrono::system_clock::now(); };
    }
    (void)norvo_computer::prune_dir(dir, max_age, max_bytes);
    auto inner = std::make_shared<Inner>();
    inner->dir = std::move(dir);
    inner->max_age = max_age;
    inner->max_bytes = max_bytes;
    inner->clock = std::move(clock);
    return Journal(std::move(inner));
}

std::filesystem::path const& Journal::dir() const { return inner_->dir; }

std::uint64_t Journal::now_ms() const { return inner_->now_ms(); }

void Journal::write(json::value const& line) const {
    auto text = compact(line);
    text += '\n';
    {
        std::lock_guard lock(inner_->file_lock);
        // The day is that of the moment of appending, which may differ from the line's `t`.
        auto r = append(*inner_, inner_->now_ms(), text);
        if (!r) {
            NORVO_WARN(log_target, "journal line not written", {"error", r.error().message()});
        }
    }
    auto before = inner_->written.fetch_add(1);
    if (before % 200 == 199) {
        (void)norvo_computer::prune_dir(inner_->dir, inner_->max_age, inner_->max_bytes);
    }
}

void Journal::tell(json::value const& value) const {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(inner_->sink_mutex);
        sink = inner_->sink;
    }
    if (sink && *sink) {
        (*sink)(value);
    }
}

void Journal::set_sink(Sink sink) const {
    auto fresh = std::make_shared<Sink>(std::move(sink));
    std::lock_guard lock(inner_->sink_mutex);
    inner_->sink = std::move(fresh);
}

Begun Journal::begin(CallStart const& start) const {
    json::object v;
    v["author"] = start.author;
    v["call"] = start.call;
    put_unless_empty(v, "client", start.client);
    put_unless_empty(v, "door", start.door);
    v["kind"] = "call";
    v["outcome"] = "running";
    v["sealed"] = start.sealed;
    v["t"] = inner_->now_ms();
    if (start.task) {
        v["task"] = *start.task;
    }
    v["tool"] = start.tool;
    json::value value(std::move(v));
    {
        std::lock_guard lock(inner_->running_mutex);
        inner_->running[start.call] = value;
    }
    tell(value);
    return Begun(start.call, inner_);
}

void Journal::call(CallEnd const& end) const {
    {
        std::lock_guard lock(inner_->running_mutex);
        inner_->running.erase(end.call);
    }
    json::object v;
    if (!end.sealed && end.args) {
        v["args"] = redact(end.tool, *end.args);
        v["digest"] = sha256_hex(*end.args);
    }
    v["author"] = end.author;
    v["call"] = end.call;
    if (end.capability != nullptr) {
        v["capability"] = end.capability->name;
        v["capability_hash"] = end.capability->hash;
    }
    put_unless_empty(v, "client", end.client);
    if (end.detail && !end.detail->empty()) {
        v["detail"] = first_chars(*end.detail, 300);
    }
    put_unless_empty(v, "door", end.door);
    v["kind"] = "call";
    v["ms"] = end.ms;
    v["outcome"] = end.outcome;
    v["sealed"] = end.sealed;
    v["t"] = inner_->now_ms();
    if (end.task) {
        v["task"] = *end.task;
    }
    v["tool"] = end.tool;
    json::value value(std::move(v));
    write(value);
    tell(value);
}

void Journal::task_started(std::uint64_t task, std::uint32_t pid, bool sealed,
                           std::vector<std::string> const& argv,
                           std::optional<std::string> const& cwd) const {
    json::object v;
    if (!sealed) {
        json::array a;
        for (auto const& s : argv) {
            a.emplace_back(s);
        }
        v["argv"] = std::move(a);
        if (cwd) {
            v["cwd"] = *cwd;
        } else {
            v["cwd"] = nullptr;
        }
    }
    v["event"] = "start";
    v["kind"] = "task";
    v["pid"] = pid;
    v["sealed"] = sealed;
    v["t"] = inner_->now_ms();
    v["task"] = task;
    write(v);
}

void Journal::task_ended(std::uint64_t task, std::optional<std::int32_t> code,
                         std::optional<std::int32_t> signal) const {
    json::object v;
    if (code) {
        v["code"] = *code;
    } else {
        v["code"] = nullptr;
    }
    v["event"] = "end";
    v["kind"] = "task";
    if (signal) {
        v["signal"] = *signal;
    } else {
        v["signal"] = nullptr;
    }
    v["t"] = inner_->now_ms();
    v["task"] = task;
    write(v);
}

std::vector<json::value> Journal::running() const {
    std::vector<json::value> out;
    {
        std::lock_guard lock(inner_->running_mutex);
        for (auto const& [id, v] : inner_->running) {
            out.push_back(v);
        }
    }
    // By time, equal times in call order (the map's order).
    auto key = [](json::value const& v) {
        auto const* o = v.if_object();
        return std::pair{as_u64(o ? o->if_contains("t") : nullptr).value_or(0),
                         as_u64(o ? o->if_contains("call") : nullptr).value_or(0)};
    };
    std::sort(out.begin(), out.end(),
              [&](auto const& a, auto const& b) { return key(a) < key(b); });
    return out;
}

std::vector<TaskEnd> Journal::ends_since(std::uint64_t since_ms) const {
    Query q;
    q.kind = "task";
    q.since = since_ms;
    Viewer viewer{.author = "", .see_args = true, .see_sealed = true};
    auto answer = search(inner_->dir, q, viewer, 500);
    std::vector<TaskEnd> out;
    for (auto const& e : answer.events) {
        auto const& o = e.get_object();
        auto ev = o.if_contains("event");
        if (ev == nullptr || !ev->is_string() || ev->get_string() != "end") {
            continue;
        }
        auto task = as_u64(o.if_contains("task"));
        if (!task) {
            continue;
        }
        out.push_back(
            TaskEnd{*task, as_i32(o.if_contains("code")), as_i32(o.if_contains("signal"))});
    }
    return out;
}

Begun::~Begun() {
    if (!inner_) {
        return;
    }
    json::value stored;
    {
        std::lock_guard lock(inner_->running_mutex);
        auto it = inner_->running.find(call_);
        if (it == inner_->running.end()) {
            return;
        }
        stored = std::move(it->second);
        inner_->running.erase(it);
    }
    auto const& o = stored.get_object();
    auto text = [&](std::string_view key) {
        auto v = o.if_contains(key);
        return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    CallEnd end;
    end.call = call_;
    end.tool = text("tool");
    end.author = text("author");
    end.door = text("door");
    end.client = text("client");
    end.task = as_u64(o.if_contains("task"));
    auto sealed = o.if_contains("sealed");
    end.sealed = sealed != nullptr && sealed->is_bool() && sealed->get_bool();
    end.outcome = "cancelled";
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started_)
                       .count();
    end.ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
    Journal(inner_).call(end);
}

}  // namespace norvo_machine::journal
