#pragma once

#include <boost/json/value.hpp>

namespace norvo_machine::enrol {

/// A copy of `v` in which every object, at any depth, has its keys in ascending byte order.
boost::json::value sorted(boost::json::value const& v);

}  // namespace norvo_machine::enrol
