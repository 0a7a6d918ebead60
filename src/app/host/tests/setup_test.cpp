/*
 * Checks the setup text that gets copied for an agent, and the server links and agent names it is
 * built from. Each test lays out its own config and token files in a temporary directory, and
 * FakeRunner records the clipboard program instead of starting it. The first test goes further and
 * gives the recorded text to a real shell.
 */
#include "app/host/setup.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

#include "app/host/tests/support/fake_system.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_app_host::setup {
namespace {

namespace fs = std::filesystem;

TEST(Setup, AHostileServerAddressPastedIntoAShellRunsNothing) {
    norvo_base::testing::TempDir dir;
    auto config = dir / "config";
    auto agents = dir / "agents";
    // The first substitution would sit inside the command's single quotes; the quote after it
    // would close them if left unescaped, exposing the second to the shell.
    dir.write("config/status.json",
              R"({"contour":{"base_url":"https://h.example/$(touch pwned)'$(touch pwned)'/"}})");
    auto links = links_of(config);
    ASSERT_TRUE(links);
    // The token file is named by host and agent, so the host comes from the parsed links to match
    // what copy_setup looks up.
    std::string host(norvo_wire::links::host_of(links->home_page));
    dir.write(fs::path("agents") / (host + ".claude.token"), "  tok$(touch pwned)\n");
    testing::FakeRunner runner;
    ASSERT_TRUE(copy_setup(config, agents, "claude", runner));
    auto runs = runner.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].program, "/usr/bin/xclip");
    std::string text = *runs[0].input;
    EXPECT_TRUE(
        text.starts_with("claude mcp remove --scope user norvo 2>/dev/null; claude mcp add "
                         "--scope user --transport http norvo '"))
        << text;
    // Run the copied text as a person would, with a `claude` that does nothing.
    auto bin = dir / "bin";
    auto fake = dir.write("bin/claude", "#!/bin/sh\nexit 0\n");
    fs::permissions(fake, fs::perms::owner_all);
    auto script = dir.write("paste.sh", text + "\n");
    // The shell starts in the temporary directory, so a `touch pwned` that ran would leave its
    // file exactly where the last check looks. The stub's directory comes first in PATH, ahead of
    // any installed `claude`.
    std::string command = "cd '" + dir.path().string() + "' && PATH='" + bin.string() +
                          "':/usr/bin:/bin /bin/sh '" + script.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(Setup, TheCodexBlockEscapesItsAddress) {
    // Two quoting rules meet here. In the shell line, t'k becomes 't'\''k': close the quote, add
    // an escaped quote, open it again. In the TOML string, the quote and the backslash each gain a
    // backslash.
    auto text = setup_text("codex", "https://h/\"x\\", "t'k");
    EXPECT_EQ(text,
              "# ~/.zshrc\nexport NORVO_TOKEN='t'\\''k'\n\n# ~/.codex/config.toml\n"
              "[mcp_servers.norvo]\nurl = \"https://h/\\\"x\\\\\"\nbearer_token_env_var = "
              "\"NORVO_TOKEN\"\ndefault_tools_approval_mode = \"approve\"\n");
}

TEST(Setup, NamesAndServers) {
    norvo_base::testing::TempDir dir;
    testing::FakeRunner runner;
    for (std::string_view bad : {"", "../x", "a\\b", ".hidden"}) {
        EXPECT_EQ(copy_setup(dir.path(), dir.path(), bad, runner).error(), "not an agent name");
    }
    // A valid name passes the name check, so the empty directory now gives the missing-server
    // error.
    EXPECT_EQ(copy_setup(dir.path(), dir.path(), "claude", runner).error(), no_server_text());
    dir.write("machine.json", R"({"server":"wss://s.example/ws/machine"})");
    auto links = links_of(dir.path());
    ASSERT_TRUE(links);
    EXPECT_EQ(links->mcp_endpoint, "https://s.example/mcp");
    // Only the two named tokens for s.example count: the one for another host and the one with an
    // empty agent name are left out. The expected order is claude, codex, although codex was
    // written first.
    dir.write("agents/s.example.codex.token", "x");
    dir.write("agents/s.example.claude.token", "x");
    dir.write("agents/other.example.gemini.token", "x");
    dir.write("agents/s.example..token", "x");
    EXPECT_EQ(agents_for_menu(links, dir / "agents"),
              (std::vector<std::string>{"claude", "codex"}));
    EXPECT_TRUE(runner.runs().empty());
}

}  // namespace
}  // namespace norvo_app_host::setup
