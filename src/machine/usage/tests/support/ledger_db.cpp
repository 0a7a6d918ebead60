/*
 * Opens migrated ledgers for tests, prints their rows as text, and makes a chosen SQL statement
 * fail. The fault injector registers three SQLite hooks that share one object: the trace hook
 * counts statements and arms a flag at the chosen one, then the progress handler or the commit
 * hook uses that flag up and returns nonzero. The object holds the connection by reference, so it
 * must be destroyed first.
 */
#include "machine/usage/tests/support/ledger_db.hpp"

#include <cstring>
#include <sqlite3.h>

#include "base/result.hpp"
#include "machine/usage/ledger.hpp"
#include "store/migrate.hpp"

namespace norvo_machine::usage::testing {

norvo_store::Connection open_ledger(std::filesystem::path const& path) {
    auto conn = NORVO_MUST(norvo_store::Connection::open(
        path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
    conn.set_busy_timeout(std::chrono::seconds{5});
    // No test outlives a power cut: the walks over every failing statement open hundreds of
    // ledgers, and would otherwise wait on the disk for each of their commits.
    NORVO_MUST(conn.execute_batch("PRAGMA synchronous = OFF"));
    NORVO_MUST(norvo_store::migrate::run(conn, ledger::migrations));
    return conn;
}

std::string dump(norvo_store::Connection& conn) {
    std::string out;
    for (auto table : {"events", "cursors", "unsent"}) {
        out += table;
        out += ":\n";
        // Sorting by the first two columns keeps the order of insertion out of the text, so two
        // ledgers filled in different steps can compare equal.
        auto st =
            NORVO_MUST(conn.prepare(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2"));
        while (NORVO_MUST(st.step())) {
            for (int c = 0; c < st.column_count(); ++c) {
                out += st.column_is_null(c) ? "NULL" : st.column_text(c);
                out += '|';
            }
            out += '\n';
        }
    }
    return out;
}

StatementFaults::StatementFaults(norvo_store::Connection& conn, int fail_at)
    : conn_(conn), fail_at_(fail_at) {
    sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, &on_trace, this);
    // An interval of one instruction lets even a very short statement reach the handler before it
    // ends.
    sqlite3_progress_handler(conn.handle(), 1, &on_progress, this);
    sqlite3_commit_hook(conn.handle(), &on_commit, this);
}

StatementFaults::~StatementFaults() {
    // The hooks hold a pointer to this object, so they must be gone from the connection before it
    // is.
    sqlite3_trace_v2(conn_.handle(), 0, nullptr, nullptr);
    sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr);
    sqlite3_commit_hook(conn_.handle(), nullptr, nullptr);
}

int StatementFaults::on_trace(unsigned type, void* ctx, void*, void* sql) {
    auto* self = static_cast<StatementFaults*>(ctx);
    if (type != SQLITE_TRACE_STMT) {
        return 0;
    }
    auto const* text = static_cast<char const*>(sql);
    // Statements of triggers are traced as comments; only the caller's own count.
    if (text != nullptr && std::strncmp(text, "--", 2) == 0) {
        return 0;
    }
    ++self->seen_;
    // A flag left by a statement that ended before its progress call must not hit the next one.
    self->interrupt_ = false;
    if (self->seen_ == self->fail_at_) {
        // With BEGIN, INSERT, COMMIT, a `fail_at` of 2 interrupts the INSERT and 3 arms the commit
        // hook. The match is on upper case.
        if (text != nullptr && std::strncmp(text, "COMMIT", 6) == 0) {
            self->fail_commit_ = true;
        } else {
            self->interrupt_ = true;
        }
    }
    return 0;
}

int StatementFaults::on_progress(void* ctx) {
    auto* self = static_cast<StatementFaults*>(ctx);
    if (self->interrupt_) {
        // Cleared before failing, so that a ROLLBACK sent in answer to the fault can run.
        self->interrupt_ = false;
        self->fired_ = true;
        return 1;
    }
    return 0;
}

int StatementFaults::on_commit(void* ctx) {
    auto* self = static_cast<StatementFaults*>(ctx);
    if (self->fail_commit_) {
        self->fail_commit_ = false;
        self->fired_ = true;
        return 1;
    }
    return 0;
}

norvo_usage::UsageEvent request(std::string_view agent_text, std::string_view id, std::int64_t at,
                                std::uint64_t input) {
    using namespace norvo_usage;
    auto agent = NORVO_MUST(AgentId::make(agent_text));
    return UsageEvent{
        .key = EventKey::make(agent, KeyBasis{KeyBasis::Request{id}}),
        .agent = agent,
        .at = at,
        .session = SessionRef::if_valid("s1"),
        .tokens = Tokens{.input_uncached = input},
        .provenance = Provenance{.source = NORVO_MUST(SourceId::make(agent, "sessions")),
                                 .reader = reader_id("test.reader")},
    };
}

}  // namespace norvo_machine::usage::testing
