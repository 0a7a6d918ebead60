/*
 * Spells a risk set as an array of words, either as a JSON tree or straight into a writer.
 */
#include "tools/risk_set.hpp"

namespace norvo_tools {

boost::json::array risk_names(RiskSet const& risks) {
    boost::json::array out;
    for (Risk r : risks) {
        out.emplace_back(norvo_wire::word(r));
    }
    return out;
}

void write_risks(norvo_json::Writer& w, RiskSet const& risks) {
    w.begin_array();
    for (Risk r : risks) {
        w.string(norvo_wire::word(r));
    }
    w.end_array();
}

}  // namespace norvo_tools
