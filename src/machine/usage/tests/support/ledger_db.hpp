#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/testing/temp_dir.hpp"
#include "store/connection.hpp"
#include "usage/event.hpp"

namespace norvo_machine::usage::testing {

/// A fresh ledger file, migrated, on a plain connection of the test's own.
norvo_store::Connection open_ledger(std::filesystem::path const& path);

/// Every row of the ledger's tables, as text, to compare before and after a call.
std::string dump(norvo_store::Connection& conn);

/// Fails the n-th SQL statement started on the connection (counted from 1): a COMMIT through
/// the commit hook (so it becomes a rollback), any other by interrupting it.
class StatementFaults {
public:
    StatementFaults(norvo_store::Connection& conn, int fail_at);
    ~StatementFaults();
    StatementFaults(StatementFaults const&) = delete;
    StatementFaults& operator=(StatementFaults const&) = delete;

    bool fired() const { return fired_; }

private:
    static int on_trace(unsigned type, void* self, void* stmt, void* sql);
    static int on_progress(void* self);
    static int on_commit(void* self);

    norvo_store::Connection& conn_;
    int fail_at_;
    int seen_ = 0;
    bool interrupt_ = false;
    bool fail_commit_ = false;
    bool fired_ = false;
};

/// A request event of agent `agent` at `at` with `input` uncached tokens.
norvo_usage::UsageEvent request(std::string_view agent, std::string_view id, std::int64_t at,
                                std::uint64_t input = 1);

}  // namespace norvo_machine::usage::testing
