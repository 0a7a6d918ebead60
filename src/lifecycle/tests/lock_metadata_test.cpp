/*
 * Fixes the JSON form of the record kept in a lock file, in both directions. The write cases
 * encode a record, compare the exact text and parse it back; the read cases feed text straight to
 * the parser, where anything but one whole valid record gives no value. The last tests go through
 * real files in a temporary folder, including paths that are not regular files.
 */
#include "lifecycle/lock_metadata.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace norvo_lifecycle {
namespace {

struct WriteCase {
    std::string name;
    LockMetadata metadata;
    std::string json;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// whole struct.
void PrintTo(WriteCase const& c, std::ostream* os) { *os << c.name; }

class LockMetadataWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(LockMetadataWriteTest, WritesKeysInOrderWithTheOmissionRules) {
    auto const& c = GetParam();
    EXPECT_EQ(norvo_json::encode(c.metadata), c.json);
    // What is written reads back as the same record.
    EXPECT_EQ(detail::parse_metadata(c.json), c.metadata);
}

// Two rules for absent values: endpoint and config_dir are written as null, while profile,
// executable and executable_fingerprint are left out. So {uninstall, 7} gives four keys, two of
// them null. The pid 4294967295 is the largest that fits in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Records, LockMetadataWriteTest,
    ::testing::Values(
        WriteCase{"service",
                  {.component = "machine",
                   .pid = 4242,
                   .endpoint = "/home/a/.config/norvo/control.sock",
                   .config_dir = "/home/a/.config/norvo",
                   .profile = "production"},
                  R"({"component":"machine","pid":4242,"endpoint":"/home/a/.config/norvo/)"
                  R"(control.sock","config_dir":"/home/a/.config/norvo","profile":"production"})"},
        WriteCase{"probe_writes_null_paths",
                  {.component = "uninstall", .pid = 7},
                  R"({"component":"uninstall","pid":7,"endpoint":null,"config_dir":null})"},
        WriteCase{"app_with_all_seven",
                  {.component = "gui",
                   .pid = 4294967295u,
                   .endpoint = "/run/app.sock",
                   .config_dir = "/c",
                   .profile = "isolated",
                   .executable = "/opt/norvo/app",
                   .executable_fingerprint = "123-456"},
                  R"({"component":"gui","pid":4294967295,"endpoint":"/run/app.sock",)"
                  R"("config_dir":"/c","profile":"isolated","executable":"/opt/norvo/app",)"
                  R"("executable_fingerprint":"123-456"})"},
        WriteCase{"escapes_quotes_in_paths",
                  {.component = "config", .pid = 1, .config_dir = "/a \"b\"\\c"},
                  R"({"component":"config","pid":1,"endpoint":null,"config_dir":"/a \"b\"\\c"})"}),
    [](auto const& info) { return info.param.name; });

struct ReadCase {
    std::string name;
    std::string text;
    // Empty when the text must be refused; the parser gives no reason.
    std::optional<LockMetadata> expected;
};

void PrintTo(ReadCase const& c, std::ostream* os) { *os << c.name; }

class LockMetadataReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(LockMetadataReadTest, ReadsOnlyAWholeValidRecord) {
    auto const& c = GetParam();
    EXPECT_EQ(detail::parse_metadata(c.text), c.expected);
}

// The expected record for texts that set no optional field, used by several cases and by the file
// test.
LockMetadata const plain{.component = "machine", .pid = 12};

// Unknown keys are skipped, but a repeated known key spoils the record. The array form goes by
// position (component, pid, endpoint, config_dir, profile, executable, fingerprint) and needs all
// seven elements: a null in fourth place leaves config_dir absent, and two elements alone are
// refused. White space may surround the record, a second value may not follow it. The invalid
// UTF-8 case is an ordinary literal, since a raw string would keep \xff as four characters.
INSTANTIATE_TEST_SUITE_P(
    Records, LockMetadataReadTest,
    ::testing::Values(
        ReadCase{"minimal", R"({"component":"machine","pid":12})", plain},
        ReadCase{"null_optionals",
                 R"({"component":"machine","pid":12,"endpoint":null,"config_dir":null,)"
                 R"("profile":null,"executable":null,"executable_fingerprint":null})",
                 plain},
        ReadCase{"surrounding_white_space", " \n\t{\"component\":\"machine\",\"pid\":12}\n\n",
                 plain},
        ReadCase{"extra_key_is_skipped", R"({"component":"machine","started":99,"pid":12})", plain},
        ReadCase{"present_optionals",
                 R"({"pid":12,"profile":"isolated","component":"machine","endpoint":"/s"})",
                 LockMetadata{
                     .component = "machine", .pid = 12, .endpoint = "/s", .profile = "isolated"}},
        ReadCase{"array_of_seven", R"(["machine",12,"/s",null,"production",null,"f"])",
                 LockMetadata{.component = "machine",
                              .pid = 12,
                              .endpoint = "/s",
                              .profile = "production",
                              .executable_fingerprint = "f"}},
        ReadCase{"empty", "", std::nullopt}, ReadCase{"only_white_space", " \n", std::nullopt},
        ReadCase{"partial", R"({"component":"machine","pi)", std::nullopt},
        ReadCase{"missing_component", R"({"pid":12})", std::nullopt},
        ReadCase{"missing_pid", R"({"component":"machine"})", std::nullopt},
        ReadCase{"repeated_key", R"({"component":"machine","pid":12,"pid":13})", std::nullopt},
        ReadCase{"pid_past_32_bits", R"({"component":"machine","pid":4294967296})", std::nullopt},
        ReadCase{"negative_pid", R"({"component":"machine","pid":-1})", std::nullopt},
        ReadCase{"pid_as_text", R"({"component":"machine","pid":"12"})", std::nullopt},
        ReadCase{"second_value", R"({"component":"machine","pid":12} {})", std::nullopt},
        ReadCase{"short_array", R"(["machine",12])", std::nullopt},
        ReadCase{"not_utf8", "{\"component\":\"m\xff\",\"pid\":12}", std::nullopt},
        ReadCase{"not_an_object", "12", std::nullopt}),
    [](auto const& info) { return info.param.name; });

TEST(ReadMetadata, ReadsTheRecordOfAFile) {
    norvo_base::testing::TempDir dir;
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is read. The trailing newline is allowed as white space.
    std::ofstream(dir / "machine.lock") << R"({"component":"machine","pid":12})" << '\n';
    EXPECT_EQ(read_metadata(dir / "machine.lock"), plain);
}

TEST(ReadMetadata, GivesNothingForAMissingFileAFolderOrAFifo) {
    norvo_base::testing::TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    // Asserted, because without the FIFO its name would just be a missing file and the case would
    // pass without testing anything.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The FIFO has no writer: a blocking open or read would hang here.
    for (auto const* name : {"missing", "folder", "fifo"}) {
        SCOPED_TRACE(name);
        // The three cases give the same empty result, so a caller cannot tell a missing file from
        // an unreadable kind.
        EXPECT_EQ(read_metadata(dir / name), std::nullopt);
    }
}

}  // namespace
}  // namespace norvo_lifecycle
