/*
 * Builds the answer of a tool call and writes it as an object with a single key, `ok` or `error`.
 */
#include "tools/outcome.hpp"

#include "json/sorted_writer.hpp"

namespace norvo_tools {

Outcome Outcome::ok(boost::json::value result) { return Outcome(std::move(result)); }

Outcome Outcome::error(ToolError error) { return Outcome(std::move(error)); }

void Outcome::write(std::string& out) const {
    norvo_json::Writer w(out);
    w.begin_object();
    // This tests which alternative is held, not its content: a JSON null result still writes
    // {"ok":null}.
    if (auto const* v = result()) {
        w.key("ok");
        norvo_json::write_sorted(w, *v);
    } else {
        w.key("error");
        norvo_json::Codec<ToolError>::write(w, *failure());
    }
    w.end_object();
}

std::string Outcome::bytes() const {
    std::string out;
    write(out);
    return out;
}

}  // namespace norvo_tools
