#pragma once

#include "help/man_page.hpp"

namespace norvo_machine::cli {

/// The manual page norvo(1), made from the definition: every shown command with its arguments
/// and options, and each one's example.
norvo_help::ManPage man_page();

}  // namespace norvo_machine::cli
