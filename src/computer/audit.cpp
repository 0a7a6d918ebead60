/*
 * Keeps a private audit trail of tool calls: one JSON line per call in a file per UTC day, with
 * images beside them. record redacts typed text, builds the line, appends it under the mutex and
 * prunes the directory now and then; save_png writes an image named after an id. Failed writes are
 * logged as warnings and not reported to the caller, so auditing does not stop the call it
 * describes.
 */
#include "computer/audit.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include "base/base64.hpp"
#include "computer/prune_dir.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "observe/log.hpp"
#include "platform/replace_file.hpp"
#include "platform/sys.hpp"

namespace norvo_computer::audit {

namespace json = boost::json;
namespace sys = norvo_platform::sys;

namespace {

constexpr char const* log_target = "norvo_computer::audit";
constexpr std::uint64_t prune_every = 50;

// Counts every byte except UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9, counts
// once.
std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

std::string sha256_hex(std::string_view s) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(s.data()), s.size(), digest);
    return norvo_base::hex(std::span<unsigned char const>(digest, sizeof digest));
}

// Day files are private, appended to in place, and judged on the descriptor: never through a
// planted link, and never into a file that is not ours alone.
sys::Result<void> append_private(std::filesystem::path const& dir,
                                 std::filesystem::path const& file,
                                 std::span<std::byte const> bytes) {
    if (auto d = sys::mkdir_all(dir, 0700); !d) {
        return d;
    }
    // O_NOFOLLOW makes the open fail when the file name itself is a symbolic link, and O_APPEND
    // puts each write at the current end of the file.
    auto fd = NORVO_TRY(sys::open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600));
    auto st = NORVO_TRY(sys::fstat(fd.get()));
    // A link count other than one means the file also has another name, or none any more, so it is
    // refused like a foreign or non-regular file.
    if (!S_ISREG(st.st_mode) || st.st_uid != sys::geteuid() || st.st_nlink != 1) {
        return std::unexpected(sys::Error::from_errno("open", EPERM, file.string()));
    }
    return sys::write_all(fd.get(), bytes);
}

}  // namespace

Audit::Audit(std::filesystem::path dir, Clock const& clock, std::chrono::seconds max_age,
             std::uint64_t max_bytes)
    : dir_(std::move(dir)), clock_(clock), max_age_(max_age), max_bytes_(max_bytes) {}

std::string day_file(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rounds down to midnight UTC, so 23:59:59 on 1 December 2026 gives "2026-12-01.jsonl"
    // and one second later the next file begins. The zero padding makes names sort by date.
    year_month_day const ymd{floor<days>(t)};
    return fmt::format("{:04}-{:02}-{:02}.jsonl", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Replaces typed text by its length and hash, so that entries can be compared without storing the
// text. For text_type, {"text":"héllo"} becomes a text_len of 5 and a text_sha256 over its six
// UTF-8 bytes. A value that is not a string is removed with nothing in its place, and other tools'
// arguments pass unchanged.
json::value redact(std::string_view tool, json::value args) {
    std::string_view key;
    if (tool == "ui_act") {
        key = "value";
    } else if (tool == "text_type") {
        key = "text";
    } else {
        return args;
    }
    auto* object = args.if_object();
    if (object == nullptr) {
        return args;
    }
    auto it = object->find(key);
    if (it == object->end()) {
        return args;
    }
    // Moved out first, because erasing the entry destroys the value that is hashed below.
    json::value value = std::move(it->value());
    object->erase(it);
    if (auto const* text = value.if_string()) {
        object->emplace(fmt::format("{}_len", key), scalar_count(*text));
        object->emplace(fmt::format("{}_sha256", key), sha256_hex(*text));
    }
    return args;
}

void Audit::record(std::string_view id, std::string_view tool, json::value args,
                   std::string_view outcome, std::optional<std::string> detail) {
    // Read once, so that the entry's time and the day file it goes into agree even around
    // midnight.
    auto const wall = clock_.wall();
    std::string line;
    norvo_json::Writer w(line);
    w.begin_object();
    w.key("args");
    w.value(redact(tool, std::move(args)));
    w.key("detail");
    if (detail) {
        w.string(*detail);
    } else {
        w.null();
    }
    w.field("id", id);
    w.field("outcome", outcome);
    w.field("t", epoch_ms(wall));
    w.field("tool", tool);
    w.end_object();
    line += '\n';

    // The line is built before the lock is taken; only the append and the pruning have to exclude
    // each other.
    std::lock_guard lock(mutex_);
    auto bytes = std::as_bytes(std::span(line.data(), line.size()));
    if (auto r = append_private(dir_, dir_ / day_file(wall), bytes); !r) {
        NORVO_WARN(log_target, "computer audit not written", {"error", r.error().message()});
    }
    // fetch_add returns the count before this call, so the remainder is 49 on the 50th, 100th and
    // 150th call. A failed append counts too. prune_dir is called directly because prune() would
    // lock mutex_ a second time.
    if (records_.fetch_add(1) % prune_every == prune_every - 1) {
        (void)prune_dir(dir_, max_age_, max_bytes_);
    }
}

void Audit::save_png(std::string_view id, std::span<std::byte const> png) {
    auto file = dir_ / fmt::format("{}.png", id);
    // An image may be the first thing saved, so the directory is created here as well.
    if (auto d = sys::mkdir_all(dir_, 0700); !d) {
        NORVO_WARN(log_target, "computer audit image not written", {"error", d.error().message()});
        return;
    }
    // A new file under a random name, renamed over the old: a planted link is replaced, never
    // followed.
    auto r = norvo_platform::replace_file(
        file, std::string_view(reinterpret_cast<char const*>(png.data()), png.size()),
        {.mode = 0600, .durable = false});
    if (!r) {
        NORVO_WARN(log_target, "computer audit image not written", {"error", r.error().message()});
    }
}

void Audit::prune() {
    std::lock_guard lock(mutex_);
    (void)prune_dir(dir_, max_age_, max_bytes_);
}

}  // namespace norvo_computer::audit
