/*
 * Pins the exact texts that update errors produce, because other tests compare whole messages.
 * Errors that need extra fields are built first, and then one table pairs each error with its
 * expected message.
 */
#include "update/update_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace norvo_update;
using K = UpdateError::Kind;

TEST(UpdateError, EachKindHasItsText) {
    // The path and the limit are fields, not part of the text given to the constructor; 5 seconds
    // must come out as "5s".
    auto timeout = UpdateError(K::HealthCheckTimeout);
    timeout.path = "/x";
    timeout.timeout = std::chrono::seconds{5};
    auto failed = UpdateError(K::HealthCheckFailed, "boom");
    failed.path = "/x";
    // A negative code must keep its sign in the message.
    failed.exit_code = -1;
    auto length = UpdateError(K::LengthMismatch);
    length.path = "/x";
    length.expected_length = 3;
    length.actual_length = 4;

    struct Case {
        UpdateError error;
        std::string text;
    };

    // Some entries wrap an error from another layer and must show its text with no prefix. Others
    // add a fixed one: Recovery with "r" gives "recovery: r".
    std::vector<Case> const cases = {
        {UpdateError::invalid_transition(TransactionState::failed, TransactionState::failed),
         "invalid transaction transition: Failed -> Failed"},
        {UpdateError(PathSegmentError{"transaction_id", "a/b"}),
         "unsafe transaction_id path segment: \"a/b\""},
        {UpdateError(release::ReleaseError{.kind = release::ReleaseError::Kind::Unsigned}),
         "release document has no signature by an accepted key"},
        {timeout, "health check timed out at /x after 5s"},
        {failed, "health check failed at /x with exit code -1: boom"},
        {length, "artifact length mismatch at /x: expected 3, got 4"},
        {UpdateError::io("/x", ENOENT), "I/O at /x: No such file or directory (os error 2)"},
        {UpdateError(K::Recovery, "r"), "recovery: r"},
        {UpdateError(K::Identity, "i"), "installation identity: i"},
        {UpdateError(K::UnsupportedActivation, "u"), "unsupported activation: u"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
    }
}

}  // namespace
