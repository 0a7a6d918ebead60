#include "machine/cli/parse.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/cli_json.hpp"

namespace norvo_machine::cli {
namespace {

ParseOutcome parse(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/local/bin/norvo");
    return parse_command_line(words);
}

// The parsed line as JSON, or "exit N" for a line that ends the program.
std::string outcome(std::vector<std::string> words) {
    auto result = parse(std::move(words));
    if (auto const* cli = std::get_if<Cli>(&result)) {
        return testing::to_json(*cli);
    }
    return "exit " + std::to_string(std::get<ParseExit>(result).status);
}

ParseExit exit_of(std::vector<std::string> words) {
    auto result = parse(std::move(words));
    if (auto const* e = std::get_if<ParseExit>(&result)) {
        return *e;
    }
    ADD_FAILURE() << "parsed as " << testing::to_json(std::get<Cli>(result));
    return {};
}

struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string expected;  // JSON of the Cli, or "exit 2"
};

constexpr auto usage_error = "exit 2";

std::vector<std::string> linux_update(std::vector<std::string> extra = {}) {
    std::vector<std::string> words{"service",          "update-linux-single-file",
                                   "--unit",           "U",
                                   "--program",        "P",
                                   "--root",           "R",
                                   "--manifest",       "M",
                                   "--artifact",       "A",
                                   "--transaction-id", "T"};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

std::vector<std::string> macos_update(std::vector<std::string> extra = {}) {
    std::vector<std::string> words{"service",          "update-macos-single-file",
                                   "--label",          "L",
                                   "--plist",          "PL",
                                   "--program",        "P",
                                   "--root",           "R",
                                   "--manifest",       "M",
                                   "--artifact",       "A",
                                   "--transaction-id", "T"};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

std::string linux_update_json(std::string_view fields_after_unit_and_defaults) {
    return std::string(R"({"config_dir":null,"command":{"Service":{"UpdateLinuxSingleFile":{)") +
           std::string(fields_after_unit_and_defaults) + "}}}}";
}

constexpr std::string_view linux_defaults =
    R"("component":"daemon","unit":"U","program":"P","root":"R","manifest":"M","artifact":"A","architecture":null,"transaction_id":"T","journal":null,"apply":false,"helper_request":null,"launch_helper":false,"launch_attempts":1,"wait_helper":false,"wait_timeout_seconds":300,"updater_path":null,"request":[])";

std::vector<Case> const cases = {
    // The top level and the global option.
    {"nothing", {}, R"({"config_dir":null,"command":null})"},
    {"config_dir_before_command",
     {"--config-dir", "/tmp/x", "run"},
     R"({"config_dir":"/tmp/x","command":{"Run":{"server":null,"name":null,"ca_file":null,"keep_sessions":false,"no_sessions":false,"isolated":false}}})"},
    {"config_dir_after_command",
     {"run", "--config-dir", "/tmp/x"},
     R"({"config_dir":"/tmp/x","command":{"Run":{"server":null,"name":null,"ca_file":null,"keep_sessions":false,"no_sessions":false,"isolated":false}}})"},
    {"config_dir_two_levels_down",
     {"config", "set", "server", "s", "--config-dir=/c"},
     R"({"config_dir":"/c","command":{"Config":{"Set":{"key":"server","value":"s"}}}})"},
    {"config_dir_among_positionals",
     {"pair", "--config-dir", "/x", "K"},
     R"({"config_dir":"/x","command":{"Pair":{"key":"K","note":""}}})"},
    {"config_dir_twice_across_levels",
     {"--config-dir", "/a", "run", "--config-dir", "/b"},
     usage_error},
    {"config_dir_twice_same_level", {"--config-dir", "/a", "--config-dir", "/b"}, usage_error},
    {"config_dir_empty", {"--config-dir", ""}, usage_error},
    {"config_dir_empty_attached", {"run", "--config-dir="}, usage_error},
    {"command_words_are_lower_case", {"Run"}, usage_error},
    {"unknown_command", {"frobnicate"}, usage_error},
    {"two_command_words", {"pairs", "run"}, usage_error},
    {"two_command_words_after_positional", {"control", "status.get", "x", "run"}, usage_error},
    {"version_on_a_command", {"run", "--version"}, usage_error},
    {"command_word_after_marker", {"--", "run"}, usage_error},
    {"group_word_after_marker", {"config", "--", "show"}, usage_error},
    {"short_version_on_a_command", {"run", "-V"}, usage_error},

    // key
    {"key", {"key"}, R"({"config_dir":null,"command":{"Key":{"show_where":false,"action":null}}})"},
    {"key_where",
     {"key", "--where"},
     R"({"config_dir":null,"command":{"Key":{"show_where":true,"action":null}}})"},
    {"key_export",
     {"key", "export"},
     R"({"config_dir":null,"command":{"Key":{"show_where":false,"action":{"Export":{"yes":false}}}}})"},
    {"key_where_export_yes",
     {"key", "--where", "export", "--yes"},
     R"({"config_dir":null,"command":{"Key":{"show_where":true,"action":{"Export":{"yes":true}}}}})"},
    {"key_export_where", {"key", "export", "--where"}, usage_error},
    {"key_export_positional", {"key", "export", "now"}, usage_error},
    {"key_other_word", {"key", "show"}, usage_error},
    {"key_where_twice", {"key", "--where", "--where"}, usage_error},
    {"key_where_with_value", {"key", "--where=true"}, usage_error},

    // pair, unpair, pairs, signout, uninstall
    {"pair", {"pair", "K"}, R"({"config_dir":null,"command":{"Pair":{"key":"K","note":""}}})"},
    {"pair_note_keeps_blanks",
     {"pair", "K", "--note", " work laptop "},
     R"({"config_dir":null,"command":{"Pair":{"key":"K","note":" work laptop "}}})"},
    {"pair_note_before_key",
     {"pair", "--note=n", "K"},
     R"({"config_dir":null,"command":{"Pair":{"key":"K","note":"n"}}})"},
    {"pair_empty_note",
     {"pair", "K", "--note", ""},
     R"({"config_dir":null,"command":{"Pair":{"key":"K","note":""}}})"},
    {"pair_empty_note_attached",
     {"pair", "K", "--note="},
     R"({"config_dir":null,"command":{"Pair":{"key":"K","note":""}}})"},
    // The empty text is the note; the key is not taken for it.
    {"pair_empty_note_attached_before_key",
     {"pair", "--note=", "K"},
     R"({"config_dir":null,"command":{"Pair":{"key":"K","note":""}}})"},
    {"pair_note_non_utf8", {"pair", "K", "--note", "\xc3("}, usage_error},
    {"pair_without_key", {"pair"}, usage_error},
    {"pair_note_twice", {"pair", "K", "--note", "a", "--note", "b"}, usage_error},
    {"pair_note_from_hyphen_word", {"pair", "K", "--note", "-x"}, usage_error},
    {"pair_note_attached_hyphen",
     {"pair", "K", "--note=-x"},
     R"({"config_dir":null,"command":{"Pair":{"key":"K","note":"-x"}}})"},
    {"unpair_without_key", {"unpair"}, usage_error},
    {"unpair", {"unpair", "K"}, R"({"config_dir":null,"command":{"Unpair":{"key":"K"}}})"},
    {"pairs_extra", {"pairs", "extra"}, usage_error},
    {"signout_yes", {"signout", "--yes"}, usage_error},
    {"uninstall_yes",
     {"uninstall", "--yes"},
     R"({"config_dir":null,"command":{"Uninstall":{"yes":true}}})"},

    // control
    {"control_call",
     {"control", "status.get"},
     R"({"config_dir":null,"command":{"Control":{"call":"status.get","args":null}}})"},
    {"control_args",
     {"control", "audit.tail", R"({"limit":20})"},
     R"({"config_dir":null,"command":{"Control":{"call":"audit.tail","args":"{\"limit\":20}"}}})"},
    {"control_without_call", {"control"}, usage_error},
    {"control_three_words", {"control", "a", "b", "c"}, usage_error},
    {"control_hyphen_text_after_marker",
     {"control", "--", "-x"},
     R"({"config_dir":null,"command":{"Control":{"call":"-x","args":null}}})"},

    // update
    {"update",
     {"update"},
     R"({"config_dir":null,"command":{"Update":{"check":false,"status":false,"now":false,"from":null,"again":false}}})"},
    {"update_check_now", {"update", "--check", "--now"}, usage_error},
    {"update_now_check", {"update", "--now", "--check"}, usage_error},
    {"update_status_check", {"update", "--status", "--check"}, usage_error},
    {"update_status_from", {"update", "--status", "--from", "/s"}, usage_error},
    {"update_now_from", {"update", "--now", "--from", "/s"}, usage_error},
    {"update_check_from", {"update", "--from", "/s", "--check"}, usage_error},
    {"update_again_alone", {"update", "--again"}, usage_error},
    {"update_from_again",
     {"update", "--from", "/s", "--again"},
     R"({"config_dir":null,"command":{"Update":{"check":false,"status":false,"now":false,"from":"/s","again":true}}})"},
    {"update_apply_value", {"update", "--check=false"}, usage_error},

    // setup
    {"setup_install_profile",
     {"setup", "--install-profile", "cli"},
     R"({"config_dir":null,"command":{"Setup":{"install_profile":"cli","server":null,"name":null,"install_code":null}}})"},
    {"setup_install_profile_upper", {"setup", "--install-profile", "CLI"}, usage_error},
    {"setup_install_profile_other", {"setup", "--install-profile", "web"}, usage_error},
    {"setup_install_profile_blank", {"setup", "--install-profile", " cli"}, usage_error},
    {"setup_options",
     {"setup", "--server", "wss://h/ws/machine", "--name", "", "--install-code", "c"},
     R"({"config_dir":null,"command":{"Setup":{"install_profile":null,"server":"wss://h/ws/machine","name":"","install_code":"c"}}})"},

    {"setup_empty_name_attached",
     {"setup", "--name=", "--server=wss://h/ws/machine"},
     R"({"config_dir":null,"command":{"Setup":{"install_profile":null,"server":"wss://h/ws/machine","name":"","install_code":null}}})"},

    // run
    {"run_keep_and_no_sessions", {"run", "--keep-sessions", "--no-sessions"}, usage_error},
    {"run_no_and_keep_sessions", {"run", "--no-sessions", "--keep-sessions"}, usage_error},
    {"run_empty_ca_file", {"run", "--ca-file", ""}, usage_error},
    {"run_isolated_passes_parser",
     {"run", "--isolated", "--server", "s"},
     R"({"config_dir":null,"command":{"Run":{"server":"s","name":null,"ca_file":null,"keep_sessions":false,"no_sessions":false,"isolated":true}}})"},
    {"run_isolated_twice", {"run", "--isolated", "--isolated"}, usage_error},

    // expose
    {"expose_port",
     {"expose", "3000"},
     R"({"config_dir":null,"command":{"Expose":{"port":3000,"public":false,"name":null,"list":false,"stop":null}}})"},
    {"expose_mixed_order",
     {"expose", "--name", "web", "3000", "--public"},
     R"({"config_dir":null,"command":{"Expose":{"port":3000,"public":true,"name":"web","list":false,"stop":null}}})"},
    {"expose_zero", {"expose", "0"}, usage_error},
    {"expose_leading_zero_is_decimal",
     {"expose", "010"},
     R"({"config_dir":null,"command":{"Expose":{"port":10,"public":false,"name":null,"list":false,"stop":null}}})"},
    {"expose_hex", {"expose", "0x50"}, usage_error},
    {"expose_too_large", {"expose", "70000"}, usage_error},
    {"expose_word", {"expose", "abc"}, usage_error},
    {"expose_negative", {"expose", "-1"}, usage_error},
    {"expose_plus", {"expose", "+80"}, usage_error},
    {"expose_public_without_port", {"expose", "--public"}, usage_error},
    {"expose_name_without_port", {"expose", "--name", "web"}, usage_error},
    {"expose_port_list", {"expose", "3000", "--list"}, usage_error},
    {"expose_list_stop", {"expose", "--list", "--stop", "web"}, usage_error},
    {"expose_stop_port", {"expose", "--stop", "web", "3000"}, usage_error},
    {"expose_stop",
     {"expose", "--stop", "web"},
     R"({"config_dir":null,"command":{"Expose":{"port":null,"public":false,"name":null,"list":false,"stop":"web"}}})"},
    {"expose_nothing",
     {"expose"},
     R"({"config_dir":null,"command":{"Expose":{"port":null,"public":false,"name":null,"list":false,"stop":null}}})"},

    // capability
    {"capability_json", {"capability", "--json"}, usage_error},
    {"capability_list",
     {"capability", "list"},
     R"({"config_dir":null,"command":{"Capability":{"List":{"json":false}}}})"},
    {"capability_list_json",
     {"capability", "list", "--json"},
     R"({"config_dir":null,"command":{"Capability":{"List":{"json":true}}}})"},
    {"capability_add_missing", {"capability", "add"}, usage_error},
    {"capability_add_empty", {"capability", "add", ""}, usage_error},
    {"capability_add_relative",
     {"capability", "add", "./tools/notes.json"},
     R"({"config_dir":null,"command":{"Capability":{"Add":{"file":"./tools/notes.json"}}}})"},
    {"capability_approve_missing", {"capability", "approve"}, usage_error},
    {"capability_approve_empty",
     {"capability", "approve", ""},
     R"({"config_dir":null,"command":{"Capability":{"Approve":{"name":""}}}})"},
    {"capability_revoke_two", {"capability", "revoke", "a", "b"}, usage_error},

    // signin
    {"signin_email",
     {"signin", "email", "not an address"},
     R"({"config_dir":null,"command":{"Signin":{"Email":{"email":"not an address"}}}})"},
    {"signin_email_missing", {"signin", "email"}, usage_error},
    {"signin_email_two", {"signin", "email", "a", "b"}, usage_error},
    {"signin_code_missing_code", {"signin", "code", "--email", "a@b"}, usage_error},
    {"signin_code_either_order",
     {"signin", "code", "--code", "123", "--email", "a@b"},
     R"({"config_dir":null,"command":{"Signin":{"Code":{"email":"a@b","code":"123"}}}})"},
    {"signin_code_positionals", {"signin", "code", "a@b", "123"}, usage_error},
    {"signin_second_factor",
     {"signin", "second-factor", "--attempt", "t", "--code", "9"},
     R"({"config_dir":null,"command":{"Signin":{"SecondFactor":{"attempt":"t","code":"9"}}}})"},
    {"signin_only_options", {"signin", "--config-dir", "/c"}, usage_error},

    // config
    {"config_show",
     {"config", "show"},
     R"({"config_dir":null,"command":{"Config":{"Show":{"request":[]}}}})"},
    {"config_show_requests",
     {"config", "show", "--request", "daemon.autostart=false", "--request", "gui.launch=true"},
     R"({"config_dir":null,"command":{"Config":{"Show":{"request":["daemon.autostart=false","gui.launch=true"]}}}})"},
    {"config_show_request_without_value", {"config", "show", "--request"}, usage_error},
    {"config_set_request", {"config", "set", "--request", "x=y", "server", "s"}, usage_error},
    {"config_migrate",
     {"config", "migrate"},
     R"({"config_dir":null,"command":{"Config":{"Migrate":{"dry_run":false,"rollback":null}}}})"},
    {"config_migrate_both", {"config", "migrate", "--dry-run", "--rollback", "b"}, usage_error},
    {"config_migrate_both_reversed",
     {"config", "migrate", "--rollback", "b", "--dry-run"},
     usage_error},
    {"config_set_no_value", {"config", "set", "server"}, usage_error},
    {"config_set_any_key",
     {"config", "set", "colour", ""},
     R"({"config_dir":null,"command":{"Config":{"Set":{"key":"colour","value":""}}}})"},

    // service: render
    {"render_macos_missing_output",
     {"service", "render-macos", "--component", "daemon", "--label", "l", "--program", "p", "--log",
      "g", "--dry-run"},
     usage_error},
    {"render_macos_any_component",
     {"service", "render-macos", "--component", "other", "--label", "", "--output", "o",
      "--program", "p", "--log", "g", "--dry-run", "--request", "gui.autostart=false", "--request",
      "b", "--request", "c"},
     R"({"config_dir":null,"command":{"Service":{"RenderMacos":{"component":"other","label":"","output":"o","program":"p","log":"g","dry_run":true,"request":["gui.autostart=false","b","c"]}}}})"},
    {"render_generation_target_args",
     {"service", "render-macos-generation", "--component", "machine", "--label", "l", "--output",
      "o", "--launcher", "/r/l", "--root", "/r", "--executable", "bin/x", "--target-arg", "a",
      "--target-arg=-b", "--log", "g"},
     R"({"config_dir":null,"command":{"Service":{"RenderMacosGeneration":{"component":"machine","label":"l","output":"o","launcher":"/r/l","root":"/r","executable":"bin/x","target_args":["a","-b"],"log":"g","dry_run":false,"request":[]}}}})"},
    {"render_generation_hyphen_target_word",
     {"service", "render-macos-generation", "--component", "machine", "--label", "l", "--output",
      "o", "--launcher", "/r/l", "--root", "/r", "--executable", "bin/x", "--target-arg", "-b",
      "--log", "g"},
     usage_error},
    {"render_dry_run_value", {"service", "render-macos", "--dry-run=yes"}, usage_error},

    // service: macOS reconcile and update
    {"reconcile_macos_without_component",
     {"service", "reconcile-macos", "--label", "l", "--plist", "p", "--program", "x"},
     usage_error},
    {"macos_update_defaults", macos_update(),
     R"({"config_dir":null,"command":{"Service":{"UpdateMacosSingleFile":{"component":"daemon","label":"L","plist":"PL","program":"P","root":"R","manifest":"M","artifact":"A","architecture":null,"transaction_id":"T","journal":null,"apply":false,"helper_request":null,"launch_helper":false,"launch_attempts":1,"wait_helper":false,"wait_timeout_seconds":300,"updater_path":null,"request":[]}}}})"},
    {"macos_update_label_twice", macos_update({"--label", "again"}), usage_error},
    {"macos_update_apply_launch_helper",
     macos_update({"--apply", "--launch-helper", "--helper-request", "h", "--updater-path", "u"}),
     usage_error},
    {"macos_update_bare_word", macos_update({"daemon"}), usage_error},

    // service: Linux update and systemd reconcile
    {"linux_update_defaults", linux_update(), linux_update_json(linux_defaults)},
    {"linux_update_without_unit",
     {"service", "update-linux-single-file", "--program", "P", "--root", "R", "--manifest", "M",
      "--artifact", "A", "--transaction-id", "T"},
     usage_error},
    {"linux_update_gui", linux_update({"--component", "gui"}),
     linux_update_json(
         R"("component":"gui","unit":"U","program":"P","root":"R","manifest":"M","artifact":"A","architecture":null,"transaction_id":"T","journal":null,"apply":false,"helper_request":null,"launch_helper":false,"launch_attempts":1,"wait_helper":false,"wait_timeout_seconds":300,"updater_path":null,"request":[])")},
    {"linux_update_apply_helper_request", linux_update({"--apply", "--helper-request", "h"}),
     usage_error},
    {"linux_update_helper_request_apply", linux_update({"--helper-request", "h", "--apply"}),
     usage_error},
    {"linux_update_launch_helper_apply", linux_update({"--launch-helper", "--apply"}), usage_error},
    {"linux_update_launch_without_updater",
     linux_update({"--launch-helper", "--helper-request", "h"}), usage_error},
    {"linux_update_attempts_zero",
     linux_update({"--launch-helper", "--helper-request", "h", "--updater-path", "u",
                   "--launch-attempts", "0"}),
     linux_update_json(R"("component":"daemon","unit":"U","program":"P","root":"R","manifest":"M","artifact":"A","architecture":null,"transaction_id":"T","journal":null,"apply":false,"helper_request":"h","launch_helper":true,"launch_attempts":0,"wait_helper":false,"wait_timeout_seconds":300,"updater_path":"u","request":[])")},
    {"linux_update_attempts_256",
     linux_update({"--launch-helper", "--helper-request", "h", "--updater-path", "u",
                   "--launch-attempts", "256"}),
     usage_error},
    {"linux_update_attempts_without_launch", linux_update({"--launch-attempts", "3"}), usage_error},
    {"linux_update_wait_timeout_alone", linux_update({"--wait-timeout-seconds", "10"}),
     usage_error},
    {"linux_update_wait_timeout_minus_one",
     linux_update({"--wait-helper", "--launch-helper", "--helper-request", "h", "--updater-path",
                   "u", "--wait-timeout-seconds=-1"}),
     usage_error},
    {"linux_update_wait_timeout_max",
     linux_update({"--wait-helper", "--launch-helper", "--helper-request", "h", "--updater-path",
                   "u", "--wait-timeout-seconds", "18446744073709551615"}),
     linux_update_json(
         R"("component":"daemon","unit":"U","program":"P","root":"R","manifest":"M","artifact":"A","architecture":null,"transaction_id":"T","journal":null,"apply":false,"helper_request":"h","launch_helper":true,"launch_attempts":1,"wait_helper":true,"wait_timeout_seconds":18446744073709551615,"updater_path":"u","request":[])")},
    {"linux_update_wait_timeout_overflow",
     linux_update({"--wait-helper", "--launch-helper", "--helper-request", "h", "--updater-path",
                   "u", "--wait-timeout-seconds", "18446744073709551616"}),
     usage_error},
    {"linux_update_requests",
     linux_update({"--request", "a=b", "--request", "c=d,e=f", "--request=gui.autostart=false",
                   "--request", "plain", "--architecture", ""}),
     linux_update_json(
         R"("component":"daemon","unit":"U","program":"P","root":"R","manifest":"M","artifact":"A","architecture":"","transaction_id":"T","journal":null,"apply":false,"helper_request":null,"launch_helper":false,"launch_attempts":1,"wait_helper":false,"wait_timeout_seconds":300,"updater_path":null,"request":["a=b","c=d,e=f","gui.autostart=false","plain"])")},
    {"linux_update_empty_journal", linux_update({"--journal", ""}), usage_error},
    {"linux_update_apply_twice", linux_update({"--apply", "--apply"}), usage_error},
    {"reconcile_systemd_without_component",
     {"service", "reconcile-systemd", "--unit", "u", "--unit-file", "f", "--program", "p"},
     usage_error},
    {"reconcile_systemd_underscore_option",
     {"service", "reconcile-systemd", "--component", "gui", "--unit", "u", "--unit_file", "f",
      "--program", "p"},
     usage_error},
    {"reconcile_systemd",
     {"service", "reconcile-systemd", "--component", "gui", "--unit", "u", "--unit-file", "f",
      "--program", "p", "--apply"},
     R"({"config_dir":null,"command":{"Service":{"ReconcileSystemd":{"component":"gui","unit":"u","unit_file":"f","program":"p","apply":true,"request":[]}}}})"},
};

class ArgvTable : public ::testing::TestWithParam<Case> {};

TEST_P(ArgvTable, ParsesAsExpected) {
    auto const& c = GetParam();
    EXPECT_EQ(outcome(c.words), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, ArgvTable, ::testing::ValuesIn(cases),
                         [](auto const& info) { return info.param.name; });

TEST(CommandLine, PathKeepsTheBytesTheSystemPassed) {
    auto result = parse({"--config-dir", "/tmp/\xff", "pairs"});
    auto const* cli = std::get_if<Cli>(&result);
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(cli->config_dir->native(), "/tmp/\xff");
}

TEST(CommandLine, UnexpectedWordsAreNamedInTheirOrder) {
    struct Row {
        std::vector<std::string> words;
        std::string named;
    };

    for (auto const& row : std::vector<Row>{
             {{"pairs", "a", "b", "c"}, "The following arguments were not expected: a b c"},
             {{"signin", "code", "a", "b"}, "The following arguments were not expected: a b"},
             {{"config", "show", "--", "--request", "x"},
              "The following arguments were not expected: --request x"},
         }) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(row.words, " ")));
        auto e = exit_of(row.words);
        EXPECT_EQ(e.status, 2);
        EXPECT_TRUE(e.err.starts_with("norvo: " + row.named + "\n")) << e.err;
    }
}

// The parser's own words for these name no option or the wrong thing.
TEST(CommandLine, AMissingValueAnEmptyWordAndAHyphenValueAreSaidPlainly) {
    struct Row {
        std::vector<std::string> words;
        std::string said;
    };

    for (auto const& row : std::vector<Row>{
             {{"--config-dir"},
              "a value is required for '--config-dir <CONFIG_DIR>' but none was supplied"},
             {{"update", "--from"},
              "a value is required for '--from <FROM>' but none was supplied"},
             {{""}, "The following argument was not expected: ''"},
             {{"config", "set", "name", "-x"},
              "unexpected argument '-x' found; a value that begins with '-' is written after "
              "`--`, which ends the options"},
         }) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(row.words, " ")));
        auto e = exit_of(row.words);
        EXPECT_EQ(e.status, 2);
        EXPECT_TRUE(e.err.starts_with("norvo: " + row.said + "\n")) << e.err;
    }
    auto const dashed = parse_command_line({"norvo", "config", "set", "name", "--", "-x"});
    EXPECT_TRUE(std::holds_alternative<Cli>(dashed)) << "after `--` the value is taken";
}

TEST(CommandLine, APortOutsideOneTo65535IsRefusedWithItsRange) {
    for (auto port : {"0", "65536"}) {
        auto e = exit_of({"expose", port});
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(e.err.find(fmt::format("{} is not in 1 to 65535", port)), std::string::npos)
            << e.err;
    }
}

TEST(CommandLine, UsageErrorsGoToStandardErrorWithAUsageLine) {
    auto e = exit_of({"update", "--check", "--now"});
    EXPECT_EQ(e.status, 2);
    EXPECT_TRUE(e.out.empty());
    EXPECT_NE(e.err.find("--check"), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("--now"), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("norvo update"), std::string::npos) << e.err;
}

TEST(CommandLine, MissingRequiredOptionsAreNamedAllAtOnce) {
    auto e = exit_of({"service", "update-linux-single-file", "--program", "P"});
    EXPECT_EQ(e.status, 2);
    for (auto name : {"--unit", "--root", "--manifest", "--artifact", "--transaction-id"}) {
        EXPECT_NE(e.err.find(name), std::string::npos) << name << " in " << e.err;
    }
}

TEST(CommandLine, NeedsCarryThroughAndNameEveryMissingOption) {
    auto e = exit_of(linux_update({"--wait-timeout-seconds", "10"}));
    EXPECT_EQ(e.status, 2);
    auto const wait = e.err.find("--wait-helper");
    auto const launch = e.err.find("--launch-helper");
    auto const request = e.err.find("--helper-request");
    auto const updater = e.err.find("--updater-path");
    ASSERT_NE(wait, std::string::npos) << e.err;
    ASSERT_NE(launch, std::string::npos) << e.err;
    ASSERT_NE(request, std::string::npos) << e.err;
    ASSERT_NE(updater, std::string::npos) << e.err;
    EXPECT_LT(wait, launch);
    EXPECT_LT(launch, request);
    EXPECT_LT(request, updater);
}

TEST(CommandLine, InstallProfileRefusalListsThePossibleValue) {
    auto e = exit_of({"setup", "--install-profile", "web"});
    EXPECT_NE(e.err.find("[possible values: cli]"), std::string::npos) << e.err;
}

TEST(CommandLine, TopHelpListsTheVisibleCommandsInOrder) {
    auto e = exit_of({"--help"});
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.err.empty());
    std::size_t at = 0;
    for (auto word : {"key", "pair", "unpair", "pairs", "config", "expose", "service", "control",
                      "update", "setup", "signin", "signout", "uninstall", "run"}) {
        auto const found = e.out.find(std::string("\n  ") + word + " ", at);
        ASSERT_NE(found, std::string::npos) << word << " after " << at << " in\n" << e.out;
        at = found + 1;
    }
    EXPECT_EQ(e.out.find("capability"), std::string::npos);
    EXPECT_NE(e.out.find("--config-dir"), std::string::npos);
}

TEST(CommandLine, HelpWordAndHelpOptionShowTheSameText) {
    auto word = exit_of({"help", "update"});
    auto option = exit_of({"update", "--help"});
    EXPECT_EQ(word.status, 0);
    EXPECT_EQ(option.status, 0);
    EXPECT_EQ(word.out, option.out);
    EXPECT_NE(word.out.find("--check"), std::string::npos);
    EXPECT_EQ(word.out.find("--from"), std::string::npos) << "hidden";
    EXPECT_EQ(word.out.find("--again"), std::string::npos) << "hidden";

    auto nested = exit_of({"config", "help", "migrate"});
    EXPECT_EQ(nested.status, 0);
    EXPECT_NE(nested.out.find("--rollback"), std::string::npos) << nested.out;
    EXPECT_EQ(exit_of({"help", "frobnicate"}).status, 2);
    EXPECT_EQ(exit_of({"help", "help"}).status, 0);
    EXPECT_EQ(exit_of({"key", "help"}).status, 2) << "key has no help word";
}

TEST(CommandLine, SetupHelpHidesTheInstallProfile) {
    auto e = exit_of({"setup", "--help"});
    EXPECT_EQ(e.out.find("install-profile"), std::string::npos) << e.out;
    EXPECT_NE(e.out.find("--install-code"), std::string::npos) << e.out;
}

TEST(CommandLine, GroupsGivenNothingShowTheirHelpOnStandardError) {
    for (auto group : {"config", "capability", "signin", "service"}) {
        SCOPED_TRACE(group);
        auto e = exit_of({group});
        EXPECT_EQ(e.status, 2);
        EXPECT_TRUE(e.out.empty());
        EXPECT_NE(e.err.find("Commands:"), std::string::npos) << e.err;
    }
    auto service = exit_of({"service"});
    std::size_t at = 0;
#if defined(__APPLE__)
    auto const shown = {"render-macos",
                        "render-macos-generation",
                        "reconcile-macos",
                        "update-macos-single-file",
                        "update-linux-single-file",
                        "reconcile-systemd"};
#else
    // The launchd commands have no use here: they still parse, but help does not offer them.
    auto const shown = {"update-linux-single-file", "reconcile-systemd"};
    for (auto word : {"render-macos", "reconcile-macos", "update-macos-single-file"}) {
        EXPECT_EQ(service.err.find(std::string("\n  ") + word), std::string::npos) << word;
    }
#endif
    for (auto word : shown) {
        auto const found = service.err.find(std::string("\n  ") + word + " ", at);
        ASSERT_NE(found, std::string::npos) << word << " in\n" << service.err;
        at = found + 1;
    }
}

#if !defined(__APPLE__)
TEST(CommandLine, LinuxHelpNamesNoMacThing) {
    for (std::vector<std::string> words : {std::vector<std::string>{"--help"},
                                           {"pair", "--help"},
                                           {"setup", "--help"},
                                           {"uninstall", "--help"},
                                           {"key", "--help"}}) {
        auto e = exit_of(words);
        SCOPED_TRACE(words.front() + " " + words.back());
        EXPECT_EQ(e.status, 0);
        for (std::string_view mac :
             {"the Mac", "a Mac", "this Mac", "macOS", "keychain", "launchd", "LaunchAgent"}) {
            EXPECT_EQ(e.out.find(mac), std::string::npos) << mac << " in\n" << e.out;
        }
    }
    EXPECT_NE(exit_of({"pair", "--help"}).out.find("the desktop app"), std::string::npos);
    EXPECT_NE(exit_of({"setup", "--help"}).out.find("systemd user service"), std::string::npos);
}
#endif

TEST(CommandLine, VersionPrintsTheNameAndTheVersionLine) {
    auto e = exit_of({"--version"});
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.out.starts_with("norvo 0.1.25 ")) << e.out;
    EXPECT_TRUE(e.out.ends_with(")\n")) << e.out;
    EXPECT_EQ(exit_of({"-V"}).out, e.out);
}

TEST(CommandLine, HasSubcommandKnowsExactlyTheFifteenWords) {
    EXPECT_TRUE(Command::has_subcommand("uninstall"));
    EXPECT_TRUE(Command::has_subcommand("capability"));
    EXPECT_FALSE(Command::has_subcommand("help"));
    EXPECT_FALSE(Command::has_subcommand("Run"));
    EXPECT_FALSE(Command::has_subcommand(""));
}

}  // namespace
}  // namespace norvo_machine::cli
