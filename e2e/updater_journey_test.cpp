// The built `norvo-updater` as root, as the service manager starts it: `launch` hands the run
// to systemd-run, the run swaps the program and restarts the unit. systemd is the fake of the
// updater's tests, laid over /usr/bin/systemctl and /usr/bin/systemd-run in a private mount
// namespace, since a root helper runs them by their fixed paths only; the service program
// being updated is the real built `norvo` running `norvo run`, and the program staged for it
// a copy of the same build whose version stamp names the next version.
#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e/support/journey.hpp"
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

class UpdaterJourney : public norvo_e2e::Journey {
protected:
    void SetUp() override {
        if (!norvo_e2e::is_root()) {
            GTEST_SKIP() << "the journey runs the updater as root";
        }
        if (auto why = norvo_e2e::no_private_mounts()) {
            GTEST_SKIP() << *why;
        }
        auto entered = norvo_e2e::enter_private_network({});
        ASSERT_TRUE(entered) << entered.error();
        // The fake keeps its state beside the name it is called by: the covers call it there,
        // in a session of its own, so that what it starts outlives its caller as a unit of the
        // real manager would.
        // A file hold-VERB beside the covers holds the next call of that verb: the cover makes
        // held-VERB and waits, at most 120 s, until that goes, then fails without calling.
        for (auto name : {"systemctl", "systemd-run"}) {
            auto const cover = inst_.dir() / "cover" / name;
            norvo_updater::testing::write_text(
                cover,
                fmt::format("#!/bin/sh\n"
                            "dir={0}\n"
                            "for a in \"$@\"; do case \"$a\" in -*) ;; *) verb=$a; break ;; "
                            "esac; done\n"
                            "if [ -n \"$verb\" ] && [ -e \"$dir/hold-$verb\" ]; then\n"
                            "    rm -f \"$dir/hold-$verb\"; touch \"$dir/held-$verb\"; n=0\n"
                            "    while [ -e \"$dir/held-$verb\" ] && [ $n -lt 2400 ]; do\n"
                            "        sleep 0.05; n=$((n + 1))\n"
                            "    done\n"
                            "    exit 1\n"
                            "fi\n"
                            "exec setsid --wait {1} \"$@\"\n",
                            (inst_.dir() / "cover").string(), (inst_.bin() / name).string()),
                fs::perms(0755));
            auto covered = norvo_e2e::cover_file(cover, fs::path("/usr/bin") / name);
            ASSERT_TRUE(covered) << covered.error();
            watch_file(inst_.bin() / (std::string(name) + ".log"), std::string(name) + ".log");
        }
        watch_file(inst_.requests() / ".tx1-updater.out.log", "the helper's output");
        watch_file(inst_.requests() / ".tx1-updater.err.log", "the helper's errors");
        install_real_programs();
    }

    // The live program is a copy of the built `norvo`, and the staged one a copy whose version
    // stamp (the one place the build spells its version) says another version of the same
    // length, which the updater's checks of the staged program and of the restarted service
    // ask for. The unit runs the live file as `norvo run` with a folder of its own, as its
    // ExecStart line would; the fake runs a unit's program without arguments, so a two-line
    // script gives them and then becomes the live program.
    void install_real_programs() {
        auto const built = norvo_e2e::program("norvo");
        auto said = run_program({.program = built, .args = {"--version"}, .label = "version"});
        ASSERT_EQ(said.status, 0) << said.err;
        ASSERT_TRUE(said.out.starts_with("norvo ")) << said.out;
        old_version_ = said.out.substr(6, said.out.find(' ', 6) - 6);
        ASSERT_FALSE(old_version_.empty());
        new_version_ = old_version_;
        new_version_.back() = new_version_.back() == '9' ? '0' : new_version_.back() + 1;
        auto bytes = norvo_updater::testing::read_text(built);
        auto const at = bytes.find(old_version_);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(bytes.find(old_version_, at + 1), std::string::npos)
            << "the build spells its version in more than one place";
        norvo_e2e::install_copy(built, old_program());
        bytes.replace(at, old_version_.size(), new_version_);
        norvo_updater::testing::write_text(new_program(), bytes, fs::perms(0755));
        norvo_e2e::install_copy(old_program(), inst_.live());
        norvo_e2e::install_copy(new_program(), inst_.staged());
        auto const service = inst_.dir() / "service";
        norvo_updater::testing::write_text(
            service,
            fmt::format("#!/bin/sh\nexec '{}' --config-dir '{}' run --isolated --server "
                        "ws://127.0.0.1:9/ws/machine\n",
                        inst_.live().string(), (inst_.dir() / "service-config").string()),
            fs::perms(0755));
        norvo_updater::testing::write_text(inst_.bin() / ("unit." + inst_.unit) / "exec",
                                           service.native(), fs::perms(0644));
        watch_file(inst_.bin() / ("unit." + inst_.unit) / "out.log", "the service's output");
    }

    fs::path old_program() const { return inst_.dir() / "norvo-built"; }

    fs::path new_program() const { return inst_.dir() / "norvo-next"; }

    std::string old_version_;
    std::string new_version_;

    Installation inst_;
    // The generation road's folders under the same root.
    norvo_update::GenerationLayout layout_{inst_.root()};

    fs::path staged_generation() const { return inst_.root() / "staging" / "gen-0.1.26"; }

    fs::path generation() const { return *layout_.generation_path("machine", "0.1.26", "g2"); }

    fs::path pointer() const { return *layout_.active_pointer_path("machine"); }

    void prepare(Road road, HelperAction action = HelperAction::apply,
                 std::string const& request_id = "r1") {
        auto j = inst_.journal(S::staged_health_checked);
        j.old_version = old_version_;
        if (road == Road::single_file) {
            j.new_version = new_version_;
        }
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

    // The built updater as root, with a plain PATH; what the fake does lies in the logs.
    norvo_e2e::Launch updater(std::vector<std::string> args) {
        norvo_e2e::Environment env{{"PATH", "/usr/bin:/bin"}};
        for (char const* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (char const* value = std::getenv(pass)) {
                env[pass] = value;
            }
        }
        return {.program = norvo_e2e::program("norvo-updater"),
                .args = std::move(args),
                .environment = std::move(env),
                .cwd = inst_.dir(),
                .label = "norvo-updater",
                .as_root = true};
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
                    : std::string("unreadable"));
        auto pid = inst_.service_pid();
        ASSERT_TRUE(pid);
        if (road == Road::single_file) {
            auto const live = norvo_updater::testing::read_text(inst_.live());
            auto const want = end == S::committed ? new_program() : old_program();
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

    auto launched = run_program(updater({"launch", inst_.request_path().string()}));

    ASSERT_EQ(launched.status, 0);
    EXPECT_EQ(launched.out.rfind("launched request=r1 transaction=tx1 manager=systemd", 0), 0u);
    ASSERT_TRUE(
        norvo_e2e::wait_until([&] { return fs::exists(inst_.requests() / ".r1.result.json"); }));
    auto result = inst_.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, HelperOutcome::succeeded) << result->error.value_or("");
    EXPECT_EQ(state(), S::committed);
    expect_settled(road);
    // The helper's transient unit goes once the helper has ended.
    EXPECT_TRUE(
        norvo_e2e::wait_until([&] { return !inst_.unit_loaded("norvo-update-tx1.service"); }));
}

// A SIGKILL while the run is held in the manager's call of a step: a recovery run afterwards
// rolls the update back and the service runs the old program again.
struct KillCase {
    std::string name;
    Road road;
    std::string verb;  // the manager call the run is killed in
    S state;           // the journal's state then
};

void PrintTo(KillCase const& c, std::ostream* out) { *out << c.name; }

class UpdaterKills : public UpdaterJourney, public ::testing::WithParamInterface<KillCase> {};

TEST_P(UpdaterKills, ARecoveryAfterASigkillDuringTheApplyRollsItBack) {
    auto const& c = GetParam();
    prepare(c.road);
    inst_.start_service();
    auto const cover = inst_.dir() / "cover";
    norvo_updater::testing::write_text(cover / ("hold-" + c.verb), "", fs::perms(0644));

    {
        auto& run = start(updater({"run", inst_.request_path().string()}));
        ASSERT_TRUE(norvo_e2e::wait_until(
            [&] { return run.status() || fs::exists(cover / ("held-" + c.verb)); }));
        ASSERT_FALSE(run.status()) << "the run ended before its " << c.verb << " call";
        EXPECT_EQ(state(), c.state);
        // The run alone: the service the fake manager started shares its process group.
        run.signal(SIGKILL);
        run.wait_exit();
        EXPECT_EQ(run.status(), 128 + SIGKILL);
        fs::remove(cover / ("held-" + c.verb));
    }
    EXPECT_EQ(state(), c.state);

    publish(c.road, HelperAction::recover, "r2");
    auto recovered = run_program(updater({"run", (inst_.requests() / "r2.json").string()}));

    EXPECT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_NE(recovered.out.find("outcome=RolledBack"), std::string::npos) << recovered.out;
    EXPECT_EQ(state(), S::rolled_back);
    expect_settled(c.road);
}

// Another user flips a link of theirs in the middle of the staging path, as fast as it can,
// between root's staged generation and a copy of their own: root walks the path as named from
// `/`, refuses the link before it claims the request, and never runs their health program.
TEST_F(UpdaterJourney, ALinkAnotherUserFlipsInTheStagingPathNeverRunsTheirProgram) {
    constexpr int runs = 600;
    constexpr uid_t other = 65534;
    prepare(Road::generation);
    auto const theirs = inst_.dir() / "u";
    auto const ran = inst_.dir() / "their-program-ran";
    norvo_updater::testing::write_text(
        theirs / "evil" / "gen-0.1.26" / "bin" / "health",
        fmt::format("#!/bin/sh\necho \"ran as uid $(id -u)\" >> {}\necho norvo 0.1.26\n",
                    ran.string()),
        fs::perms(0755));
    for (auto const& entry : fs::recursive_directory_iterator(theirs)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), other, other), 0);
    }
    ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
    // They may pass through the test's folder to their own, and see nothing else in it.
    fs::permissions(inst_.dir(), fs::perms(0711));
    auto const link = theirs / "st";
    fs::create_symlink(inst_.root() / "staging", link);
    ASSERT_EQ(::lchown(link.c_str(), other, other), 0);
    auto j = inst_.load();
    j.staging_path = link / "gen-0.1.26";
    inst_.save(j);
    inst_.start_service();

    pid_t const flipper = ::fork();
    ASSERT_GE(flipper, 0);
    if (flipper == 0) {
        // Only system calls here: the test's threads are not in this child.
        if (::setgid(other) != 0 || ::setuid(other) != 0) {
            ::_exit(1);
        }
        auto const spare = (theirs / "st.next").string();
        auto const targets =
            std::array{(inst_.root() / "staging").string(), (theirs / "evil").string()};
        auto const at = link.string();
        for (unsigned i = 0;; ++i) {
            ::unlink(spare.c_str());
            if (::symlink(targets[i % 2].c_str(), spare.c_str()) == 0) {
                ::rename(spare.c_str(), at.c_str());
            }
        }
    }

    struct Flipper {
        pid_t pid;

        ~Flipper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } const flipping{flipper};

    auto const calls = inst_.log("systemctl").size();
    for (int i = 0; i < runs; ++i) {
        auto refused = norvo_e2e::run(owner, updater({"run", inst_.request_path().string()}));
        ASSERT_EQ(refused.status, 1) << "run " << i << ": " << refused.err;
        ASSERT_NE(refused.err.find("refuse helper files as root: staged artifact can be changed "
                                   "by another user: " +
                                   theirs.string()),
                  std::string::npos)
            << "run " << i << ": " << refused.err;
    }
    EXPECT_EQ(::waitpid(flipper, nullptr, WNOHANG), 0) << "the link stopped flipping";
    EXPECT_FALSE(fs::exists(ran)) << norvo_updater::testing::read_text(ran);
    EXPECT_TRUE(fs::exists(inst_.request_path()));
    EXPECT_FALSE(fs::exists(inst_.requests() / ".r1.claimed"));
    EXPECT_EQ(state(), S::staged_health_checked);
    EXPECT_EQ(inst_.log("systemctl").size(), calls);
    EXPECT_TRUE(fs::exists(staged_generation() / "bin" / "health"));
}

INSTANTIATE_TEST_SUITE_P(Steps, UpdaterKills,
                         ::testing::Values(KillCase{"SingleFileWhileQuiescing", Road::single_file,
                                                    "stop", S::quiesce_requested},
                                           KillCase{"SingleFileWhileRestarting", Road::single_file,
                                                    "restart", S::owner_restart_requested},
                                           KillCase{"GenerationWhileQuiescing", Road::generation,
                                                    "stop", S::quiesce_requested},
                                           KillCase{"GenerationWhileRestarting", Road::generation,
                                                    "restart", S::owner_restart_requested}),
                         [](auto const& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Roads, UpdaterRoads,
                         ::testing::Values(RoadCase{"SingleFile", Road::single_file},
                                           RoadCase{"Generation", Road::generation}),
                         [](auto const& info) { return info.param.name; });

}  // namespace
