/*
 * Turns the words of a command line into a typed Cli, or into a ParseExit that carries a status
 * and the text to print. A parser tree is built from the definition, a scan of the raw words
 * refuses forms the parser would let through, and the parser then runs. After that the chosen
 * levels are walked from the top: each is checked into a Matches, linked to the next one, and the
 * chain is converted into typed records. Refusals travel as Usage values and become a message with
 * the usage line and status 2 at the end.
 */
#include "machine/cli/parse.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <exception>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "base/assert.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "buildinfo/version.hpp"
#include "help/wrap.hpp"
#include "machine/cli/arg_spec.hpp"
#include "machine/cli/help_page.hpp"

namespace norvo_machine::cli {

namespace {

constexpr std::string_view program_name = "norvo";

// A refusal found by our own checks, in the parser's manner.
struct Usage {
    // Holds the bare message; usage_exit_at puts "norvo: " before it and the usage line after it.
    std::string message;
};

template <class T>
using Checked = std::expected<T, Usage>;

// One command level of the definition, tied to its place in the parser.
struct Node {
    // Points into the definition, which has to stay in place for as long as the tree is used. The
    // same holds for the ArgSpec pointers in options.
    CommandSpec const* spec = nullptr;
    // Owned by the parser object in parse_checked, as are the options and the help word below, so
    // a Node must not outlive that object.
    CLI::App* app = nullptr;
    std::vector<std::pair<ArgSpec const*, CLI::Option*>> options{};
    std::vector<Node> children{};
    // Null unless the definition asks for a help word. This command is not among the children,
    // which is how the code that walks the levels tells it from a real command.
    CLI::App* help_app = nullptr;
    CLI::Option* help_words = nullptr;
    // How many words were left when the parser entered this command; set only where a subcommand
    // is required. It is shared with the parser's callback because a Node is moved into its
    // parent's list after the callback is made, so a pointer to the Node itself would dangle.
    std::shared_ptr<std::size_t> remaining = std::make_shared<std::size_t>(0);
};

// Mirrors one level of the definition in the parser and calls itself for each subcommand. Hidden
// and misplaced arguments are registered too, so the parser knows them; what is wrong with their
// use is decided later, in collect.
Node build(CommandSpec const& spec, CLI::App& app, bool top) {
    Node node{.spec = &spec, .app = &app};
    // At most one subcommand per level, and none is accepted here even where the definition
    // requires one. parse_checked makes that check itself, since it answers with the full help or
    // with a refusal depending on what else was written.
    app.require_subcommand(0, 1);
    if (!top) {
        // `--config-dir` is defined once, on the top level; every command hands what it does
        // not know up to its parent, so the option is accepted at any level.
        app.fallthrough();
    }
    if (spec.subcommand_required) {
        auto remaining = node.remaining;
        app.preparse_callback([remaining](std::size_t n) { *remaining = n; });
    }
    for (auto const& arg : spec.args) {
        CLI::Option* opt = nullptr;
        if (arg.kind == ArgKind::flag) {
            opt = app.add_flag(std::string(arg.long_name));
        } else {
            // The parser takes a name without leading hyphens as a positional, so the value name
            // serves as the name there and the long name serves for options.
            opt = app.add_option(std::string(arg.positional() ? arg.value_name : arg.long_name));
            // A positional is shown by its name alone, an option by its value name.
            opt->type_name(arg.positional() ? std::string() : std::string(arg.value_name));
            if (arg.positional() && arg.required) {
                // Only positionals: the parser would name just the first missing option, and
                // a refusal must name them all, so options are checked by `collect`.
                opt->required();
            }
            opt->expected(1);
            // Every value is kept, so that a repeated option can be told from a single one.
            opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            if (arg.default_value && !arg.default_value->empty()) {
                // This sets only the text the parser displays. The default takes effect in
                // collect, when nothing was written.
                opt->default_str(std::string(*arg.default_value));
            }
            if (arg.kind == ArgKind::install_profile) {
                // The doubled braces print single ones: a value name PROFILE gives
                // "PROFILE:{cli}".
                opt->type_name(fmt::format("{}:{{cli}}", arg.value_name));
            }
        }
        opt->description(arg.help);
        if (arg.hidden) {
            // An empty group name hides the option from the parser's own listings; it is still
            // parsed.
            opt->group("");
        }
        node.options.emplace_back(&arg, opt);
    }
    for (auto const& sub : spec.subcommands) {
        CLI::App* sub_app = app.add_subcommand(std::string(sub.name), sub.about);
        // Named explicitly: a subcommand would otherwise take its parent's group, which is
        // empty (hidden) below a hidden command.
        sub_app->group(sub.hidden ? "" : "Subcommands");
        node.children.push_back(build(sub, *sub_app, false));
    }
    if (spec.help_word) {
        node.help_app =
            app.add_subcommand("help", "Print this message or the help of the given subcommand");
        node.help_app->group("Subcommands");
        node.help_app->fallthrough();
        node.help_words = node.help_app->add_option("COMMAND");
        // Takes any number of words, none included, so that "norvo help config set" hands over
        // both "config" and "set". They are looked up in parse_checked and not by the parser.
        node.help_words->expected(0, CLI::detail::expected_max_vector_size);
        node.help_words->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        node.help_words->allow_extra_args(true);
    }
    return node;
}

// Every long option name of the definition, and the option (whose kind says whether it takes a
// value).
void long_names(CommandSpec const& spec, std::map<std::string_view, ArgSpec const*>& names) {
    // Hidden and misplaced options are in the table as well, so prescan judges their form like
    // that of the others. emplace keeps the first entry when several commands share a name, which
    // is enough because only the kind and the displayed name are read from it.
    for (auto const& arg : spec.args) {
        if (!arg.positional()) {
            names.emplace(arg.long_name, &arg);
        }
    }
    for (auto const& sub : spec.subcommands) {
        long_names(sub, names);
    }
}

// Two things the parser would accept and we do not: a switch given a value (`--apply=true`),
// and an option whose value is taken from a following word that begins with a hyphen (such a
// value must be attached with `=`). No long name is a switch in one command and an option with
// a value in another, so one table serves every command.
std::map<std::string_view, ArgSpec const*> const& option_names() {
    // Built once, on the first call. The keys view the definition's own text, so they stay valid
    // only while the definition does.
    static auto const names = [] {
        std::map<std::string_view, ArgSpec const*> n;
        long_names(definition(), n);
        return n;
    }();
    return names;
}

// Runs over the raw words before the parser sees them and refuses on the first bad one. Names it
// does not know are left for the parser to report. The word at index 0 is the program's own name
// and is skipped.
Checked<void> prescan(std::vector<std::string> const& args) {
    auto const& names = option_names();
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view const word = args[i];
        // Whatever follows is positional, so a value such as "-5" is accepted there.
        if (word == "--") {
            break;
        }
        // Refuses "-x" or "-5" but lets a lone "-" through as an ordinary word. Only the exact
        // words "-h" and "-V" pass as short options, so a joined "-hV" is refused as well.
        if (word.size() > 1 && word[0] == '-' && word[1] != '-' && word != "-h" && word != "-V") {
            // The parser would take it for an unknown switch and then miss a value.
            return std::unexpected(Usage{fmt::format(
                "unexpected argument '{}' found; a value that begins with '-' is written after "
                "`--`, which ends the options",
                norvo_base::utf8::lossy(word))});
        }
        if (!word.starts_with("--")) {
            continue;
        }
        auto const eq = word.find('=');
        // Without an "=" the position is npos and substr returns the whole word: "--name=a=b" and
        // "--name" both give "--name".
        auto const name = word.substr(0, eq);
        auto const it = names.find(name);
        if (it == names.end()) {
            continue;
        }
        bool const takes_value = it->second->kind != ArgKind::flag;
        // Even an empty value counts, so "--apply=" is refused like "--apply=true".
        if (!takes_value && eq != std::string_view::npos) {
            return std::unexpected(
                Usage{fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                  norvo_base::utf8::lossy(word.substr(eq + 1)), name)});
        }
        if (takes_value && eq == std::string_view::npos) {
            if (i + 1 == args.size()) {
                // The parser's own words for this name the value but not the option.
                return std::unexpected(Usage{fmt::format(
                    "a value is required for '{}' but none was supplied", it->second->display())});
            }
            // In "--name --list" the second word is more likely a forgotten value than a name, so
            // it is refused. A lone "-" is accepted as a value, and "--name=--list" passes because
            // the value is attached.
            if (i + 1 < args.size() && args[i + 1].starts_with("-") && args[i + 1] != "-") {
                return std::unexpected(Usage{fmt::format(
                    "a value is required for '{}' but none was supplied; a value that begins "
                    "with '-' is written attached, as {}=VALUE",
                    name, name)});
            }
            ++i;  // the value
        }
    }
    return {};
}

using Value = std::variant<bool, std::string, std::vector<std::string>, std::uint64_t>;

// What one command level of a parse holds, checked: by argument id, the written values and
// the defaults of those not written.
struct Matches {
    // Each level owns the one below it through sub, which is null at the deepest level. The
    // getters read by argument id and kind: asking for an id under another kind than collect
    // stored makes std::get throw, and parse_command_line turns that into an exit with status 2.
    CommandSpec const* spec = nullptr;
    // A switch has an entry whether or not it was written, and so has a repeatable text, with an
    // empty list. The other kinds have one only when written or given a default.
    std::map<std::string_view, Value> values{};
    // Ids the person really typed. Defaults are left out, so that they cannot satisfy a required
    // argument or set off a conflict.
    std::set<std::string_view> written{};
    std::unique_ptr<Matches> sub{};

    std::string_view sub_name() const { return sub ? sub->spec->name : std::string_view{}; }

    bool flag(std::string_view id) const {
        auto it = values.find(id);
        // An id without an entry reads as false, which also covers a misplaced switch.
        return it != values.end() && std::get<bool>(it->second);
    }

    // Returns the default when the argument was not written, so a result does not prove that it
    // was typed; written tells the two apart.
    std::optional<std::string> optional_text(std::string_view id) const {
        auto it = values.find(id);
        if (it == values.end()) {
            return std::nullopt;
        }
        return std::get<std::string>(it->second);
    }

    // collect has already refused a missing required argument, with its displayed name. This
    // refusal is for an argument that a record needs although the definition neither requires it
    // nor gives it a default, and it names the bare id.
    Checked<std::string> text(std::string_view id) const {
        auto value = optional_text(id);
        if (!value) {
            return std::unexpected(
                Usage{fmt::format("the following required argument was not provided: {}", id)});
        }
        return std::move(*value);
    }

    std::optional<Path> optional_path(std::string_view id) const {
        auto value = optional_text(id);
        if (!value) {
            return std::nullopt;
        }
        // Paths are stored as plain text in values and become a Path only here, so an id of kind
        // path can also be read with optional_text.
        return Path(std::move(*value));
    }

    Checked<Path> path(std::string_view id) const {
        auto value = NORVO_TRY(text(id));
        return Path(std::move(value));
    }

    std::vector<std::string> texts(std::string_view id) const {
        auto it = values.find(id);
        if (it == values.end()) {
            return {};
        }
        return std::get<std::vector<std::string>>(it->second);
    }

    std::optional<std::uint64_t> optional_integer(std::string_view id) const {
        auto it = values.find(id);
        if (it == values.end()) {
            return std::nullopt;
        }
        return std::get<std::uint64_t>(it->second);
    }

    Checked<std::uint64_t> integer(std::string_view id) const {
        auto value = optional_integer(id);
        if (!value) {
            return std::unexpected(
                Usage{fmt::format("the following required argument was not provided: {}", id)});
        }
        return *value;
    }
};

std::string multiple(ArgSpec const& arg) {
    return fmt::format("the argument '{}' cannot be used multiple times", arg.display());
}

// Plain decimal digits, from min to max. Neither a sign, nor a base prefix, nor blanks.
Checked<std::uint64_t> read_integer(ArgSpec const& arg, std::string const& text) {
    // Wraps a reason in the common form "invalid value 'x' for '--port': reason". The text is made
    // printable first, since it may hold any bytes.
    auto refuse = [&](std::string_view why) {
        return std::unexpected(Usage{fmt::format(
            "invalid value '{}' for '{}': {}", norvo_base::utf8::lossy(text), arg.display(), why)});
    };
    // Has to come before the digit test, which holds for an empty text and would let it pass on to
    // the range message.
    if (text.empty()) {
        return refuse("cannot parse integer from empty string");
    }
    // Refuses "+5", "0x10" and " 5" with a message of their own. Leading zeros are fine: "007"
    // reads as 7.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return refuse("invalid digit found in string");
    }
    std::uint64_t value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // from_chars reports a number beyond 64 bits through ec and leaves value at 0, so ec has to be
    // tested and not the range alone. Both bounds are allowed values: with 1 to 10, "10" passes
    // and "11" gives "11 is not in 1 to 10".
    if (ec != std::errc{} || end != text.data() + text.size() || value < arg.min ||
        value > arg.max) {
        return refuse(fmt::format("{} is not in {} to {}", text, arg.min, arg.max));
    }
    return value;
}

// Checks one written or default value against the kind of its argument. Texts may be empty but
// must be UTF-8; paths are the other way round, since file names on Linux can hold bytes that are
// not UTF-8.
Checked<Value> read_value(ArgSpec const& arg, std::string const& text) {
    switch (arg.kind) {
        case ArgKind::text:
        case ArgKind::texts:
            if (!norvo_base::utf8::is_valid(text)) {
                return std::unexpected(Usage{
                    fmt::format("invalid UTF-8 was detected in the value of '{}'", arg.display())});
            }
            return Value{text};
        case ArgKind::path:
            // Reached by "--file=" and by an empty quoted word, both of which arrive as an empty
            // value.
            if (text.empty()) {
                return std::unexpected(Usage{fmt::format(
                    "a value is required for '{}' but none was supplied", arg.display())});
            }
            return Value{text};
        case ArgKind::integer: {
            auto value = NORVO_TRY(read_integer(arg, text));
            return Value{value};
        }
        case ArgKind::install_profile:
            // The one accepted value; command relies on this and does not look at the text again.
            if (text != "cli") {
                return std::unexpected(
                    Usage{fmt::format("invalid value '{}' for '{}'\n  [possible values: cli]",
                                      norvo_base::utf8::lossy(text), arg.display())});
            }
            return Value{text};
        // collect handles switches before it reads values, so the result below is not used for
        // them.
        case ArgKind::flag:
            break;
    }
    return Value{true};
}

std::string missing_list(std::vector<ArgSpec const*> const& missing) {
    // Each name goes on a line of its own, indented by two blanks, so one message shows all that
    // is lacking.
    std::string out = "the following required arguments were not provided:";
    for (auto const* arg : missing) {
        out += "\n  ";
        out += arg->display();
    }
    return out;
}

// Reads and checks one level: values, repeats, required arguments, exclusions and needs.
Checked<Matches> collect(Node const& node) {
    // Works on the options of one level in the definition's order, then on the rules between them.
    // Missing arguments are reported before conflicts, and conflicts before needs, so a line with
    // several mistakes gets the first of these messages.
    Matches m{.spec = node.spec};
    for (auto const& [arg, opt] : node.options) {
        std::size_t const count = opt->count();
        // Such an argument is known to the parser only so that its use gets this plain message. It
        // leaves no entry in values.
        if (arg->misplaced) {
            if (count > 0) {
                return std::unexpected(
                    Usage{fmt::format("unexpected argument '{}' found", arg->long_name)});
            }
            continue;
        }
        if (arg->kind == ArgKind::flag) {
            if (count > 1) {
                return std::unexpected(Usage{multiple(*arg)});
            }
            // Stored as false when absent, but marked as written only when it was typed, so an
            // absent switch sets off no conflict or need.
            m.values[arg->id] = count == 1;
            if (count == 1) {
                m.written.insert(arg->id);
            }
            continue;
        }
        auto const& results = opt->results();
        // The one kind that may be repeated. Values keep the order the parser stored them in, and
        // the first bad one ends the reading.
        if (arg->kind == ArgKind::texts) {
            std::vector<std::string> list;
            for (auto const& text : results) {
                auto value = NORVO_TRY(read_value(*arg, text));
                list.push_back(std::get<std::string>(std::move(value)));
            }
            if (!list.empty()) {
                m.written.insert(arg->id);
            }
            m.values[arg->id] = std::move(list);
            continue;
        }
        // Visible only because build tells the parser to keep every value of a repeated option.
        if (results.size() > 1) {
            return std::unexpected(Usage{multiple(*arg)});
        }
        if (results.size() == 1) {
            m.values[arg->id] = NORVO_TRY(read_value(*arg, results.front()));
            m.written.insert(arg->id);
        } else if (arg->default_value) {
            // The default passes the same checks as a typed value, so a bad one in the definition
            // shows up as a refusal. An empty default, which the help does not print, still sets
            // an empty text here.
            m.values[arg->id] = NORVO_TRY(read_value(*arg, std::string(*arg->default_value)));
        }
    }
    auto const& spec = *node.spec;
    std::vector<ArgSpec const*> missing;
    // Gathers every missing argument before refusing, so the person does not find them one run at
    // a time.
    for (auto const& arg : spec.args) {
        if (arg.required && !m.written.contains(arg.id)) {
            missing.push_back(&arg);
        }
    }
    if (!missing.empty()) {
        return std::unexpected(Usage{missing_list(missing)});
    }
    for (auto const& arg : spec.args) {
        if (!m.written.contains(arg.id)) {
            continue;
        }
        // It is enough for one of the two arguments to list the other, since each written argument
        // has its own list checked. Conflicts name arguments of the same level: spec.arg looks
        // them up there and its result is used without a null test.
        for (auto other : arg.conflicts) {
            if (m.written.contains(other)) {
                return std::unexpected(
                    Usage{fmt::format("the argument '{}' cannot be used with '{}'", arg.display(),
                                      spec.arg(other)->display())});
            }
        }
    }
    // Needs carry through: an argument needs what the arguments it needs need in turn.
    std::vector<std::string_view> queue;
    // Holds each id that has been queued. It keeps an id from being listed twice and ends the walk
    // when two arguments need each other.
    std::set<std::string_view> seen;
    for (auto const& arg : spec.args) {
        if (m.written.contains(arg.id)) {
            queue.push_back(arg.id);
            seen.insert(arg.id);
        }
    }
    // Runs by index because the queue grows during the loop, and push_back may move its storage.
    // If a needs b and b needs c, writing only a queues b and then c, and both are reported as
    // missing.
    for (std::size_t i = 0; i < queue.size(); ++i) {
        for (auto need : spec.arg(queue[i])->needs) {
            if (seen.insert(need).second) {
                queue.push_back(need);
                // Only typed arguments meet a need; a default does not.
                if (!m.written.contains(need)) {
                    missing.push_back(spec.arg(need));
                }
            }
        }
    }
    if (!missing.empty()) {
        return std::unexpected(Usage{missing_list(missing)});
    }
    return m;
}

// Conversion of the checked matches into the typed records.

Checked<KeyAction> key_action(Matches const& m) {
    // No name is looked at, because the caller has already matched "export".
    return KeyAction{KeyAction::Export{.yes = m.flag("yes")}};
}

Checked<ConfigCommand> config_command(Matches const& m) {
    // The last return stands for "set" and takes any name not matched above it. A new subcommand
    // needs its own branch before that return, or it would be read as "set". The converters for
    // capabilities, sign-in and services are laid out the same way.
    auto const name = m.spec->name;
    if (name == "show") {
        return ConfigCommand{ConfigCommand::Show{.request = m.texts("request")}};
    }
    if (name == "migrate") {
        return ConfigCommand{ConfigCommand::Migrate{.dry_run = m.flag("dry_run"),
                                                    .rollback = m.optional_path("rollback")}};
    }
    return ConfigCommand{
        ConfigCommand::Set{.key = NORVO_TRY(m.text("key")), .value = NORVO_TRY(m.text("value"))}};
}

Checked<CapabilityCommand> capability_command(Matches const& m) {
    // The final return is "revoke", reached by every name not matched before it.
    auto const name = m.spec->name;
    if (name == "list") {
        return CapabilityCommand{CapabilityCommand::List{.json = m.flag("json")}};
    }
    if (name == "add") {
        return CapabilityCommand{CapabilityCommand::Add{.file = NORVO_TRY(m.path("file"))}};
    }
    if (name == "approve") {
        return CapabilityCommand{CapabilityCommand::Approve{.name = NORVO_TRY(m.text("name"))}};
    }
    return CapabilityCommand{CapabilityCommand::Revoke{.name = NORVO_TRY(m.text("name"))}};
}

Checked<SigninStep> signin_step(Matches const& m) {
    // The final return is the second factor step, which takes an attempt and a code instead of an
    // email address.
    auto const name = m.spec->name;
    if (name == "email") {
        return SigninStep{SigninStep::Email{.email = NORVO_TRY(m.text("email"))}};
    }
    if (name == "code") {
        return SigninStep{SigninStep::Code{.email = NORVO_TRY(m.text("email")),
                                           .code = NORVO_TRY(m.text("code"))}};
    }
    return SigninStep{SigninStep::SecondFactor{.attempt = NORVO_TRY(m.text("attempt")),
                                               .code = NORVO_TRY(m.text("code"))}};
}

// The fields that both single-file updates share.
template <class Update>
Checked<void> fill_update(Matches const& m, Update& u) {
    // Written as a template because the two update records are separate types; both must have
    // every field named here. The caller fills in the fields that differ between the platforms.
    u.component = NORVO_TRY(m.text("component"));
    u.program = NORVO_TRY(m.path("program"));
    u.root = NORVO_TRY(m.path("root"));
    u.manifest = NORVO_TRY(m.path("manifest"));
    u.artifact = NORVO_TRY(m.path("artifact"));
    u.architecture = m.optional_text("architecture");
    u.transaction_id = NORVO_TRY(m.text("transaction_id"));
    u.journal = m.optional_path("journal");
    u.apply = m.flag("apply");
    u.helper_request = m.optional_path("helper_request");
    u.launch_helper = m.flag("launch_helper");
    // The cast keeps only the low eight bits, so the largest value the definition allows must stay
    // at 255 or below; 256 would become 0.
    u.launch_attempts = static_cast<std::uint8_t>(NORVO_TRY(m.integer("launch_attempts")));
    u.wait_helper = m.flag("wait_helper");
    // Read without a fallback, so the definition has to require this argument or give it a
    // default; the same goes for the launch attempts.
    u.wait_timeout_seconds = NORVO_TRY(m.integer("wait_timeout_seconds"));
    u.updater_path = m.optional_path("updater_path");
    u.request = m.texts("request");
    return {};
}

Checked<ServiceCommand> service_command(Matches const& m) {
    // Matches the subcommand by its name in the definition, so a renamed one has to be renamed
    // here too. The final return is the systemd case and takes whatever is left.
    auto const name = m.spec->name;
    if (name == "render-macos") {
        return ServiceCommand{ServiceCommand::RenderMacos{
            .component = NORVO_TRY(m.text("component")),
            .label = NORVO_TRY(m.text("label")),
            .output = NORVO_TRY(m.path("output")),
            .program = NORVO_TRY(m.path("program")),
            .log = NORVO_TRY(m.path("log")),
            .dry_run = m.flag("dry_run"),
            .request = m.texts("request"),
        }};
    }
    if (name == "render-macos-generation") {
        return ServiceCommand{ServiceCommand::RenderMacosGeneration{
            .component = NORVO_TRY(m.text("component")),
            .label = NORVO_TRY(m.text("label")),
            .output = NORVO_TRY(m.path("output")),
            .launcher = NORVO_TRY(m.path("launcher")),
            .root = NORVO_TRY(m.path("root")),
            .executable = NORVO_TRY(m.path("executable")),
            .target_args = m.texts("target_args"),
            .log = NORVO_TRY(m.path("log")),
            .dry_run = m.flag("dry_run"),
            .request = m.texts("request"),
        }};
    }
    if (name == "reconcile-macos") {
        return ServiceCommand{ServiceCommand::ReconcileMacos{
            .component = NORVO_TRY(m.text("component")),
            .label = NORVO_TRY(m.text("label")),
            .plist = NORVO_TRY(m.path("plist")),
            .program = NORVO_TRY(m.path("program")),
            .apply = m.flag("apply"),
            .request = m.texts("request"),
        }};
    }
    if (name == "update-macos-single-file") {
        ServiceCommand::UpdateMacosSingleFile u;
        u.label = NORVO_TRY(m.text("label"));
        u.plist = NORVO_TRY(m.path("plist"));
        // The result holds no value but must still be looked at: without the macro a missing
        // shared field would be dropped and a half-filled record returned.
        NORVO_TRY(fill_update(m, u));
        return ServiceCommand{std::move(u)};
    }
    if (name == "update-linux-single-file") {
        ServiceCommand::UpdateLinuxSingleFile u;
        u.unit = NORVO_TRY(m.text("unit"));
        NORVO_TRY(fill_update(m, u));
        return ServiceCommand{std::move(u)};
    }
    return ServiceCommand{ServiceCommand::ReconcileSystemd{
        .component = NORVO_TRY(m.text("component")),
        .unit = NORVO_TRY(m.text("unit")),
        .unit_file = NORVO_TRY(m.path("unit_file")),
        .program = NORVO_TRY(m.path("program")),
        .apply = m.flag("apply"),
        .request = m.texts("request"),
    }};
}

Checked<Matches const*> group(Matches const& m) {
    // parse_checked refuses a missing subcommand where the definition marks it as required. This
    // covers a group without that mark, so that the callers can use the pointer without a null
    // test. The pointer stays owned by m.
    if (!m.sub) {
        return std::unexpected(Usage{"a subcommand is required but one was not provided"});
    }
    return m.sub.get();
}

// Converts the level right below the program's name; groups hand their own sub level to the
// matching converter. The names tested here and the list in Command::has_subcommand have to be
// kept in step.
Checked<Command> command(Matches const& m) {
    auto const name = m.spec->name;
    if (name == "key") {
        Command::Key key{.show_where = m.flag("show_where")};
        // Without a subcommand the action stays unset, and "norvo key" is still a complete
        // command.
        if (m.sub_name() == "export") {
            key.action = NORVO_TRY(key_action(*m.sub));
        }
        return Command{std::move(key)};
    }
    if (name == "pair") {
        return Command{
            Command::Pair{.key = NORVO_TRY(m.text("key")), .note = NORVO_TRY(m.text("note"))}};
    }
    if (name == "unpair") {
        return Command{Command::Unpair{.key = NORVO_TRY(m.text("key"))}};
    }
    if (name == "pairs") {
        return Command{Command::Pairs{}};
    }
    if (name == "config") {
        auto const* sub = NORVO_TRY(group(m));
        return Command{Command::Config{.command = NORVO_TRY(config_command(*sub))}};
    }
    if (name == "capability") {
        auto const* sub = NORVO_TRY(group(m));
        return Command{Command::Capability{.command = NORVO_TRY(capability_command(*sub))}};
    }
    if (name == "expose") {
        // Left empty when no port was given. The cast keeps the low sixteen bits, so the
        // definition must cap the port at 65535; 70000 would become 4464.
        std::optional<std::uint16_t> port;
        if (auto value = m.optional_integer("port")) {
            port = static_cast<std::uint16_t>(*value);
        }
        return Command{Command::Expose{.args = ExposeArgs{
                                           .port = port,
                                           .public_ = m.flag("public"),
                                           .name = m.optional_text("name"),
                                           .list = m.flag("list"),
                                           .stop = m.optional_text("stop"),
                                       }}};
    }
    if (name == "service") {
        auto const* sub = NORVO_TRY(group(m));
        return Command{Command::Service{.command = NORVO_TRY(service_command(*sub))}};
    }
    if (name == "control") {
        return Command{
            Command::Control{.call = NORVO_TRY(m.text("call")), .args = m.optional_text("args")}};
    }
    if (name == "update") {
        return Command{Command::Update{
            .check = m.flag("check"),
            .status = m.flag("status"),
            .now = m.flag("now"),
            .from = m.optional_path("from"),
            .again = m.flag("again"),
        }};
    }
    if (name == "setup") {
        std::optional<InstallProfile> profile;
        // Only the presence matters, since read_value lets no text but "cli" through.
        if (m.optional_text("install_profile")) {
            profile = InstallProfile::cli;
        }
        return Command{Command::Setup{
            .install_profile = profile,
            .server = m.optional_text("server"),
            .name = m.optional_text("name"),
            .install_code = m.optional_text("install_code"),
        }};
    }
    if (name == "signin") {
        auto const* sub = NORVO_TRY(group(m));
        return Command{Command::Signin{.step = NORVO_TRY(signin_step(*sub))}};
    }
    if (name == "signout") {
        return Command{Command::Signout{}};
    }
    if (name == "uninstall") {
        return Command{Command::Uninstall{.yes = m.flag("yes")}};
    }
    if (name == "run") {
        return Command{Command::Run{
            .server = m.optional_text("server"),
            .name = m.optional_text("name"),
            .ca_file = m.optional_path("ca_file"),
            .keep_sessions = m.flag("keep_sessions"),
            .no_sessions = m.flag("no_sessions"),
            .isolated = m.flag("isolated"),
        }};
    }
    // Reached by a name that has_subcommand lists but that has no branch above.
    return std::unexpected(Usage{fmt::format("the subcommand '{}' wasn't recognized", name)});
}

Checked<Cli> convert(Matches const& top) {
    // Read from the top level even when it was written after a command, because the option is
    // defined only there and the parser passes it up.
    Cli cli{.config_dir = top.optional_path("config_dir")};
    // Without a subcommand, or with one that has_subcommand does not list, command stays unset and
    // no error is returned. A new command therefore has to be added to that list as well as to the
    // definition.
    if (top.sub && Command::has_subcommand(top.sub->spec->name)) {
        cli.command = NORVO_TRY(command(*top.sub));
    }
    return cli;
}

// The command path ("norvo config set") and parser app of the deepest level that was parsed.
struct Level {
    // Points into the tree given to deepest and is valid only as long as that tree.
    Node const* node;
    std::string path;
};

// Follows what the parser recorded, which also works after it threw: the levels entered up to that
// point are known. This lets help and refusals show the usage of the command the person was
// writing.
Level deepest(Node const& root) {
    Level level{&root, std::string(program_name)};
    for (;;) {
        auto const parsed = level.node->app->get_subcommands();
        if (parsed.empty()) {
            return level;
        }
        // Only the first entry matters, as build allows one subcommand per level. Children are
        // matched by their parser object and not by name.
        auto const it =
            std::find_if(level.node->children.begin(), level.node->children.end(),
                         [&](Node const& child) { return child.app == parsed.front(); });
        if (it == level.node->children.end()) {
            return level;  // the `help` word
        }
        level.path += " ";
        level.path += it->spec->name;
        level.node = &*it;
    }
}

std::string help_text(Node const& node, std::string const& path, std::size_t width) {
    // The top level is known by its address, which requires definition() to return the same object
    // every time. Only that page lists the version option.
    return norvo_help::render(help_page(*node.spec, path, node.spec == &definition()), width);
}

ParseExit usage_exit_at(std::string_view message, Node const& node, std::string const& path,
                        std::size_t width) {
    constexpr std::string_view usage_word = "Usage: ";
    // The last number is the length of "Usage: ", 7, the indent that goes with the wrapped usage
    // line.
    auto const lines = norvo_help::wrap(
        fmt::format("{}{}", usage_word, usage_line(*node.spec, path)), width, 0, usage_word.size());
    return ParseExit{
        .status = 2,
        .err = fmt::format("norvo: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                           fmt::join(lines, "\n")),
    };
}

// Holds the whole course from raw words to the typed result. The parser object lives in this
// function, and every Node points into it, so nothing of the tree may leave it; only texts and
// converted values are returned.
ParseOutcome parse_checked(std::vector<std::string> const& args, std::size_t width) {
    auto const usage_exit = [width](std::string_view message, Node const& node,
                                    std::string const& path) {
        return usage_exit_at(message, node, path, width);
    };
    auto const& spec = definition();
    CLI::App app{spec.about, std::string(program_name)};
    // Adding an option or command to the parser by hand, as with the version flag below, does not
    // enter it in this tree, so collect does not see it.
    Node const root = build(spec, app, true);
    // Only the top level answers the version; commands reach it through fallthrough, so its
    // use there is refused below.
    CLI::Option* version = app.add_flag("-V,--version")->description("Print version");

    if (auto pre = prescan(args); !pre) {
        // Nothing has been parsed yet, so the command is not known and the usage of the program
        // itself is shown.
        return usage_exit(pre.error().message, root, std::string(program_name));
    }
    // The parser takes its words last first. It reads `--name=` as the option with no value
    // and then takes the next word; an empty text after the "=" is the value, as with
    // `--name ''`.
    std::vector<std::string> words;
    // Stays true once "--" was met: a positional such as "--name=" after it is passed on as it
    // stands.
    bool options_end = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view const word = args[i];
        options_end = options_end || word == "--";
        // The only "=" must be the last character, so "--name=" matches while "--name=a=" goes to
        // the parser unchanged, with "a=" as its value.
        if (!options_end && word.starts_with("--") && word.ends_with('=') &&
            word.find('=') == word.size() - 1) {
            auto const it = option_names().find(word.substr(0, word.size() - 1));
            if (it != option_names().end() && it->second->kind != ArgKind::flag) {
                // One word becomes two: "run --name=" turns into "run", "--name" and an empty
                // word.
                words.emplace_back(word.substr(0, word.size() - 1));
                words.emplace_back();
                continue;
            }
        }
        words.emplace_back(word);
    }
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        // The help and left-over errors derive from ParseError, so their handlers must stand
        // before the general one; after it, "--help" would end as a refusal with status 2 instead
        // of the help text with status 0.
        app.parse(reversed);
    } catch (CLI::CallForHelp const&) {
        auto level = deepest(root);
        return ParseExit{.status = 0, .out = help_text(*level.node, level.path, width)};
    } catch (CLI::CallForAllHelp const&) {
        auto level = deepest(root);
        return ParseExit{.status = 0, .out = help_text(*level.node, level.path, width)};
    } catch (CLI::ExtrasError const& e) {
        // The parser names the left-over words in the order it took them, last first; the
        // person wrote them the other way round.
        auto const extra = app.remaining(true);
        auto level = deepest(root);
        // With no words to name, the parser's own message is used.
        if (extra.empty()) {
            return usage_exit(e.what(), *level.node, level.path);
        }
        // An empty word is shown as the shell would write it, so that it is seen.
        std::vector<std::string> shown;
        for (auto const& word : extra) {
            shown.push_back(word.empty() ? std::string("''") : word);
        }
        return usage_exit(fmt::format("The following argument{} not expected: {}",
                                      extra.size() > 1 ? "s were" : " was", fmt::join(shown, " ")),
                          *level.node, level.path);
    } catch (CLI::ParseError const& e) {
        auto level = deepest(root);
        return usage_exit(e.what(), *level.node, level.path);
    }

    // Answered before any level is checked, so "norvo --version" works without the subcommand the
    // program may otherwise require.
    if (version->count() > 0) {
        // "norvo run --version" lands here: the flag was counted at the top, but a command was
        // chosen too, and the refusal shows the usage of that command.
        if (!app.get_subcommands().empty()) {
            auto level = deepest(root);
            return usage_exit("unexpected argument '--version' found", *level.node, level.path);
        }
        if (version->count() > 1) {
            return usage_exit("the argument '--version' cannot be used multiple times", root,
                              std::string(program_name));
        }
        return ParseExit{.status = 0,
                         .out = fmt::format("{} {}\n", program_name, norvo_buildinfo::VERSION)};
    }

    // Walk down the parsed levels, checking each before the next.
    Node const* node = &root;
    std::string path(program_name);
    Matches top;
    Matches* current = nullptr;
    for (;;) {
        // A refusal at an outer level hides those further in, and its usage line is that of the
        // level where it was found.
        auto level = collect(*node);
        if (!level) {
            return usage_exit(level.error().message, *node, path);
        }
        if (current == nullptr) {
            // The first level is kept in a local and each later one is owned by the level before
            // it. current always points to the last link, and the next round hangs its result
            // there.
            top = std::move(*level);
            current = &top;
        } else {
            current->sub = std::make_unique<Matches>(std::move(*level));
            current = current->sub.get();
        }
        auto const parsed = node->app->get_subcommands();
        // After "--" the parser runs a command word it meets without recording it as chosen;
        // such a word is refused rather than dropped.
        for (auto const& child : node->children) {
            // At most one command is recorded as chosen, so a child that was parsed but is not in
            // this list came after "--".
            bool const chosen = std::find(parsed.begin(), parsed.end(), child.app) != parsed.end();
            if (child.app->parsed() && !chosen) {
                return usage_exit(fmt::format("unexpected argument '{}' found", child.spec->name),
                                  *node, path);
            }
        }
        // The help word ends the walk: every path in this block returns. The options of this level
        // have been checked by then.
        if (!parsed.empty() && parsed.front() == node->help_app) {
            // `help [COMMAND]...`: the help of this level or of the named command below it.
            Node const* target = node;
            std::string target_path = path;
            auto const& words = node->help_words->results();
            for (std::size_t i = 0; i < words.size(); ++i) {
                auto const& word = words[i];
                // Only as the last word, and only where the command reached so far has a help
                // word. Anywhere else "help" is looked up like any other name.
                if (word == "help" && i + 1 == words.size() && target->help_app != nullptr) {
                    // `help help`: the help word's own text.
                    return ParseExit{.status = 0,
                                     .out = norvo_help::render(
                                         help_word_page(*target->spec, target_path), width)};
                }
                auto const it =
                    std::find_if(target->children.begin(), target->children.end(),
                                 [&](Node const& child) { return child.spec->name == word; });
                if (it == target->children.end()) {
                    // Shows the usage of the level where the help word was typed, not of the
                    // command the lookup had reached.
                    return usage_exit(
                        fmt::format("unrecognized subcommand '{}'", norvo_base::utf8::lossy(word)),
                        *node, path);
                }
                // For "norvo help config set" the target goes from the program to "config" and
                // then to "set", and the path grows along with it to "norvo config set".
                target = &*it;
                target_path += " ";
                target_path += it->spec->name;
            }
            return ParseExit{.status = 0, .out = help_text(*target, target_path, width)};
        }
        if (parsed.empty()) {
            if (node->spec->subcommand_required) {
                // Nothing at all followed the command, so the full help is more useful than a
                // complaint. It goes to the error text with status 2, since no command was carried
                // out. With other words, such as an option, the refusal below is given instead.
                if (*node->remaining == 0) {
                    return ParseExit{.status = 2, .err = help_text(*node, path, width)};
                }
                return usage_exit(
                    fmt::format("'{}' requires a subcommand but one was not provided", path), *node,
                    path);
            }
            break;
        }
        auto const it =
            std::find_if(node->children.begin(), node->children.end(),
                         [&](Node const& child) { return child.app == parsed.front(); });
        // The help word was dealt with above, so what is left must be one of the children build
        // made.
        NORVO_ASSERT(it != node->children.end());
        node = &*it;
        path += " ";
        path += node->spec->name;
    }

    auto cli = convert(top);
    if (!cli) {
        // The level that failed is not known here, so the usage of the program is shown.
        return usage_exit(cli.error().message, root, std::string(program_name));
    }
    return std::move(*cli);
}

}  // namespace

// An exact match that heeds case. The word "help" is not in the list, because it is answered while
// parsing and never becomes a command.
bool Command::has_subcommand(std::string_view word) {
    static constexpr std::string_view words[] = {
        "key",     "pair",   "unpair", "pairs",  "config",  "capability", "expose", "service",
        "control", "update", "setup",  "signin", "signout", "uninstall",  "run"};
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// The first word must be the program's own name: it is skipped without being read. The width
// affects only how help and usage texts are laid out, not what is accepted.
ParseOutcome parse_command_line(std::vector<std::string> const& args, std::size_t help_width) {
    try {
        return parse_checked(args, help_width);
    } catch (std::exception const& e) {
        // The parser throws only its own errors, which are handled above; anything else is a
        // defect of the definition, reported as a usage error rather than a crash.
        return ParseExit{.status = 2, .err = fmt::format("norvo: {}\n", e.what())};
    }
}

}  // namespace norvo_machine::cli
