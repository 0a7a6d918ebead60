#include "wire/gate_problem.hpp"

#include <string_view>

namespace norvo_wire::gate {

namespace {

constexpr std::string_view names[] = {"TooLarge", "TooManyHeaders", "BadTarget",
                                      "BadToken", "HopByHop",       "BadStatus"};

}  // namespace

void describe(std::string& out, GateProblem v) { out += names[static_cast<std::size_t>(v)]; }

}  // namespace norvo_wire::gate
