/*
 * Pins how the text of machine.json turns into a typed configuration and back. parse_loaded works
 * on text handed to it and takes a path for its messages, while load_with_metadata looks for
 * machine.json in a folder. Both yield the configuration, an origin for the file as a whole and an
 * origin for single values, and the tests check these side by side because a value read from the
 * file can equal its default. file_text is the way back, and its output must load again unchanged.
 */
#include "machine/config/machine_config.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/testing/temp_dir.hpp"

namespace norvo_machine::config {
namespace {

using norvo_base::testing::TempDir;

struct LoadCase {
    std::string name;
    std::string text;
    std::string error;  // empty: loads; "{}" stands for the file's path
};

class ParseLoadedTest : public ::testing::TestWithParam<LoadCase> {};

// The text is passed in directly, so no file has to exist at this path; it is there to be found
// again in the message.
TEST_P(ParseLoadedTest, RefusesWithTheFilesPathAndTheReason) {
    auto const& c = GetParam();
    auto r = parse_loaded("/cfg/machine.json", c.text);
    ASSERT_FALSE(r);
    std::string want = c.error;
    // Only the first "{}" is replaced, and each row needs one: without it find gives npos and
    // replace throws std::out_of_range.
    want.replace(want.find("{}"), 2, "/cfg/machine.json");
    EXPECT_EQ(r.error(), want);
}

// Messages are compared whole, so a new top-level key or a new supported version means editing the
// rows that spell them out. For a value inside a section the dotted key follows the path, as in
// daemon.restart; a fault of the whole document has no key part. In not_json the text is 10
// characters long and ends where a value should start, hence column 10. The row names become test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Load, ParseLoadedTest,
    ::testing::ValuesIn(std::vector<LoadCase>{
        {"newer_version", R"({"schema_version":2})",
         "{}: schema_version 2 is newer than supported version 1"},
        // The version is looked at before the rest is typed.
        {"newer_version_first", R"({"schema_version":7,"extra":1})",
         "{}: schema_version 7 is newer than supported version 1"},
        {"version_zero", R"({"schema_version":0})", "{}: schema_version must be at least 1"},
        {"version_as_text", R"({"schema_version":"1"})",
         "{}: schema_version: invalid type: string \"1\", expected u32"},
        {"version_negative", R"({"schema_version":-1})",
         "{}: schema_version: invalid value: integer `-1`, expected u32"},
        {"extra_key", R"({"extra":true})",
         "{}: extra: unknown field `extra`, expected one of `schema_version`, `server`, `name`, "
         "`daemon`, `gui`, `service`, `update`, `metrics`, `install_code`"},
        {"restart_always", R"({"schema_version":1,"daemon":{"restart":"always"}})",
         "{}: daemon.restart: unknown variant `always`, expected `on_failure` or `never`"},
        {"document_null", "null", "{}: invalid type: unit value, expected struct MachineConfig"},
        {"server_number", R"({"server":5})",
         "{}: server: invalid type: integer `5`, expected a string"},
        {"metrics_text", R"({"metrics":"no"})",
         "{}: metrics: invalid type: string \"no\", expected a boolean"},
        {"not_json", "{\"server\":",
         "{}: EOF while parsing an object at line 1 column 10 (it is not JSON: mend it, or remove "
         "it and run `norvo setup` again)"},
        {"byte_order_mark", "\xef\xbb\xbf{}",
         "{} starts with a byte order mark, which JSON does not allow: save it as UTF-8 without "
         "one"},
    }),
    [](auto const& info) { return info.param.name; });

// A file without schema_version counts as legacy. Its configuration equals that of a missing file,
// so only the origin tells the two apart.
TEST(ParseLoaded, EmptyObjectIsLegacyWithDefaults) {
    auto r = parse_loaded("machine.json", "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->origin, ConfigOrigin::legacy);
    EXPECT_EQ(r->provenance, ConfigProvenance{.file = ConfigOrigin::legacy});
    EXPECT_EQ(r->config, MachineConfig{});
}

// One refused section refuses the whole file, even though the daemon section beside it is good.
TEST(ParseLoaded, KeyInsideItsSectionIsMarkedFile) {
    auto r = parse_loaded("machine.json", R"({"daemon":{"restart":"never"},"gui":"x"})");
    ASSERT_FALSE(r);  // gui is refused, but first check a loading file:
    r = parse_loaded("machine.json", R"({"daemon":{"restart":"never"}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->origin, ConfigOrigin::legacy);
    // Origins are kept per key, not per section: restart stands in the file and is marked so,
    // while autostart in the same section is absent and stays a default.
    EXPECT_EQ(r->provenance.daemon.restart, ValueOrigin::file);
    EXPECT_EQ(r->provenance.daemon.autostart, ValueOrigin::default_);
    EXPECT_TRUE(r->config.daemon.autostart);
    EXPECT_EQ(r->config.daemon.restart, RestartPolicy::never);
}

// For the optional keys null means the same as leaving the key out. The plain policy values
// differ: a null daemon.autostart is refused as a wrong type.
TEST(ParseLoaded, NullOptionalsReadAsUnset) {
    auto r = parse_loaded("machine.json", R"({"schema_version":1,"server":null,"metrics":null})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->origin, ConfigOrigin::current);
    EXPECT_FALSE(r->config.server);
    EXPECT_FALSE(r->config.metrics);
}

// The first restart, "always", would be refused if it were typed. That this text loads shows that
// repeated keys are settled first and only the surviving value is checked.
TEST(ParseLoaded, RepeatedKeyKeepsItsLastValue) {
    auto r = parse_loaded("machine.json",
                          R"({"server":"wss://a/ws/machine","server":"wss://b/ws/machine",
                              "daemon":{"restart":"always","restart":"never"}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->config.server, "wss://b/ws/machine");
    EXPECT_EQ(r->config.daemon.restart, RestartPolicy::never);
}

// The folder exists but is empty. A missing file is not an error, and its origin is default_
// rather than legacy.
TEST(LoadWithMetadata, MissingFileGivesDefaults) {
    TempDir dir;
    auto r = load_with_metadata(dir.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->origin, ConfigOrigin::default_);
    EXPECT_EQ(r->provenance, ConfigProvenance{});
    EXPECT_EQ(r->config, MachineConfig{});
}

// The byte 0xff can't occur in UTF-8, so the first file is refused for its encoding, with the full
// path in front.
TEST(LoadWithMetadata, UnreadableOrNotUtf8FilesNameThePath) {
    TempDir dir;
    dir.write("machine.json", "{\"name\":\"\xff\"}");
    auto r = load_with_metadata(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (dir / "machine.json").string() + ": stream did not contain valid UTF-8");

    // A directory in the file's place makes the read fail even for root, whom permission bits
    // would not stop. The file has to go first, since its name is taken. Only the start of the
    // message is compared, as the rest comes from the system.
    std::filesystem::remove(dir / "machine.json");
    std::filesystem::create_directory(dir / "machine.json");
    r = load_with_metadata(dir.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with((dir / "machine.json").string() + ": ")) << r.error();
}

// Name, metrics and install_code are unset here and are left out instead of being written as null.
// The comparison covers the two-space indentation and the final newline as well.
TEST(FileText, SignedInDefaultsAreWrittenInFieldOrder) {
    MachineConfig c;
    c.server = "wss://x.example/ws/machine";
    EXPECT_EQ(file_text(c), R"({
  "schema_version": 1,
  "server": "wss://x.example/ws/machine",
  "daemon": {
    "autostart": true,
    "restart": "on_failure"
  },
  "gui": {
    "enabled": true,
    "autostart": true,
    "launch": "when_daemon_ready"
  },
  "service": {
    "scope": "user",
    "manager": "auto"
  },
  "update": {
    "mode": "auto"
  }
}
)");
}

// The quotes in the name need escaping on the way out, and metrics is false so that a writer
// confusing false with unset would be caught. The origin is current because file_text writes the
// schema_version.
TEST(FileText, EveryOptionalRoundTrips) {
    MachineConfig c{.server = "wss://h/ws/machine",
                    .name = "desk \"one\"",
                    .metrics = false,
                    .install_code = "abc"};
    auto back = parse_loaded("machine.json", file_text(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->config, c);
    EXPECT_EQ(back->origin, ConfigOrigin::current);
}

// This check takes a configuration already built in memory, so its message names no path. A
// default MachineConfig carries version 1 and passes.
TEST(CheckSchemaVersion, OnlyOneIsSupported) {
    EXPECT_TRUE(check_schema_version(MachineConfig{}));
    auto r = check_schema_version(MachineConfig{.schema_version = 3});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unsupported machine.json schema_version 3 (supported: 1..=1)");
}

// The file entry holds the origin of the file as a whole, the others the origin of one value.
// Values never assigned come out as "default", and the update section has no entry at all.
TEST(ConfigProvenance, ValueFormNamesEveryOrigin) {
    ConfigProvenance p{.file = ConfigOrigin::current};
    p.daemon.autostart = ValueOrigin::environment;
    p.daemon.restart = ValueOrigin::file;
    p.service.manager = ValueOrigin::request;
    EXPECT_EQ(boost::json::serialize(p.to_value()),
              R"({"file":"current","daemon":{"autostart":"environment","restart":"file"},)"
              R"("gui":{"enabled":"default","autostart":"default","launch":"default"},)"
              R"("service":{"scope":"default","manager":"request"}})");
}

}  // namespace
}  // namespace norvo_machine::config
