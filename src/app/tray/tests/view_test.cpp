/*
 * Checks the words made from a machine status: the headline with its light, the version line and
 * the billing item. The first two run tables of a status and the wanted result, the last builds
 * statuses with an account by hand. A status starts from `up` or from an empty one and gets just
 * the fields its row is about, so the others keep their defaults.
 */
#include "app/tray/view.hpp"

#include <gtest/gtest.h>

namespace norvo_app::view {
namespace {

namespace machine = norvo_local_api::answer::machine;
using shell::Light;

norvo_buildinfo::BuildValues const app{"0.1.25", "abcdef012345", false, "2026-12-01", "release"};

// The link is present, so callers may write through `link->` at once, as the refused and account
// statuses do.
machine::StatusGet up() {
    machine::StatusGet s;
    s.link = machine::Link{.state = machine::LinkState::up};
    return s;
}

machine::BlockingItem blocking(std::string kind) { return {.kind = std::move(kind)}; }

TEST(Headline, ReadsTheTypedStatus) {
    struct Case {
        Status status;
        shell::Headline want;
    };

    auto paused = up();
    paused.paused = true;
    auto two = up();
    // Three items but two of kind permission: the wanted text counts 2 and leaves the update out.
    two.blocking = {blocking("permission"), blocking("update"), blocking("permission")};
    auto one = up();
    one.blocking = {blocking("permission")};
    auto over = up();
    over.link->state = machine::LinkState::refused;
    over.link->reason = "over_plan";
    // An answer without a link is not the same as no answer: the light is grey for both, the words
    // differ.
    machine::StatusGet no_link;
    std::vector<Case> cases{
        {std::nullopt, {Light::grey, "Machine not running"}},
        {no_link, {Light::grey, "Link state unknown"}},
        {up(), {Light::green, "Online"}},
        {paused, {Light::amber, "Paused: agents cannot act"}},
        {two, {Light::amber, "Online, 2 permissions missing"}},
        {one, {Light::amber, "Online, 1 permission missing"}},
        {over, {Light::red, "Over the contour's plan"}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(headline(c.status), c.want) << c.want.text;
    }
}

TEST(VersionLine, Table) {
    // An argument without a value leaves its field unset, so a row can show the line without a
    // version, commit, kind or update.
    auto machine_status = [](std::optional<std::string> version, std::optional<std::string> commit,
                             std::optional<machine::BuildKind> kind,
                             std::optional<machine::MachineUpdateState> update) {
        machine::StatusGet s;
        s.version = std::move(version);
        s.commit = std::move(commit);
        s.kind = kind;
        if (update) {
            s.update = machine::MachineUpdate{.state = *update};
        }
        return Status(s);
    };
    using K = machine::BuildKind;
    using U = machine::MachineUpdateState;

    struct Case {
        Status status;
        norvo_buildinfo::BuildValues own;
        std::string want;
    };

    auto untracked = app;
    // A commit that gives no short form: the parentheses go, and no window part can follow.
    untracked.commit = "unknown";
    // The window part needs two short commits that differ: 0123456 against abcdef0 adds it, equal
    // ones or a missing one do not. A dev build hides its update state, so the failed update in
    // that row is not shown.
    std::vector<Case> cases{
        {std::nullopt, app, "NORVO 0.1.25 (abcdef0)"},
        {std::nullopt, untracked, "NORVO 0.1.25"},
        {machine_status("0.1.24", "0123456789ab", K::release, U::available), app,
         "NORVO 0.1.24 (0123456) · update available · window 0.1.25"},
        {machine_status("0.1.25", "abcdef012345", K::release, U::up_to_date), app,
         "NORVO 0.1.25 (abcdef0) · up to date"},
        {machine_status("0.1.25", "0123456789ab", K::dev, U::failed), untracked,
         "NORVO 0.1.25 (0123456) · dev build"},
        {machine_status(std::nullopt, "short", std::nullopt, U::unknown), app, "NORVO ?"},
        {machine_status("0.1.25", std::nullopt, K::release, U::installed), app,
         "NORVO 0.1.25 · updating"},
        {machine_status("0.1.25", std::nullopt, K::unknown, U::skipped), app,
         "NORVO 0.1.25 · update skipped"},
        {machine_status("0.1.25", std::nullopt, K::release, U::put_back), app,
         "NORVO 0.1.25 · put back"},
        {machine_status("0.1.25", std::nullopt, K::release, U::failed), app,
         "NORVO 0.1.25 · couldn't update"},
        {machine_status("0.1.25", std::nullopt, K::release, std::nullopt), app, "NORVO 0.1.25"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(version_line(c.status, c.own), c.want);
    }
}

TEST(Billing, OnlyAnAccountWithAnAddress) {
    auto with_account = [](std::string email, std::string url) {
        auto s = up();
        norvo_wire::PlanView plan;
        plan.account = norvo_wire::PlanAccount{std::move(email), std::move(url)};
        s.link->contour = machine::Contour{.plan = plan};
        return Status(s);
    };
    EXPECT_EQ(
        billing(with_account("a@example.com", "https://example.com/acct")),
        (shell::loop::Billing{"Account and billing (a@example.com)…", "https://example.com/acct"}));
    // An empty email still gives an item, with empty parentheses; an empty address gives none.
    EXPECT_EQ(billing(with_account("", "https://example.com/acct"))->label,
              "Account and billing ()…");
    EXPECT_EQ(billing(with_account("a@example.com", "")), std::nullopt);
    EXPECT_EQ(billing(up()), std::nullopt);
    EXPECT_EQ(billing(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace norvo_app::view
