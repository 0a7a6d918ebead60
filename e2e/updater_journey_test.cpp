// The built `norvo-updater` as root, as the service manager starts it: `launch` hands the run
// to systemd-run, the run swaps the program and restarts the unit. systemd is the fake of the
// updater's tests, laid over /usr/bin/systemctl and /usr/bin/systemd-run in a private mount
// namespace, since a root helper runs them by their fixed paths only; the service program
// being updated is the updater tests' small stand-in, which reports its version.
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "e2e/support/person.hpp"
#include "e2e/support/private_world.hpp"
#include "update/generation_layout.hpp"
#include "updater/tests/support/installation.hpp"

namespace {

namespace fs = std::filesystem;
using norvo_update::ActiveGenerationPointer;
using norvo_update::helper::HelperAction;
using norvo_update::helper::HelperOutcome;
using norvo_updater::testing::Installation;
using S = norvo_update::TransactionState;

ActiveGenerationPointer const next{
    .component = "machine", .version = "0.1.26", .generation_id = "g2", .digest = std::nullopt};

std::string program_of(int pid) {
    std::error_code ec;
    auto target = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    return ec ? std::string() : target.string();
}

enum class Road { single_file, generation };

class UpdaterJourney : public ::testing::Test {
protected:
    void SetUp() override {
        if (!norvo_e2e::is_root()) {
            GTEST_SKIP() << "the journey runs the updater as root";
        }
        auto entered = norvo_e2e::enter_private_network({});
        ASSERT_TRUE(entered) << entered.error();
        // The fake keeps its state beside the name it is called by: the covers call it there.
        for (auto name : {"systemctl", "systemd-run"}) {
            auto const cover = inst_.dir() / "cover" / name;
            norvo_updater::testing::write_text(
                cover, fmt::format("#!/bin/sh\nexec {} \"$@\"\n", (inst_.bin() / name).string()),
                fs::perms(0755));
            auto covered = norvo_e2e::cover_file(cover, fs::path("/usr/bin") / name);
            ASSERT_TRUE(covered) << covered.error();
        }
    }

    Installation inst_;
    // The generation road's folders under the same root.
    norvo_update::GenerationLayout layout_{inst_.root()};

    fs::path staged_generation() const { return inst_.root() / "staging" / "gen-0.1.26"; }

    fs::path generation() const { return *layout_.generation_path("machine", "0.1.26", "g2"); }

    fs::path pointer() const { return *layout_.active_pointer_path("machine"); }

    void prepare(Road road, HelperAction action = HelperAction::apply,
                 std::string const& request_id = "r1") {
        auto j = inst_.journal(S::staged_health_checked);
        if (road == Road::generation) {
            norvo_updater::testing::write_text(staged_generation() / "bin" / "health",
                                               "#!/bin/sh\necho norvo 0.1.26\n", fs::perms(0755));
            j.backup_path.reset();
            j.staging_path = staged_generation();
            j.generation_path = generation();
            j.active_pointer_path = pointer();
            j.generation_health_check = health();
            j.context->target_format = "directory";
        }
        inst_.save(j);
        publish(road, action, request_id);
    }

    void publish(Road road, HelperAction action, std::string const& request_id) {
        auto r = inst_.request(action);
        r.request_id = request_id;
        if (road == Road::generation) {
            r.generation =
                norvo_update::helper::GenerationHelperActivation{.generation_path = generation(),
                                                                 .active_pointer_path = pointer(),
                                                                 .pointer = next,
                                                                 .previous_pointer = std::nullopt,
                                                                 .health_check = health()};
        }
        auto published =
            norvo_update::helper::HelperRequestStore(inst_.requests() / (request_id + ".json"))
                .publish(r);
        ASSERT_TRUE(published) << published.error().message();
    }

    static norvo_update::GenerationHealthCheck health() {
        return {.executable = "bin/health",
                .args = {"--version"},
                .expected_version = "0.1.26",
                .timeout_ms = 60000};
    }

    norvo_e2e::Invocation updater(std::vector<std::string> args) {
        args.insert(args.begin(), NORVO_UPDATER_PROGRAM);
        auto const n = ++runs_;
        std::vector<std::string> env{"PATH=/usr/bin:/bin"};
        for (char const* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (char const* value = std::getenv(pass)) {
                env.push_back(fmt::format("{}={}", pass, value));
            }
        }
        return {.argv = args,
                .env = env,
                .out = inst_.dir() / fmt::format("updater.{}.out", n),
                .err = inst_.dir() / fmt::format("updater.{}.err", n),
                .keep_user = true};
    }

    // What the updater's job and the fake manager said, for a failed expectation.
    std::string said() const {
        std::string text;
        for (auto const& entry : fs::directory_iterator(inst_.requests())) {
            if (entry.path().extension() == ".log") {
                text += fmt::format("--- {} ---\n{}", entry.path().filename().string(),
                                    norvo_e2e::read_text(entry.path()));
            }
        }
        for (auto name : {"systemctl", "systemd-run"}) {
            text += fmt::format("--- {}.log ---\n{}", name,
                                norvo_e2e::read_text(inst_.bin() / (std::string(name) + ".log")));
        }
        return text;
    }

    // The journal's state, or nothing while it cannot be read.
    std::optional<S> state() const {
        auto j = norvo_update::JournalStore(inst_.journal_path()).load();
        return j ? std::optional(j->state) : std::nullopt;
    }

    // Whichever road: the service runs the program the journal's end names.
    void expect_settled(Road road) {
        auto const end = state();
        ASSERT_TRUE(end == S::committed || end == S::rolled_back)
            << (end ? std::string(norvo_update::transaction_state_words[static_cast<int>(*end)])
                    : std::string("unreadable"))
            << "\n"
            << said();
        auto pid = inst_.service_pid();
        ASSERT_TRUE(pid) << said();
        if (road == Road::single_file) {
            auto const live = norvo_updater::testing::read_text(inst_.live());
            auto const want = end == S::committed ? NORVO_TEST_SERVICE_NEW : NORVO_TEST_SERVICE_OLD;
            EXPECT_EQ(live, norvo_updater::testing::read_text(want));
            EXPECT_EQ(program_of(*pid), inst_.live().string());
            for (auto const& entry : fs::directory_iterator(inst_.live().parent_path())) {
                auto const name = entry.path().filename().string();
                EXPECT_TRUE(name == "norvo" || name == "norvo.prev" ||
                            name.starts_with("norvo.failed"))
                    << name;
            }
        } else {
            auto current = layout_.read_active_pointer_if_present("machine");
            ASSERT_TRUE(current);
            if (end == S::committed) {
                EXPECT_EQ(*current, next);
                EXPECT_TRUE(fs::exists(generation() / "bin" / "health"));
            } else {
                EXPECT_NE(*current, next);
            }
        }
    }

    int runs_ = 0;
};

struct RoadCase {
    std::string name;
    Road road;
};

void PrintTo(RoadCase const& c, std::ostream* out) { *out << c.name; }

class UpdaterRoads : public UpdaterJourney, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(UpdaterRoads, LaunchAppliesTheUpdateThroughSystemdRunAndTheServiceRunsIt) {
    auto const road = GetParam().road;
    prepare(road);
    inst_.start_service();

    auto launched = norvo_e2e::run(updater({"launch", inst_.request_path().string()}));

    ASSERT_EQ(launched.status, 0) << launched.said() << said();
    EXPECT_EQ(launched.out.rfind("launched request=r1 transaction=tx1 manager=systemd", 0), 0u)
        << launched.said();
    ASSERT_TRUE(norvo_e2e::eventually([&] {
        return fs::exists(inst_.requests() / ".r1.result.json");
    })) << said();
    auto result = inst_.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, HelperOutcome::succeeded) << result->error.value_or("") << said();
    EXPECT_EQ(state(), S::committed) << said();
    expect_settled(road);
    // The helper's transient unit goes once the helper has ended.
    EXPECT_TRUE(norvo_e2e::eventually([&] {
        return !inst_.unit_loaded("norvo-update-tx1.service");
    })) << said();
}

// A SIGKILL at a step drawn at random (the seed is printed): a recovery run afterwards leaves
// the journal settled and the service on the program that settlement names.
TEST_P(UpdaterRoads, ARecoveryAfterASigkillAtARandomStepSettlesTheUpdate) {
    auto const road = GetParam().road;
    std::vector<S> const steps{S::staged_health_checked,   S::quiesce_requested,
                               S::activation_started,      S::activation_complete,
                               S::owner_restart_requested, S::post_restart_health_checked};
    auto const seed = std::random_device{}();
    std::mt19937 random(seed);
    auto const step =
        steps[std::uniform_int_distribution<std::size_t>(0, steps.size() - 1)(random)];
    SCOPED_TRACE(fmt::format("seed {}: killed at {}", seed,
                             norvo_update::transaction_state_words[static_cast<int>(step)]));
    prepare(road);
    inst_.start_service();

    {
        norvo_e2e::Child run(updater({"run", inst_.request_path().string()}));
        bool reached = norvo_e2e::eventually([&] {
            auto now = state();
            return !norvo_e2e::alive(run.pid()) || (now && *now >= step);
        });
        ASSERT_TRUE(reached) << said();
        bool const was_running = norvo_e2e::alive(run.pid());
        ::kill(run.pid(), SIGKILL);
        run.wait();
        auto const at = state();
        RecordProperty(
            "killed",
            was_running && at
                ? std::string(norvo_update::transaction_state_words[static_cast<int>(*at)])
                : std::string("after the end"));
    }

    publish(road, HelperAction::recover, "r2");
    auto recovered = norvo_e2e::run(updater({"run", (inst_.requests() / "r2.json").string()}));
    // A run that had already ended before the kill leaves nothing to recover; either way the
    // recovery ends the run and says so.
    EXPECT_TRUE(recovered.status == 0 || recovered.err.find("Error: ") == 0) << recovered.said();
    expect_settled(road);
}

INSTANTIATE_TEST_SUITE_P(Roads, UpdaterRoads,
                         ::testing::Values(RoadCase{"SingleFile", Road::single_file},
                                           RoadCase{"Generation", Road::generation}),
                         [](auto const& info) { return info.param.name; });

}  // namespace
