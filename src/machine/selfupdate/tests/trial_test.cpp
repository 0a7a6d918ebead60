/*
 * Takes a trial to both of its ends: too many starts, and a link that proves the program healthy.
 * TrialStarts plays a program start as one call of `on_start` on real files, whose contents `new
 * program` and `old program` show which one is in place. Healthy runs `prove_healthy` on an
 * io_context polled by hand with a fake clock, so 300 seconds pass without sleeping.
 */
#include "machine/selfupdate/trial.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/selfupdate/state.hpp"
#include "support/fake_clock.hpp"

namespace {

using namespace norvo_machine::selfupdate;
using norvo_base::testing::read_bytes;
using norvo_base::testing::TempDir;

struct TrialStarts : ::testing::Test {
    TempDir dir;
    // This path and the next are built from `dir`, which therefore has to stay declared above
    // them: members are initialised in that order.
    std::filesystem::path config = dir.path() / "config";
    std::filesystem::path program = dir.write("bin/norvo", "new program");

    std::expected<Start, std::string> start(std::string const& version = "0.1.26") {
        return record::on_start(config, version, program);
    }
};

TEST_F(TrialStarts, CountsTwoStartsThenPutsThePreviousProgramBack) {
    dir.write("bin/norvo.prev", "old program");
    EXPECT_EQ(start()->kind, Start::Kind::no_trial);
    // The record begins at 0 starts. The next two calls store 1 and 2; the third would make 3,
    // above `start_limit`, and puts the program back.
    ASSERT_TRUE(record::begin_trial(config, "0.1.26"));
    EXPECT_EQ(start()->kind, Start::Kind::counted);
    EXPECT_EQ(read_bytes(config / "updates/trial.json"), R"({"version":"0.1.26","starts":1})");
    EXPECT_EQ(start()->kind, Start::Kind::counted);
    auto third = start();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->kind, Start::Kind::put_back);
    EXPECT_EQ(third->failed_version, "0.1.26");
    EXPECT_EQ(read_bytes(program), "old program");
    // The kept program is moved into place, not copied, so its `.prev` name must be gone.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "bin/norvo.prev"));
    EXPECT_EQ(read_bytes(config / "updates/skipped.json"), R"(["0.1.26"])");
    EXPECT_FALSE(std::filesystem::exists(config / "updates/trial.json"));
    EXPECT_EQ(put_back_message("0.1.26"),
              "0.1.26 did not start healthy; the previous program is back");
}

TEST_F(TrialStarts, OtherVersionsMissingPreviousAndUnreadableRecords) {
    // The record is about 0.1.24 while 0.1.26 is running, so the trial is ended without a count
    // and without a put-back.
    ASSERT_TRUE(record::write_trial(config, Trial{"0.1.24", 1, std::nullopt}));
    EXPECT_EQ(start()->kind, Start::Kind::no_trial);
    EXPECT_FALSE(std::filesystem::exists(config / "updates/trial.json"));

    // Two stored starts make the next call the third. With no `.prev` there is nothing to return
    // to: the program stays, and the trial goes, so later starts do not meet the same error.
    ASSERT_TRUE(record::write_trial(config, Trial{"0.1.26", 2, std::nullopt}));
    auto missing = start();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "0.1.26 failed to start healthy 2 times and " + program.string() +
                                   ".prev is missing");
    EXPECT_FALSE(std::filesystem::exists(config / "updates/trial.json"));
    EXPECT_EQ(read_bytes(program), "new program");

    // A record that cannot be read is reported and left on disk; `on_start` neither guesses its
    // content nor removes it.
    dir.write("config/updates/trial.json", "{");
    EXPECT_FALSE(start());
    EXPECT_TRUE(std::filesystem::exists(config / "updates/trial.json"));
}

TEST_F(TrialStarts, AFailedAppUpdatePutsTheAppBackWithItsProgram) {
    auto const app = dir.path() / "Applications/norvo.app";
    dir.write("bin/norvo.prev", "old program");
    dir.write("Applications/norvo.app/Contents/Helpers/norvo", "new program");
    dir.write("Applications/norvo.app.prev/Contents/Helpers/norvo", "old program");
    ASSERT_TRUE(record::write_trial(config, Trial{"0.1.26", 2, app.string()}));
    auto third = start();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->kind, Start::Kind::put_back);
    EXPECT_EQ(read_bytes(program), "old program");
    EXPECT_EQ(read_bytes(app / "Contents/Helpers/norvo"), "old program");
    // One name in the folder shows that neither the failed app nor the `.prev` copy was left
    // behind.
    EXPECT_EQ(norvo_base::testing::names_in(dir.path() / "Applications"),
              std::vector<std::string>{"norvo.app"});
    EXPECT_FALSE(std::filesystem::exists(config / "updates/trial.json"));
}

TEST_F(TrialStarts, AMissingKeptAppKeepsTheTrialAfterTheProgramIsBack) {
    auto const app = dir.path() / "Applications/norvo.app";
    dir.write("bin/norvo.prev", "old program");
    dir.write("Applications/norvo.app/Contents/Helpers/norvo", "new program");
    // The app has no `.prev` here. Skipping the version and renaming the program come before the
    // bundle, so the error leaves the old program beside the new app.
    ASSERT_TRUE(record::write_trial(config, Trial{"0.1.26", 2, app.string()}));
    auto third = start();
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), app.string() + ".prev is missing");
    EXPECT_EQ(read_bytes(program), "old program");
    EXPECT_EQ(read_bytes(app / "Contents/Helpers/norvo"), "new program");
    EXPECT_EQ(read_bytes(config / "updates/skipped.json"), R"(["0.1.26"])");
    EXPECT_TRUE(std::filesystem::exists(config / "updates/trial.json"));
    // The next start runs the previous program, another version: the trial ends there.
    EXPECT_EQ(start("0.1.25")->kind, Start::Kind::no_trial);
    EXPECT_FALSE(std::filesystem::exists(config / "updates/trial.json"));
}

struct Healthy : ::testing::Test {
    TempDir dir;
    boost::asio::io_context io;
    std::shared_ptr<fixture::FakeClock> clock = std::make_shared<fixture::FakeClock>();
    norvo_machine::service::LinkStateChannel channel;
    norvo_link::CancelToken stop;
    bool ended = false;

    void SetUp() override {
        ASSERT_TRUE(record::begin_trial(dir.path(), "0.1.26"));
        // `ended` is set however the coroutine finishes, even by an exception, so the tests look
        // at the trial file as well.
        boost::asio::co_spawn(
            io,
            prove_healthy(dir.path(), norvo_machine::service::LinkStateReceiver(channel), stop,
                          clock),
            [this](std::exception_ptr) { ended = true; });
        // `poll` runs what is ready and returns without blocking. Nothing else drives the loop, so
        // it has to follow each change to the link, the clock or the stop token.
        io.poll();
    }

    bool trial_open() const { return std::filesystem::exists(dir.path() / "updates/trial.json"); }

    void up() {
        channel.replace(norvo_machine::link::LinkState{norvo_machine::link::LinkState::Up{1, {}}});
        io.poll();
    }

    void advance(int seconds) {
        clock->advance(std::chrono::seconds(seconds));
        io.poll();
    }
};

TEST_F(Healthy, TrialEndsThreeHundredSecondsAfterTheLinkFirstCameUp) {
    // Time before the link comes up does not count, however long it is.
    advance(1000);
    EXPECT_TRUE(trial_open());
    up();
    advance(200);
    // Losing the link does not restart the count: 200 + 99 = 299 seconds keep the trial open, and
    // one more ends it.
    channel.replace(norvo_machine::link::LinkState{});
    io.poll();
    advance(99);
    EXPECT_TRUE(trial_open());
    advance(1);
    EXPECT_FALSE(trial_open());
    EXPECT_TRUE(ended);
}

TEST_F(Healthy, AStopBeforeTheEndKeepsTheTrial) {
    up();
    advance(100);
    // The stop comes 100 seconds into the wait. The coroutine must finish without touching the
    // record, so the version remains on trial for its next start.
    stop.cancel();
    io.poll();
    advance(1000);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(trial_open());
}

}  // namespace
