/*
 * Turns a directory of JSON manifests into a list of tool definitions and a list of refusals with
 * their reasons. load_dir picks and orders the files, load_manifest checks what concerns a whole
 * file, and check takes one declared tool through its name, command line, paths, limits and
 * schemas before hashing the result. Problems travel as LoadError values and become text in
 * LoadError::message, so one bad tool or file does not stop the others. Tool names must be unique
 * across the directory, which takes two sets: one inside a manifest and one across files.
 */
#include "local-tool/tool.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "platform/sys.hpp"

namespace norvo_local_tool::tool {

namespace {

namespace sys = norvo_platform::sys;

// Paths are raw bytes and may not be valid UTF-8, while JSON and messages need text, hence the
// lossy conversion.
std::string shown(std::filesystem::path const& p) { return norvo_base::utf8::lossy(p.native()); }

// Compared with the program's file name after a trailing ".exe" is removed, so entries here carry
// no directory and no extension.
constexpr std::array<std::string_view, 13> shells{"sh",   "zsh",  "ksh",       "csh",  "cmd",
                                                  "env",  "bash", "dash",      "mksh", "fish",
                                                  "tcsh", "pwsh", "powershell"};
constexpr std::array<std::string_view, 18> agents{
    "claude",  "codex", "gemini",   "opencode", "cursor-agent", "agent",
    "copilot", "qwen",  "cline",    "pi",       "goose",        "kilo",
    "amp",     "droid", "kiro-cli", "crush",    "aider",        "kimi"};
// Matched against arguments for whatever program is named, not just for known interpreters.
constexpr std::array<std::string_view, 7> code_flags{"-c",     "-e",       "/c",      "/C",
                                                     "--eval", "-Command", "-command"};

// Leaves number untouched; the range and version refusals set it afterwards.
LoadError err(LoadErrorKind kind, std::string subject, std::string detail = {},
              std::string extra = {}) {
    return LoadError{kind, std::move(subject), std::move(detail), std::move(extra)};
}

// Applies the fallback when the manifest gives no value, then requires 1 to max inclusive. An
// explicit 0 is refused and does not mean "default" or "unlimited". With a timeout_secs of 601 and
// a max of 600 the error carries 600, and the message reads "must be between 1 and 600".
std::expected<std::uint64_t, LoadError> limit(std::string const& tool, std::string_view field,
                                              std::optional<std::uint64_t> value,
                                              std::uint64_t fallback, std::uint64_t max) {
    auto v = value.value_or(fallback);
    if (v < 1 || v > max) {
        auto e = err(LoadErrorKind::range, tool, std::string(field));
        e.number = max;
        return std::unexpected(e);
    }
    return v;
}

// Stops at the first problem, so the order of the checks decides which reason a user sees. The
// caller shares seen between the tools of one manifest, and folder is the directory against which
// relative paths are taken.
std::expected<LocalTool, LoadError> check(LoadContext const& ctx, manifest::Manifest const& m,
                                          std::filesystem::path const& folder,
                                          manifest::ToolDef const& t, std::set<std::string>& seen) {
    // The name is recorded before anything else is checked, so a second tool of the same name is
    // refused as a duplicate even if the first was refused for another reason.
    if (!seen.insert(t.name).second) {
        return std::unexpected(err(LoadErrorKind::twice, t.name));
    }
    if (!valid_name(t.name)) {
        return std::unexpected(err(LoadErrorKind::bad_name, t.name));
    }
    if (ctx.reserved.contains(t.name)) {
        return std::unexpected(err(LoadErrorKind::built_in, t.name));
    }
    auto const& argv = t.transport.argv;
    // Has to come before the uses of argv[0] and argv.begin() + 1 below, which need at least one
    // element.
    if (argv.empty()) {
        return std::unexpected(err(LoadErrorKind::no_argv, t.name));
    }
    for (auto const& a : argv) {
        // Both braces must occur in the same argument: "{file}" is refused, a lone "{" passes. The
        // program in argv[0] is examined too.
        if (a.find('{') != std::string::npos && a.find('}') != std::string::npos) {
            return std::unexpected(err(LoadErrorKind::placeholder, t.name, a));
        }
    }
    // The lists below are checked against the resolved path's last component, so "/bin/bash" and a
    // relative "bin/bash" are both recognised as "bash".
    auto program = resolve(ctx.home, folder, argv[0]);
    if (!program) {
        return std::unexpected(err(LoadErrorKind::outside, t.name, argv[0]));
    }
    auto base = program->filename().native();
    // A name that is not valid UTF-8 could not equal one of the ASCII entries, so skipping it
    // loses no match.
    if (norvo_base::utf8::is_valid(base)) {
        if (base.size() >= 4 && base.ends_with(".exe")) {
            // Makes "cmd.exe" compare as "cmd". base is a copy, so the program path that is stored
            // keeps its extension.
            base.resize(base.size() - 4);
        }
        if (std::find(shells.begin(), shells.end(), base) != shells.end()) {
            return std::unexpected(err(LoadErrorKind::shell, t.name, argv[0]));
        }
        if (std::find(agents.begin(), agents.end(), base) != agents.end()) {
            return std::unexpected(err(LoadErrorKind::agent, t.name, argv[0]));
        }
    }
    // Starts at 1 because argv[0] is the program and was dealt with above.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (std::find(code_flags.begin(), code_flags.end(), argv[i]) != code_flags.end()) {
            return std::unexpected(err(LoadErrorKind::code_flag, t.name, argv[i]));
        }
    }
    // Without a cwd in the manifest the tool gets its own folder as working directory.
    std::filesystem::path cwd = folder;
    if (t.transport.cwd) {
        auto c = resolve(ctx.home, folder, *t.transport.cwd);
        if (!c) {
            return std::unexpected(err(LoadErrorKind::outside, t.name, *t.transport.cwd));
        }
        cwd = *c;
    }
    std::vector<std::filesystem::path> pins;
    for (auto const& p : t.pin) {
        auto r = resolve(ctx.home, folder, p);
        if (!r) {
            return std::unexpected(err(LoadErrorKind::outside, t.name, p));
        }
        pins.push_back(*r);
    }
    // A tool that leaves these out gets 30 seconds, one run at a time and 65536 bytes of output.
    auto timeout = NORVO_TRY(limit(t.name, "timeout_secs", t.timeout_secs, 30, 600));
    auto concurrency = NORVO_TRY(limit(t.name, "concurrency", t.concurrency, 1, 16));
    auto max_output =
        NORVO_TRY(limit(t.name, "max_output_bytes", t.max_output_bytes, 65536, 4194304));
    // input_schema comes first because it may fill in or extend the declared schema; compile and
    // the hash then both see the completed form.
    auto input = input_schema(t.input);
    if (!input) {
        return std::unexpected(err(LoadErrorKind::schema, t.name, "input", input.error()));
    }
    if (auto c = compile(*input); !c) {
        return std::unexpected(err(LoadErrorKind::schema, t.name, "input", c.error()));
    }
    if (t.output) {
        if (auto c = compile(*t.output); !c) {
            return std::unexpected(err(LoadErrorKind::schema, t.name, "output", c.error()));
        }
    }
    // args leaves out argv[0], which is kept in resolved form as program. Designated initializers
    // must follow the order in which LocalTool declares its fields.
    LocalTool tool{
        .manifest = m.id,
        .alias = m.alias,
        .name = t.name,
        .description = t.description,
        .risk = t.risk,
        .program = *program,
        .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
        .cwd = cwd,
        .env = t.transport.env,
        .pin = std::move(pins),
        .timeout = std::chrono::seconds(timeout),
        .concurrency = static_cast<std::uint32_t>(concurrency),
        .max_output_bytes = max_output,
        .input = std::move(*input),
        .output = t.output,
    };
    // Computed last, since definition_value reads the finished fields. The hash is not among the
    // members it writes, so it does not depend on itself.
    tool.hash = canon::sha256(definition_value(tool));
    return tool;
}

}  // namespace

// Puts text from a manifest in double quotes and makes control characters visible, so that a
// newline or an escape sequence in a name cannot break up a message. Bytes from 0x80 up are copied
// as they are, which keeps UTF-8 sequences whole.
std::string quote_text(std::string_view s) {
    std::string out = "\"";
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // fall under the c < 0x20 test.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// The meaning of the fields depends on kind: detail may be a system message, a file stem, an
// argument or a field name, and number is the version found or the upper limit. Code that creates
// an error must fill them to suit the wording here.
std::string LoadError::message() const {
    switch (kind) {
        case LoadErrorKind::read:
            return fmt::format("reading {}: {}", subject, detail);
        case LoadErrorKind::not_manifest:
            return fmt::format("{} is not a manifest: {}", subject, detail);
        case LoadErrorKind::version:
            return fmt::format("schema_version {}: this program reads {}", number, 1);
        case LoadErrorKind::alias:
            return fmt::format("the alias {} must be the file's own name ({}) and a valid name",
                               quote_text(subject), quote_text(detail));
        case LoadErrorKind::bad_name:
            return fmt::format(
                "{}: a name is a lowercase letter, then lowercase letters, digits or _, at most {}",
                quote_text(subject), max_name_bytes);
        case LoadErrorKind::built_in:
            return fmt::format("{} is a built-in tool's name", quote_text(subject));
        case LoadErrorKind::twice:
            return fmt::format("{} is declared twice", quote_text(subject));
        case LoadErrorKind::no_argv:
            return fmt::format("{}: argv is empty", subject);
        case LoadErrorKind::shell:
            return fmt::format(
                "{}: {} runs text as a command; write the script to a file and run that", subject,
                quote_text(detail));
        case LoadErrorKind::agent:
            return fmt::format("{}: {} is an AI agent program; ask it with agent_prompt instead",
                               subject, quote_text(detail));
        case LoadErrorKind::code_flag:
            return fmt::format(
                "{}: {} runs its argument as code; write the code to a file and run that", subject,
                quote_text(detail));
        case LoadErrorKind::placeholder:
            return fmt::format(
                "{}: {} looks like an argument placeholder, which is not supported yet; pass "
                "arguments in the JSON on stdin",
                subject, quote_text(detail));
        case LoadErrorKind::outside:
            return fmt::format(
                "{}: {} must be absolute, or a plain path inside the tool's folder (no ..)",
                subject, quote_text(detail));
        case LoadErrorKind::range:
            return fmt::format("{}: {} must be between 1 and {}", subject, detail, number);
        // Leaves the switch for the shared return below, which also gives the function a result
        // after the last case.
        case LoadErrorKind::schema:
            break;
    }
    return fmt::format("{}: the {} schema: {}", subject, detail, extra);
}

// Compares ASCII ranges directly, so the result does not depend on the locale. "a_1" is accepted;
// "1a", "_a", "A" and the empty string are not. Testing for empty first is what makes reading
// name[0] valid.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > max_name_bytes || name[0] < 'a' || name[0] > 'z') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Works on the text alone and looks nothing up on disk, so a result does not mean that the file
// exists. Absolute input stays absolute, "~/x" goes under home, and other input goes under folder.
// An empty result means that the text was refused.
std::optional<std::filesystem::path> resolve(std::filesystem::path const& home,
                                             std::filesystem::path const& folder,
                                             std::string_view text) {
    // Text that begins with "-" would look like an option, so it is refused as a path.
    if (text.empty() || text.starts_with("-")) {
        return std::nullopt;
    }
    std::filesystem::path path =
        text.starts_with("~/") ? home / std::string(text.substr(2)) : std::filesystem::path(text);
    std::filesystem::path rebuilt;
    for (auto const& part : path) {
        // Refused wherever it occurs, in absolute paths too: "a/../b" fails although it would stay
        // inside the folder.
        if (part == "..") {
            return std::nullopt;
        }
        // Iterating a path yields an empty part for a trailing slash. Dropping it along with "."
        // turns "bin/./x/" into "bin/x", so that filename() in check sees "x" and not an empty
        // name.
        if (part == "." || part.empty()) {
            continue;
        }
        rebuilt /= part;
    }
    if (rebuilt.is_absolute()) {
        return rebuilt;
    }
    return folder / rebuilt;
}

// Gives the schema that a tool's arguments must meet. With nothing declared, the result describes
// an object without properties and, after the addition below, without room for others, so {} is
// the one value it accepts.
std::expected<boost::json::value, std::string> input_schema(
    std::optional<boost::json::value> const& value) {
    boost::json::object schema;
    if (!value) {
        schema = boost::json::object{{"type", "object"}, {"properties", boost::json::object{}}};
    } else {
        auto const* o = value->if_object();
        if (o == nullptr) {
            return std::unexpected("must be a JSON object");
        }
        auto const* type = o->if_contains("type");
        // The type must be the plain string "object"; a list such as ["object","null"] is refused.
        if (type == nullptr || !type->is_string() || type->get_string() != "object") {
            return std::unexpected(
                R"(must say "type": "object": the arguments are one JSON object)");
        }
        schema = *o;
    }
    // Unknown arguments are refused unless the manifest says otherwise. This touches the top level
    // alone, and a value the author wrote, even true, is kept.
    if (!schema.contains("additionalProperties")) {
        schema["additionalProperties"] = false;
    }
    return boost::json::value(std::move(schema));
}

// Searches depth first and returns the first reference target that does not start with "#", or
// nothing when there is none. Scalars end the recursion.
std::optional<std::string> outside_ref(boost::json::value const& v) {
    if (auto const* a = v.if_array()) {
        for (auto const& item : *a) {
            if (auto r = outside_ref(item)) {
                return r;
            }
        }
        return std::nullopt;
    }
    auto const* o = v.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    // Sorted pointers make the reported target independent of the member order in the manifest:
    // with bad references under both "b" and "a", the one under "a" is returned. They stay valid
    // because the object is not changed meanwhile.
    std::vector<boost::json::key_value_pair const*> members;
    for (auto const& kv : *o) {
        members.push_back(&kv);
    }
    std::sort(members.begin(), members.end(), [](auto const* a, auto const* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
    });
    for (auto const* kv : members) {
        std::string_view key = kv->key();
        bool is_ref = key == "$ref" || key == "$dynamicRef" || key == "$recursiveRef";
        // A "$ref" whose value is not a string, for example a property with that name under
        // "properties", is searched like other members.
        if (is_ref && kv->value().is_string()) {
            std::string_view target = kv->value().get_string();
            if (!target.starts_with("#")) {
                return std::string(target);
            }
            continue;
        }
        if (auto r = outside_ref(kv->value())) {
            return r;
        }
    }
    return std::nullopt;
}

// Only the reference rule is enforced here; validating instances against the schema belongs
// to the run, which is not part of this library yet.
std::expected<void, std::string> compile(boost::json::value const& schema) {
    if (auto r = outside_ref(schema)) {
        return std::unexpected(fmt::format(
            R"($ref {} points outside the schema; only "#..." is allowed)", quote_text(*r)));
    }
    return {};
}

// Gathers what defines a tool into one JSON value for hashing. Adding, renaming or reformatting a
// member changes that value for tools whose manifests did not change, and so do the defaults and
// resolved paths it holds.
boost::json::value definition_value(LocalTool const& t) {
    boost::json::array args;
    for (auto const& a : t.args) {
        args.emplace_back(a);
    }
    boost::json::object env;
    for (auto const& [k, v] : t.env) {
        env[k] = v;
    }
    boost::json::array pins;
    for (auto const& p : t.pin) {
        pins.emplace_back(shown(p));
    }
    // An absent output schema is written as null, so the member is present either way. The alias,
    // the manifest id and the description count as part of the definition, not just the command.
    return boost::json::object{
        {"alias", t.alias},
        {"args", std::move(args)},
        {"concurrency", t.concurrency},
        {"cwd", shown(t.cwd)},
        {"description", t.description},
        {"env", std::move(env)},
        {"input", t.input},
        {"manifest", t.manifest},
        {"max_output_bytes", t.max_output_bytes},
        {"name", t.name},
        {"output", t.output ? *t.output : boost::json::value(nullptr)},
        {"pin", std::move(pins)},
        {"program", shown(t.program)},
        {"risk", norvo_wire::word(t.risk)},
        {"timeout_secs", static_cast<std::uint64_t>(t.timeout.count())},
        {"v", 1},
    };
}

// Refusals made before the tool loop concern the whole file and carry no tool name; those made
// inside it name the tool. A result can hold accepted and refused tools at once.
Loaded load_manifest(LoadContext const& ctx, std::filesystem::path const& path,
                     std::string_view text) {
    Loaded out;
    auto m = manifest::Manifest::read(text);
    if (!m) {
        out.refused.push_back({path, std::nullopt,
                               err(LoadErrorKind::not_manifest, shown(path), m.error().message())});
        return out;
    }
    if (m->schema_version != 1) {
        auto e = err(LoadErrorKind::version, "");
        e.number = m->schema_version;
        out.refused.push_back({path, std::nullopt, e});
        return out;
    }
    // Stays empty when the file name is not valid UTF-8 or has no extension. Such a file is then
    // refused below, because an empty alias fails valid_name and any other differs from the stem.
    std::string stem;
    if (norvo_base::utf8::is_valid(path.filename().native()) && path.has_extension()) {
        stem = path.stem().string();
    }
    if (m->alias != stem || !valid_name(m->alias)) {
        out.refused.push_back({path, std::nullopt, err(LoadErrorKind::alias, m->alias, stem)});
        return out;
    }
    // The alias has passed valid_name by now, so it has no slash or dot and names a direct child
    // of ctx.dir.
    auto const folder = ctx.dir / m->alias;
    std::set<std::string> seen;
    for (auto const& t : m->tools) {
        auto tool = check(ctx, *m, folder, t, seen);
        if (!tool) {
            out.refused.push_back({path, t.name, std::move(tool).error()});
            continue;
        }
        out.tools.push_back(std::move(*tool));
    }
    return out;
}

// Loads every manifest in ctx.dir in file-name order. A missing directory means no tools and is
// not an error, while another failure to open it is reported as a single refusal.
Loaded load_dir(LoadContext const& ctx) {
    Loaded out;
    std::error_code ec;
    std::filesystem::directory_iterator it(ctx.dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
            return out;
        }
        out.refused.push_back({ctx.dir, std::nullopt,
                               err(LoadErrorKind::read, shown(ctx.dir),
                                   ec.message() + fmt::format(" (os error {})", ec.value()))});
        return out;
    }
    std::vector<std::filesystem::path> paths;
    // The error_code form of increment reports a failure through ec instead of throwing, and the
    // loop then ends with the paths found so far.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto const& p = it->path();
        auto name = p.filename().native();
        auto dot = name.rfind('.');
        // A dot at position 0 means that the whole name is ".json", which has no stem to match an
        // alias. Names without a dot or with another ending are passed over without a refusal.
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") {
            continue;
        }
        auto st = sys::stat(p);
        // Passes over directories and other entries that are not regular files, even if their name
        // ends in ".json".
        if (!st || !S_ISREG(st->st_mode)) {
            continue;
        }
        paths.push_back(p);
    }
    // Directory order is unspecified, and the first file to supply a name keeps it. Sorting makes
    // that choice repeatable: if a.json and b.json both declare "build", a.json wins.
    std::sort(paths.begin(), paths.end(), [](auto const& a, auto const& b) {
        return a.filename().native() < b.filename().native();
    });
    std::set<std::string> supplied;
    for (auto const& p : paths) {
        auto text = sys::read_file(p);
        // An unreadable file and one that is not UTF-8 both become a read refusal, and the
        // remaining files are still loaded.
        if (!text || !norvo_base::utf8::is_valid(*text)) {
            std::string why =
                text ? "stream did not contain valid UTF-8"
                     : std::error_code(text.error().code, std::generic_category()).message() +
                           fmt::format(" (os error {})", text.error().code);
            out.refused.push_back({p, std::nullopt, err(LoadErrorKind::read, shown(p), why)});
            continue;
        }
        auto loaded = load_manifest(ctx, p, *text);
        for (auto& r : loaded.refused) {
            out.refused.push_back(std::move(r));
        }
        for (auto& t : loaded.tools) {
            // Only tools that passed check reach this set, so a name refused in one file can still
            // be supplied by a later one.
            if (!supplied.insert(t.name).second) {
                out.refused.push_back({p, t.name, err(LoadErrorKind::twice, t.name)});
                continue;
            }
            out.tools.push_back(std::move(t));
        }
    }
    return out;
}

}  // namespace norvo_local_tool::tool
