/*
 * Checks the exact text that message() gives for each kind of StoreError built here, nested sqlite
 * and platform errors included.
 */
#include "store/store_error.hpp"

#include <errno.h>
#include <gtest/gtest.h>

namespace norvo_store {
namespace {

TEST(StoreError, EveryKindHasItsText) {
    // The path becomes part of the text, between the call's name and the reason; the thread case
    // below passes no path and its text shows none.
    auto io = norvo_platform::sys::Error::from_errno("chmod", EPERM, "/d/usage.db");

    struct Case {
        StoreError error;
        std::string text;
    };

    // The errno numbers in the expected texts are the platform's: EPERM is 1, but EAGAIN is 11 on
    // Linux and 35 on macOS.
    Case const cases[] = {
        {StoreError::sqlite({.code = 1, .text = "no such table: t"}), "sqlite: no such table: t"},
        {StoreError::newer_schema(4, 3),
         "database is from a newer program (schema 4, this program knows 3)"},
        {StoreError::older_schema(2, 3),
         "database is at schema 2, this program knows 3: start the server of this version once "
         "to migrate it (a command beside the server never migrates)"},
        {StoreError::file(io),
         "database file: chmod /d/usage.db: Operation not permitted (os error 1)"},
        {StoreError::stopped(), "store thread has stopped"},
        {StoreError::thread(norvo_platform::sys::Error::from_errno("spawn thread", EAGAIN)),
         "store thread: spawn thread: Resource temporarily unavailable (os error 11)"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
    }
}

}  // namespace
}  // namespace norvo_store
