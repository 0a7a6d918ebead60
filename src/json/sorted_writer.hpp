#pragma once

#include <boost/json/value.hpp>

#include "json/writer.hpp"

namespace norvo_json {

/// Writes a JSON tree with the keys of every object in ascending byte order, without copying it.
void write_sorted(Writer& w, boost::json::value const& v);

}  // namespace norvo_json
