#include "help/tests/support/roff.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

namespace norvo_help::testing {

namespace {

std::string read(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string squeeze(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) {
            out += ' ';
        }
        blank = false;
        out += c;
    }
    return out;
}

}  // namespace

std::set<std::string> const& known_requests() {
    static std::set<std::string> const requests = {".TH", ".SH", ".SS", ".TP", ".PP",
                                                   ".IP", ".RS", ".RE", ".B",  ".I",
                                                   ".BR", ".IR", ".br", ".nf", ".fi"};
    return requests;
}

std::vector<std::string> unknown_requests(std::string_view roff) {
    std::vector<std::string> unknown;
    std::istringstream in{std::string(roff)};
    for (std::string line; std::getline(in, line);) {
        if ((line.starts_with('.') || line.starts_with('\'')) &&
            !known_requests().contains(line.substr(0, line.find(' ')))) {
            unknown.push_back(line);
        }
    }
    return unknown;
}

std::string roff_text(std::string_view roff) {
    std::string text;
    std::size_t at = 0;
    while (at < roff.size()) {
        auto end = roff.find('\n', at);
        end = end == std::string_view::npos ? roff.size() : end;
        auto line = roff.substr(at, end - at);
        at = end + 1;
        if (line.starts_with('.')) {
            auto const space = line.find(' ');
            auto const request = line.substr(0, space);
            if (space == std::string_view::npos ||
                (request != ".B" && request != ".I" && request != ".BR" && request != ".IR" &&
                 request != ".SH" && request != ".SS")) {
                text += ' ';
                continue;
            }
            line = line.substr(space + 1);
        }
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '\\' || i + 1 == line.size()) {
                text += line[i];
                continue;
            }
            char const next = line[++i];
            if (next == 'f' && i + 1 < line.size()) {
                ++i;  // the font's one letter
            } else if (next == '-') {
                text += '-';
            } else if (next == 'e') {
                text += '\\';
            } else if (next != '&') {
                text += '\\';
                text += next;
            }
        }
        text += ' ';
    }
    return squeeze(text);
}

bool have_program(std::string_view name) {
    char const* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        auto const candidate = std::filesystem::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::optional<ManText> man_text(std::string const& roff) {
    norvo_base::testing::TempDir dir;
    auto const page = dir / "page.1";
    std::ofstream(page, std::ios::binary) << roff;
    auto const out = dir / "out";
    auto const err = dir / "err";
    // The folder's name holds only letters, digits, hyphens and slashes: nothing to quote.
    auto const command =
        "MANWIDTH=200 MANPAGER=cat PAGER=cat LC_ALL=C.UTF-8 man --warnings "
        "--nh --nj -l " +
        page.string() + " >" + out.string() + " 2>" + err.string();
    int const status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return ManText{.page = squeeze(read(out)), .warnings = read(err)};
}

}  // namespace norvo_help::testing
