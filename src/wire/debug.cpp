/*
 * Appends strings, booleans, 64-bit integers and JSON values to a caller's string; the header's
 * templates for optionals and vectors build on these overloads.
 */
#include "wire/debug.hpp"

#include <fmt/format.h>

#include "base/quoted.hpp"
#include "json/writer.hpp"

namespace norvo_wire::debug {

void put(std::string& out, std::string_view s) { norvo_base::append_quoted(out, s); }

void put(std::string& out, bool b) { out += b ? "true" : "false"; }

// The header's template widens narrower integers first, so an int8_t of 65 prints as 65, not as a
// letter.
void put(std::string& out, std::int64_t n) { fmt::format_to(std::back_inserter(out), "{}", n); }

void put(std::string& out, std::uint64_t n) { fmt::format_to(std::back_inserter(out), "{}", n); }

void put(std::string& out, boost::json::value const& v) {
    norvo_json::Writer w(out);
    w.value(v);
}

}  // namespace norvo_wire::debug
