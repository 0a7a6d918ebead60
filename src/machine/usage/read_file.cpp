/*
 * Finds the log files of a usage source and reads from each what its saved cursor has not covered
 * yet. `files` lists the candidates, and `read_file` picks one of three ways: line logs go on from
 * a byte offset, whole documents are read again when they change, and agents' databases are paged
 * from a watermark. Each way returns the events together with the cursor that follows them, and
 * nothing is saved here, so the caller has to store both together. An empty result means that
 * nothing is new or that the file could not be read.
 */
#include "machine/usage/read_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <variant>

#include "base/utf8.hpp"
#include "platform/sys.hpp"
#include "store/connection.hpp"
#include "usage/claude_code.hpp"
#include "usage/cline.hpp"
#include "usage/codex.hpp"
#include "usage/goose.hpp"
#include "usage/opencode.hpp"
#include "usage/qwen_code.hpp"

namespace norvo_machine::usage {

namespace fs = std::filesystem;
namespace sys = norvo_platform::sys;
using namespace norvo_usage;

namespace {

// Goes into every cursor made here. A cursor with another number is not used, so raising it makes
// files be read from the start; the ledger merges events by key, so those read again add no second
// row.
constexpr std::uint32_t reader_version = 1;
constexpr std::size_t read_buffer = 128 * 1024;

bool is_db(ReaderKind k) { return k == ReaderKind::opencode || k == ReaderKind::goose; }

// A negative size counts as a failure, which keeps the cast to unsigned from turning it into a
// huge one.
std::optional<std::uint64_t> size_of(int fd) {
    auto st = sys::fstat(fd);
    if (!st || st->st_size < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st->st_size);
}

// Whether every byte is below 0x80, eight at a time.
bool ascii(std::string_view s) {
    // Gathers the bits of all bytes and tests the top ones once at the end. `memcpy` allows for
    // text that is not aligned, and byte order does not matter as the mask is the same for each
    // byte. For example "é" is C3 A9 in UTF-8, and C3 sets the top bit, so the answer is false;
    // empty text gives true.
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        any |= w;
    }
    for (; i < s.size(); ++i) {
        any |= static_cast<unsigned char>(s[i]);
    }
    return (any & 0x8080808080808080ull) == 0;
}

// The digest of no bytes, which is also what `tail` gives for an end of 0. Together with offset 0
// it makes a cursor that fits an empty file only.
Digest16 empty_tail() {
    Sha256 h;
    return first16(h.finish());
}

// The three line readers behind one face.
class LineReader {
public:
    // Codex needs what earlier lines told it, so its reader starts from the saved state, or from a
    // fresh one when there is none or it does not parse. Kinds not named here get the transcript
    // reader.
    LineReader(ReaderKind kind, AgentId const& agent, SourceId const& source, FileHash file,
               std::optional<std::string> const& state) {
        switch (kind) {
            case ReaderKind::codex: {
                auto restored = state ? codex::RolloutState::from_json(*state) : std::nullopt;
                reader_.emplace<codex::RolloutReader>(agent, source, file,
                                                      restored.value_or(codex::RolloutState{}));
                break;
            }
            case ReaderKind::qwen_code:
                reader_.emplace<qwen_code::ChatReader>(agent, source, file);
                break;
            default:
                reader_.emplace<claude_code::TranscriptReader>(agent, source, file);
                break;
        }
    }

    // The constructor always puts a reader in place; the `monostate` test is there so that the
    // visit compiles for the variant's empty alternative.
    void line(std::uint64_t number, std::string_view text) {
        std::visit(
            [&](auto& r) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) {
                    r.line(number, text);
                }
            },
            reader_);
    }

    void reject(std::uint64_t number, FileHash file) {
        // Kept apart because the readers hold their own diagnostics until they finish; `finish`
        // adds these behind them, so that passed-over lines count as rejected too.
        huge_.push_back({.line = number, .file = file});
    }

    // The reading and, for Codex, the state to keep.
    std::pair<Reading, std::optional<std::string>> finish() && {
        // Callable on an rvalue only, as it empties the reader. The second part stays empty for
        // readers other than Codex.
        std::pair<Reading, std::optional<std::string>> out;
        if (auto* c = std::get_if<codex::RolloutReader>(&reader_)) {
            auto done = std::move(*c).finish();
            out = {std::move(done.reading), done.state.to_json()};
        } else if (auto* q = std::get_if<qwen_code::ChatReader>(&reader_)) {
            out.first = std::move(*q).finish();
        } else if (auto* t = std::get_if<claude_code::TranscriptReader>(&reader_)) {
            out.first = std::move(*t).finish();
        }
        for (auto& d : huge_) {
            out.first.diagnostics.push_back(d);
        }
        return out;
    }

private:
    std::variant<std::monostate, claude_code::TranscriptReader, codex::RolloutReader,
                 qwen_code::ChatReader>
        reader_;
    std::vector<Diagnostic> huge_;
};

// Reads complete lines from the cursor on, until the file ends or a batch is full. A read or seek
// that fails gives up the whole call, including events already gathered, so the old cursor stays
// in force and the next call repeats the work.
std::optional<NewLines> read_lines(fs::path const& path, ReaderKind kind, AgentId const& agent,
                                   SourceId const& source, FileHash const& file,
                                   std::optional<FileCursor> const& cursor) {
    auto fd = sys::open(path, O_RDONLY);
    if (!fd) {
        return std::nullopt;
    }
    auto size = size_of(fd->get());
    if (!size) {
        return std::nullopt;
    }
    std::uint64_t start = 0;
    std::uint64_t lines = 0;
    std::optional<std::string> state;
    bool restarted = false;
    if (cursor) {
        std::optional<Digest16> t;
        // The offset is trusted only when the version fits, the file is still that long and the
        // bytes before it hash as they did. With an offset of 500 and a file now of 800 bytes,
        // reading goes on at 500; if the file shrank to 200, or was rewritten before 500, it
        // starts at 0 with line numbers and state reset, and `restarted` tells the caller.
        if (cursor->reader_version == reader_version && cursor->offset <= *size) {
            t = tail(fd->get(), cursor->offset);
        }
        if (t && *t == cursor->tail) {
            if (*size == cursor->offset) {
                return std::nullopt;
            }
            start = cursor->offset;
            lines = cursor->lines;
            state = cursor->state;
        } else {
            restarted = true;
        }
    }
    // The limit is tested before the cast, since an offset above it would not fit `off_t`. The
    // seek is needed because `tail` reads without moving the file position.
    if (start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        !sys::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET)) {
        return std::nullopt;
    }
    LineReader reader(kind, agent, source, file, start == 0 ? std::nullopt : state);

    auto buf = std::make_unique_for_overwrite<std::byte[]>(read_buffer);
    std::string line;  // a line begun in an earlier read
    std::string fixed;
    bool discarding = false;  // inside a line longer than a batch
    // `offset` is the end of the last complete line, `pos` the end of all bytes looked at. For
    // "abc\nde" they end as 4 and 6; the cursor takes 4, so the unfinished "de" is read again once
    // the rest of it is written.
    std::uint64_t offset = start;
    std::uint64_t pos = start;  // bytes read so far
    std::uint64_t batch = 0;
    bool more = false;
    while (!more) {
        auto n = sys::read(fd->get(), std::span(buf.get(), read_buffer));
        if (!n) {
            return std::nullopt;
        }
        if (*n == 0) {
            break;
        }
        std::string_view chunk(reinterpret_cast<char const*>(buf.get()), *n);
        std::size_t i = 0;
        while (i < chunk.size()) {
            auto nl = chunk.find('\n', i);
            if (nl == std::string_view::npos) {
                auto piece = chunk.substr(i);
                i = chunk.size();
                pos += piece.size();
                if (!discarding) {
                    line.append(piece);
                    // From here to its newline the line is only skipped, so memory stays bounded
                    // however long it is. If the file ends first, `offset` still lies before the
                    // line and a later call meets it again from its start.
                    if (line.size() > max_batch_bytes) {
                        discarding = true;
                        line.clear();
                        line.shrink_to_fit();
                    }
                }
                continue;
            }
            // The newline belongs to the piece, so offsets count it and the reader gets it as part
            // of the text.
            auto piece = chunk.substr(i, nl - i + 1);
            i += piece.size();
            pos += piece.size();
            // Rejected lines are counted as well, which keeps the numbers in step with the file
            // across calls.
            ++lines;
            // A line that lies whole in this read is taken where it lies.
            std::string_view whole = piece;
            // Joins the end of a line to the part kept from earlier reads. `whole` then points
            // into `line`, so `line` must not be cleared before the reader has had the text.
            if (!discarding && !line.empty()) {
                line.append(piece);
                whole = line;
            }
            if (discarding || whole.size() > max_batch_bytes) {
                // A line this long is no record we can hold: counted once and passed over.
                reader.reject(lines, file);
                discarding = false;
                line.clear();
                line.shrink_to_fit();
            } else {
                std::string_view text = whole;
                // The cheap test comes first, as ASCII is valid UTF-8 already. `fixed` is declared
                // outside the loop so that the view into it outlives this block.
                if (!ascii(text) && !norvo_base::utf8::is_valid(text)) {
                    fixed = norvo_base::utf8::lossy(text);
                    text = fixed;
                }
                reader.line(lines, text);
                // Counts the bytes as they are in the file, not the repaired text.
                batch += whole.size();
                line.clear();
            }
            offset = pos;
            // The batch ends after a complete line, so `offset` is a clean place to go on from.
            // What is left of the buffer is dropped; the next call seeks back to `offset` and
            // reads it again.
            if (batch >= max_batch_bytes) {
                more = true;
                break;
            }
        }
    }
    auto [reading, new_state] = std::move(reader).finish();
    // Hashed last, for the new offset and on the same descriptor. If the file was cut below that
    // offset meanwhile this fails, and the events are dropped rather than returned with a cursor
    // that does not fit.
    auto new_tail = tail(fd->get(), offset);
    if (!new_tail) {
        return std::nullopt;
    }
    NewLines out{
        .events = std::move(reading.events),
        .cursor =
            FileCursor{.reader_version = reader_version,
                       .offset = offset,
                       .tail = *new_tail,
                       .lines = lines,
                       .state = kind == ReaderKind::codex ? std::move(new_state) : std::nullopt},
        .rejected = reading.diagnostics.size(),
        .restarted = restarted,
        .more = more,
    };
    return out;
}

// For logs that are one document: there is no position to go on from, so any change of size or
// tail means reading all of it again. Events seen before come back too, and the ledger merges them
// by key.
std::optional<NewLines> read_whole(fs::path const& path, AgentId const& agent,
                                   SourceId const& source, FileHash const& file,
                                   std::optional<FileCursor> const& cursor) {
    auto fd = sys::open(path, O_RDONLY);
    if (!fd) {
        return std::nullopt;
    }
    auto size = size_of(fd->get());
    if (!size) {
        return std::nullopt;
    }
    auto t = tail(fd->get(), *size);
    if (!t) {
        return std::nullopt;
    }
    if (cursor && cursor->reader_version == reader_version && cursor->offset == *size &&
        cursor->tail == *t) {
        return std::nullopt;
    }
    // Returned when the document was not fully understood. Its offset of 0 differs from the size
    // of any file with content, so the next scan tries that file again instead of taking it as
    // done.
    FileCursor const unread{.reader_version = reader_version, .offset = 0, .tail = empty_tail()};
    if (*size > whole_file_limit) {
        return NewLines{.cursor = unread, .rejected = 1};
    }
    if (!sys::lseek(fd->get(), 0, SEEK_SET)) {
        return std::nullopt;
    }
    auto text = sys::read_all(fd->get());
    // Text that is not valid UTF-8 is not repaired as a log line is; the call gives nothing, and
    // the cursor stays as it was.
    if (!text || !norvo_base::utf8::is_valid(*text)) {
        return std::nullopt;
    }
    auto reading = cline::read(agent, source, file, *text);
    // Events that could be read are still handed on, while the cursor keeps the file due for
    // another reading.
    if (!reading.diagnostics.empty()) {
        return NewLines{.events = std::move(reading.events),
                        .cursor = unread,
                        .rejected = reading.diagnostics.size()};
    }
    // The size read matches the tail hashed only when the file held still; otherwise the next
    // scan finds another tail and reads it again.
    return NewLines{
        .events = std::move(reading.events),
        .cursor = FileCursor{.reader_version = reader_version, .offset = *size, .tail = *t}};
}

// Column decoding of the agents' databases.
struct Cells {
    // Borrowed, so the cells are good for the statement's current row only.
    norvo_store::Statement const& st;

    // The storage class is checked first, so SQLite never converts a number into text; another
    // class or invalid UTF-8 reads as absent. The view points into SQLite's memory and ends at the
    // next step or reset, so whatever must outlast the row has to be copied.
    std::optional<std::string_view> text(int c) const {
        if (st.column_type(c) != norvo_store::ColumnType::text) {
            return std::nullopt;
        }
        auto v = st.column_text_view(c);
        if (!norvo_base::utf8::is_valid(v)) {
            return std::nullopt;
        }
        return v;
    }

    std::optional<std::int64_t> integer(int c) const {
        if (st.column_type(c) != norvo_store::ColumnType::integer) {
            return std::nullopt;
        }
        return st.column_int64(c);
    }
};

// The left join keeps usage rows whose session is gone, with the session columns null. Ordering by
// the id compared with ?1 lets the highest id read serve as the start of the next page.
constexpr std::string_view goose_query =
    "SELECT u.id, u.session_id, u.created_timestamp, u.model, u.input_tokens, u.output_tokens, "
    "u.cache_read_tokens, u.cache_write_tokens, s.working_dir, s.parent_session_id, "
    "s.provider_name FROM usage_ledger u LEFT JOIN sessions s ON s.id = u.session_id "
    "WHERE u.id > ?1 ORDER BY u.id LIMIT ?2";

// Pages on (time_updated, id): a page that ends among many rows of one time_updated goes on
// after the last id read, so no row of that time is read twice or skipped.
constexpr std::string_view opencode_query =
    "SELECT m.id, m.session_id, m.time_updated, m.data, s.version, s.parent_id FROM message m "
    "LEFT JOIN session s ON s.id = m.session_id "
    "WHERE m.time_updated >= ?1 AND NOT (m.time_updated = ?1 AND m.id <= ?3) "
    "ORDER BY m.time_updated, m.id LIMIT ?2";

// The agent's database, read-only; it may lie anywhere (OPENCODE_DB), so its schema is not
// trusted to run functions of ours and defensive mode keeps it from being changed through us.
std::optional<norvo_store::Connection> open_db(fs::path const& path) {
    // NOMUTEX leaves out SQLite's own locking, so the connection may be used by one thread at a
    // time; `read_db` opens it, uses it and closes it within one call.
    auto conn = norvo_store::Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!conn) {
        return std::nullopt;
    }
    if (sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
        !conn->execute_batch("PRAGMA trusted_schema = OFF")) {
        return std::nullopt;
    }
    // The agent may be writing at the same time; a lock is waited for up to two seconds before a
    // step fails.
    conn->set_busy_timeout(std::chrono::seconds{2});
    return std::move(*conn);
}

// Puts the cursor's fields to other uses than the line reader does: `offset` holds the highest
// goose id or the last opencode update time, `lines` the rows read so far, and `state` the last
// opencode id. `tail` stays zero and is not compared.
std::optional<NewLines> read_db(fs::path const& path, ReaderKind kind, AgentId const& agent,
                                SourceId const& source, FileHash const& file,
                                std::optional<FileCursor> const& cursor) {
    auto conn = open_db(path);
    if (!conn) {
        return std::nullopt;
    }
    bool const goose = kind == ReaderKind::goose;
    auto stmt = conn->prepare(goose ? goose_query : opencode_query);
    if (!stmt) {
        return std::nullopt;
    }
    std::uint64_t mark = 0;
    std::uint64_t rows = 0;
    std::optional<std::string> last_id;
    // Stays true when there is no cursor of this version. The call then returns a result even if
    // no row was found, so that the caller gets a first cursor to save.
    bool started_over = true;
    if (cursor && cursor->reader_version == reader_version) {
        mark = cursor->offset;
        rows = cursor->lines;
        last_id = goose ? std::nullopt : cursor->state;
        started_over = false;
    }
    std::uint64_t const first_mark = mark;
    std::optional<std::string> const first_id = last_id;
    // The alternatives are chosen by index, 0 for goose and 1 for opencode, and the `std::get`
    // calls below rely on that order.
    std::variant<goose::DbReader, opencode::DbReader> reader =
        goose ? std::variant<goose::DbReader, opencode::DbReader>(std::in_place_index<0>, agent,
                                                                  source)
              : std::variant<goose::DbReader, opencode::DbReader>(std::in_place_index<1>, agent,
                                                                  source, file);
    // Bounds one call to `pages_per_read` pages of `page_rows` rows; later rows wait for a call
    // that starts from the cursor returned.
    for (int page = 0; page < pages_per_read; ++page) {
        // The mark is unsigned but is bound as a signed 64-bit value, so a larger one, as from a
        // damaged cursor, is refused before the cast.
        if (mark > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        (void)stmt->reset();
        if (!stmt->bind_int64(1, static_cast<std::int64_t>(mark)) ||
            !stmt->bind_int64(2, page_rows)) {
            return std::nullopt;
        }
        // The goose query has no ?3. For opencode it stays null until an id is known.
        if (!goose) {
            auto bound = last_id ? stmt->bind_text(3, *last_id) : stmt->bind_null(3);
            if (!bound) {
                return std::nullopt;
            }
        }
        std::int64_t in_page = 0;
        for (;;) {
            auto step = stmt->step();
            if (!step) {
                return std::nullopt;
            }
            if (!*step) {
                break;
            }
            // Counts rows before they are judged, as a page full of unreadable rows must still
            // lead to the next page.
            ++in_page;
            Cells c{*stmt};
            if (goose) {
                auto id = c.integer(0);
                // The key moves the watermark whatever the rest of the row holds, so rows that
                // cannot be read never hold it back.
                if (id && *id >= 0) {
                    mark = std::max(mark, static_cast<std::uint64_t>(*id));
                }
                auto session = c.text(1);
                auto created = c.integer(2);
                if (!id || !session || !created) {
                    continue;
                }
                std::get<0>(reader).row(goose::Row{
                    .id = *id,
                    .session_id = *session,
                    .created_timestamp = *created,
                    .model = c.text(3),
                    .input_tokens = c.integer(4),
                    .output_tokens = c.integer(5),
                    .cache_read_tokens = c.integer(6),
                    .cache_write_tokens = c.integer(7),
                    .working_dir = c.text(8),
                    .parent_session_id = c.text(9),
                    .provider_name = c.text(10),
                });
            } else {
                auto id = c.text(0);
                auto updated = c.integer(2);
                // Time and id are one position and move together, or the next page would start at
                // a place that no row had. After time 1000 and id "b", it takes "c" at 1000 and
                // everything from 1001 on, but not "a" at 1000. The time is assigned without `max`
                // because the query returns rows in rising order; the id is copied because its
                // view ends with the row.
                if (id && updated && *updated >= 0) {
                    mark = static_cast<std::uint64_t>(*updated);
                    last_id = std::string(*id);
                }
                auto session = c.text(1);
                auto data = c.text(3);
                if (!id || !session || !updated || !data) {
                    continue;
                }
                std::get<1>(reader).row(opencode::Row{
                    .id = *id,
                    .session_id = *session,
                    .data = *data,
                    .version = c.text(4),
                    .parent_id = c.text(5),
                });
            }
        }
        rows += static_cast<std::uint64_t>(in_page);
        // A short page means that the table is read to its end; a page of exactly `page_rows` rows
        // asks once more and may find none.
        if (in_page < page_rows) {
            break;
        }
    }
    (void)stmt->reset();
    Reading reading =
        goose ? std::move(std::get<0>(reader)).finish() : std::move(std::get<1>(reader)).finish();
    // Both halves of the position are compared, since reading among rows of one update time moves
    // the id and leaves the mark. Rejected rows are reported even when nothing else changed.
    if (mark == first_mark && last_id == first_id && reading.events.empty() &&
        reading.diagnostics.empty() && !started_over) {
        return std::nullopt;
    }
    return NewLines{.events = std::move(reading.events),
                    .cursor = FileCursor{.reader_version = reader_version,
                                         .offset = mark,
                                         .tail = {},
                                         .lines = rows,
                                         .state = goose ? std::nullopt : std::move(last_id)},
                    .rejected = reading.diagnostics.size()};
}

}  // namespace

// Fingerprint of the bytes just before `end`, by which a later call tells whether the file was
// only appended to. It covers at most `tail_window` bytes; when `end` is smaller than that, it
// covers everything from the start of the file.
std::optional<Digest16> tail(int fd, std::uint64_t end) {
    std::uint64_t const from = end < tail_window ? 0 : end - tail_window;
    if (end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::nullopt;
    }
    // Read in place, one call where a seek and a read were two; the file's offset stays.
    std::array<std::byte, tail_window> buf;
    std::size_t const want = static_cast<std::size_t>(end - from);
    std::size_t got = 0;
    // `pread` may return less than asked, so it is repeated until the window is full. A signal
    // only means another try; 0 means that the file ends before `end`, which gives nothing instead
    // of a digest of fewer bytes.
    while (got < want) {
        ssize_t const n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    Sha256 h;
    // Hashes `want` bytes and not the whole array, whose rest is uninitialised.
    h.update(std::span<std::byte const>(buf.data(), want));
    return first16(h.finish());
}

// Databases are looked for directly in each root, logs at any depth below it. File system errors
// do not throw: a missing root adds nothing, and an error during a walk ends that root but keeps
// what was found.
std::vector<fs::path> files(Source const& source) {
    std::vector<fs::path> out;
    bool const shallow = is_db(source.reader);
    auto take = [&](fs::directory_entry const& entry) {
        // The entry's type as the folder's listing gave it: no call per file where the file
        // system tells types there. A link is not taken, whatever it leads to.
        std::error_code ec;
        bool const link = entry.is_symlink(ec);
        if (ec || link) {
            return;
        }
        bool const regular = entry.is_regular_file(ec);
        if (ec || !regular) {
            return;
        }
        // The name may be any bytes, so it is made valid text for the filter only; the path is
        // kept as it is. A source without a filter takes nothing from its roots.
        auto name = norvo_base::utf8::lossy(entry.path().filename().native());
        if (source.includes && source.includes(name) == true) {
            out.push_back(entry.path());
        }
    };
    for (auto const& root : source.roots) {
        std::error_code ec;
        if (shallow) {
            for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
                take(*it);
            }
        } else {
            for (fs::recursive_directory_iterator
                     it(root, fs::directory_options::skip_permission_denied, ec),
                 end;
                 !ec && it != end; it.increment(ec)) {
                take(*it);
            }
        }
    }
    for (auto const& named : source.named_files) {
        std::error_code ec;
        // Files named outright skip the name filter, and here a link to a regular file is
        // accepted, unlike in the walk. One that a root already gave is not added twice.
        if (!fs::is_regular_file(named, ec) ||
            std::find(out.begin(), out.end(), named) != out.end()) {
            continue;
        }
        out.push_back(named);
    }
    return out;
}

// Hands the file to the way of reading its format needs. Kinds not listed are read as lines, where
// `LineReader` chooses the parser.
std::optional<NewLines> read_file(fs::path const& path, ReaderKind reader, AgentId const& agent,
                                  SourceId const& source, FileHash const& file,
                                  std::optional<FileCursor> const& cursor) {
    switch (reader) {
        case ReaderKind::cline:
            return read_whole(path, agent, source, file, cursor);
        case ReaderKind::opencode:
        case ReaderKind::goose:
            return read_db(path, reader, agent, source, file, cursor);
        default:
            return read_lines(path, reader, agent, source, file, cursor);
    }
}

}  // namespace norvo_machine::usage
