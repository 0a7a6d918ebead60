#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "json/error.hpp"

namespace norvo_machine::ceiling {

/// The computer-use app policy held in the `apps` member of ceiling.json: the application-name
/// patterns computer use may drive and those it must not. The empty policy has neither.
struct AppsPolicy {
    std::vector<std::string> allow{};
    std::vector<std::string> deny{};

    /// An object whose `allow` and `deny` are lists of strings, each empty when absent or null;
    /// other members belong to other readers and are skipped.
    static norvo_json::Result<AppsPolicy> read(boost::json::value const& v);

    bool operator==(AppsPolicy const&) const = default;
};

}  // namespace norvo_machine::ceiling
