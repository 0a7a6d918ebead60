#pragma once

#include <boost/json/value.hpp>

#include "json/writer.hpp"

namespace norvo_tools::detail {

/// Writes a JSON tree with the keys of every object in ascending byte order, without copying it.
void write_sorted(norvo_json::Writer& w, boost::json::value const& v);

}  // namespace norvo_tools::detail
