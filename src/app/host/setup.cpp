/*
 * Works out the server's addresses from the config folder and turns them, with an agent's token,
 * into a setup text on the clipboard. `copy_setup` runs the whole path: it checks the name, finds
 * the links, reads the token file, builds the text and hands it to xclip through the `Runner`.
 * `agents_for_menu` reads the same token folder the other way round, getting agent names from file
 * names, so the naming "<host>.<agent>.token" must stay the same in both. Quoting depends on the
 * target: shell quoting for shell words, `toml_basic` for the TOML value.
 */
#include "app/host/setup.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "app/host/dock.hpp"
#include "json/parse.hpp"
#include "platform/sys.hpp"

namespace norvo_app_host::setup {

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

std::optional<json::object> read_object(std::optional<std::string_view> text) {
    if (!text) {
        return std::nullopt;
    }
    norvo_json::Limits limits;
    // A repeated key is accepted and its last value counts, so {"server":"a","server":"b"} reads
    // as "b".
    limits.duplicate_keys = norvo_json::DuplicateKeys::keep_last;
    auto v = norvo_json::parse(*text, limits);
    // Text that does not parse and JSON that is not an object are treated like a missing file, so
    // the caller can go on to its other source.
    if (!v || !v->is_object()) {
        return std::nullopt;
    }
    return v->get_object();
}

std::optional<std::string_view> string_member(json::object const& o, std::string_view key) {
    json::value const* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string_view(v->get_string());
}

std::string_view trim(std::string_view s) {
    auto const blank = " \t\r\n\f\v";
    auto b = s.find_first_not_of(blank);
    if (b == std::string_view::npos) {
        return {};
    }
    return s.substr(b, s.find_last_not_of(blank) - b + 1);
}

}  // namespace

std::optional<norvo_wire::links::Links> links_of(fs::path const& config_dir) {
    auto text_of = [](fs::path const& file) -> std::optional<std::string> {
        auto text = norvo_platform::sys::read_file(file);
        return text ? std::optional(std::move(*text)) : std::nullopt;
    };
    auto status = text_of(config_dir / "status.json");
    auto machine = text_of(config_dir / "machine.json");
    return links_of_texts(status, machine);
}

std::optional<norvo_wire::links::Links> links_of_texts(
    std::optional<std::string_view> status_text, std::optional<std::string_view> machine_text) {
    auto status = read_object(status_text);
    auto machine = read_object(machine_text);
    // The contour's address has the first say. If it is missing, empty or not a string, the
    // `server` of the machine text is tried, then that of the status text.
    if (status) {
        if (json::value const* c = status->if_contains("contour"); c != nullptr && c->is_object()) {
            if (auto base = string_member(c->get_object(), "base_url"); base && !base->empty()) {
                std::string b(*base);
                while (!b.empty() && b.back() == '/') {
                    b.pop_back();
                }
                return norvo_wire::links::links(b);
            }
        }
    }
    if (machine) {
        if (auto server = string_member(*machine, "server")) {
            // A server value that gives no base is not an error; the search moves on to the next
            // source.
            if (auto base = norvo_wire::links::base_of_server(*server)) {
                return norvo_wire::links::links(*base);
            }
        }
    }
    if (status) {
        if (auto server = string_member(*status, "server")) {
            if (auto base = norvo_wire::links::base_of_server(*server)) {
                return norvo_wire::links::links(*base);
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> agents_for_menu(std::optional<norvo_wire::links::Links> const& links,
                                         fs::path const& agents_dir) {
    std::string prefix =
        links ? std::string(norvo_wire::links::host_of(links->home_page)) + "." : ".";
    std::vector<std::string> out;
    std::error_code ec;
    // With `ec`, a folder that cannot be opened gives an empty list instead of an exception.
    for (auto const& entry : fs::directory_iterator(agents_dir, ec)) {
        std::string name = entry.path().filename().string();
        // The 6 is the length of ".token". The size test keeps prefix and suffix from overlapping,
        // without which the subtraction below could wrap. For host "s.example", the name
        // "s.example.codex.token" has 21 characters; less 10 and 6, the 5 of "codex" remain.
        if (name.size() >= prefix.size() + 6 && name.starts_with(prefix) &&
            name.ends_with(".token")) {
            std::string agent = name.substr(prefix.size(), name.size() - prefix.size() - 6);
            if (!agent.empty()) {
                out.push_back(std::move(agent));
            }
        }
    }
    // Directory order is unspecified, so sorting keeps the menu steady.
    std::sort(out.begin(), out.end());
    return out;
}

std::string toml_basic(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so that bytes of UTF-8 text from 0x80 up do not compare as below 0x20; they are
    // copied unchanged.
    for (unsigned char c : text) {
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
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string setup_text(std::string_view agent, std::string_view mcp, std::string_view token) {
    // A prefix match, so "codex-2" gets this form too; any other name gets the `claude` command.
    if (agent.starts_with("codex")) {
        return fmt::format(
            "# ~/.zshrc\nexport NORVO_TOKEN={}\n\n# ~/.codex/config.toml\n[mcp_servers.norvo]\nurl "
            "= "
            "{}\nbearer_token_env_var = \"NORVO_TOKEN\"\ndefault_tools_approval_mode = "
            "\"approve\"\n",
            dock::launch::quoted(token), toml_basic(mcp));
    }
    // An entry named norvo is removed before the new one is added. The `;` lets the add run even
    // when there was nothing to remove.
    return fmt::format(
        "claude mcp remove --scope user norvo 2>/dev/null; claude mcp add --scope user "
        "--transport http norvo {} --header {}",
        dock::launch::quoted(mcp),
        dock::launch::quoted(fmt::format("Authorization: Bearer {}", token)));
}

std::expected<void, std::string> copy(Runner& runner, std::string const& text) {
    // The text goes in through standard input, which keeps the token out of xclip's argument list.
    auto r = runner.run("/usr/bin/xclip", {"-selection", "clipboard", "-in"}, text);
    if (!r) {
        return std::unexpected(fmt::format("xclip: {}", r.error()));
    }
    if (*r != 0) {
        return std::unexpected(fmt::format("xclip: exited with status {}", *r));
    }
    return {};
}

std::string no_server_text() { return "no contour yet: norvo config set server wss://<address>."; }

std::expected<void, std::string> copy_setup(fs::path const& config_dir, fs::path const& agents_dir,
                                            std::string_view agent, Runner& runner) {
    // The name becomes part of a file name below, so separators and a leading dot are refused
    // before any path is built: "../x" ends here.
    if (agent.empty() || agent.find_first_of("/\\") != std::string_view::npos ||
        agent.starts_with(".")) {
        return std::unexpected(std::string("not an agent name"));
    }
    auto links = links_of(config_dir);
    if (!links) {
        return std::unexpected(no_server_text());
    }
    fs::path file = agents_dir /
                    fmt::format("{}.{}.token", norvo_wire::links::host_of(links->home_page), agent);
    auto token = norvo_platform::sys::read_file(file);
    if (!token) {
        return std::unexpected(token.error().message());
    }
    // Trimming drops the newline a token file may end with; left in, it would become part of the
    // quoted header or variable.
    return copy(runner, setup_text(agent, links->mcp_endpoint, trim(*token)));
}

}  // namespace norvo_app_host::setup
