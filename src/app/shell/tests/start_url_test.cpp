/*
 * Checks the start address built for a window page and an optional dock agent, along with the
 * warning written to the given stream when the agent id is unusable.
 */
#include "app/shell/start_url.hpp"

#include <gtest/gtest.h>
#include <sstream>

namespace norvo_app::shell {
namespace {

TEST(StartUrl, PageAndDock) {
    struct Case {
        WindowPage page;
        // None leaves the query out, while an empty string gives a bare "?dock" without a warning.
        // A malformed id such as "a b" also opens a bare dock, but warns; its text never reaches
        // the address.
        std::optional<std::string_view> dock;
        std::string_view url;
        std::string_view err;
    };

    Case const cases[] = {
        {WindowPage::tasks, std::nullopt, "app://localhost/activity/tasks", ""},
        {WindowPage::tasks, "claude-code", "app://localhost/activity/tasks?dock=claude-code", ""},
        {WindowPage::computer, "", "app://localhost/computer?dock", ""},
        {WindowPage::computer, "a b", "app://localhost/computer?dock",
         "norvo-app: --dock \"a b\" is not an agent id; the dock opens with none\n"},
        {WindowPage::about, "x&y=1", "app://localhost/settings/about?dock",
         "norvo-app: --dock \"x&y=1\" is not an agent id; the dock opens with none\n"},
        {WindowPage::setup, std::nullopt, "app://localhost/setup", ""},
        {WindowPage::tools, std::nullopt, "app://localhost/computer/tools", ""},
    };
    for (auto const& c : cases) {
        std::ostringstream err;
        EXPECT_EQ(start_url(c.page, c.dock, err), c.url);
        EXPECT_EQ(err.str(), c.err) << c.url;
    }
}

}  // namespace
}  // namespace norvo_app::shell
