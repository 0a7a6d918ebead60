/*
 * Tests when a cached answer about a user's window session may be given again without asking
 * logind. `read` asks the source and may keep the answer, while `at_once` gives only a kept answer
 * that the watch still confirms, and otherwise nothing. The scripted watch counts events by hand:
 * a mark taken by `begin` is handed to `settle`, whose stamp is later tested by `unchanged`. The
 * tests move those counters before, during and after a read to see what is kept.
 */
#include <gtest/gtest.h>
#include <string>

#include "platform/session_source.hpp"
#include "platform/session_watch.hpp"
#include "platform/window_session.hpp"

namespace norvo_platform {
namespace {

std::string lines_of(bool locked) {
    // Only the lock hint varies; the other lines describe an active local session, so the answer
    // is either `active` or `locked`.
    return std::string(
               "User=1000\nType=x11\nClass=user\nState=active\nRemote=no\nActive=yes\n"
               "Seat=seat0\nLockedHint=") +
           (locked ? "yes\n" : "no\n");
}

// A logind whose lock hint the test sets; it counts the questions it is asked.
class ScriptedLogind final : public SessionSource {
public:
    bool locked = false;
    int reads = 0;
    // Run during a read, as a notice arriving while logind is being asked.
    std::function<void()> during_read{};

    SessionLookup lookup(uid_t) override {
        ++reads;
        if (during_read) {
            during_read();
        }
        return SessionLookup::found(lines_of(locked));
    }
};

// Notices as the test sends them: `notice` is a signal arriving, `ask` another reader's use of
// the connection.
class ScriptedWatch final : public SessionWatch {
public:
    bool available = true;

    void notice() {
        // A notice moves both counters, so it spoils a read in progress as well as a stamp already
        // given out.
        ++notices_;
        ++epoch_;
    }

    // Moves only the epoch: stamps given out earlier stop matching, but a read in progress can
    // still settle, because its mark is compared with the notices.
    void ask() { ++epoch_; }

    std::optional<std::uint64_t> begin() override {
        if (!available) {
            return std::nullopt;
        }
        return notices_;
    }

    // Gives a stamp only if no notice came since `begin`. With a mark of 0 and one notice during
    // the read, `notices_` is 1 and the result is nothing.
    std::optional<std::uint64_t> settle(std::uint64_t mark) override {
        if (!available || mark != notices_) {
            return std::nullopt;
        }
        return epoch_;
    }

    bool unchanged(std::uint64_t stamp) override { return available && stamp == epoch_; }

private:
    std::uint64_t notices_ = 0;
    std::uint64_t epoch_ = 0;
};

TEST(WindowSessionCache, AChangeAnnouncedAfterAReadShowsInTheNextAnswer) {
    ScriptedLogind source;
    ScriptedWatch watch;
    WindowSessionCache cache;
    EXPECT_EQ(cache.at_once(&watch, 1000), std::nullopt);  // nothing read yet
    EXPECT_EQ(cache.read(source, &watch, 1000), WindowSession::active);
    EXPECT_EQ(cache.at_once(&watch, 1000), WindowSession::active);
    EXPECT_EQ(cache.at_once(&watch, 1000), WindowSession::active);
    // The two answers at once did not go to the source: the count still stands at the single
    // `read`.
    EXPECT_EQ(source.reads, 1);

    // Changing the source alone would go unseen; it is the notice that makes the kept answer
    // invalid.
    source.locked = true;
    watch.notice();
    EXPECT_EQ(cache.at_once(&watch, 1000), std::nullopt);
    EXPECT_EQ(cache.read(source, &watch, 1000), WindowSession::locked);
    EXPECT_EQ(cache.at_once(&watch, 1000), WindowSession::locked);
}

TEST(WindowSessionCache, KeepsNothingItCannotVouchFor) {
    struct Case {
        // A plain function pointer is enough, as the lambdas below capture nothing.
        std::string name;
        // Changes the scene after the first read; the answer at once must then be nothing.
        void (*after_read)(ScriptedLogind&, ScriptedWatch&);
    };

    Case const cases[] = {
        {"another_reader_asked_logind", [](ScriptedLogind&, ScriptedWatch& w) { w.ask(); }},
        {"notice_after_the_read", [](ScriptedLogind&, ScriptedWatch& w) { w.notice(); }},
        {"watch_lost", [](ScriptedLogind&, ScriptedWatch& w) { w.available = false; }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLogind source;
        ScriptedWatch watch;
        WindowSessionCache cache;
        ASSERT_EQ(cache.read(source, &watch, 1000), WindowSession::active);
        c.after_read(source, watch);
        EXPECT_EQ(cache.at_once(&watch, 1000), std::nullopt);
    }
}

TEST(WindowSessionCache, AReadThatMetANoticeIsAnsweredButNotKept) {
    ScriptedLogind source;
    ScriptedWatch watch;
    WindowSessionCache cache;
    // The notice falls between `begin` and `settle`, so the mark no longer matches. The caller
    // still gets the answer, but it may already be out of date and is not kept.
    source.during_read = [&] { watch.notice(); };
    EXPECT_EQ(cache.read(source, &watch, 1000), WindowSession::active);
    EXPECT_EQ(cache.at_once(&watch, 1000), std::nullopt);
    // A quiet read after it is kept.
    source.during_read = {};
    EXPECT_EQ(cache.read(source, &watch, 1000), WindowSession::active);
    EXPECT_EQ(cache.at_once(&watch, 1000), WindowSession::active);
}

TEST(WindowSessionCache, WithoutAWatchOrForAnotherUserEveryAnswerIsRead) {
    ScriptedLogind source;
    ScriptedWatch watch;
    WindowSessionCache cache;
    // A null watch is allowed: the question is answered, but with nothing to announce later
    // changes the answer is not kept, even for a caller that does bring a watch.
    EXPECT_EQ(cache.read(source, nullptr, 1000), WindowSession::active);
    EXPECT_EQ(cache.at_once(nullptr, 1000), std::nullopt);
    EXPECT_EQ(cache.at_once(&watch, 1000), std::nullopt);

    watch.available = false;
    EXPECT_EQ(cache.read(source, &watch, 1000), WindowSession::active);
    // The watch coming back does not revive the answer read while it was unavailable, as that read
    // never got a stamp.
    watch.available = true;
    EXPECT_EQ(cache.at_once(&watch, 1000), std::nullopt);

    EXPECT_EQ(cache.read(source, &watch, 1000), WindowSession::active);
    // A kept answer belongs to one user id. Asking for 1001 gives nothing and leaves the answer
    // for 1000 in place, as the next line shows.
    EXPECT_EQ(cache.at_once(&watch, 1001), std::nullopt);
    EXPECT_EQ(cache.at_once(&watch, 1000), WindowSession::active);
}

}  // namespace
}  // namespace norvo_platform
