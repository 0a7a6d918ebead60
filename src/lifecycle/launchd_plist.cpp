#include "lifecycle/launchd_plist.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace norvo_lifecycle::launchd {

namespace {

constexpr std::string_view doctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";

std::unexpected<std::string> control_error(std::string_view subject) {
    return std::unexpected(fmt::format("{} must be non-empty and control-free", subject));
}

Text validate_absolute_path(std::filesystem::path const& path, std::string_view subject) {
    auto const& bytes = path.native();
    if (bytes.empty() || bytes.front() != '/') {
        return std::unexpected(fmt::format("{} must be an absolute path", subject));
    }
    if (!is_control_free(norvo_base::utf8::lossy(bytes))) {
        return control_error(subject);
    }
    return {};
}

Text validate_optional(std::optional<std::string> const& value, std::string_view subject) {
    if (value && (value->empty() || !is_control_free(*value))) {
        return control_error(subject);
    }
    return {};
}

void append_line(std::string& out, int indent, std::string_view text) {
    out.append(static_cast<std::size_t>(indent), ' ');
    out += text;
    out += '\n';
}

void append_string(std::string& out, std::string_view key, std::string_view value) {
    append_line(out, 2, fmt::format("<key>{}</key><string>{}</string>", key, escape_xml(value)));
}

}  // namespace

std::string LaunchdScope::domain() const {
    return kind == Kind::system ? "system" : fmt::format("gui/{}", uid);
}

std::string LaunchdScope::target(std::string_view label) const {
    return domain() + "/" + std::string(label);
}

std::string LaunchdScope::debug_text() const {
    return kind == Kind::system ? "System" : fmt::format("Gui {{ uid: {} }}", uid);
}

bool is_control_free(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            auto const next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return false;
            }
        }
    }
    return true;
}

Text validate_label(std::string_view label) {
    if (label.empty() || label.front() == '-' || !is_control_free(label) ||
        label.find('/') != std::string_view::npos) {
        return std::unexpected(
            std::string("launchd label must be non-empty, relative, and control-free"));
    }
    return {};
}

std::expected<std::vector<std::string>, std::string> print_args(LaunchdScope const& scope,
                                                                std::string_view label) {
    if (auto ok = validate_label(label); !ok) {
        return std::unexpected(ok.error());
    }
    return std::vector<std::string>{"print", scope.target(label)};
}

std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::expected<std::string, std::string> render_plist(LaunchdPlistSpec const& spec) {
    if (auto ok = validate_label(spec.label); !ok) {
        return std::unexpected(ok.error());
    }
    if (spec.program_arguments.empty()) {
        return std::unexpected(std::string("launchd program arguments must not be empty"));
    }
    if (spec.program_arguments.front().empty() || spec.program_arguments.front().front() != '/') {
        return std::unexpected(std::string("launchd program must be an absolute path"));
    }
    for (auto const& argument : spec.program_arguments) {
        if (argument.empty() || !is_control_free(argument)) {
            return control_error("launchd program argument");
        }
    }
    if (auto ok = validate_absolute_path(spec.stdout_path, "launchd stdout path"); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = validate_absolute_path(spec.stderr_path, "launchd stderr path"); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = validate_optional(spec.session_type, "launchd session type"); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = validate_optional(spec.bundle_identifier, "launchd bundle identifier"); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = validate_optional(spec.process_type, "launchd process type"); !ok) {
        return std::unexpected(ok.error());
    }

    std::string out;
    append_line(out, 0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    append_line(out, 0, doctype);
    append_line(out, 0, "<plist version=\"1.0\">");
    append_line(out, 0, "<dict>");
    append_string(out, "Label", spec.label);
    append_line(out, 2, "<key>ProgramArguments</key>");
    append_line(out, 2, "<array>");
    for (auto const& argument : spec.program_arguments) {
        append_line(out, 4, fmt::format("<string>{}</string>", escape_xml(argument)));
    }
    append_line(out, 2, "</array>");
    if (spec.session_type) {
        append_string(out, "LimitLoadToSessionType", *spec.session_type);
    }
    if (spec.bundle_identifier) {
        append_line(out, 2, "<key>AssociatedBundleIdentifiers</key>");
        append_line(out, 2, "<array>");
        append_line(out, 4,
                    fmt::format("<string>{}</string>", escape_xml(*spec.bundle_identifier)));
        append_line(out, 2, "</array>");
    }
    if (spec.process_type) {
        append_string(out, "ProcessType", *spec.process_type);
    }
    append_line(out, 2,
                spec.run_at_load ? "<key>RunAtLoad</key><true/>" : "<key>RunAtLoad</key><false/>");
    append_line(out, 2, "<key>KeepAlive</key>");
    if (spec.restart_on_failure) {
        append_line(out, 2, "<dict>");
        append_line(out, 4, "<key>SuccessfulExit</key>");
        append_line(out, 4, "<false/>");
        append_line(out, 2, "</dict>");
    } else {
        append_line(out, 2, "<false/>");
    }
    append_line(out, 2, "<key>ThrottleInterval</key>");
    append_line(out, 2, fmt::format("<integer>{}</integer>", spec.throttle_interval));
    append_string(out, "StandardOutPath", norvo_base::utf8::lossy(spec.stdout_path.native()));
    append_string(out, "StandardErrorPath", norvo_base::utf8::lossy(spec.stderr_path.native()));
    append_line(out, 0, "</dict>");
    append_line(out, 0, "</plist>");
    return out;
}

}  // namespace norvo_lifecycle::launchd
