#include "help/man_page.hpp"

#include <cctype>
#include <fmt/format.h>

namespace norvo_help {

namespace {

// One character for roff: a backslash as "\e", a hyphen as a real minus where it is to be typed.
void put(std::string& out, char c, bool literal) {
    if (c == '\\') {
        out += "\\e";
    } else if (c == '-' && literal) {
        out += "\\-";
    } else {
        out += c;
    }
}

// A line that begins with a dot or an apostrophe would be read as a request.
void start_line(std::string& out, std::string_view line) {
    if (!line.empty() && (line.front() == '.' || line.front() == '\'')) {
        out += "\\&";
    }
}

// Running text: backtick spans come out bold, as the words to type. Each "\n" becomes
// `line_break`: a new paragraph in a section, a new line within an entry, whose indent stays.
std::string prose(std::string_view text, std::string_view line_break = ".PP") {
    std::string out;
    bool code = false;
    bool line_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (line_start) {
            start_line(out, text.substr(i));
            line_start = false;
        }
        if (c == '`') {
            out += code ? "\\fR" : "\\fB";
            code = !code;
            continue;
        }
        if (c == '\n') {
            out += fmt::format("{}\n{}\n", code ? "\\fR" : "", line_break);
            code = false;
            line_start = true;
            continue;
        }
        put(out, c, code);
    }
    if (code) {
        out += "\\fR";
    }
    return out;
}

// A head or a synopsis line: placeholders italic, the words to type bold.
std::string head(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            out += ' ';
            ++i;
            continue;
        }
        auto const end = std::min(text.find(' ', i), text.size());
        auto const word = text.substr(i, end - i);
        bool const placeholder = word.front() == '<' || word.front() == '[';
        out += placeholder ? "\\fI" : "\\fB";
        for (char c : word) {
            put(out, c, true);
        }
        out += "\\fR";
        i = end;
    }
    return out;
}

// A command as typed: every character as it is, in a block that is not filled.
std::string command(std::string_view text) {
    std::string out;
    start_line(out, text);
    for (char c : text) {
        put(out, c, true);
    }
    return out;
}

void example(std::string& out, Example const& e) {
    out += fmt::format(".PP\n{}:\n.PP\n.RS 4\n.nf\n{}\n.fi\n.RE\n", prose(e.comment),
                       command(e.command));
}

void entry(std::string& out, ManEntry const& e) {
    out += fmt::format(".TP\n{}\n", head(e.head));
    out += e.text.empty() ? std::string("\\&") : prose(e.text, ".br");
    out += '\n';
    if (!e.entries.empty()) {
        out += ".RS\n";
        for (auto const& inner : e.entries) {
            entry(out, inner);
        }
        out += ".RE\n";
    }
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

std::string render_man(ManPage const& page) {
    std::string out;
    out += fmt::format(".TH {} {} \"\" \"{} {}\" \"{}\"\n", command(upper(page.name)), page.section,
                       command(page.name), page.version,
                       page.section == 8 ? "System Administration" : "User Commands");
    out += fmt::format(".SH NAME\n{} \\- {}\n", command(page.name), prose(page.summary));
    out += ".SH SYNOPSIS\n";
    for (std::size_t i = 0; i < page.synopsis.size(); ++i) {
        out += i == 0 ? "" : ".br\n";
        out += head(page.synopsis[i]);
        out += '\n';
    }
    out += fmt::format(".SH DESCRIPTION\n{}\n", prose(page.description));
    for (auto const& section : page.sections) {
        out += fmt::format(".SH {}\n", upper(section.title));
        if (!section.text.empty()) {
            out += prose(section.text);
            out += '\n';
        }
        for (auto const& e : section.entries) {
            entry(out, e);
        }
    }
    if (!page.examples.empty()) {
        out += ".SH EXAMPLES\n";
        for (auto const& e : page.examples) {
            example(out, e);
        }
    }
    if (!page.files.empty()) {
        out += ".SH FILES\n";
        for (auto const& file : page.files) {
            out += fmt::format(".TP\n.I {}\n{}\n", command(file.head), prose(file.text, ".br"));
        }
    }
    if (!page.see_also.empty()) {
        out += ".SH SEE ALSO\n";
        for (std::size_t i = 0; i < page.see_also.size(); ++i) {
            std::string_view const ref = page.see_also[i];
            auto const open = ref.find('(');
            out += fmt::format(".BR {} {}{}\n", command(ref.substr(0, open)), ref.substr(open),
                               i + 1 < page.see_also.size() ? "," : "");
        }
    }
    return out;
}

}  // namespace norvo_help
