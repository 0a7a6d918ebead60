#pragma once

#include "machine/update_seam/self_update.hpp"

namespace norvo_machine::selfupdate {

/// The self-update as the `update` commands of this program use it.
update_seam::SelfUpdatePtr program_self_update();

}  // namespace norvo_machine::selfupdate
