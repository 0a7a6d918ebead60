/*
 * Runs the exposures command against a temporary folder and checks its result, its printed text
 * and the files it leaves. The helper below builds a terminal from string streams, so a test
 * supplies the person's answer as input and reads the question back from the error stream. Listing
 * tests lay out the JSON files first; stopping and opening tests start from an empty folder. A
 * failure shows up either as exit code 1 with text on the error stream, or as an error text
 * returned in place of a code.
 */
#include "machine/exposures/command.hpp"

#include <gtest/gtest.h>
#include <sstream>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/exposures/change.hpp"
#include "machine/exposures/exposures_file.hpp"

namespace norvo_machine::exposures {
namespace {

using norvo_base::testing::TempDir;

// `code` holds an exit code, or an error text when the command ends without one; `code.error()`
// may be read only in the second case.
struct Run {
    std::expected<int, std::string> code;
    std::string out;
    std::string err;
};

// `terminals` sets both terminal flags at once. The default empty input means that a question
// asked by mistake meets end of input instead of blocking the test.
Run run(TempDir const& dir, cli::ExposeArgs const& args, std::string input = "",
        bool terminals = true) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    auto code = command(dir.path(), args, Terminal{in, out, err, terminals, terminals});
    return {std::move(code), out.str(), err.str()};
}

TEST(Expose, ListsEachEntryWithItsState) {
    TempDir dir;
    // With no `public` list here, the public entry on 3000 fails as not_public although its port
    // may be exposed. Port 6000 is in neither list, so it is not_allowed, while 5000 passes the
    // ceiling and is marked only by the taken file.
    dir.write("ceiling.json", R"({"http": {"expose": [3000, 4000, 5000]}})");
    dir.write("exposures.json", R"({"exposures": [
        {"name": "web", "port": 3000, "public": true},
        {"name": "api", "port": 4000},
        {"name": "zero", "port": 0},
        {"name": "gone", "port": 5000},
        {"name": "no", "port": 6000}]})");
    dir.write("exposures.status.json", R"({"taken": ["gone"]})");
    dir.write("status.json",
              R"({"contour": {"address": "c7", "base_url": "u", "gate": "g.example"}})");
    auto r = run(dir, {.list = true});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "web  127.0.0.1:3000  public  not_public  https://web-c7.g.example\n"
              "api  127.0.0.1:4000  announced  https://api-c7.g.example\n"
              "zero  127.0.0.1:0  bad_port  https://zero-c7.g.example\n"
              "gone  127.0.0.1:5000  name_taken  https://gone-c7.g.example\n"
              "no  127.0.0.1:6000  not_allowed  https://no-c7.g.example\n");
    dir.write("status.json", R"({"contour": {"address": "c7", "base_url": "u"}})");
    // Arguments with nothing set also list. The 37 characters stop two short of the end of
    // "not_public", so this covers the columns before the address; the next line covers the
    // address itself, which needs the gate.
    EXPECT_EQ(run(dir, {}).out.substr(0, 37), "web  127.0.0.1:3000  public  not_publ");
    EXPECT_EQ(run(dir, {}).out.find("https"), std::string::npos);
}

TEST(Expose, StoppingANameTwiceSaysItIsNotOpen) {
    TempDir dir;
    // Opens through the library call, which takes no terminal, so only the stopping goes through
    // the command.
    ASSERT_TRUE(open(dir.path(), 3000, "web", false));
    auto first = run(dir, {.stop = "web"});
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.out, "web: closed; the machine stops announcing it within seconds\n");
    auto second = run(dir, {.stop = "web"});
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, "web: not open here\n");
}

TEST(Expose, OpensOnlyWhenThePersonSaysYes) {
    struct Case {
        std::string answer;
        bool opens;
    };

    // The answer counts as a whole, after trimming and without regard to case: "  YES " opens, but
    // "yes please" does not. "Yes" has no newline and still counts, and the empty string is end of
    // input, which means no.
    for (auto const& c : std::vector<Case>{{"y\n", true},
                                           {"  YES \n", true},
                                           {"Yes", true},
                                           {"n\n", false},
                                           {"\n", false},
                                           {"", false},
                                           {"yes please\n", false}}) {
        SCOPED_TRACE(c.answer);
        TempDir dir;
        auto r = run(dir, {.port = 3000, .name = "web"}, c.answer);
        EXPECT_TRUE(r.err.starts_with(
            "Open 127.0.0.1:3000 through the HTTP gate to agents whose token is granted http? "
            "[y/N] "));
        if (c.opens) {
            EXPECT_EQ(r.code, 0);
            // Only the start is compared, because a line about nothing listening on the port may
            // follow.
            EXPECT_TRUE(
                r.out.starts_with("web: 127.0.0.1:3000 is open through the gate; the "
                                  "machine announces it within seconds\n"));
            EXPECT_EQ(read_list(dir.path())->size(), 1u);
        } else {
            EXPECT_EQ(r.code, 1);
            EXPECT_TRUE(r.err.ends_with("nothing opened\n"));
            // Declining must leave no file at all, not even an empty list.
            EXPECT_TRUE(norvo_base::testing::names_in(dir.path()).empty());
        }
    }
}

TEST(Expose, APublicQuestionSaysAnyoneMayReachIt) {
    TempDir dir;
    auto r = run(dir, {.port = 3000, .public_ = true}, "n\n");
    // Compares the whole error stream: the prompt ends without a newline, so the closing message
    // follows it on the same line.
    EXPECT_EQ(r.err,
              "Open 127.0.0.1:3000 through the HTTP gate to anyone with the address, without a "
              "token? [y/N] nothing opened\n");
}

TEST(Expose, WithoutATerminalNothingIsAsked) {
    TempDir dir;
    // The waiting "y" must not count as consent. The empty error stream below shows that the
    // question was not printed.
    auto r = run(dir, {.port = 3000}, "y\n", false);
    EXPECT_EQ(r.code.error(), "opening a port needs a person at a terminal: run it in one");
    EXPECT_EQ(r.err, "");
}

TEST(Expose, APortOrNameThatWouldBeRefusedIsRefusedBeforeTheQuestion) {
    struct Case {
        std::uint16_t port;
        std::optional<std::string> name;
        std::string error;
    };

    // Each case has one fault: "zero" is a valid name with a bad port, and 3000 is a valid port
    // with a bad name. The input would agree to opening, so an empty folder shows that the check
    // came first.
    for (auto const& c :
         std::vector<Case>{{0, "zero", "port 0 is not a port"},
                           {3000, "Web", "\"Web\": a name is 1 to 20 of a-z and 0-9"}}) {
        SCOPED_TRACE(c.error);
        TempDir dir;
        auto r = run(dir, {.port = c.port, .name = c.name}, "y\n");
        EXPECT_EQ(r.code.error(), c.error);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(norvo_base::testing::names_in(dir.path()).empty());
    }
}

TEST(Expose, SaysWhenNothingListensYet) {
    TempDir dir;
    // Port 1 needs root to listen on; nothing does in a test.
    auto r = run(dir, {.port = 1}, "y\n");
    // A port without a listener is still opened, with exit code 0; the last line of output is just
    // a notice.
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.ends_with("nothing listens on 127.0.0.1:1 yet\n")) << r.out;
}

}  // namespace
}  // namespace norvo_machine::exposures
