#include "wire/debug.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"

namespace norvo_wire::debug {

void put(std::string& out, std::string_view s) {
    out += '"';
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
            default:
                if (c < 0x20 || c == 0x7f) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void put(std::string& out, bool b) { out += b ? "true" : "false"; }

void put(std::string& out, std::int64_t n) { fmt::format_to(std::back_inserter(out), "{}", n); }

void put(std::string& out, std::uint64_t n) { fmt::format_to(std::back_inserter(out), "{}", n); }

void put(std::string& out, boost::json::value const& v) {
    norvo_json::Writer w(out);
    w.value(v);
}

}  // namespace norvo_wire::debug
