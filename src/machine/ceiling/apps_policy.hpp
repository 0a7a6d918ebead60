#pragma once

#include "computer/apps_policy.hpp"

namespace norvo_machine::ceiling {

/// The computer-use app policy held in the `apps` member of ceiling.json, read by the
/// computer-use client's own reader.
using AppsPolicy = norvo_computer::AppsPolicy;

}  // namespace norvo_machine::ceiling
