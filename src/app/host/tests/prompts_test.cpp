/*
 * Checks the calls that open settings links and legal pages, ask for a permission or copy a setup
 * text. The system, the prompt and the copy function are replaced by recorders, so a test sees
 * both the answer and whether the outside action took place. A refused call must leave the
 * recorders untouched.
 */
#include "app/host/prompts.hpp"

#include <gtest/gtest.h>

#include "app/host/tests/support/fake_system.hpp"

namespace norvo_app_host::ipc::app {
namespace {

namespace la = norvo_local_api;

/// Records what it opens.
class OpeningSystem final : public testing::FakeSystem {
public:
    OpeningSystem() : FakeSystem("/nonexistent/c.sock") {}

    std::vector<std::string> opened;

    std::expected<void, std::string> open(std::string const& address) override {
        opened.push_back(address);
        return {};
    }
};

// Counts the requests that reach the prompt. The two answers differ, so a test can tell which one
// was passed on.
class CountingPrompt final : public PermissionPrompt {
public:
    int asked = 0;

    bool screen() override { return ++asked, true; }

    bool accessibility() override { return ++asked, false; }
};

TEST(SettingsLinks, Limits) {
    std::string const prefix = "x-apple.systempreferences:com.apple.";

    struct Case {
        std::string url;
        bool opened;
    };

    // The prefix has 36 characters, so 163 letters make 199, which is accepted, and 164 make 200,
    // which is refused. Blanks, line breaks and the non-breaking space are refused too.
    Case const cases[] = {
        {prefix, true},
        {prefix + "preference.security?Privacy_ScreenCapture", true},
        {prefix + " ", false},
        {prefix + "a\nb", false},
        {prefix + "a\u00a0b", false},
        {prefix + std::string(199 - prefix.size(), 'a'), true},
        {prefix + std::string(200 - prefix.size(), 'a'), false},
        {"https://example.com", false},
    };
    for (auto const& c : cases) {
        OpeningSystem s;
        auto r = open_settings(s, la::OpenSettingsParams{c.url});
#if defined(__APPLE__)
        bool const opened = c.opened;
        std::string_view const refused = "only System Settings links are opened";
#else
        // Off Apple platforms even the links marked true above are refused, with one message for
        // all of them.
        bool const opened = false;
        std::string_view const refused = "this system has no settings links to open";
#endif
        EXPECT_EQ(r.has_value(), opened) << c.url.size();
        EXPECT_EQ(s.opened.size(), opened ? 1u : 0u);
        if (!opened) {
            EXPECT_EQ(r.error().message, refused);
        }
    }
}

TEST(Prompts, AskChecksTheIdFirstThenNoAsk) {
    OpeningSystem s;
    CountingPrompt prompt;
    EXPECT_EQ(ask(s, prompt, {"Screen"}).error().code, la::IpcCode::bad_args);
    s.no_ask_ = true;
    // The capital S makes the id invalid, and that error wins over --no-ask: ids are matched
    // exactly and checked first.
    EXPECT_EQ(ask(s, prompt, {"Screen"}).error().code, la::IpcCode::bad_args);
    EXPECT_EQ(ask(s, prompt, {"screen"}).error(),
              (la::IpcError{la::IpcCode::ask_refused, "this run was started with --no-ask", {}}));
    EXPECT_EQ(prompt.asked, 0);
    s.no_ask_ = false;
    auto asked = ask(s, prompt, {"accessibility"});
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->asked, "accessibility");
    // The prompt's false is passed on as a result; the call itself still succeeds.
    EXPECT_FALSE(asked->granted_now);
}

TEST(Prompts, LegalPagesAndSetup) {
    OpeningSystem s;
    norvo_product::Product product;
    product.legal.terms = "https://e/terms";
    product.agreement.full = "https://e/full";
    // The agreement page opens the full agreement's address, although the terms have an address as
    // well.
    ASSERT_TRUE(open_legal(s, product, {la::LegalPage::agreement}));
    EXPECT_EQ(s.opened, std::vector<std::string>{"https://e/full"});
    EXPECT_EQ(open_legal(s, product, {la::LegalPage::cookies}).error().message,
              "product.toml names no cookies page");
    int copies = 0;
    auto copy = [&](std::string_view) -> std::expected<void, std::string> {
        ++copies;
        return {};
    };
    EXPECT_EQ(copy_setup({""}, copy).error().message, "give `agent`");
    // The refusal comes before the copy function is called.
    EXPECT_EQ(copies, 0);
    EXPECT_TRUE(copy_setup({"claude"}, copy)->copied);
}

}  // namespace
}  // namespace norvo_app_host::ipc::app
