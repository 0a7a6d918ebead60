/*
 * Drives a `PermissionHub` through a fake backend, a settable clock and a temporary home
 * directory, and checks the readings, the change events and the enriched errors that come out. A
 * test typically alters the fake's answer, calls `recheck`, then looks at the returned list or
 * drains a subscription. Readings build on one another, since denial, change times and the session
 * word depend on what was seen earlier, so the order of the calls within a test matters. The clock
 * moves only when a test sets it.
 */
#include "machine/permissions/permission_hub.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/testing/temp_dir.hpp"

namespace norvo_machine::permissions {
namespace {

using norvo_base::testing::TempDir;
using norvo_platform::Os;
using norvo_tools::ErrorCode;
using norvo_tools::Risk;
using norvo_tools::ToolError;

// Stands still until a test assigns `now`, so times in a reading can be compared exactly.
class FakeClock final : public Clock {
public:
    std::uint64_t unix_seconds() const override { return now; }

    std::uint64_t now = 1000;
};

// A computer-use backend whose answer the test sets, counting its probes.
class FakeBackend final : public ComputerBackend {
public:
    // Counts the call before it looks at `fail`, so failed probes are counted too.
    std::expected<Probe, ToolError> probe() override {
        ++probes;
        if (fail) {
            return std::unexpected(ToolError{.code = ErrorCode::failed, .message = "down"});
        }
        return Probe{.permissions = {screen, accessibility}, .locked = locked};
    }

    // Raw probe words, not state names: the hub translates them, for example "not_needed" into
    // `not_applicable`.
    std::string screen = "granted";
    std::string accessibility = "unknown";
    std::optional<bool> locked = false;
    bool fail = false;
    int probes = 0;
};

struct Fixture {
    // The members below are built before this body runs, so the hub can be given the home path,
    // the backend and the clock's address. They are destroyed in reverse order, which ends the
    // fixture's hold on the hub before the clock it points to goes. Keep `hub` declared last.
    explicit Fixture(Os os = Os::macos, norvo_tools::RiskSet risks = {}) {
        hub = PermissionHub::create({.computer = backend,
                                     .risks = std::move(risks),
                                     .machine = "desk",
                                     .home = home.path(),
                                     .os = os,
                                     .clock = &clock});
    }

    // Uses the id's enum value as the index, which works only while a list holds its rows in id
    // order; `at` throws if the row is absent. The result refers into `list`, so when a temporary
    // is passed, copy the row or read its field within the same expression.
    Permission const& row(PermissionList const& list, Id id) {
        return list.permissions.at(static_cast<std::size_t>(id));
    }

    TempDir home;
    FakeClock clock;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<PermissionHub> hub;
};

// Takes out whatever is waiting and stops at the first empty receive. Tests also call it for its
// side effect, to throw away earlier changes before the step they are about.
std::vector<Change> drain(ChangeReceiver& r) {
    std::vector<Change> out;
    while (auto c = r.try_receive()) {
        out.push_back(*c);
    }
    return out;
}

TEST(PermissionHub, WithoutABackendEverythingIsUnknownWithItsReason) {
    FakeClock clock;
    auto hub = PermissionHub::create({.os = Os::macos, .clock = &clock});
    auto changes = hub->subscribe();
    auto list = hub->recheck();
    // In the order of `all_ids`. The first two rows depend on the backend and blame its absence,
    // the next two are not reported, and the last comes from the spot check in the home directory.
    std::vector<std::pair<State, std::optional<std::string>>> want{
        {State::unknown, "helper_down"},       {State::unknown, "helper_down"},
        {State::unknown, "not_reported"},      {State::unknown, "not_reported"},
        {State::unknown, "spot_check_failed"},
    };
    ASSERT_EQ(list.permissions.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(word(all_ids[i]));
        EXPECT_EQ(list.permissions[i].id, all_ids[i]);
        EXPECT_EQ(list.permissions[i].state, want[i].first);
        EXPECT_EQ(list.permissions[i].detail, want[i].second);
    }
    // A first reading that is unknown throughout is not worth an event.
    EXPECT_TRUE(drain(changes).empty());
    EXPECT_EQ(hub->session(), "unknown");
}

TEST(PermissionHub, FirstReadingReportsOnlyWhatIsKnown) {
    Fixture f;
    // This directory is what lets the spot check succeed, so full disk access reads as granted.
    std::filesystem::create_directories(f.home / "Library/Safari");
    auto changes = f.hub->subscribe();
    f.hub->recheck();
    auto got = drain(changes);
    // Two of five rows: the backend grants the screen and the spot check grants the disk, while
    // the other three stay unknown and are left out.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Change{"first_read", Id::screen, State::unknown, State::granted}));
    EXPECT_EQ(got[1], (Change{"first_read", Id::full_disk, State::unknown, State::granted}));
    EXPECT_EQ(boost::json::serialize(got[0].to_value()),
              R"({"cause":"first_read","id":"screen","new":"granted","old":"unknown"})");
}

TEST(PermissionHub, SpotCheckFallsBackToMail) {
    Fixture f;
    // Only the Mail directory exists here, so the grant can't have come from Safari's.
    std::filesystem::create_directories(f.home / "Library/Mail");
    EXPECT_EQ(f.row(f.hub->recheck(), Id::full_disk).state, State::granted);
    // With both directories gone the next reading drops to unknown, not to denied, which shows
    // that the earlier grant isn't remembered.
    std::filesystem::remove_all(f.home / "Library");
    auto row = f.row(f.hub->recheck(), Id::full_disk);
    EXPECT_EQ(row.state, State::unknown);
    EXPECT_EQ(row.detail, "spot_check_failed");
}

// The same probe word "denied" is read in two ways. Without an earlier grant it becomes unknown
// with "never_asked_or_denied"; after a granted reading it becomes denied with
// "revoked_while_running".
TEST(PermissionHub, DeniedAfterGrantedIsRevokedWhileRunning) {
    Fixture f;
    f.backend->accessibility = "denied";
    auto changes = f.hub->subscribe();
    auto first = f.hub->recheck();
    EXPECT_EQ(f.row(first, Id::accessibility).state, State::unknown);
    EXPECT_EQ(f.row(first, Id::accessibility).detail, "never_asked_or_denied");
    // Discards the screen's first_read event, so that the comparison below sees the revocation
    // alone.
    drain(changes);

    f.backend->screen = "denied";
    auto second = f.hub->recheck();
    EXPECT_EQ(f.row(second, Id::screen).state, State::denied);
    EXPECT_EQ(f.row(second, Id::screen).detail, "revoked_while_running");
    EXPECT_EQ(drain(changes), (std::vector<Change>{{"revoked_while_running", Id::screen,
                                                    State::granted, State::denied}}));
}

TEST(PermissionHub, OtherProbeWordsAndNotNeeded) {
    Fixture f;
    f.backend->screen = "not_needed";
    // A word the hub does not know. It gives "probe_unavailable", whereas a probe that fails as a
    // whole gives "helper_down".
    f.backend->accessibility = "maybe";
    auto list = f.hub->recheck();
    EXPECT_EQ(f.row(list, Id::screen).state, State::not_applicable);
    EXPECT_EQ(f.row(list, Id::screen).detail, std::nullopt);
    EXPECT_EQ(f.row(list, Id::accessibility).detail, "probe_unavailable");
    f.backend->fail = true;
    EXPECT_EQ(f.row(f.hub->recheck(), Id::screen).detail, "helper_down");
}

TEST(PermissionHub, NeedsFollowTheCeilingFromTheNextReading) {
    Fixture f;
    f.backend->screen = "unknown";
    auto list = f.hub->recheck();
    EXPECT_EQ(f.row(list, Id::screen).need, Need::optional);
    EXPECT_EQ(f.row(list, Id::accessibility).need, Need::optional);
    EXPECT_EQ(f.row(list, Id::full_disk).need, Need::recommended);
    // Screen, accessibility and full disk are all ungranted here, yet none is required, so no
    // action is proposed; the recommended one does not count.
    EXPECT_FALSE(list.next_action);

    f.hub->set_risks({Risk::Control});
    EXPECT_FALSE(f.hub->cached()->next_action);  // no recheck of its own
    list = f.hub->recheck();
    EXPECT_EQ(f.row(list, Id::screen).need, Need::required);
    EXPECT_EQ(f.row(list, Id::accessibility).need, Need::required);
    // Control requires both rows and both are ungranted; the screen is proposed first. Once it is
    // granted, the proposal moves on to accessibility.
    ASSERT_TRUE(list.next_action);
    EXPECT_EQ(boost::json::serialize(list.next_action->to_value()),
              R"({"id":"screen","kind":"open_settings"})");

    f.backend->screen = "granted";
    list = f.hub->recheck();
    ASSERT_TRUE(list.next_action);
    EXPECT_EQ(list.next_action->id, Id::accessibility);

    // Screen risk alone leaves accessibility optional, and the one required row is already
    // granted, so nothing remains to propose.
    f.hub->set_risks({Risk::Screen});
    list = f.hub->recheck();
    EXPECT_EQ(f.row(list, Id::screen).need, Need::required);
    EXPECT_EQ(f.row(list, Id::accessibility).need, Need::optional);
    EXPECT_FALSE(list.next_action);
}

TEST(PermissionHub, ChangeTimeStaysWhileStateAndDetailStay) {
    Fixture f;
    f.backend->accessibility = "denied";
    f.hub->recheck();
    // Subscribed after the first reading, so its events can't reach the check at the end.
    auto changes = f.hub->subscribe();
    f.clock.now = 1010;
    auto list = f.hub->recheck();
    // The reading at 1010 repeats the state and detail of 1000: `checked_at` moves and
    // `changed_at` does not.
    EXPECT_EQ(f.row(list, Id::accessibility).changed_at, 1000u);
    EXPECT_EQ(f.row(list, Id::accessibility).checked_at, 1010u);
    // A new detail with the same state renews the time but is no change.
    f.backend->accessibility = "weird";
    f.clock.now = 1020;
    list = f.hub->recheck();
    EXPECT_EQ(f.row(list, Id::accessibility).changed_at, 1020u);
    EXPECT_TRUE(drain(changes).empty());
}

// The probe count tells whether `fresh` reused the last reading. With a limit of 1 second, age 0
// is reused and age 1 is already too old.
TEST(PermissionHub, FreshReusesAYoungOrFutureReading) {
    Fixture f;
    f.hub->recheck();
    EXPECT_EQ(f.backend->probes, 1);
    f.hub->fresh(1);
    EXPECT_EQ(f.backend->probes, 1);
    f.clock.now = 1001;
    f.hub->fresh(1);
    EXPECT_EQ(f.backend->probes, 2);
    // The last reading was taken at 1001, so it now lies 501 seconds ahead. It counts as young and
    // is reused.
    f.clock.now = 500;  // moved back
    f.hub->fresh(1);
    EXPECT_EQ(f.backend->probes, 2);
}

// Only a lock is carried over a failed probe. After "locked" a failure still gives "locked", but
// after "console" it gives "unknown", so an open session is not assumed from an old answer.
TEST(PermissionHub, RememberedLockOutlivesAFailedProbe) {
    Fixture f;
    f.backend->locked = true;
    f.hub->recheck();
    EXPECT_EQ(f.hub->session(), "locked");
    f.backend->fail = true;
    f.hub->recheck();
    EXPECT_EQ(f.hub->session(), "locked");
    f.backend->fail = false;
    f.backend->locked = false;
    f.hub->recheck();
    EXPECT_EQ(f.hub->session(), "console");
    f.backend->fail = true;
    f.hub->recheck();
    EXPECT_EQ(f.hub->session(), "unknown");
}

TEST(PermissionHub, OnLinuxThePrivacyPermissionsDoNotApply) {
    Fixture f(Os::linux_);
    // On macOS this directory would turn full disk access to granted; here it must have no effect.
    std::filesystem::create_directories(f.home / "Library/Safari");
    auto list = f.hub->recheck();
    for (auto id : {Id::notifications, Id::automation, Id::full_disk}) {
        SCOPED_TRACE(word(id));
        EXPECT_EQ(f.row(list, id).state, State::not_applicable);
        EXPECT_EQ(f.row(list, id).detail, std::nullopt);
    }
    EXPECT_EQ(f.row(list, Id::screen).state, State::granted);
}

TEST(PermissionHub, OnLinuxTheRowsNameTheX11SessionAndAtSpiAndLinkNowhere) {
    Fixture f(Os::linux_);
    auto list = f.hub->recheck();
    EXPECT_EQ(f.row(list, Id::screen).label, "Screen (X11 session)");
    EXPECT_EQ(f.row(list, Id::accessibility).label, "Accessibility (AT-SPI)");
    for (auto const& row : list.permissions) {
        SCOPED_TRACE(word(row.id));
        EXPECT_EQ(row.deep_link, std::nullopt);
        // Searches the whole serialized row, so a macOS phrase is caught in whichever text field
        // it turns up.
        auto text = boost::json::serialize(row.to_value());
        for (std::string_view mac :
             {"macOS", "System Settings", "x-apple", "osascript", "Safari"}) {
            EXPECT_EQ(text.find(mac), std::string::npos) << mac;
        }
    }
}

// Compares the complete text, so a renamed, added or reordered key fails here. Both times are 1000
// because the clock has not moved since the first reading.
TEST(PermissionHub, RowJsonHasEveryKeyInByteOrder) {
    Fixture f;
    auto row = f.row(f.hub->recheck(), Id::notifications);
    EXPECT_EQ(
        boost::json::serialize(row.to_value()),
        R"({"changed_at":1000,"checked_at":1000,)"
        R"("deep_link":"x-apple.systempreferences:com.apple.preference.notifications",)"
        R"("detail":"not_reported","holder":"app",)"
        R"("human_action":"Open norvo > Permissions and allow Notifications (System Settings > )"
        R"(Notifications > norvo).","id":"notifications","label":"Notifications",)"
        R"("need":"optional","state":"unknown","unlocks":{"risks":[],"tools":[]},)"
        R"("why":"So norvo can tell you when an agent starts or stops controlling this computer."})");
    row = f.row(*f.hub->cached(), Id::screen);
    // The key stays in the object with a null value when there is no detail; `at` would throw if
    // it were left out.
    EXPECT_TRUE(row.to_value().as_object().at("detail").is_null());
}

// Builds the kind of error `enrich` acts on. The message "x" is a marker that has to be gone
// afterwards.
ToolError missing(boost::json::value details) {
    return ToolError{.code = ErrorCode::permission_missing, .message = "x", .details = details};
}

TEST(Enrich, ExplainsAMissingPermission) {
    Fixture f;
    f.backend->accessibility = "denied";
    auto e = f.hub->enrich(missing(boost::json::object{{"permission", "accessibility"}}));
    // This text is expected twice, as the message and as `human_action`, so one constant serves
    // both.
    std::string const sentence =
        "Accessibility is not granted to norvo on the machine \"desk\". A person at that computer "
        "has to switch it on in norvo > Permissions. You cannot do this yourself: do not retry "
        "until they have; screen_info shows when it is granted.";
    EXPECT_EQ(e.code, ErrorCode::permission_missing);
    EXPECT_EQ(e.message, sentence);
    EXPECT_EQ(boost::json::serialize(*e.details),
              R"({"human_action":)" + boost::json::serialize(boost::json::string(sentence)) +
                  R"(,"machine":"desk","permission":"accessibility",)"
                  R"("poll":"screen_info.permissions","requires_human":true,)"
                  R"("retry":"after_human","state":"unknown"})");

    auto asked = f.hub->enrich(
        missing(boost::json::object{{"permission", "accessibility"}, {"asked", true}}));
    EXPECT_EQ(asked.message, sentence +
                                 " The system is asking for it on that computer now; call "
                                 "again once it is allowed.");
    // The extra sentence about the system's prompt goes into the message only; `human_action`
    // keeps the plain one.
    EXPECT_EQ(asked.details->as_object().at("human_action").as_string(), sentence);
}

// The backend reports the screen as granted while the error says it is missing. The two contradict
// each other, and the enriched error says "unknown" instead of repeating the grant.
TEST(Enrich, AGrantedPermissionIsPassedOnAsUnknown) {
    Fixture f;
    auto e = f.hub->enrich(missing(boost::json::object{{"permission", "screen"}}));
    EXPECT_EQ(e.details->as_object().at("state").as_string(), "unknown");
}

TEST(Enrich, LeavesErrorsItDoesNotUnderstandAlone) {
    Fixture f;
    // One case per way out: another error code, no details, details that are not an object, a
    // permission that is not a string, a word in the wrong case and an id that does not exist.
    std::vector<ToolError> cases{
        ToolError{.code = ErrorCode::denied,
                  .message = "no",
                  .details = boost::json::object{{"permission", "screen"}}},
        ToolError{.code = ErrorCode::permission_missing, .message = "no"},
        missing(boost::json::array{"screen"}),
        missing(boost::json::object{{"permission", 5}}),
        missing(boost::json::object{{"permission", "Screen"}}),
        missing(boost::json::object{{"permission", "camera"}}),
    };
    for (auto const& c : cases) {
        EXPECT_EQ(f.hub->enrich(c), c);
    }
    // None of these errors may cost a probe.
    EXPECT_EQ(f.backend->probes, 0);
}

TEST(Subscribers, FallingBehindLosesTheOldest) {
    Fixture f;
    auto r = f.hub->subscribe();
    // Two rows flip in each of 40 rounds, the first round counting as first_read, which makes 80
    // changes with nothing received in between.
    for (int i = 0; i < 40; ++i) {
        f.backend->screen = i % 2 == 0 ? "granted" : "not_needed";
        f.backend->accessibility = i % 2 == 0 ? "granted" : "not_needed";
        f.hub->recheck();
    }
    auto got = drain(r);
    EXPECT_EQ(got.size(), change_capacity);
    EXPECT_EQ(r.lost(), 80u - change_capacity);
    // The last round has i = 39, an odd number, so its state is `not_applicable`. Finding it at
    // the back shows that the newest changes were kept.
    EXPECT_EQ(got.back().new_state, State::not_applicable);
}

}  // namespace
}  // namespace norvo_machine::permissions
