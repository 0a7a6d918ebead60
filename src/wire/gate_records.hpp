#pragma once

// The gate's records, for code that handles all of them.
#include "wire/gate_body.hpp"
#include "wire/gate_head.hpp"
#include "wire/gate_header.hpp"
#include "wire/gate_open.hpp"
#include "wire/gate_problem.hpp"
#include "wire/gate_refusal.hpp"
#include "wire/gate_refused.hpp"
