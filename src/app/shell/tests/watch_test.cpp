/*
 * Exercises the status poller and the machine restarter without real time or real commands. Poller
 * replaces the sleep and the machine's answers with scripted ones, so a run takes no waiting and
 * ends by a counted sleep, a flag set beforehand or a closed queue. What the poller did is then
 * read from its queue, its counters and the saved state file. Commands plays the service tool and
 * records which verbs were asked for.
 */
#include "app/shell/watch.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include <boost/json/parse.hpp>

#include "base/testing/temp_dir.hpp"

namespace norvo_app::shell::watch {
namespace {

namespace host = norvo_app_host;
namespace json = boost::json;

// The queue gets a callback that does nothing, because no event loop has to be woken; the tests
// read the queue after the poller returns.
struct Poller {
    norvo_base::testing::TempDir dir;
    std::ostringstream errors;
    std::shared_ptr<loop::Queue> queue = std::make_shared<loop::Queue>([] {});
    std::shared_ptr<host::continuity::Tracker> tracker =
        std::make_shared<host::continuity::Tracker>(
            dir / "app-state.json", host::continuity::Saved{}, "0.1.25", std::nullopt, errors);
    std::atomic<bool> term{false};
    // Given out in order, with the last one repeated. At least one is needed before a question is
    // asked, as size() - 1 would wrap round on an empty list.
    std::vector<host::bridge::Result<json::value>> answers;
    std::size_t asked = 0;
    int sleeps = 0;
    // The default of -1 is never reached by the counter, so the flag then stays as the test set
    // it.
    int term_after = -1;  // sleeps before the terminate flag goes up

    void run() {
        run_poller({.queue = queue,
                    .ask = [this]() -> host::bridge::Result<json::value> {
                        auto i = std::min(asked++, answers.size() - 1);
                        return answers[i];
                    },
                    .tracker = tracker,
                    .term = term,
                    .sleep =
                        [this](std::chrono::milliseconds d) {
                            // The poller must sleep one tick at a time, so that it notices the
                            // terminate flag between two questions.
                            EXPECT_EQ(d, tick);
                            if (++sleeps == term_after) {
                                term = true;
                            }
                        }});
    }

    // "S" for a status, "-" for none, "Q" for the quit.
    std::string posted() {
        std::string out;
        for (auto& item : queue->take()) {
            auto& ev = std::get<host::Ev>(item);
            if (auto* s = std::get_if<host::ev::Status>(&ev)) {
                out += s->status ? 'S' : '-';
            } else if (std::holds_alternative<host::ev::Quit>(ev)) {
                out += 'Q';
            } else {
                out += '?';
            }
        }
        return out;
    }
};

json::value status(std::string_view permissions) {
    return json::parse(fmt::format(R"({{"machine":"m","permissions":{}}})", permissions));
}

// The flag is checked before the first question, so an answer that stands ready is never fetched.
TEST(StatusPoller, ATerminateFlagAlreadySetPostsOnlyTheQuit) {
    Poller p;
    p.term = true;
    p.answers = {status("[]")};
    p.run();
    EXPECT_EQ(p.posted(), "Q");
    EXPECT_EQ(p.asked, 0u);
}

// Questions fall after 0, 10 and 20 sleeps, which makes three within 25. The status posts "S"; the
// call error and the malformed permissions each post "-"; the flag raised in the 25th sleep then
// posts "Q".
TEST(StatusPoller, AsksAtOnceThenEveryTenthTickUntilTheFlag) {
    Poller p;
    p.term_after = 25;
    p.answers = {status("[]"), std::unexpected(host::bridge::CallError{host::bridge::Down{"gone"}}),
                 json::parse(R"({"permissions":"not a list"})")};
    p.run();
    EXPECT_EQ(p.posted(), "S--Q");
    EXPECT_EQ(p.asked, 3u);
    EXPECT_EQ(p.sleeps, 25);
}

// The terminate flag stays down here: the closed queue alone ends the poller after its first
// answer, before any sleep.
TEST(StatusPoller, EndsWhenTheLoopIsGone) {
    Poller p;
    p.answers = {status("[]")};
    p.queue->close();
    p.run();
    EXPECT_EQ(p.asked, 1u);
    EXPECT_EQ(p.sleeps, 0);
}

TEST(StatusPoller, KeepsTheStateFileInStepWithGrantedPermissions) {
    // Builds one permission entry and leaves the detail key out when it is empty.
    auto row = [](std::string id, std::string state, std::string detail = "") {
        return fmt::format(R"({{"id":"{}","state":"{}"{}}})", id, state,
                           detail.empty() ? "" : fmt::format(R"(,"detail":"{}")", detail));
    };
    Poller p;
    auto file = p.dir / "app-state.json";
    // Runs a single round with the given answer and returns what poll reports. The tracker is
    // shared between the calls, so each round is compared with what earlier ones saved.
    auto ask = [&](json::value answer) {
        p.answers = {std::move(answer)};
        p.asked = 0;
        return poll({.queue = p.queue,
                     .ask = [&] { return p.answers[0]; },
                     .tracker = p.tracker,
                     .term = p.term,
                     .sleep = {}});
    };
    // A helper that is down says nothing true of the permissions: still a status, no write.
    EXPECT_TRUE(ask(status("[" + row("screen", "granted", "helper_down") + "]")));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(ask(status("[" + row("screen", "granted") + "," + row("ax", "denied") + "]")));
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(p.tracker->saved().granted, std::vector<std::string>{"screen"});
    auto written = std::filesystem::last_write_time(file);
    // Set back by an hour so that a rewrite would show even where file times are coarse.
    std::filesystem::last_write_time(file, written - std::chrono::hours(1));
    // The denied entry is gone but the granted list is still just "screen", so nothing may be
    // written.
    EXPECT_TRUE(ask(status("[" + row("screen", "granted") + "]")));
    EXPECT_EQ(std::filesystem::last_write_time(file), written - std::chrono::hours(1));
}

class Commands final : public norvo_lifecycle::setup::CommandRunner {
public:
    int active = 0;
    std::optional<int> restart;  // none: cannot be started
    // Mutable because the overridden run is const but still has to record its calls.
    mutable std::vector<std::string> runs;

    std::expected<norvo_lifecycle::setup::CommandOutcome, std::string> run(
        std::string const& program, std::vector<std::string> const& args) const override {
        // The verb is the second argument; at() throws if the caller passes fewer than two.
        runs.push_back(args.at(1));
        if (args.at(1) == "is-active") {
            return norvo_lifecycle::setup::CommandOutcome{.exit_code = active};
        }
        // Stands for a tool that could not be started, which is distinct from one that ran and
        // returned a failing code.
        if (!restart) {
            return std::unexpected(program + " is not installed");
        }
        return norvo_lifecycle::setup::CommandOutcome{.exit_code = *restart};
    }
};

TEST(MachineRestarter, SaysHowTheRestartWent) {
    struct Case {
        std::string name;
        int active;
        std::optional<int> restart;
        std::string line;
    };

    for (auto const& c : std::vector<Case>{
             {"not running", 3, 0, ""},
             {"restarted", 0, 0, "norvo-app: restarted m.label on the new program\n"},
             {"refused", 0, 5,
              "norvo-app: m.label did not restart; it uses the new program at its next start\n"},
             {"no tool", 0, std::nullopt,
              "norvo-app: restart of m.label: systemctl: systemctl is not installed\n"}}) {
        SCOPED_TRACE(c.name);
        Commands commands;
        commands.active = c.active;
        commands.restart = c.restart;
        std::ostringstream err;
        restart_machine(commands, "m.label", err);
        EXPECT_EQ(err.str(), c.line);
        // An is-active code of 0 leads to the restart, two commands in all; any other, such as 3,
        // stops after the question and prints nothing.
        EXPECT_EQ(commands.runs.size(), c.active == 0 ? 2u : 1u);
    }
}

}  // namespace
}  // namespace norvo_app::shell::watch
