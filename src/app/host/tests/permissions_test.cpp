/*
 * Checks how app_permissions turns the machine's permission list into cards, actions, hints and a
 * banner. A fake peer answers on a socket in a temporary folder, the fake system dials that
 * socket, and a continuity tracker supplies what the banner tells. The macOS and Linux text sets
 * are passed in explicitly, so both are tested on either platform.
 */
#include "app/host/permissions.hpp"

#include <gtest/gtest.h>
#include <sstream>

#include <boost/json.hpp>

#include "app/host/tests/support/fake_peer.hpp"
#include "app/host/tests/support/fake_system.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_app_host::ipc::app {
namespace {

namespace json = boost::json;
using testing::Act;
using testing::FakePeer;
using testing::Seen;

// Members are destroyed in reverse order: the peer goes first and the folder holding its socket
// goes last. The system's socket path is built from dir, so dir has to stay the first member.
struct PageSetup {
    norvo_base::testing::TempDir dir;
    testing::FakeSystem system{(dir / "c.sock").string()};
    std::ostringstream errors;
    std::unique_ptr<FakePeer> peer;

    // Until this is called no peer listens on the socket, which is how a test gets a service that
    // is down. The list is captured by value because the handler outlives this call.
    void serve(std::string list) {
        peer = std::make_unique<FakePeer>((dir / "c.sock").string(), [list](Seen const& s) {
            // The reply repeats the request's id. An operation other than permissions.list gets a
            // plain ok, so only the list shapes the cards.
            auto id = s.request.at("id").as_int64();
            return Act{{s.request.at("op") == "permissions.list"
                            ? FakePeer::ok(id, json::parse(list))
                            : FakePeer::ok(id)}};
        });
    }
};

TEST(PermissionCards, ActionsHighlightsAndLabels) {
    PageSetup s;
    s.serve(R"({"permissions":[
        {"id":"screen","state":"denied","need":"required","deep_link":"x-apple:1"},
        {"id":"automation","state":"denied","need":"optional","deep_link":"x-apple:2"},
        {"id":"automation2","state":"denied","need":"required","deep_link":"x-apple:3"},
        {"id":"files","state":"unknown","need":"required","deep_link":""},
        {"id":"accessibility","state":"granted","need":"required","label":"Accessibility",
         "why":"w","detail":"revoked_while_running"},
        {"id":"input","state":"needs_restart","need":"recommended"}],
        "next_action":{"id":"accessibility","kind":"open_settings"}})");
    continuity::Tracker tracker(s.dir / "app-state.json", {}, "1", std::nullopt, s.errors);
    auto out = app_permissions(s.system, tracker, macos_texts);
    EXPECT_EQ(out.at("reachable"), true);
    // The machine proposed open_settings for this id; the host keeps the id and puts its own kind,
    // prompt, in its place.
    EXPECT_EQ(out.at("next_action"), json::parse(R"({"id":"accessibility","kind":"prompt"})"));
    auto const& cards = out.at("cards").as_array();
    ASSERT_EQ(cards.size(), 6u);
    // Flattens a card's actions into one string, in order, with "!" after a primary one:
    // "ask_macos! open_settings " is a primary prompt followed by a secondary link.
    auto kinds = [&](std::size_t i) {
        std::string k;
        for (auto const& a : cards[i].at("actions").as_array()) {
            k += std::string(a.at("kind").as_string()) + (a.at("primary").as_bool() ? "!" : "") +
                 " ";
        }
        return k;
    };
    EXPECT_EQ(kinds(0), "ask_macos! open_settings ");
    // Cards 1 and 2 are both denied with a link and differ in need: optional leaves the link
    // secondary, required makes it primary.
    EXPECT_EQ(kinds(1), "open_settings ");
    EXPECT_EQ(kinds(2), "open_settings! ");
    EXPECT_EQ(kinds(3), "");
    EXPECT_EQ(kinds(4), "");
    // A pending restart gives a primary action even though this permission is only recommended.
    EXPECT_EQ(kinds(5), "restart_agent! ");
    EXPECT_EQ(cards[0].at("label"), "screen");
    EXPECT_EQ(cards[0].at("why"), "");
    EXPECT_EQ(cards[0].at("state_label"), "Switched off");
    EXPECT_EQ(cards[4].at("highlight"), false);
    EXPECT_EQ(cards[4].at("hint"), "This was granted and has been switched off.");
    EXPECT_EQ(cards[3].at("state_label"), "Not confirmed");
    EXPECT_EQ(cards[5].at("unlocks"), json::parse(R"({"risks":[],"tools":[]})"));
    EXPECT_EQ(out.at("banner"), nullptr);
}

TEST(PermissionCards, OnLinuxNoCardOffersASettingsLinkOrASystemPrompt) {
    PageSetup s;
    s.serve(R"({"permissions":[
        {"id":"screen","state":"denied","need":"required","deep_link":"x-apple:1"},
        {"id":"automation","state":"denied","need":"required","deep_link":"x-apple:3"},
        {"id":"accessibility","state":"unknown","need":"required","detail":"never_asked_or_denied"},
        {"id":"input","state":"needs_restart","need":"recommended","deep_link":"x-apple:4"}],
        "next_action":null})");
    continuity::Tracker tracker(s.dir / "app-state.json", {}, "1", std::nullopt, s.errors);
    auto out = app_permissions(s.system, tracker, linux_texts);
    auto const& cards = out.at("cards").as_array();
    ASSERT_EQ(cards.size(), 4u);
    // The first two rows carry a deep link and are denied, which gives actions with the macOS
    // texts; with the Linux texts they give none.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cards[i].at("actions"), json::array{}) << i;
    }
    EXPECT_EQ(cards[3].at("actions").as_array().size(), 1u);
    EXPECT_EQ(cards[3].at("actions").at(0).at("kind"), "restart_agent");
    EXPECT_EQ(cards[2].at("hint"),
              "The desktop helper cannot use this. Start the norvo desktop app in an X11 session, "
              "with the accessibility bus (AT-SPI) switched on.");
    auto gone = banner(continuity::Vanished{{"screen"}}, false, linux_texts);
    EXPECT_EQ(gone.at("text"),
              "These were granted before and are not now: screen. Check that the norvo desktop "
              "app runs in an X11 session with the accessibility bus (AT-SPI) switched on.");
}

TEST(PermissionCards, TheBannerShowsWhileTheServiceIsDown) {
    PageSetup s;
    // The saved state holds two grants, and observing an empty set makes both of them vanish. No
    // peer is served here, so the banner has to come from the tracker alone.
    continuity::Tracker tracker(
        s.dir / "app-state.json",
        {.requirement = "R", .version = "0", .granted = {"screen", "accessibility"}}, "1",
        std::nullopt, s.errors);
    tracker.observe({});
    auto out = app_permissions(s.system, tracker);
    EXPECT_EQ(out.at("reachable"), false);
    EXPECT_EQ(out.at("cards"), json::array{});
    EXPECT_FALSE(out.at("error").is_null());
    auto const& b = out.at("banner");
    EXPECT_EQ(b.at("kind"), "grants_vanished");
    EXPECT_NE(std::string(b.at("text").as_string()).find("not now: screen, accessibility."),
              std::string::npos);
    EXPECT_EQ(b.at("ids"), json::parse(R"(["screen","accessibility"])"));
    tracker.dismiss_banner();
    // The same call now gives null, so dismissing takes effect on the next answer without a new
    // observation.
    EXPECT_EQ(app_permissions(s.system, tracker).at("banner"), nullptr);
    auto changed = banner(continuity::Changed{"a", "b"}, false);
    EXPECT_FALSE(changed.as_object().contains("ids"));
}

}  // namespace
}  // namespace norvo_app_host::ipc::app
