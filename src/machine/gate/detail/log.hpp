/*
 * Logs debug messages under one fixed gate name.
 */
#pragma once

#include "observe/log.hpp"

// Variadic because commas in braced fields split macro arguments.
#define NORVO_GATE_DEBUG(...) NORVO_DEBUG("norvo_machine::gate", __VA_ARGS__)
