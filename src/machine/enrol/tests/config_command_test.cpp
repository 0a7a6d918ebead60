#include "machine/enrol/config_command.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include <boost/json/parse.hpp>

#include "base/testing/temp_dir.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/enrol/set_key.hpp"

namespace norvo_machine::enrol {
namespace {

using norvo_base::testing::TempDir;

struct Run {
    std::expected<int, std::string> status;
    std::string out, err;
};

Run run_config(std::filesystem::path const& folder, ConfigCommand const& cmd,
               config::FixedEnvironment const& env = config::FixedEnvironment{}) {
    std::ostringstream out, err;
    auto r = config_command(folder, cmd, env, out, err);
    return {std::move(r), out.str(), err.str()};
}

TEST(ConfigShow, PrintsTheDefaultsWithTheirOriginsAndWritesNothing) {
    TempDir tmp;
    auto r = run_config(tmp.path(), ConfigShow{});
    ASSERT_TRUE(r.status) << r.status.error();
    EXPECT_EQ(*r.status, 0);
    auto v = boost::json::parse(r.out);
    EXPECT_EQ(v.at("_file_origin"), "default");
    EXPECT_EQ(v.at("_needs_migration"), false);
    EXPECT_EQ(v.at("_metrics").at("origin"), "default");
    EXPECT_TRUE(r.out.starts_with("{\n  \"_effective\": {"));
    EXPECT_TRUE(r.out.ends_with("}\n"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "machine.json"));
}

TEST(ConfigShow, ARequestChangesOnlyTheEffectiveRecord) {
    TempDir tmp;
    tmp.write("machine.json", R"({"schema_version":1,"gui":{"autostart":true}})");
    auto r = run_config(tmp.path(), ConfigShow{{"gui.autostart=false"}});
    ASSERT_TRUE(r.status) << r.status.error();
    auto v = boost::json::parse(r.out);
    EXPECT_EQ(v.at("gui").at("autostart"), true);
    EXPECT_EQ(v.at("_effective").at("gui").at("autostart"), false);
    EXPECT_EQ(v.at("_effective_provenance").at("gui").at("autostart"), "request");
}

TEST(ConfigShow, AnInvalidValueIsShownWithItsFixUntilItIsSet) {
    TempDir tmp;
    tmp.write("machine.json", R"({"daemon":{"restart":"always"},"name":"n"})");
    auto shown = run_config(tmp.path(), ConfigShow{});
    ASSERT_TRUE(shown.status);
    EXPECT_EQ(*shown.status, 1);
    auto v = boost::json::parse(shown.out);
    EXPECT_EQ(v.at("_invalid").at("field"), "daemon.restart");
    EXPECT_EQ(v.at("_invalid").at("fix"), "norvo config set daemon.restart <value>");
    EXPECT_TRUE(shown.err.starts_with("norvo: "));

    auto other =
        run_config(tmp.path(), ConfigSet{"server", "wss://ab12cd34.machines.norvo.dev/ws/machine"});
    ASSERT_FALSE(other.status);
    EXPECT_TRUE(other.status.error().ends_with("(fix it with `norvo config set daemon.restart`)"));

    auto set = run_config(tmp.path(), ConfigSet{"daemon.restart", "never"});
    ASSERT_TRUE(set.status) << set.status.error();
    EXPECT_EQ(set.out, "saved " + (tmp / "machine.json").string() + "\n");
    auto loaded = config::load_with_metadata(tmp.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->config.daemon.restart, config::RestartPolicy::never);
    EXPECT_EQ(loaded->config.name, "n");
}

TEST(ConfigMigrate, MigratesALegacyFileOnceAndRollsItBack) {
    TempDir tmp;
    std::string const legacy = R"({"server":"wss://h/ws/machine","daemon":{"restart":"never"}})";
    tmp.write("machine.json", legacy);
    auto const path = (tmp / "machine.json").string();

    auto preview = run_config(tmp.path(), ConfigMigrate{.dry_run = true});
    ASSERT_TRUE(preview.status) << preview.status.error();
    auto v = boost::json::parse(preview.out);
    EXPECT_EQ(v.at("origin"), "legacy");
    EXPECT_EQ(v.at("changed"), true);
    EXPECT_TRUE(preview.out.starts_with("{\n  \"path\": "));

    auto first = run_config(tmp.path(), ConfigMigrate{});
    ASSERT_TRUE(first.status) << first.status.error();
    EXPECT_TRUE(first.out.starts_with("migrated " + path + "; backup " + path + ".bak."))
        << first.out;
    auto second = run_config(tmp.path(), ConfigMigrate{});
    ASSERT_TRUE(second.status);
    EXPECT_EQ(second.out, "no migration needed for " + path + "\n");

    auto backup = first.out.substr(first.out.find("; backup ") + 9);
    backup.pop_back();
    auto back = run_config(tmp.path(), ConfigMigrate{.rollback = backup});
    ASSERT_TRUE(back.status) << back.status.error();
    EXPECT_TRUE(back.out.starts_with("rolled back " + path + "; source ")) << back.out;
    std::ifstream in(tmp / "machine.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), legacy);
}

TEST(ConfigSet, ANameInAFreshFolderCreatesTheFile) {
    TempDir tmp;
    auto r = run_config(tmp / "new", ConfigSet{"name", " office-mac "});
    ASSERT_TRUE(r.status) << r.status.error();
    auto loaded = config::load_with_metadata(tmp / "new");
    EXPECT_EQ(loaded->config.name, "office-mac");
}

TEST(SetKey, RefusesValuesOutsideEachKeysWords) {
    struct Case {
        std::string key, value, error;
    };

    for (auto const& c : std::vector<Case>{
             {"gui.enabled", "yes", "gui.enabled must be `true` or `false`, got `yes`"},
             {"update.mode", "never", "update.mode must be auto, notify or off"},
             {"install_code", "ABC", "install_code must be 1 to 24 of a-z, 0-9 and -"},
             {"install_code", std::string(25, 'a'),
              "install_code must be 1 to 24 of a-z, 0-9 and -"},
             {"service.scope", "root", "service.scope must be `user` or `system`, got `root`"},
             {"gui.launch", "now",
              "gui.launch must be `when_daemon_ready`, `login`, or `manual`, got `now`"},
             {"colour", "red",
              "unknown config key `colour`; supported keys: server, name, daemon.autostart, "
              "daemon.restart, gui.enabled, gui.autostart, gui.launch, service.scope, "
              "service.manager, update.mode, metrics, install_code"},
             {"name", "  ", "name must not be empty"}}) {
        SCOPED_TRACE(c.key + "=" + c.value);
        config::MachineConfig record;
        auto before = record;
        auto r = set_key(record, c.key, c.value);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(record, before);
    }
    config::MachineConfig record;
    ASSERT_TRUE(set_key(record, "install_code", "a-1"));
    ASSERT_TRUE(set_key(record, "service.manager", "systemd"));
    ASSERT_TRUE(set_key(record, "metrics", "false"));
    EXPECT_EQ(record.install_code, "a-1");
    EXPECT_EQ(record.metrics, false);
}

}  // namespace
}  // namespace norvo_machine::enrol
