#include "platform/logind_session_source.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "platform/window_session.hpp"

namespace norvo_platform {
namespace {

// A logind that knows one session, "c2" of user 1000, and whose answers a test can change.
class FakeLoginApi final : public LoginApi {
public:
    bool is_running = true;
    int own = -ENODATA;  // the test process runs in no session
    int display = 0;
    std::string display_id = "c2";
    std::map<std::string, int> fails;  // a question that fails, with its error
    uid_t uid = 1000;
    std::string type = "wayland";
    std::string seat = "seat0";
    int remote = 0;
    int active = 1;
    int locked = 0;

    bool running() override { return is_running; }

    int own_session(std::string& session) override {
        if (own >= 0) {
            session = "c2";
        }
        return own;
    }

    int display_session(uid_t asked, std::string& session) override {
        EXPECT_EQ(asked, 1000u);
        if (display >= 0) {
            session = display_id;
        }
        return display;
    }

    int session_uid(std::string const& s, uid_t& out) override {
        out = uid;
        return answer("uid", s);
    }

    int session_type(std::string const& s, std::string& out) override {
        out = type;
        return answer("type", s);
    }

    int session_class(std::string const& s, std::string& out) override {
        out = "user";
        return answer("class", s);
    }

    int session_state(std::string const& s, std::string& out) override {
        out = "active";
        return answer("state", s);
    }

    int session_seat(std::string const& s, std::string& out) override {
        out = seat;
        return answer("seat", s);
    }

    int session_remote(std::string const& s) override { return or_fail("remote", s, remote); }

    int session_active(std::string const& s) override { return or_fail("active", s, active); }

    int session_locked(std::string const& s) override { return or_fail("locked", s, locked); }

private:
    int answer(std::string const& what, std::string const& s) { return or_fail(what, s, 0); }

    int or_fail(std::string const& what, std::string const& s, int value) {
        EXPECT_EQ(s, "c2");
        auto it = fails.find(what);
        return it == fails.end() ? value : it->second;
    }
};

WindowSession classify(FakeLoginApi& api) {
    LogindSessionSource source{api};
    return current_window_session(source, 1000);
}

TEST(LogindSessionSource, DescribesTheDisplaySessionAsTheClassificationReadsIt) {
    FakeLoginApi api;
    LogindSessionSource source{api};
    auto found = source.lookup(1000);
    ASSERT_EQ(found.outcome, SessionLookup::Outcome::found);
    EXPECT_EQ(found.properties,
              "User=1000\nType=wayland\nClass=user\nState=active\nRemote=no\nActive=yes\n"
              "Seat=seat0\nLockedHint=no\n");
    EXPECT_EQ(classify(api), WindowSession::active);
    api.locked = 1;
    EXPECT_EQ(classify(api), WindowSession::locked);
    // The process's own session comes first.
    api.own = 0;
    api.display = -EIO;
    EXPECT_EQ(classify(api), WindowSession::locked);
}

TEST(LogindSessionSource, MapsWhatLogindSaysOntoTheSessionCodes) {
    struct Case {
        std::string name;
        void (*change)(FakeLoginApi&);
        WindowSession expected;
    };

    Case const cases[] = {
        {"no_logind", [](FakeLoginApi& a) { a.is_running = false; }, WindowSession::undetermined},
        {"no_display", [](FakeLoginApi& a) { a.display = -ENODATA; }, WindowSession::absent},
        {"never_logged_in", [](FakeLoginApi& a) { a.display = -ENOENT; }, WindowSession::absent},
        {"display_unreadable", [](FakeLoginApi& a) { a.display = -EIO; },
         WindowSession::undetermined},
        {"session_gone", [](FakeLoginApi& a) { a.fails["state"] = -ENXIO; },
         WindowSession::undetermined},
        {"another_user", [](FakeLoginApi& a) { a.uid = 1001; }, WindowSession::undetermined},
        {"tty_session", [](FakeLoginApi& a) { a.type = "tty"; }, WindowSession::absent},
        {"no_seat", [](FakeLoginApi& a) { a.fails["seat"] = -ENODATA; }, WindowSession::background},
        {"remote", [](FakeLoginApi& a) { a.remote = 1; }, WindowSession::background},
        {"switched_away", [](FakeLoginApi& a) { a.active = 0; }, WindowSession::background},
        {"lock_hint_unreadable", [](FakeLoginApi& a) { a.fails["locked"] = -ETIMEDOUT; },
         WindowSession::active},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoginApi api;
        c.change(api);
        EXPECT_EQ(static_cast<int>(classify(api)), static_cast<int>(c.expected));
    }
}

}  // namespace
}  // namespace norvo_platform
