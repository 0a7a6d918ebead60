#pragma once

#include "machine/service/seams.hpp"

namespace norvo_machine::selfupdate {

/// The self-update as `norvo run` plugs it in: the trial at start and the update loop.
service::SelfUpdatePtr service_self_update();

/// `seams` with the self-update in its slot.
service::Seams with_self_update(service::Seams seams);

}  // namespace norvo_machine::selfupdate
