#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "machine/dispatch/dispatch.hpp"
#include "machine/toolbox/testing/toolbox_fixture.hpp"
#include "machine/tools/arms/arms.hpp"

namespace norvo_machine::tools {
namespace {

using testing::ToolboxFixture;

class ExecRunTest : public ::testing::Test {
protected:
    static norvo_tools::gate::Ceiling open_ceiling() {
        norvo_tools::gate::CeilingFile file;
        file.off = norvo_tools::RiskSet{};
        return norvo_tools::gate::Ceiling::from(file);
    }

    CallAnswer call(std::string args, Cx cx = {}) {
        cx.call = 1;
        cx.paired = true;
        return f.wait(call_with(tb, std::move(cx), "exec_run", "agent", grants, std::move(args)));
    }

    static std::string masked(std::string bytes) {
        return std::regex_replace(bytes, std::regex(R"("duration_ms":[0-9]+)"),
                                  R"("duration_ms":…)");
    }

    boost::json::object ok_of(CallAnswer const& a) {
        auto v = boost::json::parse(a.bytes);
        EXPECT_TRUE(v.as_object().contains("ok")) << a.bytes;
        return v.as_object().at("ok").as_object();
    }

    std::vector<std::string> grants{"read", "write", "destructive", "exec", "network"};
    ToolboxFixture f;
    Toolbox tb = f.make(open_ceiling());
};

TEST_F(ExecRunTest, ExitCodeAndOutput) {
    EXPECT_EQ(masked(call(R"({"command":"printf hi; exit 3"})").bytes),
              R"({"ok":{"cancelled":false,"duration_ms":…,"exit_code":3,"signal":null,)"
              R"("stderr":"","stderr_file":null,"stdout":"hi","stdout_file":null,)"
              R"("timed_out":false,"truncated":false}})");
}

TEST_F(ExecRunTest, OutputIsTextWithEachIllFormedSequenceReplaced) {
    struct Case {
        std::string_view printed;  // printf's octal escapes
        std::string_view text;
    } cases[] = {
        {R"(plain)", "plain"},
        {R"(caf\\303\\251)", "caf\xC3\xA9"},
        {R"(a\\377b)",
         "a\xEF\xBF\xBD"
         "b"},
        {R"(cut \\342\\202)", "cut \xEF\xBF\xBD"},
    };

    for (auto const& c : cases) {
        SCOPED_TRACE(c.printed);
        auto o = ok_of(
            call(fmt::format(R"({{"command":"printf '{0}'; printf '{0}' >&2"}})", c.printed)));
        EXPECT_EQ(o.at("stdout").as_string(), c.text);
        EXPECT_EQ(o.at("stderr").as_string(), c.text);
        EXPECT_EQ(o.at("truncated").as_bool(), false);
    }
}

TEST_F(ExecRunTest, CommandRuleAndEnvironment) {
    auto rule =
        R"x({"error":{"code":"bad_args","message":"give exactly one of `command` (a shell line) or `argv` (program and arguments)"}})x";
    EXPECT_EQ(call(R"({"command":"  "})").bytes, rule);
    EXPECT_EQ(call(R"({"argv":["","x"]})").bytes, rule);
    EXPECT_EQ(call(R"({"command":"x","argv":["x"]})").bytes, rule);
    EXPECT_EQ(call(R"({"command":"true","env":{"A=B":"1"}})").outcome, "bad_args");
    auto o = ok_of(call(R"({"command":"printf %s \"$PATH\"","env":{"PATH":"/only/here:/bin"}})"));
    EXPECT_EQ(o.at("stdout").as_string(), "/only/here:/bin");
    auto in = ok_of(call(R"({"argv":["/bin/cat"],"stdin":"fed"})"));
    EXPECT_EQ(in.at("stdout").as_string(), "fed");
}

TEST_F(ExecRunTest, SpillFilesPastSixtyFourKibibytes) {
    auto small = ok_of(call(R"({"command":"head -c 65536 /dev/zero | tr '\\0' a"})"));
    EXPECT_TRUE(small.at("stdout_file").is_null());
    EXPECT_EQ(small.at("stdout").as_string().size(), 65536u);
    auto big = ok_of(call(R"({"command":"head -c 65537 /dev/zero | tr '\\0' a"})"));
    ASSERT_TRUE(big.at("stdout_file").is_string());
    EXPECT_TRUE(big.at("truncated").as_bool());
    std::string path(big.at("stdout_file").as_string());
    // The file is named after the service and the command, with a token no other caller can
    // guess, in the toolbox's spill folder.
    EXPECT_TRUE(
        std::regex_match(path, std::regex(fmt::format(R"({}/{}-[1-9][0-9]*-[0-9a-f]{{32}}\.stdout)",
                                                      tb.spill_folder().native(), ::getpid()))))
        << path;

    struct stat st {};

    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 65537);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ExecRunTest, ATailWithoutItsSpillFileIsTruncated) {
    ToolboxFixture g;
    g.facts.environment["TMPDIR"] = (g.tmp.path() / "missing").native();
    auto box = g.make(open_ceiling());
    Cx cx;
    cx.call = 1;
    cx.paired = true;
    auto a = g.wait(call_with(box, std::move(cx), "exec_run", "agent", grants,
                              R"({"command":"head -c 2097152 /dev/zero | tr '\\0' a"})"));
    auto o = ok_of(a);
    EXPECT_TRUE(o.at("stdout_file").is_null());
    EXPECT_EQ(o.at("stdout").as_string().size(), 65536u);
    EXPECT_TRUE(o.at("truncated").as_bool());
}

TEST_F(ExecRunTest, OutputIsWholeAndInOrderWhetherItCameBeforeTheExitOrWhileTheCommandRan) {
    // A command's pipes are read at its exit, or as they fill once it ran a while. A command
    // left waiting on a full pipe would run into its time limit; bytes read before the reader
    // took over would go missing or out of order.
    struct Case {
        std::string_view command;
        std::string_view out;  // the stdout text, or empty for a spilled stream
        std::string_view err;
        std::uint64_t spilled = 0;  // the size of the stdout spill file
    } cases[] = {
        {"printf one; printf two >&2", "one", "two"},
        {"printf one; sleep 0.1; printf two; printf x >&2; sleep 0.1; printf y >&2", "onetwo",
         "xy"},
        {R"(head -c 1048576 /dev/zero | tr '\\0' a; printf e >&2)", "", "e", 1048576},
        {R"(head -c 100000 /dev/zero | tr '\\0' a; sleep 0.1; printf b)", "", "", 100001},
        {R"(sleep 0.1; head -c 300000 /dev/zero | tr '\\0' a)", "", "", 300000},
    };

    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto o = ok_of(call(fmt::format(R"({{"command":"{}","timeout_secs":20}})", c.command)));
        EXPECT_FALSE(o.at("timed_out").as_bool());
        EXPECT_EQ(o.at("exit_code"), boost::json::value(0));
        EXPECT_EQ(o.at("stderr").as_string(), c.err);
        if (c.spilled == 0) {
            EXPECT_EQ(o.at("stdout").as_string(), c.out);
            EXPECT_TRUE(o.at("stdout_file").is_null());
            continue;
        }
        ASSERT_TRUE(o.at("stdout_file").is_string());
        std::string path(o.at("stdout_file").as_string());
        std::string text;
        {
            std::ifstream file(path, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(file), {});
        }
        EXPECT_EQ(text.size(), c.spilled);
        std::string expected(c.spilled, 'a');
        if (c.command.ends_with("printf b")) {
            expected.back() = 'b';
        }
        EXPECT_EQ(text, expected);
        EXPECT_EQ(o.at("stdout").as_string(), expected.substr(expected.size() - 65536));
    }
}

// The size of the file at `path` when it holds `size` bytes of `c` and nothing else, or -1.
long file_of(boost::json::value const& path, std::size_t size, char c) {
    if (!path.is_string()) {
        return -1;
    }
    std::ifstream file(std::string(path.as_string()), std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(file), {});
    return text == std::string(size, c) ? static_cast<long>(text.size()) : -1;
}

TEST_F(ExecRunTest, AStoppedCommandWithoutALiveCopyKeepsWhatItWroteBeforeTheStop) {
    // Without a live copy a command's pipes are read at its exit or once it ran a while; a
    // command stopped first, by the call's cancel or its time limit, still gives all it wrote
    // before: what waited in its pipes and what filled them past their size.
    auto const marker = f.tmp.path() / "written";

    struct Case {
        std::string command;
        bool cancel;  // at the marker, else the time limit of one second
        std::string_view out;
        std::size_t spilled_out = 0;
        std::size_t spilled_err = 0;
    } const cases[] = {
        {fmt::format("printf early; touch {}; sleep 30", marker.native()), true, "early"},
        {fmt::format(R"(head -c 300000 /dev/zero | tr '\\0' a; )"
                     R"(head -c 200000 /dev/zero | tr '\\0' b >&2; touch {}; sleep 30)",
                     marker.native()),
         true, "", 300000, 200000},
        {R"(head -c 300000 /dev/zero | tr '\\0' a; sleep 30)", false, "", 300000},
    };

    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        std::filesystem::remove(marker);
        Cx cx;
        std::thread canceller;
        if (c.cancel) {
            canceller = std::thread([&marker, cancel = cx.cancel] {
                auto const until = std::chrono::steady_clock::now() + std::chrono::seconds{30};
                while (!std::filesystem::exists(marker) &&
                       std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds{1});
                }
                cancel.cancel();
            });
        }
        auto a = call(
            fmt::format(R"({{"command":"{}","timeout_secs":{}}})", c.command, c.cancel ? 60 : 1),
            cx);
        if (canceller.joinable()) {
            canceller.join();
        }
        auto o = ok_of(a);
        EXPECT_EQ(o.at("cancelled").as_bool(), c.cancel) << a.bytes.substr(0, 400);
        EXPECT_EQ(o.at("timed_out").as_bool(), !c.cancel);
        EXPECT_EQ(o.at("signal"), boost::json::value(15));
        if (c.spilled_out == 0) {
            EXPECT_EQ(o.at("stdout").as_string(), c.out);
        } else {
            EXPECT_EQ(file_of(o.at("stdout_file"), c.spilled_out, 'a'), c.spilled_out);
        }
        if (c.spilled_err == 0) {
            EXPECT_TRUE(o.at("stderr_file").is_null());
        } else {
            EXPECT_EQ(file_of(o.at("stderr_file"), c.spilled_err, 'b'), c.spilled_err);
        }
    }
}

// The descriptors this process holds now.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto const& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

TEST_F(ExecRunTest, LeavesNoDescriptorOpenOnceTheCallEnded) {
    // The pipes and the child's pidfd close after the answer, on a later turn of the context:
    // by the time the call's context has nothing left to run, none of them is left. A first
    // call opens what the toolbox keeps for every later one.
    (void)call(R"({"command":"true"})");
    for (auto args : {R"({"command":"echo hi; echo err >&2; exit 3"})",
                      R"({"command":"cat","stdin":"some input"})", R"({"argv":["/dev/null"]})",
                      R"({"argv":["no-such-program-here"]})"}) {
        SCOPED_TRACE(args);
        auto before = open_descriptors();
        auto a = call(args);
        EXPECT_FALSE(a.bytes.empty());
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST_F(ExecRunTest, TimeLimitKillsAnIgnorerAndBackgroundKeepsOutput) {
    auto o =
        ok_of(call(R"({"command":"trap '' TERM; while :; do sleep 1; done","timeout_secs":1})"));
    EXPECT_TRUE(o.at("timed_out").as_bool());
    EXPECT_EQ(o.at("signal").as_int64(), 9);
    auto bg = ok_of(call(R"({"command":"echo hi; sleep 30 &"})"));
    EXPECT_EQ(bg.at("stdout").as_string(), "hi\n");
    EXPECT_EQ(bg.at("exit_code").as_int64(), 0);
}

TEST_F(ExecRunTest, AProgramThatCannotRunIsAnErrorAlsoWhenCancelledOrWatched) {
    struct Case {
        std::string_view program;
        bool cancelled;
        bool watched;  // a live copy of the output
        std::string_view text = "Permission denied (os error 13)";
    } cases[] = {
        {"/tmp", false, false},
        {"/dev/null", false, false},
        {"/dev/null", true, false},
        {"/dev/null", false, true},
        // Not found in the child's PATH: the start fails before any child exists.
        {"no-such-program-here", false, false, "No such file or directory (os error 2)"},
        {"no-such-program-here", false, true, "No such file or directory (os error 2)"},
    };

    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} cancelled {} watched {}", c.program, c.cancelled, c.watched));
        Cx cx;
        if (c.cancelled) {
            cx.cancel.cancel();
        }
        int chunks = 0;
        if (c.watched) {
            cx.sink = std::make_shared<std::function<boost::asio::awaitable<void>(std::string)>>(
                [&chunks](std::string) -> boost::asio::awaitable<void> {
                    ++chunks;
                    co_return;
                });
        }
        auto a = call(fmt::format(R"({{"argv":["{}"]}})", c.program), cx);
        EXPECT_EQ(a.bytes,
                  fmt::format(R"x({{"error":{{"code":"failed","message":"cannot start {}: )x"
                              R"x({}"}}}})x",
                              c.program, c.text));
        // A command that never ran has no output to copy live.
        EXPECT_EQ(chunks, 0);
    }
}

TEST_F(ExecRunTest, CancelledCallIsAnAnswer) {
    Cx cx;
    cx.cancel.cancel();
    auto a = call(R"({"command":"sleep 30"})", cx);
    ASSERT_EQ(a.outcome, "ok") << a.bytes;
    EXPECT_TRUE(ok_of(a).at("cancelled").as_bool());
}

TEST_F(ExecRunTest, CancelDuringTheRunStopsTheCommandAtOnce) {
    // The call is cancelled once the command has started, as its first output is forwarded. A
    // run that missed the cancel would see the command end on its own, with its last line.
    Cx cx;
    cx.sink = std::make_shared<std::function<boost::asio::awaitable<void>(std::string)>>(
        [cancel = cx.cancel](std::string) -> boost::asio::awaitable<void> {
            cancel.cancel();
            co_return;
        });
    auto a = call(R"({"command":"echo started; sleep 10; echo late","timeout_secs":60})", cx);
    ASSERT_EQ(a.outcome, "ok") << a.bytes;
    auto o = ok_of(a);
    EXPECT_TRUE(o.at("cancelled").as_bool()) << a.bytes;
    EXPECT_FALSE(o.at("timed_out").as_bool()) << a.bytes;
    EXPECT_EQ(o.at("signal"), boost::json::value(15)) << a.bytes;
    EXPECT_EQ(o.at("stdout").as_string(), "started\n");
}

TEST_F(ExecRunTest, LiveChunksReachTheSink) {
    auto seen = std::make_shared<std::vector<std::string>>();
    Cx cx;
    cx.sink = std::make_shared<std::function<boost::asio::awaitable<void>(std::string)>>(
        [seen](std::string chunk) -> boost::asio::awaitable<void> {
            seen->push_back(std::move(chunk));
            co_return;
        });
    auto a = call(R"({"command":"printf hi"})", cx);
    ASSERT_EQ(a.outcome, "ok") << a.bytes;
    EXPECT_EQ(*seen, (std::vector<std::string>{R"({"data":"hi","stream":"stdout"})"}));
}

}  // namespace
}  // namespace norvo_machine::tools
