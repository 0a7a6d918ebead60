/*
 * Checks how logind property text becomes a WindowSession, first directly through
 * classify_logind_session and then through current_window_session with a scripted source. Both
 * groups build their text with session(), which starts from an active session and changes one
 * line, so a case usually shows the effect of that line alone. The scripted source answers without
 * logind and records how it was asked. The last test takes the live reading and runs only as root.
 */
#include "platform/window_session.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "platform/logind_session.hpp"
#include "platform/session_source.hpp"

namespace norvo_platform {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the enum's own
// namespace. The value is used as an index: the names must follow the enumerators' order, and a
// new enumerator needs its name here.
void PrintTo(WindowSession s, std::ostream* os) {
    char const* names[] = {"active", "locked", "background", "absent", "undetermined"};
    *os << names[static_cast<int>(s)];
}

namespace {

struct PropertiesCase {
    std::string name;
    std::string properties;
    WindowSession expected;

    friend void PrintTo(PropertiesCase const& c, std::ostream* os) { *os << c.name; }
};

// Unlocked graphical session of user 1000 on seat0, with one line replaced or dropped.
std::string session(std::string const& replace_key = "", std::string const& line = "") {
    std::string out;
    for (std::string_view l : {"User=1000", "Type=wayland", "State=active", "Remote=no",
                               "Active=yes", "Seat=seat0", "LockedHint=no"}) {
        // The "=" makes the whole key match, so replacing "Type" could not also hit a key that
        // merely begins with it. An empty replace_key leaves the text as it is.
        if (!replace_key.empty() && l.starts_with(replace_key + "=")) {
            // With a key but no line the property vanishes, which differs from an empty value:
            // session("Seat") has no Seat line, session("Seat", "Seat=") has a blank one.
            if (!line.empty()) {
                out += line + "\n";
            }
            continue;
        }
        out += std::string(l) + "\n";
    }
    return out;
}

class LogindSessionTest : public ::testing::TestWithParam<PropertiesCase> {};

TEST_P(LogindSessionTest, ClassifiesTheSession) {
    EXPECT_EQ(classify_logind_session(GetParam().properties, 1000), GetParam().expected);
}

using W = WindowSession;

// The expectations also fix which property wins: a switched-away session is background even when a
// LockedHint=yes line follows. A missing or odd lock hint still counts as unlocked, while a
// missing Remote, State or Type leaves the session undetermined. 4294968296 is 2^32 + 1000, so a
// parser that cut it to 32 bits would wrongly match user 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogindSessionTest,
    ::testing::Values(
        PropertiesCase{"ActiveConsoleSession", session(), W::active},
        PropertiesCase{"X11Session", session("Type", "Type=x11"), W::active},
        PropertiesCase{"LockedScreen", session("LockedHint", "LockedHint=yes"), W::locked},
        PropertiesCase{"MissingLockHintMeansUnlocked", session("LockedHint"), W::active},
        PropertiesCase{"OddLockHintMeansUnlocked", session("LockedHint", "LockedHint=maybe"),
                       W::active},
        PropertiesCase{"SwitchedAwayIsBackground", session("Active", "Active=no"), W::background},
        PropertiesCase{"OnlineButNotForegroundIsBackground",
                       "User=1000\nType=x11\nState=online\nRemote=no\nActive=no\nSeat=seat0\n",
                       W::background},
        PropertiesCase{"RemoteIsBackground", session("Remote", "Remote=yes"), W::background},
        PropertiesCase{"SeatlessIsBackground", session("Seat", "Seat="), W::background},
        PropertiesCase{"NoSeatLineIsBackground", session("Seat"), W::background},
        PropertiesCase{"LockedButSwitchedAwayIsBackground",
                       session("Active", "Active=no") + "LockedHint=yes\n", W::background},
        PropertiesCase{"TtySessionIsAbsent", session("Type", "Type=tty"), W::absent},
        PropertiesCase{"UnspecifiedTypeIsAbsent", session("Type", "Type=unspecified"), W::absent},
        PropertiesCase{"AnotherUsersSession", session("User", "User=1001"), W::undetermined},
        PropertiesCase{"NegativeUser", session("User", "User=-1"), W::undetermined},
        PropertiesCase{"UserTooLarge", session("User", "User=4294968296"), W::undetermined},
        PropertiesCase{"UserWithFraction", session("User", "User=1000.5"), W::undetermined},
        PropertiesCase{"MissingUser", session("User"), W::undetermined},
        PropertiesCase{"ClosingSession", session("State", "State=closing"), W::undetermined},
        PropertiesCase{"MissingState", session("State"), W::undetermined},
        PropertiesCase{"UnreadableActive", session("Active", "Active=1"), W::undetermined},
        PropertiesCase{"MissingRemote", session("Remote"), W::undetermined},
        PropertiesCase{"MissingType", session("Type"), W::undetermined},
        PropertiesCase{"Empty", "", W::undetermined},
        PropertiesCase{"KeyPrefixIsNotTheKey", "Types=x11\n" + session(), W::active}),
    [](auto const& info) { return info.param.name; });

// 4294967294 is 2^32 - 2, the largest id below the reserved uid_t value -1, and does not fit a
// signed 32-bit integer.
TEST(LogindSessionTest, HighestUserIdStillCounts) {
    auto text = session("User", "User=4294967294");
    EXPECT_EQ(classify_logind_session(text, 4294967294u), WindowSession::active);
}

// Gives the same answer to every lookup and keeps the number of calls and the last user id, so
// tests can check the question as well as the result.
class ScriptedSource final : public SessionSource {
public:
    explicit ScriptedSource(SessionLookup answer) : answer_(std::move(answer)) {}

    SessionLookup lookup(uid_t euid) override {
        ++calls;
        asked_for = euid;
        return answer_;
    }

    int calls = 0;
    uid_t asked_for = 0;

private:
    SessionLookup answer_;
};

// The scripted text belongs to user 0 and would otherwise match, so the result together with zero
// calls shows that root is turned away before the lookup.
TEST(CurrentWindowSessionTest, RootIsUndeterminedWithoutAsking) {
    ScriptedSource source{SessionLookup::found(session("User", "User=0"))};
    EXPECT_EQ(current_window_session(source, 0), WindowSession::undetermined);
    EXPECT_EQ(source.calls, 0);
}

// A fresh source per case starts asked_for at 0, so 1000 proves that this very call passed the
// user id on.
TEST(CurrentWindowSessionTest, MapsWhatTheSourceFound) {
    struct Case {
        SessionLookup lookup;
        WindowSession expected;
    };

    Case const cases[] = {
        {SessionLookup::none(), WindowSession::absent},
        {SessionLookup::unreadable(), WindowSession::undetermined},
        {SessionLookup::found(session("LockedHint", "LockedHint=yes")), WindowSession::locked},
        {SessionLookup::found(session()), WindowSession::active},
    };
    for (auto const& c : cases) {
        ScriptedSource source{c.lookup};
        EXPECT_EQ(current_window_session(source, 1000), c.expected);
        EXPECT_EQ(source.asked_for, 1000u);
    }
}

TEST(CurrentWindowSessionTest, SessionOfAnotherUserIsUndetermined) {
    ScriptedSource source{SessionLookup::found(session())};  // user 1000's
    EXPECT_EQ(current_window_session(source, 1001), WindowSession::undetermined);
}

TEST(CurrentWindowSessionTest, LiveReadingAsRootIsUndetermined) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    EXPECT_EQ(current_window_session(), WindowSession::undetermined);
}

}  // namespace
}  // namespace norvo_platform
