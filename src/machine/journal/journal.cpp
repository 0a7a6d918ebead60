#include "machine/journal/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include "base/assert.hpp"
#include "computer/prune_dir.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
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

    struct Told {
        Sink sink;
        Listening listening;
    };

    std::mutex sink_mutex;
    std::shared_ptr<Told> told;

    // A call begun and not ended: what it began with and its `t`.
    struct Running {
        CallStart start;
        std::uint64_t t = 0;
    };

    std::mutex running_mutex;
    std::map<std::uint64_t, Running> running;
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

    // The sink, when it has anyone to tell now.
    std::shared_ptr<Told> listener() {
        std::shared_ptr<Told> t;
        {
            std::lock_guard lock(sink_mutex);
            t = told;
        }
        if (!t || !t->sink || (t->listening && !t->listening())) {
            return nullptr;
        }
        return t;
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
        auto id = sys::lidentity(inner.open_path);
        if (id && id->dev == inner.open_dev && id->ino == inner.open_ino) {
            // A file that still ends where our last whole line did ends in its line feed.
            sys::Result<void> written;
            off_t added = 0;
            if (id->size == inner.open_end) {
                written = sys::write_all(inner.open_file.get(), line);
                added = static_cast<off_t>(line.size());
            } else {
                auto buffer = lead(inner.open_file.get(), id->size, inner.open_day);
                buffer += line;
                written = sys::write_all(inner.open_file.get(), buffer);
                added = static_cast<off_t>(buffer.size());
            }
            inner.open_end = written ? id->size + added : -1;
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
    append_line(text);
}

void Journal::append_line(std::string& text) const {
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
    if (auto told = inner_->listener()) {
        told->sink(value);
    }
}

void Journal::set_sink(Sink sink, Listening listening) const {
    auto fresh = std::make_shared<Inner::Told>(Inner::Told{std::move(sink), std::move(listening)});
    std::lock_guard lock(inner_->sink_mutex);
    inner_->told = std::move(fresh);
}

namespace {

json::value running_value(CallStart const& start, std::uint64_t t) {
    json::object v;
    v["author"] = start.author;
    v["call"] = start.call;
    put_unless_empty(v, "client", start.client);
    put_unless_empty(v, "door", start.door);
    v["kind"] = "call";
    v["outcome"] = "running";
    v["sealed"] = start.sealed;
    v["t"] = t;
    if (start.task) {
        v["task"] = *start.task;
    }
    v["tool"] = start.tool;
    return v;
}

// Where the texts of a call's arguments lie in its line: the redacted record and the digest.
struct ArgsAt {
    std::size_t record = 0;
    std::size_t record_end = 0;
    std::size_t digest = 0;
    std::size_t digest_end = 0;
};

// A call's line as its journal line is written, with the redacted record of `end.args` and
// their digest when `with_args` (their places in the line go to `at`). The record is the
// journal's own writer's text, so it is UTF-8 and needs no check. The keys are fixed texts
// written as they stand, the others escaped as `compact` writes them.
std::string call_line(CallEnd const& end, bool with_args, std::uint64_t t, ArgsAt& at) {
    using namespace std::string_view_literals;
    std::string out;
    // Room for the fixed fields, the texts and the line feed appended after; a record is about
    // as long as the text it stands for, and a hidden value takes about 96 bytes.
    std::size_t const args_room =
        with_args ? std::min<std::size_t>(end.args->size(), 16384) + 96 : 0;
    out.reserve(256 + args_room + end.author.size() + end.tool.size() + end.client.size() +
                end.door.size() + (end.detail ? end.detail->size() : 0));
    // The keys in ascending byte order, as `compact` writes them.
    out += '{';
    if (with_args) {
        out += "\"args\":"sv;
        at.record = out.size();
        append_redacted(out, end.tool, *end.args, end.parsed_args);
        at.record_end = out.size();
        out += ',';
    }
    out += "\"author\":"sv;
    norvo_json::write_escaped(out, end.author);
    out += ",\"call\":"sv;
    norvo_json::write_number(out, end.call);
    if (end.capability != nullptr) {
        out += ",\"capability\":"sv;
        norvo_json::write_escaped(out, end.capability->name);
        out += ",\"capability_hash\":"sv;
        norvo_json::write_escaped(out, end.capability->hash);
    }
    if (!end.client.empty()) {
        out += ",\"client\":"sv;
        norvo_json::write_escaped(out, end.client);
    }
    if (end.detail && !end.detail->empty()) {
        out += ",\"detail\":"sv;
        norvo_json::write_escaped(out, first_chars(*end.detail, 300));
    }
    if (with_args) {
        // Hexadecimal digits need no escape.
        out += ",\"digest\":\""sv;
        at.digest = out.size();
        append_sha256_hex(out, *end.args);
        at.digest_end = out.size();
        out += '"';
    }
    if (!end.door.empty()) {
        out += ",\"door\":"sv;
        norvo_json::write_escaped(out, end.door);
    }
    out += ",\"kind\":\"call\",\"ms\":"sv;
    norvo_json::write_number(out, end.ms);
    out += ",\"outcome\":"sv;
    norvo_json::write_escaped(out, end.outcome);
    out += end.sealed ? ",\"sealed\":true,\"t\":"sv : ",\"sealed\":false,\"t\":"sv;
    norvo_json::write_number(out, t);
    if (end.task) {
        out += ",\"task\":"sv;
        norvo_json::write_number(out, *end.task);
    }
    out += ",\"tool\":"sv;
    norvo_json::write_escaped(out, end.tool);
    out += '}';
    return out;
}

// The same line as a value, for the sink.
json::value call_value(CallEnd const& end, std::string_view const* args,
                       std::string_view const* digest, std::uint64_t t) {
    json::object v;
    if (args != nullptr) {
        auto record = norvo_json::parse(*args);
        NORVO_ASSERT(record.has_value());
        v["args"] = std::move(*record);
        v["digest"] = *digest;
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
    v["t"] = t;
    if (end.task) {
        v["task"] = *end.task;
    }
    v["tool"] = end.tool;
    return v;
}

}  // namespace

Begun Journal::begin(CallStart const& start) const {
    auto const t = inner_->now_ms();
    {
        std::lock_guard lock(inner_->running_mutex);
        inner_->running[start.call] = Inner::Running{start, t};
    }
    if (auto told = inner_->listener()) {
        told->sink(running_value(start, t));
    }
    return Begun(start.call, inner_);
}

void Journal::call(CallEnd const& end) const {
    {
        std::lock_guard lock(inner_->running_mutex);
        inner_->running.erase(end.call);
    }
    bool const with_args = !end.sealed && end.args;
    auto const t = inner_->now_ms();
    ArgsAt at;
    auto line = call_line(end, with_args, t, at);
    append_line(line);
    if (auto told = inner_->listener()) {
        std::string_view const text = line;
        std::string_view const args = text.substr(at.record, at.record_end - at.record);
        std::string_view const digest = text.substr(at.digest, at.digest_end - at.digest);
        told->sink(call_value(end, with_args ? &args : nullptr, with_args ? &digest : nullptr, t));
    }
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
        for (auto const& [id, r] : inner_->running) {
            out.push_back(running_value(r.start, r.t));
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
    CallStart start;
    {
        std::lock_guard lock(inner_->running_mutex);
        auto it = inner_->running.find(call_);
        if (it == inner_->running.end()) {
            return;
        }
        start = std::move(it->second.start);
        inner_->running.erase(it);
    }
    CallEnd end;
    end.call = call_;
    end.tool = std::move(start.tool);
    end.author = std::move(start.author);
    end.door = std::move(start.door);
    end.client = std::move(start.client);
    end.task = start.task;
    end.sealed = start.sealed;
    end.outcome = "cancelled";
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started_)
                       .count();
    end.ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
    Journal(inner_).call(end);
}

}  // namespace norvo_machine::journal
