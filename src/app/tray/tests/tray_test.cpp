/*
 * Drives the tray against an in-memory surface and checks the menu, texts, icons and agent items
 * that result. Each test gets a fresh fake and a tray that owns it, calls the tray, then reads the
 * fake's fields to see what the calls left behind. Several tests repeat a call with equal input,
 * since the tray must not redraw or rebuild then.
 */
#include "app/tray/tray.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

#include "app/tray/icon.hpp"

namespace norvo_app::tray {
namespace {

using shell::Light;
using shell::loop::Billing;
using shell::loop::TrayView;

// A menu as a list of names, the slots among them by their enum.
struct FakeSurface final : Surface {
    // Thirteen entries, without billing and stage_stop, which the tray puts in itself. Billing
    // goes in at 13 - 2 = 11, just above account and quit.
    std::vector<std::string> menu{"open", "-",        "title",  "version", "pause",
                                  "-",    "copy_mcp", "agents", "page",    "log",
                                  "-",    "account",  "quit"};
    // Reading a slot that was never set through `[]` gives an empty text here and false in
    // `enabled`, so a check for false proves something only after the slot was true.
    std::map<Slot, std::string> text;
    std::map<Slot, bool> enabled;

    struct Agent {
        std::uint64_t handle;
        std::string text;
        std::optional<std::string> id;
        bool enabled;
    };

    std::vector<Agent> agents;
    std::uint64_t next = 1;
    std::vector<std::string> icons;
    std::string tooltip;
    bool is_dark = false;
    bool refuse_insert = false;

    static std::string name(Slot s) {
        // Indexed by the enum's value, so the order must follow Slot and a new slot needs its name
        // at the same place.
        static char const* const names[] = {"title", "version", "pause",   "copy_mcp",  "agents",
                                            "page",  "account", "billing", "stage_stop"};
        return names[static_cast<int>(s)];
    }

    bool set_text(Slot s, std::string const& t) override {
        text[s] = t;
        return true;
    }

    bool set_enabled(Slot s, bool e) override {
        enabled[s] = e;
        return true;
    }

    std::size_t count() override { return menu.size(); }

    // Refuses a second copy of an item as well as a position past the end, so a repeated insert
    // shows in the result.
    bool insert(Slot s, std::size_t at) override {
        if (refuse_insert || at > menu.size() ||
            std::find(menu.begin(), menu.end(), name(s)) != menu.end()) {
            return false;
        }
        menu.insert(menu.begin() + static_cast<std::ptrdiff_t>(at), name(s));
        return true;
    }

    bool remove(Slot s) override {
        auto it = std::find(menu.begin(), menu.end(), name(s));
        if (it == menu.end()) {
            return false;
        }
        menu.erase(it);
        return true;
    }

    std::optional<std::uint64_t> append_agent(std::string const& t,
                                              std::optional<std::string> const& id,
                                              bool e) override {
        // Handles count up from 1 and are not used again, so an unchanged handle proves that the
        // item was kept and not built anew.
        agents.push_back({next, t, id, e});
        return next++;
    }

    bool remove_agent(std::uint64_t handle) override {
        return std::erase_if(agents, [&](Agent const& a) { return a.handle == handle; }) == 1;
    }

    bool set_icon(std::string const& n, std::span<std::uint8_t const> rgba) override {
        EXPECT_EQ(rgba.size(), 7744u);
        icons.push_back(n);
        return true;
    }

    bool set_tooltip(std::string const& t) override {
        tooltip = t;
        return true;
    }

    bool dark() override { return is_dark; }
};

struct TrayTest : ::testing::Test {
    // The tray owns the fake and frees it; this plain pointer is only for looking inside. It must
    // be declared before `tray`, whose initializer reads it.
    FakeSurface* surface = new FakeSurface;
    Tray tray{std::unique_ptr<Surface>(surface)};

    TrayView signed_in() {
        return {.agents = {"claude-code"},
                .billing = Billing{"Account and billing (a@example.com)…", "https://b.example"}};
    }
};

TEST_F(TrayTest, ApplyBringsEveryItemUpToDate) {
    tray.apply(Light::amber, "Online, 1 permission missing", "NORVO 0.1.25", signed_in());
    EXPECT_EQ(surface->text[Slot::title], "norvo: Online, 1 permission missing");
    EXPECT_EQ(surface->tooltip, "norvo: Online, 1 permission missing");
    EXPECT_EQ(surface->text[Slot::version], "NORVO 0.1.25");
    EXPECT_EQ(surface->text[Slot::account], "Sign out…");
    EXPECT_EQ(surface->text[Slot::pause], "Pause access");
    EXPECT_EQ(surface->text[Slot::billing], "Account and billing (a@example.com)…");
    EXPECT_EQ(tray.billing_address(), "https://b.example");
    for (auto slot : {Slot::pause, Slot::copy_mcp, Slot::page, Slot::agents}) {
        EXPECT_TRUE(surface->enabled[slot]);
    }
    EXPECT_EQ(surface->icons, std::vector<std::string>{"norvo-amber-light"});
    ASSERT_EQ(surface->agents.size(), 1u);
    EXPECT_EQ(surface->agents[0].id, "agent:claude-code");
    EXPECT_TRUE(surface->agents[0].enabled);
}

TEST_F(TrayTest, SigningOutAndInMovesTheBillingItemAboveTheLastTwo) {
    tray.apply(Light::green, "Online", "v", signed_in());
    auto const with_billing = surface->menu;
    EXPECT_EQ(with_billing[with_billing.size() - 3], "billing");

    auto out = signed_in();
    out.signed_out = true;
    tray.apply(Light::grey, "signed out", "v", out);
    EXPECT_EQ(std::count(surface->menu.begin(), surface->menu.end(), "billing"), 0);
    EXPECT_EQ(tray.billing_address(), std::nullopt);
    EXPECT_EQ(surface->text[Slot::account], "Sign in to NORVO…");
    // The first apply set these four to true, so false here comes from signing out.
    for (auto slot : {Slot::pause, Slot::copy_mcp, Slot::page, Slot::agents}) {
        EXPECT_FALSE(surface->enabled[slot]);
    }

    tray.apply(Light::green, "Online", "v", signed_in());
    EXPECT_EQ(surface->menu, with_billing);
}

TEST_F(TrayTest, AFailedBillingInsertIsTriedAgain) {
    surface->refuse_insert = true;
    tray.apply(Light::green, "Online", "v", signed_in());
    // The label was set but the insert was refused, so no address is kept and the next apply takes
    // the insert path again.
    EXPECT_EQ(tray.billing_address(), std::nullopt);
    surface->refuse_insert = false;
    tray.apply(Light::green, "Online", "v", signed_in());
    EXPECT_EQ(tray.billing_address(), "https://b.example");
    EXPECT_EQ(std::count(surface->menu.begin(), surface->menu.end(), "billing"), 1);
}

TEST_F(TrayTest, PausedRelabelsThePauseItem) {
    auto view = signed_in();
    view.paused = true;
    tray.apply(Light::amber, "Paused: agents cannot act", "v", view);
    EXPECT_EQ(surface->text[Slot::pause], "Paused: open norvo to resume…");
}

TEST_F(TrayTest, TheIconIsRedrawnOnlyWhenLightOrDarknessChanges) {
    // Four calls, three pictures: grey, then green, nothing for the same green again, then the
    // dark one.
    tray.show(Light::grey);
    tray.apply(Light::green, "Online", "v", signed_in());
    tray.apply(Light::green, "Online", "v", signed_in());
    surface->is_dark = true;
    tray.apply(Light::green, "Online", "v", signed_in());
    EXPECT_EQ(surface->icons, (std::vector<std::string>{"norvo-grey-light", "norvo-green-light",
                                                        "norvo-green-dark"}));
}

TEST_F(TrayTest, TheAgentsSubmenuIsRebuiltOnlyWhenTheListChanges) {
    // The tray starts with an equal, empty list, yet must still add the placeholder because no
    // item stands in the submenu.
    tray.set_agents({});
    ASSERT_EQ(surface->agents.size(), 1u);
    EXPECT_EQ(surface->agents[0].text, no_agents);
    EXPECT_FALSE(surface->agents[0].enabled);
    EXPECT_EQ(surface->agents[0].id, std::nullopt);
    auto const placeholder = surface->agents[0].handle;
    tray.set_agents({});
    EXPECT_EQ(surface->agents[0].handle, placeholder);

    tray.set_agents({"a", "b"});
    ASSERT_EQ(surface->agents.size(), 2u);
    EXPECT_EQ(surface->agents[0].id, "agent:a");
    EXPECT_EQ(surface->agents[1].id, "agent:b");
    auto const first = surface->agents[0].handle;
    tray.set_agents({"a", "b"});
    EXPECT_EQ(surface->agents[0].handle, first);
    // The same names in another order count as a change, because the submenu follows the list's
    // order.
    tray.set_agents({"b", "a"});
    EXPECT_EQ(surface->agents[0].text, "b");
}

TEST_F(TrayTest, TheStageItemGoesOnTopAndComesOut) {
    EXPECT_TRUE(tray.set_stage_item(true));
    EXPECT_EQ(surface->menu.front(), "stage_stop");
    // The false comes from the fake, which already has the item; the tray hands the surface's
    // answer on.
    EXPECT_FALSE(tray.set_stage_item(true));
    EXPECT_TRUE(tray.set_stage_item(false));
    EXPECT_EQ(surface->menu.front(), "open");
    EXPECT_FALSE(tray.set_stage_item(false));
}

}  // namespace
}  // namespace norvo_app::tray
