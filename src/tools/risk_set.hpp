#pragma once

#include <initializer_list>
#include <set>

#include <boost/json/array.hpp>

#include "json/writer.hpp"
#include "wire/risk.hpp"

namespace norvo_tools {

using norvo_wire::Risk;

/// An ordered set of risk classes: iterated, compared and written in class order.
using RiskSet = std::set<Risk>;

/// The names of the classes, in class order; an empty set is an empty array.
boost::json::array risk_names(RiskSet const& risks);
void write_risks(norvo_json::Writer& w, RiskSet const& risks);

}  // namespace norvo_tools
